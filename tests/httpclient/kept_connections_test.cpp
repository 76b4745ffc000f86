// Kept connections against the test host, which numbers the TCP connection
// each request came on: calls reuse one, a connection the server closed
// while idle costs the next call only a new one, and concurrent callers are
// each served.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "httpclient/httpclient.h"
#include "testhost/testhost.h"

namespace httpclient {
namespace {

using namespace std::chrono_literals;

class KeptConnections : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    host_->Script("GET", "/item", testhost::Response::Json(200, {{"ok", true}}));
    host_->Script("POST", "/messages", testhost::Response::Json(201, {{"id", "m"}}));
  }
  std::vector<testhost::Request> RequestsTo(const std::string& path) {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  std::unique_ptr<testhost::TestHost> host_;
};

TEST_F(KeptConnections, CallsInARowShareOneConnection) {
  for (int i = 0; i < 20; ++i) {
    auto resp = DoOK(base::Context(), JSONRequest("POST", host_->URL() + "/messages", R"({"n":)" + std::to_string(i) + "}"));
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
    ASSERT_TRUE(DoOK(base::Context(), Request{.url = host_->URL() + "/item"}).ok());
  }
  std::set<int> tcp;
  for (auto& r : host_->Requests()) tcp.insert(r.tcp);
  EXPECT_EQ(tcp.size(), 1u) << "40 calls in a row opened " << tcp.size() << " connections";
}

TEST_F(KeptConnections, AConnectionTheServerClosedCostsTheNextCallOnlyANewOne) {
  ASSERT_TRUE(DoOK(base::Context(), Request{.url = host_->URL() + "/item"}).ok());
  ASSERT_TRUE(DoOK(base::Context(), JSONRequest("POST", host_->URL() + "/messages", "{}")).ok());
  // Give the client time to have put the connection back as idle.
  std::this_thread::sleep_for(50ms);
  EXPECT_GE(host_->CloseIdleRestConnections(), 1);

  auto post = DoOK(base::Context(), JSONRequest("POST", host_->URL() + "/messages", R"({"after":"close"})"));
  ASSERT_TRUE(post.ok()) << post.error().Message();
  auto get = DoOK(base::Context(), Request{.url = host_->URL() + "/item"});
  ASSERT_TRUE(get.ok()) << get.error().Message();

  auto posts = RequestsTo("/messages");
  ASSERT_EQ(posts.size(), 2u) << "the POST after the close was sent " << posts.size() - 1 << " times";
  EXPECT_NE(posts[1].tcp, posts[0].tcp);
  EXPECT_EQ(RequestsTo("/item").back().tcp, posts[1].tcp);
}

// A kept connection that breaks after the host read the request and before
// it answered: a GET is asked again on a fresh connection, a POST is not,
// since the host may have acted on it (a chat message posted twice). The
// caller gets the error and the next call a new connection.
TEST_F(KeptConnections, ARequestTheHostReadIsRepeatedOnlyWhenSafe) {
  struct Case {
    const char* method;
    const char* path;
    bool repeated;
  };
  for (const Case& c : {Case{"GET", "/dropped-get", true}, Case{"POST", "/dropped-post", false}}) {
    SCOPED_TRACE(c.method);
    std::atomic<int> seen{0};
    host_->Route(c.method, c.path, [&seen](const testhost::Request&) {
      return ++seen == 1 ? testhost::Response::Drop() : testhost::Response::Json(200, {{"ok", true}});
    });
    // The connection is a kept one only after a first call.
    ASSERT_TRUE(DoOK(base::Context(), Request{.url = host_->URL() + "/item"}).ok());
    Request req{.method = c.method, .url = host_->URL() + c.path};
    if (std::string(c.method) == "POST") req = JSONRequest("POST", host_->URL() + c.path, R"({"text":"once"})");
    auto resp = DoOK(base::Context(), req);
    EXPECT_EQ(resp.ok(), c.repeated) << (resp.ok() ? "" : resp.error().Message());
    auto got = RequestsTo(c.path);
    ASSERT_EQ(got.size(), c.repeated ? 2u : 1u);
    if (c.repeated) {
      EXPECT_NE(got[1].tcp, got[0].tcp);
    }
    // The next call goes out on a connection of its own.
    auto next = DoOK(base::Context(), Request{.url = host_->URL() + "/item"});
    ASSERT_TRUE(next.ok()) << next.error().Message();
    EXPECT_NE(RequestsTo("/item").back().tcp, got[0].tcp);
  }
}

TEST_F(KeptConnections, ConcurrentCallersAreEachServedAndConnectionsAreKeptAfterwards) {
  constexpr int kThreads = 6, kCalls = 10;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i)
        if (!DoOK(base::Context(), JSONRequest("POST", host_->URL() + "/messages", "{}")).ok()) ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  auto posts = RequestsTo("/messages");
  ASSERT_EQ(posts.size(), size_t{kThreads * kCalls});
  std::set<int> tcp;
  for (auto& r : posts) tcp.insert(r.tcp);
  // At most one connection per caller at a time, and a few kept in the pool.
  EXPECT_LE(tcp.size(), size_t{kThreads * 2}) << "60 calls from 6 callers opened " << tcp.size() << " connections";
}

}  // namespace
}  // namespace httpclient
