// One tools/call of search_threads (ten threads: one list request and ten
// metadata requests to the fake Gmail on the test host, the token cached)
// posted to the local MCP bridge, against the same eleven GETs sent with a
// bare libcurl handle that keeps its connection, measured alternately in one
// run. With the argument 1 the call goes to the connector server directly,
// without the bridge. The counters are nanoseconds per call and their ratio.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <memory>
#include <string>
#include <vector>

#include "../paired.h"
#include "bridge/bridge.h"
#include "googlemcp/server.h"
#include "testhost/google_apis.h"
#include "testhost/testhost.h"

namespace {

// libcurl's write callback: it appends each chunk to the std::string given as write data and
// returns the whole byte count, since returning less makes libcurl stop the transfer with an
// error.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A bare libcurl handle: one connection, kept alive.
class Curl {
 public:
  // Every request goes through this one handle so libcurl can reuse the open connection to the
  // test host; NOPROXY "*" keeps proxy settings in the environment from routing these local
  // requests elsewhere.
  Curl() : h_(curl_easy_init()) {
    curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h_, CURLOPT_WRITEDATA, &body_);
    curl_easy_setopt(h_, CURLOPT_NOPROXY, "*");
  }
  ~Curl() { curl_easy_cleanup(h_); }
  // The body is cleared first, so the returned string holds only this response; HTTPGET is set
  // again because a Post on the same handle leaves it in POST mode.
  std::string Get(const std::string& url, curl_slist* headers) {
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_easy_perform(h_);
    return body_;
  }
  // POSTFIELDSIZE gives the length outright. libcurl reads data in place without copying it, so
  // data must stay alive until curl_easy_perform returns.
  std::string Post(const std::string& url, const std::string& data, curl_slist* headers) {
    body_.clear();
    curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDS, data.c_str());
    curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE, static_cast<long>(data.size()));
    curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers);
    curl_easy_perform(h_);
    return body_;
  }

 private:
  CURL* h_;
  std::string body_;
};

void BM_SearchThreadsThroughTheBridge(benchmark::State& state) {
  auto started = testhost::TestHost::Start();
  if (!started.ok()) {
    state.SkipWithError("test host did not start");
    return;
  }
  auto host = std::move(*started);
  testhost::GoogleAPIs google(*host);
  for (int i = 0; i < 10; ++i) {
    const std::string t = "t" + std::to_string(i);
    google.AddMessage(testhost::GoogleAPIs::PlainMessage("m" + std::to_string(i), t, "Ann <ann@example.com>",
                                                         "Subject " + t, "Body of " + t));
  }
  // Both the refresh lookup and the minting are stubbed. Minting never fails and yields "access"
  // for 3600 seconds, the same bearer the bare baseline sends in its Authorization header.
  auto tokens = std::make_shared<googlemcp::TokenSource>(
      [](const std::string&, const std::string&) { return "refresh"; },
      [](const base::Context&, const std::string&, const std::string&) -> base::Result<googlemcp::MintedToken> {
        return googlemcp::MintedToken{"access", 3600};
      });
  googlemcp::ServerOptions options;
  options.endpoints = googlemcp::EndpointsAt(host->URL());
  auto server = googlemcp::New(tokens, [](const std::string& id) {
    agentproto::ScaffoldConnector c;
    c.ID = id;
    c.Kind = "google";
    c.Google = agentproto::GoogleConnectorRef{"gmail", "me@example.com"};
    return std::pair{c, true};
  }, options);
  corund::bridge::MCPServer bridge;
  bridge.SetGoogleRoute([server](const corund::bridge::BridgeRequest& req, corund::bridge::BridgeResponse& out,
                                 const std::string& id) {
    auto answer = server->ServeConnector(base::Context(), req.Method, req.Body, req.BodyTooLarge, id);
    out.Status = answer.Status;
    if (!answer.ContentType.empty()) out.Headers.emplace_back("Content-Type", answer.ContentType);
    out.Body = std::move(answer.Body);
  });
  // Port 0 lets the bridge take a free port. A truthy result from Start is treated as failure.
  if (bridge.Start(base::Context(), 0)) {
    state.SkipWithError("bridge did not start");
    return;
  }
  const std::string call_url = bridge.URL() + "/google/c1";
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"search_threads","arguments":{}}})";
  curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_slist* auth = curl_slist_append(nullptr, "Authorization: Bearer access");
  auth = curl_slist_append(auth, "Accept: application/json");
  // The baseline's eleven URLs are the thread list with maxResults 10, then one metadata request
  // for each of t0 to t9. These match the ten messages added above.
  std::vector<std::string> gets = {server->GmailURL("/threads", {{"maxResults", "10"}})};
  for (int i = 0; i < 10; ++i)
    gets.push_back(server->GmailURL("/threads/t" + std::to_string(i), {{"format", "metadata"},
                                                                       {"metadataHeaders", "Subject"},
                                                                       {"metadataHeaders", "From"},
                                                                       {"metadataHeaders", "Date"}}));
  Curl to_bridge, bare;
  std::string answer;
  // With argument 1, the JSON-RPC body goes straight to ServeConnector in this process, skipping
  // the bridge's HTTP hop. Otherwise it is posted to the bridge over its own kept-alive handle.
  auto measured = [&] {
    if (state.range(0) == 1) answer = server->ServeConnector(base::Context(), "POST", call, false, "c1").Body;
    else answer = to_bridge.Post(call_url, call, json);
  };
  auto baseline = [&] {
    for (const auto& url : gets) benchmark::DoNotOptimize(bare.Get(url, auth));
  };
  // The warm-up opens both kept connections and fills the token cache before timing. The last
  // answer is then checked for the tenth thread's subject, so a broken path skips the benchmark
  // instead of timing error replies.
  for (int i = 0; i < 20; ++i) {  // warm both up
    measured();
    baseline();
  }
  if (answer.find("Subject t9") == std::string::npos) {
    state.SkipWithError(("unexpected answer: " + answer).c_str());
    return;
  }
  corund_bench::Paired(state, measured, baseline, 4);
  // The header lists are freed only after Paired, because both handles still point at them through
  // CURLOPT_HTTPHEADER.
  curl_slist_free_all(json);
  curl_slist_free_all(auth);
  bridge.Stop().IgnoreError();  // the benchmark is over either way
}
BENCHMARK(BM_SearchThreadsThroughTheBridge)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
