#include "daemon/invocation_seams.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"

namespace corund::daemon {
namespace {

// curl_global_init is not thread-safe; do it once before the first handle.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t AppendBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Lets a cancelled context stop a transfer that is under way.
int AbortWhenDone(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const base::Context*>(ctx)->IsDone() ? 1 : 0;
}

base::Result<HostReply> CurlGet(const base::Context& ctx, const std::string& url, const HttpHeaders& headers) {
  if (auto err = ctx.Err()) return err;
  InitCurlOnce();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error::New("curl: cannot create a handle");
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_list(list, curl_slist_free_all);

  HostReply reply;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, AppendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortWhenDone);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ctx);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return base::Errorf("Get %q: %w", url, err);
    return base::Errorf("Get %q: %s", url, curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace

HostGetFunc CurlHostGet() { return CurlGet; }

HttpHeaders HostAuthHeaders(const HostView& host) {
  HttpHeaders headers;
  if (!host.Bearer.empty()) headers.emplace_back("Authorization", "Bearer " + host.Bearer);
  headers.emplace_back("X-Session-Cookie", host.SessionCookie);
  headers.emplace_back("Accept", "application/json");
  return headers;
}

std::string EscapePathSegment(std::string_view segment) {
  // A segment of dots alone would be read as "this" or "parent" folder.
  const bool all_dots = !segment.empty() && segment.find_first_not_of('.') == std::string_view::npos;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (unsigned char c : segment) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '_' || c == '~' || (c == '.' && !all_dots);
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

LogFunc DiscardLog() {
  return [](LogLevel, std::string_view, std::vector<LogAttr>) {};
}

}  // namespace corund::daemon
