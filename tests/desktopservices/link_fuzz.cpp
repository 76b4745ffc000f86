// libFuzzer target: any text as a kelvane: link (the page of any web site
// can hand one to the desktop). Nothing crashes, and a text the reader
// accepts, written again as a link with the same action and parameters,
// reads back as the same link.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktopservices/link.h"
#include "hosturl/url.h"

namespace {

// The link as the host's pages write it: every parameter query-escaped.
std::string Rebuilt(const desktopservices::Link& link) {
  std::string text = "kelvane://connect?workspace=" + hosturl::QueryEscape(link.workspace);
  if (!link.host.empty()) text += "&host=" + hosturl::QueryEscape(link.host);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)desktopservices::HostLabel(in);
  (void)desktopservices::SameHost(in, "https://app.kelvane.example");
  desktopservices::Link link;
  if (!desktopservices::ParseLink(in, &link)) return 0;
  if (link.workspace.empty() || link.workspace.size() > 128) std::abort();
  (void)desktopservices::SameHost(link.host, "https://app.kelvane.example");
  desktopservices::Link again;
  if (!desktopservices::ParseLink(Rebuilt(link), &again)) std::abort();
  if (again.workspace != link.workspace || again.host != link.host) std::abort();
  return 0;
}
