// The hub's side of finding a bridge call's run: a call that names no run
// is matched through the serve session whose credential it carries, whether
// that is the daemon's cached session or one a runtime started for itself.
#include "bridge/hub_invocations.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"
#include "runtimes/shared_bridge_callers.h"

namespace {

using corund::daemon::Daemon;
using corund::daemon::InvocationRegistry;

// A serve session whose every call is its one run's, as its event stream
// would show.
class StandInServe : public runtimes::SharedBridgeCaller {
 public:
  StandInServe(std::string credential, std::string run_id)
      : credential_(std::move(credential)), run_id_(std::move(run_id)) {}
  const std::string& BridgeCredential() const override { return credential_; }
  base::Result<std::string> RunForBridgeCall(const base::Context&, const std::string& tool,
                                             const base::json::Value&) override {
    if (tool != "kv_react") return base::Errorf("no open run shows a call of %q", tool);
    return run_id_;
  }

 private:
  std::string credential_;
  std::string run_id_;
};

class HubInvocationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    d_.Runs().Invocations = std::make_unique<InvocationRegistry>(nullptr, [](const std::string& r) { return r; });
    d_.Runs().Invocations->SetInvocationContext("chan-cached", "run-cached", "agent-a", "Ada");
    d_.Runs().Invocations->SetInvocationContext("chan-own", "run-own", "agent-b", "Bob");
    d_.Serve().BridgeCallers->Add(cached_);
    d_.Serve().BridgeCallers->Add(own_);
    inv_ = corund::bridge::HubInvocations(d_);
  }

  base::Result<corund::bridge::InvocationContext> Shared(const std::string& credential,
                                                         const std::string& tool = "kv_react") {
    return inv_.ForSharedCall(base::Context::Background(), credential, tool, base::json::Value::object());
  }

  Daemon d_;
  std::shared_ptr<StandInServe> cached_ = std::make_shared<StandInServe>("cached-secret", "run-cached");
  std::shared_ptr<StandInServe> own_ = std::make_shared<StandInServe>("own-secret", "run-own");
  corund::bridge::BridgeInvocations inv_;
};

TEST_F(HubInvocationsTest, ACallFindsTheServeSessionWhoseCredentialItCarries) {
  auto cached = Shared("cached-secret");
  ASSERT_TRUE(cached.ok()) << cached.error().Message();
  EXPECT_EQ(cached->ChannelID, "chan-cached");
  // A session a runtime started before the cached one was ready.
  auto own = Shared("own-secret");
  ASSERT_TRUE(own.ok()) << own.error().Message();
  EXPECT_EQ(own->RunID, "run-own");
  EXPECT_EQ(own->ChannelID, "chan-own");
}

TEST_F(HubInvocationsTest, ACallNoLiveSessionOrRunAnswersForIsRefused) {
  const std::string no_run = "names no run of this daemon";
  struct Case {
    std::string what, credential, tool, error;
  };
  const Case rows[] = {
      {"unknown credential", "guessed-secret", "kv_react", no_run},
      {"no credential", "", "kv_react", no_run},
      {"a run's own credential", d_.Runs().Invocations->CredentialFor("run-own"), "kv_react", no_run},
      {"the session shows no such call", "own-secret", "kv_post_message", "no open run shows"},
  };
  for (const auto& row : rows) {
    auto got = Shared(row.credential, row.tool);
    ASSERT_FALSE(got.ok()) << row.what;
    EXPECT_NE(got.error().Message().find(row.error), std::string::npos) << row.what << ": " << got.error().Message();
  }
  // A session that ended no longer answers, nor does a run that ended.
  own_.reset();
  EXPECT_FALSE(Shared("own-secret").ok());
  d_.Runs().Invocations->ClearInvocationContextIf("run-cached");
  auto ended = Shared("cached-secret");
  ASSERT_FALSE(ended.ok());
  EXPECT_NE(ended.error().Message().find("not live"), std::string::npos) << ended.error().Message();
}

}  // namespace
