// kv_post_message through CallTool (validation, body, URL, POST, reply
// decode, result encoding) against a bare libcurl POST of the same body
// with the same headers to the same route on the local test host.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include "../paired.h"
#include "base/json.h"
#include "chatbridge/tools.h"
#include "daemon/daemon.h"
#include "httpclient/httpclient.h"
#include "daemon/invocation.h"
#include "testhost/testhost.h"

namespace {

// Used both in the tool arguments and in the URL, where it fills the test host's {channel} route
// segment.
const std::string kChannel = "11111111-1111-4111-8111-111111111111";

// The libcurl write callback appends each chunk to the std::string given as WRITEDATA. Returning
// size * n tells curl every byte was taken; any other count aborts the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// What the tool sends, posted with nothing around it.
std::string BarePost(const std::string& url, const std::string& body) {
  // A fresh easy handle per call, freed at the end, means no connection is kept between calls.
  std::string reply;
  CURL* e = curl_easy_init();
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  // The bearer "tok" and cookie "cookie" match what the benchmarks give the tool through
  // inv.Bearer and the daemon's HostSettings.
  headers = curl_slist_append(headers, "Authorization: Bearer tok");
  headers = curl_slist_append(headers, "X-Session-Cookie: cookie");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  // libcurl keeps only the pointer, not a copy, so body must outlive curl_easy_perform. Here it
  // does, since perform runs before return.
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &reply);
  // Keeps curl from using signals for its timeout, which a multithreaded process needs.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 30000L);
  // The result code is ignored, so a failed POST simply returns whatever reply, possibly empty,
  // was collected.
  curl_easy_perform(e);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return reply;
}

// The fair baseline once connections are kept: one libcurl handle reused for
// every POST, so all go out on one connection.
class BareSession {
 public:
  // body_ is a copy held by the object, because POSTFIELDS keeps only its pointer for the handle's
  // whole life. headers_ starts null from its default initializer, which curl_slist_append takes
  // as an empty list.
  BareSession(const std::string& url, const std::string& body) : body_(body) {
    e_ = curl_easy_init();
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "Authorization: Bearer tok");
    headers_ = curl_slist_append(headers_, "X-Session-Cookie: cookie");
    curl_easy_setopt(e_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e_, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(e_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body_.size()));
    curl_easy_setopt(e_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(e_, CURLOPT_WRITEFUNCTION, Collect);
    // WRITEDATA points at this object's reply_, so a copy or move of the session would leave curl
    // writing into the old object.
    curl_easy_setopt(e_, CURLOPT_WRITEDATA, &reply_);
    curl_easy_setopt(e_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e_, CURLOPT_TIMEOUT_MS, 30000L);
  }
  ~BareSession() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(e_);
  }
  // Collect appends, so the reply is cleared before each perform. The returned reference is
  // overwritten by the next Post.
  const std::string& Post() {
    reply_.clear();
    curl_easy_perform(e_);
    return reply_;
  }

 private:
  std::string body_, reply_;
  CURL* e_ = nullptr;
  curl_slist* headers_ = nullptr;
};

void BM_PostMessage(benchmark::State& state) {
  auto host = testhost::TestHost::Start();
  if (!host.ok()) {
    state.SkipWithError("test host did not start");
    return;
  }
  (*host)->Script("POST", "/api/chat/channels/{channel}/messages/agent",
                  testhost::Response::Json(200, {{"id", "m-1"}, {"createdAt", "2026-12-14T10:00:00Z"}}));
  // The daemon's host settings carry only the session cookie, the value the bare POST sends as
  // X-Session-Cookie.
  corund::daemon::Daemon d;
  d.HostSettings = [] {
    corund::daemon::HostView v;
    v.SessionCookie = "cookie";
    return v;
  };
  corund::daemon::InvocationContext inv;
  inv.ChannelID = kChannel;
  inv.RunID = "run-1";
  inv.GlobalAgentID = "agent-1";
  inv.HostBaseURL = (*host)->URL();
  inv.Bearer = "tok";
  const base::json::Value args = {{"channel", kChannel}, {"text", "The build is green; deploying to staging now."}};
  // The URL and body are written out by hand to match what kv_post_message builds from args and
  // inv. If the tool's request changes, these must follow, or the bare side posts something
  // different.
  const std::string url = inv.HostBaseURL + "/api/chat/channels/" + kChannel + "/messages/agent";
  const std::string body =
      R"({"agent_run_id":"run-1","content":"The build is green; deploying to staging now.","global_agent_id":"agent-1"})";
  corund_bench::Paired(
      state,
      [&] {
        auto out = chatbridge::CallTool(d, "kv_post_message", args, inv);
        benchmark::DoNotOptimize(out);
      },
      [&] { benchmark::DoNotOptimize(BarePost(url, body)); }, 8);
}
// Runs each benchmark for at least three seconds.
BENCHMARK(BM_PostMessage)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// A hundred kv_post_message calls in a row against a hundred POSTs on one
// reused libcurl handle: what the tool path costs once both keep their
// connection (figures per call).
void BM_PostMessageSequence(benchmark::State& state) {
  auto host = testhost::TestHost::Start();
  if (!host.ok()) {
    state.SkipWithError("test host did not start");
    return;
  }
  (*host)->Script("POST", "/api/chat/channels/{channel}/messages/agent",
                  testhost::Response::Json(200, {{"id", "m-1"}, {"createdAt", "2026-12-14T10:00:00Z"}}));
  corund::daemon::Daemon d;
  d.HostSettings = [] {
    corund::daemon::HostView v;
    v.SessionCookie = "cookie";
    return v;
  };
  corund::daemon::InvocationContext inv;
  inv.ChannelID = kChannel;
  inv.RunID = "run-1";
  inv.GlobalAgentID = "agent-1";
  inv.HostBaseURL = (*host)->URL();
  inv.Bearer = "tok";
  const base::json::Value args = {{"channel", kChannel}, {"text", "The build is green; deploying to staging now."}};
  const std::string url = inv.HostBaseURL + "/api/chat/channels/" + kChannel + "/messages/agent";
  const std::string body =
      R"({"agent_run_id":"run-1","content":"The build is green; deploying to staging now.","global_agent_id":"agent-1"})";
  // Built once, outside the timed code, so only curl_easy_perform is timed and the handle's
  // connection carries over from one Post to the next.
  BareSession bare(url, body);
  corund_bench::Paired(
      state,
      [&] {
        auto out = chatbridge::CallTool(d, "kv_post_message", args, inv);
        benchmark::DoNotOptimize(out);
      },
      [&] { benchmark::DoNotOptimize(bare.Post()); }, 100);
}
BENCHMARK(BM_PostMessageSequence)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

// The same POST through the daemon's HTTP client alone: what of the tool
// call's time is the client's.
void BM_ClientPost(benchmark::State& state) {
  auto host = testhost::TestHost::Start();
  if (!host.ok()) {
    state.SkipWithError("test host did not start");
    return;
  }
  (*host)->Script("POST", "/api/chat/channels/{channel}/messages/agent",
                  testhost::Response::Json(200, {{"id", "m-1"}, {"createdAt", "2026-12-14T10:00:00Z"}}));
  // The same URL and body as the tool benchmarks, with no daemon or tool around them. The request
  // is rebuilt each iteration with the same two extra headers the bare POST sends.
  const std::string url = (*host)->URL() + "/api/chat/channels/" + kChannel + "/messages/agent";
  const std::string body =
      R"({"agent_run_id":"run-1","content":"The build is green; deploying to staging now.","global_agent_id":"agent-1"})";
  corund_bench::Paired(
      state,
      [&] {
        auto req = httpclient::JSONRequest("POST", url, body);
        req.headers.push_back({"Authorization", "Bearer tok"});
        req.headers.push_back({"X-Session-Cookie", "cookie"});
        // Matches the 30-second CURLOPT_TIMEOUT_MS of the bare POST.
        req.timeout = std::chrono::seconds(30);
        benchmark::DoNotOptimize(httpclient::Do(base::Context::Background(), req));
      },
      [&] { benchmark::DoNotOptimize(BarePost(url, body)); }, 8);
}
BENCHMARK(BM_ClientPost)->Unit(benchmark::kMicrosecond)->MinTime(3.0);

}  // namespace
