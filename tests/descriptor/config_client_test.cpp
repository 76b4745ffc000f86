// The host's orchestrator record, fetched from the test host.
#include <gtest/gtest.h>

#include "descriptor/config_client.h"
#include "testhost/testhost.h"

namespace descriptor {
namespace {

using namespace std::chrono_literals;
using testhost::Json;
// The path the client requests; each test scripts the host's answer for GET on it.
constexpr const char* kPath = "/api/chat/orchestrator/config";

// Each test gets its own test host. A failed start stops the test before host is used.
class ConfigClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = testhost::TestHost::Start();
    ASSERT_TRUE(started.ok()) << started.error().Message();
    host = std::move(*started);
  }
  std::unique_ptr<testhost::TestHost> host;
};

// The known fields of a 200 body fill hostConfigResponse, and "extra" is ignored. The request is a
// GET with no body. It carries the token as a Bearer authorization, the server id in
// x-kelvane-project, and no session cookie value.
TEST_F(ConfigClientTest, FetchesTheRecordWithTheProjectHeader) {
  host->Script("GET", kPath,
               testhost::Response::Json(200, {{"enabled", true},
                                              {"prompt", "p2"},
                                              {"throttle_ms", 900},
                                              {"max_concurrent_llm", 4},
                                              {"max_llm_calls_per_hour", 30},
                                              {"window_seconds", 600},
                                              {"budget_exceeded_action", "alert_only"},
                                              {"serve_agents", {"a1", "b2"}},
                                              {"updated_at", "2026-12-14T10:00:00Z"},
                                              {"extra", "ignored"}}));
  // A trailing "/" of the base URL is not doubled.
  auto got = NewConfigClient(host->URL() + "//", "tok", "srv-1").Fetch(base::Context::Background());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  hostConfigResponse want{true, "p2", 900, 4, 30, 600, "alert_only", {"a1", "b2"}, "2026-12-14T10:00:00Z"};
  EXPECT_EQ(*got, want);

  auto req = host->WaitRequest(testhost::PathIs(kPath), 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "GET");
  EXPECT_EQ(req->target, kPath);
  EXPECT_EQ(req->Header("authorization"), "Bearer tok");
  EXPECT_EQ(req->Header("x-kelvane-project"), "srv-1");
  EXPECT_EQ(req->Header("x-session-cookie"), "");
  EXPECT_EQ(req->body, "");
}

// With an empty token and server id, the two headers are left out entirely rather than sent empty.
TEST_F(ConfigClientTest, EmptyCredentialsSendNoHeaders) {
  host->Script("GET", kPath, testhost::Response::Json(200, Json::object()));
  ASSERT_TRUE(NewConfigClient(host->URL(), "", "").Fetch(base::Context::Background()).ok());
  auto req = host->WaitRequest(testhost::PathIs(kPath), 5s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->headers.count("authorization"), 0u);
  EXPECT_EQ(req->headers.count("x-kelvane-project"), 0u);
}

// A 404 is not an error and yields an all-default record. Other non-200 statuses, including a 302,
// become "fetch config: status N body ...", with the body cut to its first 4096 bytes. A wrongly
// typed field is an error naming that field, and a 200 body that is not JSON is an error too.
TEST_F(ConfigClientTest, StatusesAndBodies) {
  ConfigClient client(host->URL(), "tok", "srv-1");

  host->Script("GET", kPath, testhost::Response::Json(404, {{"error", "not_found"}}));
  auto none = client.Fetch(base::Context::Background());
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_EQ(*none, hostConfigResponse{});

  const std::string body(5000, 'x');
  host->Script("GET", kPath, testhost::Response::Text(500, body));
  auto failed = client.Fetch(base::Context::Background());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(), "fetch config: status 500 body " + body.substr(0, 4096));

  host->Script("GET", kPath, testhost::Response::Text(302, "moved"));
  auto redirect = client.Fetch(base::Context::Background());
  ASSERT_FALSE(redirect.ok());
  EXPECT_EQ(redirect.error().Message(), "fetch config: status 302 body moved");

  host->Script("GET", kPath, testhost::Response::Json(200, {{"throttle_ms", "fast"}}));
  auto wrong = client.Fetch(base::Context::Background());
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().Message().find("throttle_ms"), std::string::npos) << wrong.error().Message();

  host->Script("GET", kPath, testhost::Response::Text(200, "not json"));
  EXPECT_FALSE(client.Fetch(base::Context::Background()).ok());
}

// After the host is destroyed, a fetch to its old URL must return an error.
TEST_F(ConfigClientTest, ATransportFailureIsAnError) {
  const std::string url = host->URL();
  host.reset();  // nothing listens there any more
  auto got = NewConfigClient(url, "tok", "srv-1", 2s).Fetch(base::Context::Background());
  EXPECT_FALSE(got.ok());
}

}  // namespace
}  // namespace descriptor
