/*
 * Table-driven tests pin down three link helpers: which texts ParseLink accepts and the workspace
 * and host it yields, which pairs of host texts SameHost treats as equal after normalising, and
 * what HostLabel shows for a URL or for plain text. Each row streams its input into the failure
 * message, so a failing row names itself.
 */
#include "desktopservices/link.h"

#include <gtest/gtest.h>

#include <string>

namespace desktopservices {
namespace {

TEST(ParseLink, AcceptsAndRejects) {
  struct Case {
    std::string text;
    bool ok;
    std::string workspace;
    std::string host;
  };
  const std::string id128(128, 'a');
  // The rows set the reader's rules. Surrounding spaces and the case of scheme and host are
  // ignored, and a trailing slash after connect is allowed. Values are percent-decoded, then
  // trimmed, and the first of repeated workspace parameters wins. The workspace must be 1 to 128
  // letters, digits, '-' or '_', so 'a.b', accented text, empty or blank values fail. Any other
  // scheme, path, host or a port is rejected.
  const Case cases[] = {
      {"kelvane://connect?workspace=ws_1", true, "ws_1", ""},
      {"  KELVANE://CONNECT/?workspace=ws_1  ", true, "ws_1", ""},
      {"kelvane://connect?workspace=%20ab-C_9%20&host=https%3A%2F%2Fh.example", true, "ab-C_9", "https://h.example"},
      {"kelvane://connect?workspace=a&workspace=b", true, "a", ""},
      {"kelvane://connect?workspace=" + id128, true, id128, ""},
      {"kelvane://connect?workspace=" + id128 + "a", false, "", ""},
      {"kelvane://connect?workspace=a.b", false, "", ""},
      {"kelvane://connect?workspace=%C3%A9t%C3%A9", false, "", ""},
      {"kelvane://connect?workspace=", false, "", ""},
      {"kelvane://connect?workspace=%20", false, "", ""},
      {"kelvane://connect", false, "", ""},
      {"kelvane://connect/other?workspace=a", false, "", ""},
      {"kelvane://other?workspace=a", false, "", ""},
      {"https://connect?workspace=a", false, "", ""},
      {"kelvane:connect?workspace=a", false, "", ""},
      {"kelvane://connect:9?workspace=a", false, "", ""},
      {"not a link", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    Link link;
    EXPECT_EQ(ParseLink(c.text, &link), c.ok) << c.text;
    // A rejected text leaves the Link unchecked.
    if (!c.ok) continue;
    EXPECT_EQ(link.workspace, c.workspace) << c.text;
    EXPECT_EQ(link.host, c.host) << c.text;
  }
}

TEST(SameHost, NormalisesBothSides) {
  struct Case {
    std::string link_host;
    std::string desktop_host;
    bool same;
  };
  // A blank link host counts as the same host. Otherwise both sides are compared on scheme,
  // lower-cased host and port, with the scheme's default port filled in. Trailing slashes, user
  // info, query and fragment are dropped. Differing ports or paths never match, and neither does
  // text with no scheme or with an unclosed bracket.
  const Case cases[] = {
      {"", "https://app.kelvane.example", true},
      {"   ", "https://app.kelvane.example", true},
      {"HTTPS://App.Kelvane.Example:443/", "https://app.kelvane.example", true},
      {"http://127.0.0.1:80//", "http://127.0.0.1", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/", true},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8081", false},
      {"https://h.example:80", "https://h.example", false},
      {"https://h.example/a", "https://h.example/b", false},
      {"https://user@h.example?x=1#f", "https://h.example", true},
      {"h.example", "h.example", false},
      {"://", "https://h.example", false},
      {"http://[::1", "http://[::1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SameHost(c.link_host, c.desktop_host), c.same) << c.link_host << " vs " << c.desktop_host;
}

TEST(HostLabel, HostAndPortOrTheTextItself) {
  // A URL yields host:port as written, or just the host when it gives no port. Any other text
  // comes back trimmed and otherwise unchanged.
  EXPECT_EQ(HostLabel("http://127.0.0.1:8080/x"), "127.0.0.1:8080");
  EXPECT_EQ(HostLabel(" https://app.kelvane.example "), "app.kelvane.example");
  EXPECT_EQ(HostLabel("app.kelvane.example"), "app.kelvane.example");
  EXPECT_EQ(HostLabel("not a url at all"), "not a url at all");
}

}  // namespace
}  // namespace desktopservices
