// The exchange itself, over libcurl's multi interface: its wait can be woken
// from another task, so a context that ends aborts a transfer at once
// rather than at curl's next progress tick.
#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <strings.h>

#include "httpclient/curl_library.h"
#include "httpclient/httpclient.h"

namespace httpclient {
namespace {

// Name look-ups and TLS sessions are shared by every transfer, so repeated
// calls to the same host skip most of the handshake. Connections are kept by
// the pooled multi handles below (libcurl does not support sharing one
// connection cache across concurrent threads).
class Shared {
 public:
  // Null when the library could not be loaded.
  static CURLSH* Get(const CurlLibrary& curl) {
    static Shared* s = new Shared(curl);  // never destroyed: transfers may run during exit
    return s->share_;
  }

 private:
  explicit Shared(const CurlLibrary& curl) {
    share_ = curl.share_init();
    if (!share_) return;
    curl.share_setopt(share_, CURLSHOPT_LOCKFUNC, Lock);
    curl.share_setopt(share_, CURLSHOPT_UNLOCKFUNC, Unlock);
    curl.share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl.share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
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

// Idle multi handles, each with the connections its earlier transfers left
// open: a request takes one, so calls to a host it has talked to go out on a
// kept connection (HTTP keep-alive) instead of a new TCP and TLS handshake,
// and requests of concurrent tasks each have their own. libcurl checks a
// kept connection before using it and opens a fresh one when the server has
// closed it.
class MultiPool {
 public:
  static MultiPool& Get(const CurlLibrary& curl) {
    static MultiPool* p = new MultiPool(curl);  // never destroyed: transfers may run during exit
    return *p;
  }
  // A handle of the pool or a new one; null when out of memory.
  CURLM* Take() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    CURLM* m = curl_.multi_init();
    // Enough kept connections for the host, a provider and the serve API.
    if (m) curl_.multi_setopt(m, CURLMOPT_MAXCONNECTS, 4L);
    return m;
  }
  // Back into the pool once its transfer has been removed from it; past
  // kMaxIdle handles, closed with their connections.
  void Give(CURLM* m) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(m);
        return;
      }
    }
    curl_.multi_cleanup(m);
  }

 private:
  explicit MultiPool(const CurlLibrary& curl) : curl_(curl) {}
  static constexpr size_t kMaxIdle = 8;
  const CurlLibrary& curl_;
  std::mutex mu_;
  std::vector<CURLM*> idle_;
};

// Lets a context's end wake the transfer's wait, and never touches a multi
// handle that is gone.
struct Waker {
  const CurlLibrary& curl;
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> lock(mu);
    if (multi) curl.multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> lock(mu);
    multi = nullptr;
  }
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Transfer {
  const Request& req;
  bool may_follow;  // a redirect answer is followed rather than returned
  Response resp;
  size_t received = 0;
  bool head_sent = false;
  bool stopped_by_caller = false;
  bool too_large = false;

  // An answer that only points elsewhere: its body is no one's business.
  bool PassingThrough() const {
    return may_follow && IsRedirect(resp.status) && !HeaderValue(resp.headers, "Location").empty();
  }
  void SendHead() {
    if (head_sent || PassingThrough()) return;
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
  if (t->PassingThrough()) return len;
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

// A request's body, handed to libcurl as it asks for it, once.
struct BodySource {
  std::string_view left;
};

size_t ReadBody(char* buf, size_t size, size_t n, void* user) {
  auto* b = static_cast<BodySource*>(user);
  size_t len = std::min(size * n, b->left.size());
  std::copy_n(b->left.data(), len, buf);
  b->left.remove_prefix(len);
  return len;
}

bool IsLoopbackHost(std::string host) {
  std::transform(host.begin(), host.end(), host.begin(), [](unsigned char c) { return std::tolower(c); });
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  if (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0) return true;
  return host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string::npos;
}

struct UrlParts {
  std::string scheme, host, port;
};

std::string UrlPart(const CurlLibrary& curl, CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* v = nullptr;
  std::string out;
  if (curl.url_get(u, part, &v, flags) == CURLUE_OK && v) {
    out = v;
    curl.free(v);
  }
  return out;
}

// Scheme, host and port (the scheme's default when not written); empty
// parts when curl cannot parse the URL.
UrlParts PartsOf(const CurlLibrary& curl, const std::string& url) {
  UrlParts p;
  CURLU* u = curl.url();
  if (!u) return p;
  if (curl.url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    p.scheme = UrlPart(curl, u, CURLUPART_SCHEME);
    p.host = UrlPart(curl, u, CURLUPART_HOST);
    p.port = UrlPart(curl, u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    std::transform(p.host.begin(), p.host.end(), p.host.begin(), [](unsigned char c) { return std::tolower(c); });
  }
  curl.url_cleanup(u);
  return p;
}

// location resolved against base; empty when either cannot be parsed.
std::string ResolveLocation(const CurlLibrary& curl, const std::string& base, const std::string& location) {
  std::string out;
  CURLU* u = curl.url();
  if (!u) return out;
  if (curl.url_set(u, CURLUPART_URL, base.c_str(), 0) == CURLUE_OK &&
      curl.url_set(u, CURLUPART_URL, location.c_str(), 0) == CURLUE_OK)
    out = UrlPart(curl, u, CURLUPART_URL);
  curl.url_cleanup(u);
  return out;
}

// The same server, or the same host moving from http up to https: the
// request's credentials may follow the redirect there, and nowhere else.
bool TrustedRedirect(const CurlLibrary& curl, const std::string& from, const std::string& to) {
  UrlParts a = PartsOf(curl, from), b = PartsOf(curl, to);
  if (a.host.empty() || a.host != b.host) return false;
  if (a.scheme == b.scheme) return a.port == b.port;
  return a.scheme == "http" && b.scheme == "https";
}

// What a request may still carry to a server other than the one it was
// meant for: nothing that could be a credential (Authorization,
// X-Session-Cookie, provider key headers, ...).
Headers HeadersSafeElsewhere(const Headers& headers) {
  static const char* const kSafe[] = {"Accept", "Accept-Encoding", "Accept-Language", "Cache-Control",
                                      "Content-Language", "Content-Type", "User-Agent"};
  Headers out;
  for (const auto& h : headers)
    for (const char* name : kSafe)
      if (strcasecmp(h.name.c_str(), name) == 0) out.push_back(h);
  return out;
}

struct SlistFree {
  const CurlLibrary* curl;
  void operator()(curl_slist* l) const { curl->slist_free_all(l); }
};
struct EasyFree {
  const CurlLibrary* curl;
  void operator()(CURL* c) const { curl->easy_cleanup(c); }
};
struct MultiGiveBack {
  MultiPool* pool;
  void operator()(CURLM* m) const { pool->Give(m); }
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

// One request and its answer, without following a redirect. Errors name
// the caller's request (orig), whichever hop failed.
base::Result<Response> Exchange(const CurlLibrary& curl, const base::Context& ctx, const Request& req,
                                const Request& orig, bool may_follow) {
  CURLSH* share = Shared::Get(curl);
  auto fail = [&](const base::Error& cause) { return base::Errorf("%s %s: %w", orig.method, orig.url, cause); };
  if (base::Error err = ctx.Err()) return fail(err);

  // libcurl reads each option's value through "...", as the type the
  // option names: long, a pointer, a callback or curl_off_t.
  // The easy handle is freed before its multi handle goes back to the pool.
  MultiPool& pool = MultiPool::Get(curl);
  std::unique_ptr<CURLM, MultiGiveBack> multi(pool.Take(), MultiGiveBack{&pool});
  std::unique_ptr<CURL, EasyFree> easy(curl.easy_init(), EasyFree{&curl});
  if (!easy || !multi) {
    return fail(base::Error::New("curl: out of memory"));
  }
  CURL* e = easy.get();
  Transfer t{req, may_follow};
  BodySource body{req.body};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl.easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (share) curl.easy_setopt(e, CURLOPT_SHARE, share);
  curl.easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  curl.easy_setopt(e, CURLOPT_USERAGENT, "corund");
  curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl.easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, OnBody);
  curl.easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (long ms = TimeoutMs(ctx, req)) curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  // The MCP bridge and the OpenCode serve API must never go through a proxy.
  if (IsLoopbackHost(PartsOf(curl, req.url).host)) curl.easy_setopt(e, CURLOPT_PROXY, "");

  if (req.method == "GET") {
    curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl.easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method != "POST") curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (req.method == "POST" || !req.body.empty()) {
      // A body sent the way a POST's is, under the request's own method.
      curl.easy_setopt(e, CURLOPT_POST, 1L);
      // The body goes through a read function that cannot go back. libcurl
      // sends a request again on a fresh connection when a kept one died
      // before any answer came; once the body has gone out, the host may
      // have acted on it (a chat message posted), and a body libcurl cannot
      // rewind makes that second sending fail instead. A request that died
      // before its body left is still sent again.
      curl.easy_setopt(e, CURLOPT_READFUNCTION, ReadBody);
      curl.easy_setopt(e, CURLOPT_READDATA, &body);
      curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  curl_slist* list = nullptr;
  bool has_content_type = false;
  for (const auto& h : req.headers) {
    if (strcasecmp(h.name.c_str(), "Content-Type") == 0) has_content_type = true;
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl.slist_append(list, line.c_str());
  }
  list = curl.slist_append(list, "Expect:");  // no 100-continue round trip
  if (!has_content_type) list = curl.slist_append(list, "Content-Type:");  // no form type by default
  std::unique_ptr<curl_slist, SlistFree> header_list(list, SlistFree{&curl});
  curl.easy_setopt(e, CURLOPT_HTTPHEADER, list);

  auto waker = std::make_shared<Waker>(curl);
  waker->multi = multi.get();
  uint64_t hook = ctx.OnDone([waker] { waker->Wake(); });
  curl.multi_add_handle(multi.get(), e);
  base::Error aborted;
  for (;;) {
    if (ctx.IsDone()) {
      aborted = ctx.Err();
      break;
    }
    int running = 0;
    if (CURLMcode mc = curl.multi_perform(multi.get(), &running); mc != CURLM_OK) {
      aborted = base::Error::New(curl.multi_strerror(mc));
      break;
    }
    if (running == 0) break;
    if (CURLMcode mc = curl.multi_poll(multi.get(), nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
      aborted = base::Error::New(curl.multi_strerror(mc));
      break;
    }
  }
  ctx.RemoveOnDone(hook);
  waker->Detach();

  CURLcode code = CURLE_OK;
  if (!aborted) {
    int left = 0;
    while (CURLMsg* msg = curl.multi_info_read(multi.get(), &left))
      if (msg->msg == CURLMSG_DONE) code = msg->data.result;
  }
  curl.multi_remove_handle(multi.get(), e);
  if (aborted) return fail(aborted);

  if (code == CURLE_WRITE_ERROR && t.stopped_by_caller) code = CURLE_OK;
  if (t.too_large)
    return fail(base::Error::Wrapping(base::Sprintf("response body over %d bytes", req.max_response_bytes),
                                      {ErrTooLarge()}));
  if (code == CURLE_OPERATION_TIMEDOUT) {
    if (ctx.IsDone()) return fail(ctx.Err());
    return fail(base::Error::Wrapping(base::Sprintf("%s: %s", errbuf[0] ? errbuf : curl.easy_strerror(code),
                                                    base::ErrDeadlineExceeded().Message()),
                                      {base::ErrDeadlineExceeded(), ErrUnreachable()}));
  }
  if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_RESOLVE_PROXY || code == CURLE_COULDNT_CONNECT ||
      code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
      code == CURLE_GOT_NOTHING)
    return fail(base::Error::Wrapping(errbuf[0] ? errbuf : curl.easy_strerror(code), {ErrUnreachable()}));
  if (code == CURLE_SEND_FAIL_REWIND)
    return fail(base::Error::New(
        "the connection closed before the host answered; not sent again, as the host may have received it"));
  if (code != CURLE_OK) return fail(base::Error::New(errbuf[0] ? errbuf : curl.easy_strerror(code)));
  long status = 0;
  curl.easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  t.SendHead();
  return std::move(t.resp);
}

}  // namespace

// Redirects are followed here rather than by libcurl, which would carry
// custom headers such as X-Session-Cookie or a provider's key header to
// whatever server a redirect names.
base::Result<Response> Do(const base::Context& ctx, const Request& req) {
  const auto& loaded = Curl();
  if (!loaded.ok()) return base::Errorf("%s %s: %w", req.method, req.url, loaded.error());
  const CurlLibrary& curl = **loaded;
  constexpr int kMaxRedirects = 10;
  Request hop = req;
  for (int redirects = 0;; ++redirects) {
    auto resp = Exchange(curl, ctx, hop, req, req.follow_redirects);
    if (!resp.ok()) return resp.error();
    std::string location = resp->Header("Location");
    if (!req.follow_redirects || !IsRedirect(resp->status) || location.empty()) return resp;
    if (redirects == kMaxRedirects)
      return base::Errorf("%s %s: stopped after %d redirects", req.method, req.url, kMaxRedirects);
    std::string next = ResolveLocation(curl, hop.url, location);
    std::string scheme = PartsOf(curl, next).scheme;
    if (scheme != "http" && scheme != "https")
      return base::Errorf("%s %s: redirect to unsupported location %q", req.method, req.url, location);
    if (!TrustedRedirect(curl, hop.url, next)) hop.headers = HeadersSafeElsewhere(hop.headers);
    bool to_get = resp->status == 303 ? hop.method != "HEAD"
                                      : (resp->status == 301 || resp->status == 302) && hop.method == "POST";
    if (to_get) {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = next;
  }
}

}  // namespace httpclient
