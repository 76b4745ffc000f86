// The exchange itself, over libcurl's multi interface: its wait can be woken
// from another task, so a context that ends aborts a transfer at once
// rather than at curl's next progress tick.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <strings.h>

#include <curl/curl.h>

#include "httpclient/httpclient.h"

namespace httpclient {
namespace {

// Name look-ups and TLS sessions are shared by every transfer, so repeated
// calls to the same host skip most of the handshake. (Connections are not
// shared: libcurl does not support that across concurrent threads.)
class Shared {
 public:
  static CURLSH* Get() {
    static Shared* s = new Shared();  // never destroyed: transfers may run during exit
    return s->share_;
  }

 private:
  Shared() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->MutexFor(data).lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->MutexFor(data).unlock(); }
  std::mutex& MutexFor(curl_lock_data data) {
    size_t i = static_cast<size_t>(data);
    return mu_[i < kLocks ? i : 0];
  }
  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  std::mutex mu_[kLocks];
  CURLSH* share_ = nullptr;
};

// Lets a context's end wake the transfer's wait, and never touches a multi
// handle that is gone.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mu);
    multi = nullptr;
  }
};

struct Transfer {
  const Request& req;
  Response resp;
  size_t received = 0;
  bool head_sent = false;
  bool stopped_by_caller = false;
  bool too_large = false;

  void SendHead() {
    if (head_sent) return;
    head_sent = true;
    if (req.on_head) req.on_head(resp.status, resp.headers);
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after a redirect or a 100 Continue) replaces the last.
    t->resp.headers.clear();
    size_t sp = line.find(' ');
    t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->SendHead();
  if (t->req.on_body) {
    if (!t->req.on_body(std::string_view(data, len))) {
      t->stopped_by_caller = true;
      return 0;
    }
  } else {
    // The cap guards memory, so it applies only to a body held whole; a
    // stream's reader consumes as it goes.
    t->received += len;
    if (t->received > t->req.max_response_bytes) {
      t->too_large = true;
      return 0;
    }
    t->resp.body.append(data, len);
  }
  return len;
}

bool IsLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

// The URL's host, or empty when curl cannot parse it.
std::string HostOf(const std::string& url) {
  std::string host;
  CURLU* u = curl_url();
  if (!u) return host;
  char* h = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK && curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
    host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  return host;
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiFree {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// The whole exchange's time limit: the request's timeout or what is left
// of the context's deadline, whichever is shorter; 0 for none.
long TimeoutMs(const base::Context& ctx, const Request& req) {
  long ms = req.timeout.count() > 0 ? static_cast<long>(req.timeout.count()) : 0;
  if (auto deadline = ctx.Deadline()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - base::Clock::now()).count();
    long left_ms = std::max<long>(1, static_cast<long>(left));
    ms = ms == 0 ? left_ms : std::min(ms, left_ms);
  }
  return ms;
}

}  // namespace

base::Result<Response> Do(const base::Context& ctx, const Request& req) {
  CURLSH* share = Shared::Get();
  auto fail = [&](const base::Error& cause) { return base::Errorf("%s %s: %w", req.method, req.url, cause); };
  if (base::Error err = ctx.Err()) return fail(err);

  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiFree> multi(curl_multi_init());
  if (!easy || !multi) return fail(base::Error::New("curl: out of memory"));
  CURL* e = easy.get();
  Transfer t{req};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (share) curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "corund");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (long ms = TimeoutMs(ctx, req)) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  // The MCP bridge and the OpenCode serve API must never go through a proxy.
  if (IsLoopbackHost(HostOf(req.url))) curl_easy_setopt(e, CURLOPT_PROXY, "");

  if (req.method == "GET") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST") curl_easy_setopt(e, CURLOPT_POST, 1L);
    else curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (strcasecmp(h.name.c_str(), "Content-Type") == 0) has_content_type = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");  // no form type by default
  std::unique_ptr<curl_slist, SlistFree> header_list(list);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

  auto waker = std::make_shared<Waker>();
  waker->multi = multi.get();
  uint64_t hook = ctx.OnDone([waker] { waker->Wake(); });
  curl_multi_add_handle(multi.get(), e);
  base::Error aborted;
  for (;;) {
    if (ctx.IsDone()) {
      aborted = ctx.Err();
      break;
    }
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      aborted = base::Error::New(curl_multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      aborted = base::Error::New(curl_multi_strerror(mc));
      break;
    }
  }
  ctx.RemoveOnDone(hook);
  waker->Detach();

  CURLcode code = CURLE_OK;
  if (!aborted) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  curl_multi_remove_handle(multi.get(), e);
  if (aborted) return fail(aborted);

  if (code == CURLE_WRITE_ERROR && t.stopped_by_caller) code = CURLE_OK;
  if (t.too_large) return fail(base::Errorf("response body over %d bytes", req.max_response_bytes));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (ctx.IsDone()) return fail(ctx.Err());
    return fail(base::Errorf("%s: %w", errbuf[0] ? errbuf : curl_easy_strerror(code), base::ErrDeadlineExceeded()));
  }
  if (code != CURLE_OK) return fail(base::Error::New(errbuf[0] ? errbuf : curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  t.SendHead();
  return std::move(t.resp);
}

}  // namespace httpclient
