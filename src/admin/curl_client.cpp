// The libcurl client of the admin actions: one request, no redirects, the
// body capped at kMaxBody, the whole call bounded by the context.
#include <curl/curl.h>

#include <memory>

#include "admin/admin.h"
#include "base/format.h"

namespace admin {

namespace {

// State shared between curl_easy_perform and both callbacks through their user pointers: the body
// gathered so far and the caller's context, which outlives the transfer.
struct Transfer {
  std::string body;
  const base::Context* ctx = nullptr;
};

// Write callback: reporting fewer bytes than given would make libcurl abort, so every chunk is
// claimed. With body at 1048000 bytes, a 1000-byte chunk appends only 576 (up to 1048576) and
// still returns 1000.
size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * n;
  // Past the cap the rest is read and dropped, not treated as a failure.
  if (t->body.size() < kMaxBody) t->body.append(data, std::min(bytes, kMaxBody - t->body.size()));
  return bytes;
}

// A nonzero return aborts the transfer, and CurlDo then reports the context's error because IsDone
// is true.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->IsDone() ? 1 : 0;
}

}  // namespace

base::Result<HttpResponse> CurlDo(const base::Context& ctx, const HttpRequest& req) {
  // The function-local static runs curl_global_init once per process, on the first call, and
  // remembers whether it worked.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return base::Error::New("curl: global init failed");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return base::Error::New("curl: init failed");
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // The header list must live until curl_easy_perform returns; it is freed before the easy handle,
  // after the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);

  Transfer t;
  t.ctx = &ctx;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which is needed when other threads are
  // running.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // The transfer-info callback is only called when progress reporting is switched on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
    // A zero timeout means none to libcurl, so a deadline that has already passed becomes 1 ms
    // instead of unlimited.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(left, 1)));
  }
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    if (ctx.IsDone() || rc == CURLE_OPERATION_TIMEDOUT) {
      // When curl timed out before the context noticed, ctx.Err() may still be empty, so a
      // deadline error stands in.
      base::Error why = ctx.Err() ? ctx.Err() : base::ErrDeadlineExceeded();
      return base::Errorf("%s %q: %w", req.method, req.url, why);
    }
    return base::Error::New(base::Sprintf("%s %q: %s", req.method, req.url, curl_easy_strerror(rc)));
  }
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return HttpResponse{static_cast<int>(status), std::move(t.body)};
}

}  // namespace admin
