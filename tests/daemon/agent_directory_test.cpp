// The agent directory caches against the project's test host on loopback:
// host fall-backs, cache hits that do not ask again, escaping of agent ids,
// and the serving-agent step.
#include <gtest/gtest.h>

#include <algorithm>

#include "agentproto/codec.h"
#include "agentproto/coordinator.h"
#include "daemon/agent_directory.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/eval_log.h"
#include "classifier/loop_gates.h"
#include "classifier/routing_state.h"
#include "daemon/daemon.h"
#include "daemon/write_path.h"
#include "invocation_test_log.h"
#include "testhost/testhost.h"

namespace corund::daemon {
namespace {

using namespace std::chrono_literals;
using testhost::Json;
using testhost::Response;

// Each test gets its own test host and directory. The directory reads view_ through a lambda on
// every lookup, so a test changes credentials by assigning view_. log_ keeps every record for the
// Find checks.
class AgentDirectoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    view_ = {"testhost", host_->URL(), "bearer-1", "srv-1", "sess-1", "cookie-1"};
    dir_ = std::make_unique<AgentDirectory>([this] { return view_; }, CurlHostGet(), log_.Sink());
  }

  // Counts requests whose path matches exactly; each comparison adds 0 or 1.
  size_t RequestsTo(const std::string& path) const {
    size_t n = 0;
    for (const auto& r : host_->Requests()) n += r.path == path;
    return n;
  }

  std::unique_ptr<testhost::TestHost> host_;
  HostView view_;
  testing::LogRecorder log_;
  std::unique_ptr<AgentDirectory> dir_;
};

TEST_F(AgentDirectoryTest, RuntimeFromTheHostIsCachedWithSlugAndName) {
  host_->Script("GET", "/api/chat/global-agents/a1",
                Response::Json(200, {{"slug", "ada"},
                                     {"name", "Ada"},
                                     {"runtime", "claude_code"},
                                     {"modelId", "m"},
                                     {"providerId", "p"},
                                     {"providerBaseUrl", "https://p.example"},
                                     {"providerApiKeyEnv", "P_KEY"},
                                     {"effort", "high"},
                                     {"systemPrompt", "be brief"},
                                     {"unknown", 1}}));
  // The first lookup goes to the host and is reported as "host". Keys the runtime does not know,
  // such as "unknown", are dropped.
  auto [info, source] = dir_->ResolveAgentRuntime("a1");
  EXPECT_EQ(source, "host");
  EXPECT_EQ(info, (AgentRuntimeInfo{"claude_code", "m", "p", "https://p.example", "P_KEY", "high", "be brief"}));
  EXPECT_EQ(dir_->ResolveAgentName("a1"), "Ada");
  EXPECT_EQ(dir_->ResolveAgentSlug("a1"), "ada");

  // The name and slug resolved above came from the same row, so the host has seen only one request
  // for this path. The repeat lookup is answered from the cache and reported as "cache".
  auto again = dir_->ResolveAgentRuntime("a1");
  EXPECT_EQ(again.second, "cache");
  EXPECT_EQ(again.first, info);
  EXPECT_EQ(RequestsTo("/api/chat/global-agents/a1"), 1u);  // the cache answered the rest

  // The bearer and cookie from view_ must reach the host as the authorization and x-session-cookie
  // headers.
  auto req = host_->WaitRequest(testhost::PathIs("/api/chat/global-agents/a1"), 10s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("authorization"), "Bearer bearer-1");
  EXPECT_EQ(req->Header("x-session-cookie"), "cookie-1");
}

TEST_F(AgentDirectoryTest, RowWithoutRuntimeCachesSlugAndNameButAnswersNone) {
  host_->Script("GET", "/api/chat/global-agents/a2", Response::Json(200, {{"slug", "bob"}, {"name", "Bob"}}));
  // A row without a runtime still fills the name and slug caches from that one request, but the
  // runtime answer is "none" with empty info.
  auto [info, source] = dir_->ResolveAgentRuntime("a2");
  EXPECT_EQ(source, "none");
  EXPECT_EQ(info, AgentRuntimeInfo{});
  EXPECT_EQ(dir_->ResolveAgentName("a2"), "Bob");
  EXPECT_EQ(dir_->ResolveAgentSlug("a2"), "bob");
  EXPECT_EQ(RequestsTo("/api/chat/global-agents/a2"), 1u);
}

TEST_F(AgentDirectoryTest, RuntimeLookupFailuresAnswerNone) {
  // A 200 answer whose body is not JSON is a decode failure. It is logged as a warning carrying
  // the full endpoint URL.
  host_->Script("GET", "/api/chat/global-agents/bad", Response::Text(200, "{nope"));
  EXPECT_EQ(dir_->ResolveAgentRuntime("bad").second, "none");
  auto rec = log_.Find("global agent row decode failed");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, LogLevel::kWarn);
  EXPECT_EQ(*rec->Attr("endpoint"), host_->URL() + "/api/chat/global-agents/bad");

  host_->Script("GET", "/api/chat/global-agents/gone", Response::Json(201, {{"runtime", "claude_code"}}));
  EXPECT_EQ(dir_->ResolveAgentRuntime("gone").second, "none");  // only 200 counts
  EXPECT_EQ(dir_->ResolveAgentRuntime("").second, "none");

  // Without a bearer, no request is sent at all: the request count before and after stays the
  // same, and the slug is empty.
  view_.Bearer = "";
  const size_t before = host_->Requests().size();
  EXPECT_EQ(dir_->ResolveAgentRuntime("other").second, "none");
  EXPECT_EQ(dir_->ResolveAgentSlug("other"), "");
  EXPECT_EQ(host_->Requests().size(), before);
}

// The slug lookup falls back to the agent list when the global-agent row is not found. After the
// first lookup both answers are cached, so each endpoint is asked exactly once.
TEST_F(AgentDirectoryTest, SlugFromTheAgentListIsCached) {
  // The global-agent endpoint does not know the agent (404 by default).
  host_->Script("GET", "/api/chat/agents",
                Response::Json(200, {{"agents", Json::array({{{"id", "x"}, {"slug", "xx"}},
                                                             {{"id", "a3"}, {"slug", "carol"}}})}}));
  EXPECT_EQ(dir_->ResolveAgentSlug("a3"), "carol");
  EXPECT_EQ(dir_->ResolveAgentSlug("a3"), "carol");
  EXPECT_EQ(RequestsTo("/api/chat/agents"), 1u);
  EXPECT_EQ(RequestsTo("/api/chat/global-agents/a3"), 1u);
  auto rec = log_.Find("fetched agent slug");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec->Attr("slug"), "carol");
}

TEST_F(AgentDirectoryTest, ListEntryWithEmptySlugIsNotFound) {
  // A list entry whose slug is empty counts as not found and is logged with the agent id.
  host_->Script("GET", "/api/chat/agents", Response::Json(200, {{"agents", Json::array({{{"id", "a4"}, {"slug", ""}}})}}));
  EXPECT_EQ(dir_->ResolveAgentSlug("a4"), "");
  auto rec = log_.Find("fetchAgentSlugFromHost: slug not found");
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec->Attr("agent_id"), "a4");
}

TEST_F(AgentDirectoryTest, AgentIdIsOneEscapedPathSegment) {
  // Each id becomes exactly one path segment: '/', '?' and '#' are percent-encoded, and ".."
  // becomes %2E%2E, so it cannot act as a parent step. Exactly three targets are expected, one per
  // id.
  for (std::string id : std::vector<std::string>{"../../admin", "a/b?c#d", ".."}) {
    (void)dir_->ResolveAgentRuntime(id);
  }
  std::vector<std::string> targets;
  for (const auto& r : host_->Requests()) targets.push_back(r.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/api/chat/global-agents/..%2F..%2Fadmin",
                                               "/api/chat/global-agents/a%2Fb%3Fc%23d",
                                               "/api/chat/global-agents/%2E%2E"}));
}

TEST_F(AgentDirectoryTest, CachesAndForget) {
  // A record without a runtime does not replace the cached one, so the model stays "m1".
  dir_->CacheAgentRuntime("a5", {"opencode", "m1", "", "", "", "", ""});
  dir_->CacheAgentRuntime("a5", {"", "m2", "", "", "", "", ""});  // no runtime: keeps the older record
  EXPECT_EQ(dir_->ResolveAgentRuntime("a5").first.ModelID, "m1");
  dir_->CacheAgentRuntime("", {"opencode", "m3", "", "", "", "", ""});

  dir_->CacheAgentSlug("a5", "eve");
  dir_->CacheAgentName("a5", "Eve");
  dir_->CacheAgentName("a5", "");  // ignored
  EXPECT_EQ(dir_->ResolveAgentName("a5"), "Eve");
  EXPECT_EQ(dir_->ResolveAgentName(""), "");

  view_.Bearer = "";  // no host fall-back from here on
  // ForgetAgent drops the cached slug and runtime but keeps the name. No request reaches the host,
  // because the bearer was cleared first.
  dir_->ForgetAgent("a5");
  EXPECT_EQ(dir_->ResolveAgentSlug("a5"), "");
  EXPECT_EQ(dir_->ResolveAgentRuntime("a5").second, "none");
  EXPECT_EQ(dir_->ResolveAgentName("a5"), "Eve");  // names are never forgotten
  EXPECT_EQ(host_->Requests().size(), 0u);
}

// SetServingAgent calls SetSelf, UpsertProfile and UpdateOwnProfile in that order. It still runs
// the later steps after an error, and joins the error messages with a newline.
TEST_F(AgentDirectoryTest, SetServingAgentRunsEveryStepAndJoinsFailures) {
  std::vector<std::string> steps;
  ServingAgentHooks hooks;
  hooks.SetSelf = [&](const std::string& id, const std::string& slug) { steps.push_back("self " + id + " " + slug); };
  hooks.UpsertProfile = [&](const std::string& id, const std::string& profile, const std::string&) {
    steps.push_back("upsert " + profile);
    return base::Error::New("encode profile: model missing");
  };
  hooks.UpdateOwnProfile = [&](const std::string& profile, const std::string&) {
    steps.push_back("own " + profile);
    return base::Error::New("encode own profile: model missing");
  };
  dir_->SetServingAgentHooks(hooks);
  base::Error err = dir_->SetServingAgent("a6", "fay", "writes docs");
  EXPECT_EQ(steps, (std::vector<std::string>{"self a6 fay", "upsert writes docs", "own writes docs"}));
  EXPECT_EQ(err.Message(), "encode profile: model missing\nencode own profile: model missing");

  // A hook that returns an empty Error counts as success, and a null hook is skipped, so the call
  // returns no error.
  hooks.UpsertProfile = [](const std::string&, const std::string&, const std::string&) { return base::Error(); };
  hooks.UpdateOwnProfile = nullptr;
  dir_->SetServingAgentHooks(hooks);
  EXPECT_FALSE(dir_->SetServingAgent("a6", "fay", "writes docs"));

  // With no hooks set, no step runs and the result is still no error.
  dir_->SetServingAgentHooks({});
  EXPECT_FALSE(dir_->SetServingAgent("a6", "fay", "writes docs"));
}

}  // namespace
}  // namespace corund::daemon
