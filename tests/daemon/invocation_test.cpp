// Invocation contexts: recorded and forgotten per run, the current
// invocation across runs side by side, thread updates and the test hook.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "daemon/invocation.h"
#include "invocation_test_log.h"

namespace corund::daemon {
namespace {

class InvocationTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so host_ and log_ exist before registry_
  // uses log_.Sink(). The host getter reads host_ at the moment it is called, and the resolver
  // prefixes "resolved:".
  InvocationTest()
      : registry_([this] { return host_; }, [](const std::string& ref) { return "resolved:" + ref; }, log_.Sink()) {}

  HostView host_{"host", "https://rest.example", "bearer-1", "srv", "sess-1", "cookie"};
  testing::LogRecorder log_;
  InvocationRegistry registry_;
};

TEST_F(InvocationTest, RecordCarriesTheHostSettingsOfItsStart) {
  registry_.SetInvocationContext("chan", "run-1", "agent", "Alice");
  // Changing host_ after the call shows that the context holds the settings as they were when
  // SetInvocationContext ran.
  host_.Bearer = "bearer-2";  // attestation replaced the bearer later
  auto ctx = registry_.InvocationContextFor("run-1");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->ChannelID, "chan");
  EXPECT_EQ(ctx->GlobalAgentID, "agent");
  EXPECT_EQ(ctx->GlobalAgentName, "Alice");
  EXPECT_EQ(ctx->HostBaseURL, "https://rest.example");
  EXPECT_EQ(ctx->Bearer, "bearer-1");
  EXPECT_EQ(ctx->SessionID, "sess-1");
  EXPECT_EQ(ctx->ThreadID, "");
  ASSERT_TRUE(ctx->ResolveChannel);
  EXPECT_EQ(ctx->ResolveChannel("general"), "resolved:general");
}

// Current is the context recorded last. Clearing a run that is not current leaves Current alone,
// and clearing the current run empties it.
TEST_F(InvocationTest, RunsSideBySide) {
  registry_.SetInvocationContext("c1", "run-1", "a1", "One");
  registry_.SetInvocationContext("c2", "run-2", "a2", "Two");
  EXPECT_EQ(registry_.InvocationContextFor("run-1")->ChannelID, "c1");
  EXPECT_EQ(registry_.InvocationContextFor("run-2")->ChannelID, "c2");
  EXPECT_EQ(registry_.Current()->RunID, "run-2");

  registry_.ClearInvocationContextIf("run-1");  // not the current one
  EXPECT_FALSE(registry_.InvocationContextFor("run-1"));
  EXPECT_EQ(registry_.Current()->RunID, "run-2");

  registry_.ClearInvocationContextIf("run-2");
  EXPECT_FALSE(registry_.InvocationContextFor("run-2"));
  EXPECT_FALSE(registry_.Current());
}

// Each run's credential opens that run alone, lives as long as the run and
// survives the run being recorded again.
TEST_F(InvocationTest, ACredentialOpensItsOwnRunOnly) {
  registry_.SetInvocationContext("c1", "run-1", "a1", "One");
  registry_.SetInvocationContext("c2", "run-2", "a2", "Two");
  // Credentials are 64 characters long and different for each run.
  const std::string one = registry_.CredentialFor("run-1"), two = registry_.CredentialFor("run-2");
  EXPECT_EQ(one.size(), 64u);
  EXPECT_NE(one, two);
  ASSERT_TRUE(registry_.Authenticate("run-1", one));
  EXPECT_EQ(registry_.Authenticate("run-1", one)->ChannelID, "c1");
  // Each of these pairs is refused: a credential given to the other run, an empty credential, an
  // empty run id, and a credential with its first character cut off.
  for (const auto& [run, credential] : std::vector<std::pair<std::string, std::string>>{
           {"run-1", two}, {"run-2", one}, {"run-1", ""}, {"", one}, {"run-1", one.substr(1)}})
    EXPECT_FALSE(registry_.Authenticate(run, credential)) << run << " " << credential;
  // Recording run-1 again keeps its credential. Clearing the run revokes it, after which
  // CredentialFor returns empty.
  registry_.SetInvocationContext("c1", "run-1", "a1", "One");
  EXPECT_EQ(registry_.CredentialFor("run-1"), one);
  registry_.ClearInvocationContextIf("run-1");
  EXPECT_FALSE(registry_.Authenticate("run-1", one));
  EXPECT_EQ(registry_.CredentialFor("run-1"), "");
  EXPECT_EQ(registry_.CredentialFor(""), "");
}

TEST_F(InvocationTest, EmptyRunIdSetsOnlyTheCurrentInvocation) {
  // An empty run id still becomes the current invocation, but no stored context is kept for it.
  registry_.SetInvocationContext("c", "", "a", "A");
  EXPECT_EQ(registry_.Current()->ChannelID, "c");
  // An empty run id never names a stored context, even the current one.
  EXPECT_FALSE(registry_.InvocationContextFor(""));
}

// A thread update always changes the stored context. It changes Current only when Current belongs
// to the same run.
TEST_F(InvocationTest, ThreadUpdates) {
  registry_.SetInvocationContext("c1", "run-1", "a1", "One");
  registry_.SetInvocationContext("c2", "run-2", "a2", "Two");

  registry_.SetInvocationThread("run-1", "t1");  // not current: stored context only
  EXPECT_EQ(registry_.InvocationContextFor("run-1")->ThreadID, "t1");
  EXPECT_EQ(registry_.Current()->ThreadID, "");

  registry_.SetInvocationThread("run-2", "t2");
  EXPECT_EQ(registry_.InvocationContextFor("run-2")->ThreadID, "t2");
  EXPECT_EQ(registry_.Current()->ThreadID, "t2");

  registry_.SetInvocationThread("run-2", "");  // ignored
  registry_.SetInvocationThread("", "t3");     // ignored
  EXPECT_EQ(registry_.Current()->ThreadID, "t2");
}

// Only the exact value "1" injects a context: an empty value, "true", "yes" and "0" inject nothing
// and log nothing. With "1", the fixed ids and the name from CORUND_TEST_AGENT_NAME are recorded
// and made current, and a warning with both attributes is logged.
TEST_F(InvocationTest, TestHookNeedsExactlyOne) {
  std::map<std::string, std::string> env;
  auto lookup = [&](const std::string& k) { return env.count(k) ? env[k] : std::string(); };

  for (std::string flag : {"", "true", "yes", "0"}) {
    env["KELVANE_CORUND_TEST_CONTEXT"] = flag;
    registry_.MaybeInjectTestInvocationContext(lookup);
    EXPECT_FALSE(registry_.Current()) << flag;
  }
  EXPECT_FALSE(log_.Find("synthetic test context injected"));

  env["KELVANE_CORUND_TEST_CONTEXT"] = "1";
  env["CORUND_TEST_AGENT_NAME"] = "tester";
  registry_.MaybeInjectTestInvocationContext(lookup);
  auto ctx = registry_.InvocationContextFor("00000000-0000-0000-0000-0000000000aa");
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->ChannelID, "00000000-0000-0000-0000-000000000001");
  EXPECT_EQ(ctx->GlobalAgentID, "00000000-0000-0000-0000-0000000000bb");
  EXPECT_EQ(ctx->GlobalAgentName, "tester");
  EXPECT_EQ(registry_.Current()->RunID, ctx->RunID);
  auto rec = log_.Find("synthetic test context injected");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->level, LogLevel::kWarn);
  EXPECT_EQ(*rec->Attr("test_flag"), "KELVANE_CORUND_TEST_CONTEXT=1");
  EXPECT_EQ(*rec->Attr("agent_name"), "tester");
}

}  // namespace
}  // namespace corund::daemon
