// Which run a chat-bridge call of the shared serve process belongs to: the
// run whose event stream shows that call, and no run when none or two do;
// and the shell that drops the serve process's secrets from its commands.
#include <gtest/gtest.h>
#include <stdio.h>

#include <thread>

#include "base/files.h"
#include "runtimes/opencode/bridge_calls.h"
#include "runtimes/opencode/serve_shell.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

using base::json::Value;
using namespace std::chrono_literals;

const std::string kReact = std::string(kChatBridgeToolPrefix) + "kv_react";

Value Args(const std::string& message) { return Value{{"channel", "c"}, {"message_id", message}, {"emoji", "x"}}; }

base::Result<std::string> Claim(BridgeCallLedger& ledger, const Value& args, std::chrono::nanoseconds wait = 50ms) {
  return ledger.Claim(base::Context::Background(), "kv_react", args, wait);
}

TEST(BridgeCalls, EachCallGoesToTheRunWhoseStreamShowsIt) {
  BridgeCallLedger ledger;
  // Both sessions' model used the same call id.
  const Value left = Args("m-left"), right = Args("m-right");
  ledger.Observe("run-left", "toolu_0", kReact, "running", &left);
  ledger.Observe("run-right", "toolu_0", kReact, "running", &right);
  ledger.Observe("run-left", "other", "bash", "running", &left);  // not the bridge's
  // Member order does not matter.
  const Value reordered = Value{{"emoji", "x"}, {"message_id", "m-right"}, {"channel", "c"}};
  EXPECT_EQ(*Claim(ledger, reordered), "run-right");
  EXPECT_EQ(*Claim(ledger, left), "run-left");
  // Each shown call is taken once.
  auto again = Claim(ledger, left);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Message().find("no open OpenCode run shows a call of \"kv_react\""), std::string::npos);
  // A second identical call of one run takes the second one shown.
  ledger.Observe("run-left", "toolu_1", kReact, "running", &left);
  EXPECT_EQ(*Claim(ledger, left), "run-left");
}

// A Google connector's tool is shown under its server's name and called on
// the bridge by its own.
TEST(BridgeCalls, ConnectorToolCallsGoToTheirRun) {
  BridgeCallLedger ledger;
  const Value query = Value{{"query", "newer_than:7d"}};
  ledger.Observe("run-mail", "c1", "kvc_ada_gmail-work_search_threads", "running", &query);
  ledger.Observe("run-other", "c1", "kvc_bob_gmail_read_thread", "running", &query);
  EXPECT_EQ(*ledger.Claim(base::Context::Background(), "search_threads", query, 50ms), "run-mail");
  EXPECT_EQ(*ledger.Claim(base::Context::Background(), "read_thread", query, 50ms), "run-other");
  EXPECT_FALSE(ledger.Claim(base::Context::Background(), "search_threads", query, 50ms).ok());
}

TEST(BridgeCalls, NoRunWhenTwoRunsShowTheSameCallOrTheRunEnded) {
  BridgeCallLedger ledger;
  const Value same = Args("m");
  ledger.Observe("run-a", "t1", kReact, "running", &same);
  ledger.Observe("run-b", "t2", kReact, "running", &same);
  auto both = Claim(ledger, same);
  ASSERT_FALSE(both.ok());
  EXPECT_NE(both.error().Message().find("runs \"run-a\" and \"run-b\" each made this same call"), std::string::npos)
      << both.error().Message();
  ledger.ForgetRun("run-b");
  EXPECT_EQ(*Claim(ledger, same), "run-a");
  // A call that ended is no longer there to take.
  ledger.Observe("run-a", "t3", kReact, "running", &same);
  ledger.Observe("run-a", "t3", kReact, "completed", &same);
  EXPECT_FALSE(Claim(ledger, same).ok());
}

// The bridge call may come before the stream shows the call, or while it
// shows it pending without its input: the claim waits for it.
TEST(BridgeCalls, AClaimWaitsForTheStreamToShowTheCall) {
  BridgeCallLedger ledger;
  const Value args = Args("m"), empty = Value::object();
  ledger.Observe("run-a", "t1", kReact, "pending", &empty);
  std::thread stream([&] {
    std::this_thread::sleep_for(100ms);
    ledger.Observe("run-b", "t2", kReact, "running", &args);
    std::this_thread::sleep_for(100ms);
    const Value other = Args("other");
    ledger.Observe("run-a", "t1", kReact, "running", &other);
  });
  // run-b's call matches first, but run-a's pending one might be the same
  // call until its input shows otherwise.
  const auto start = std::chrono::steady_clock::now();
  auto run = Claim(ledger, args, 10s);
  stream.join();
  ASSERT_TRUE(run.ok()) << run.error().Message();
  EXPECT_EQ(*run, "run-b");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
}

TEST(ServeShell, CommandsSeeNoneOfTheServeProcessesSecrets) {
  TempDir dir;
  auto shell = WriteServeShell(dir.path(), "/bin/sh");
  ASSERT_TRUE(shell.ok()) << shell.error().Message();
  const std::string cmd = "env -i PATH=/usr/bin:/bin CORUND_BEARER=cred OPENCODE_SERVER_PASSWORD=pw "
                          "OPENCODE_SERVER_USERNAME=opencode KELVANE_MCP_URL=http://b KVC_A_LINEAR_TOKEN=tok "
                          "KVC_B=\"two words\" KEEP_ME=1 HOME=/h '" +
                          *shell + "' -c 'env; echo \"args:$0\"' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  EXPECT_NE(out.find("KEEP_ME=1"), std::string::npos) << out;
  EXPECT_NE(out.find("HOME=/h"), std::string::npos) << out;
  for (const char* gone : {"CORUND_BEARER", "OPENCODE_SERVER_PASSWORD", "OPENCODE_SERVER_USERNAME", "KELVANE_MCP_URL",
                           "KVC_", "names=", "cred", "pw", "tok"})
    EXPECT_EQ(out.find(gone), std::string::npos) << gone << " in " << out;
  // A real shell whose path holds a quote is still run.
  EXPECT_NE(ServeShellScript("/opt/it's/sh").find("exec '/opt/it'\\''s/sh' \"$@\""), std::string::npos);
  // Given a fence, the real shell runs behind it.
  EXPECT_NE(ServeShellScript("/bin/sh", "/opt/k/corund").find("exec '/opt/k/corund' fence '/bin/sh' \"$@\""),
            std::string::npos);
}

}  // namespace
}  // namespace runtimes
