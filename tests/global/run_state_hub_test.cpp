// The hub's run bookkeeping against a real websocket to the test host.
#include <string>

#include <gtest/gtest.h>

#include "daemon/connection_ws.h"
#include "daemon/daemon.h"
#include "daemon/run_state.h"
#include "global/run_state_hub.h"
#include "daemon/write_path.h"
#include "testhost/testhost.h"

namespace global {
namespace {

using corund::daemon::ErrNotConnected;
using corund::daemon::RunStopRegistry;
using corund::daemon::SessionPhase;
using namespace std::chrono_literals;

class RunCloseTest : public ::testing::Test {
 protected:
  // The host skips the attest challenge, so the dialled socket is open but unattested until
  // Live(true) marks it.
  void SetUp() override {
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    host_->ScriptAttest({testhost::Attest::kSilent});  // a plain socket, no challenge
    std::string url = "ws://127.0.0.1:" + std::to_string(host_->Port()) + testhost::kConnectPath + "?ticket=t";
    auto conn = HostConn::Dial(url, {});
    ASSERT_TRUE(conn.ok()) << conn.error().Message();
    conn_ = *conn;
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }
  // Installs the dialled connection on the daemon, marked attested or not.
  void Live(bool attested) {
    d_.SetConn(conn_, attested);
  }

  std::unique_ptr<testhost::TestHost> host_;
  HostConnPtr conn_;
  Daemon d_;
};

// Closes that find no attested connection are kept and go out, in the order
// the runs ended and each once, with the next close sent over an attested
// connection (the connection loop sends them right after attesting).
TEST_F(RunCloseTest, ClosesWithoutAnAttestedConnectionAreKeptAndSentInOrder) {
  // With no connection at all, the close is kept as unsent and ErrNotConnected comes back.
  EXPECT_TRUE(SendRunClose(&d_, "run-1", "failed").Is(ErrNotConnected()));
  Live(false);
  // A connection that is not attested counts as not connected too, so a second close is kept as
  // well.
  base::Error err = SendRunClose(&d_, "run-2", "cancelled");
  EXPECT_TRUE(err.Is(ErrNotConnected()));
  EXPECT_EQ(err.Message(), "corund: not connected to host");
  EXPECT_EQ(d_.Runs().UnsentCloses.Size(), 2u);

  Live(true);
  // The first close sent over an attested connection flushes the kept ones ahead of itself, which
  // is why the frames come in the order run-1, run-2, run-3.
  EXPECT_FALSE(SendRunClose(&d_, "run-3", "succeeded"));
  EXPECT_EQ(d_.Runs().UnsentCloses.Size(), 0u);
  ASSERT_TRUE(host_->WaitFrame(
      [](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == "run-3"; }, 10s));
  std::vector<testhost::Json> closes;
  for (const auto& f : host_->Frames())
    if (f.type == "run.close") closes.push_back(f.payload);
  EXPECT_EQ(closes, (std::vector<testhost::Json>{{{"runId", "run-1"}, {"status", "failed"}},
                                                 {{"runId", "run-2"}, {"status", "cancelled"}},
                                                 {{"runId", "run-3"}, {"status", "succeeded"}}}));
  // An empty run id or a null daemon also returns ErrNotConnected.
  EXPECT_TRUE(SendRunClose(&d_, "", "failed").Is(ErrNotConnected()));
  EXPECT_TRUE(SendRunClose(nullptr, "run-1", "failed").Is(ErrNotConnected()));
}

TEST_F(RunCloseTest, HookReplacesTheFrame) {
  Live(true);
  std::string hooked;
  // With a hook set, the close goes to the hook with its id and status, and no run.close frame
  // reaches the host within 300 ms.
  d_.RunCloseHook = [&](const std::string& id, const std::string& status) { hooked = id + "/" + status; };
  EXPECT_FALSE(SendRunClose(&d_, "run-2", "cancelled"));
  EXPECT_EQ(hooked, "run-2/cancelled");
  EXPECT_FALSE(host_->WaitFrame(testhost::TypeIs("run.close"), 300ms).has_value());
}

TEST_F(RunCloseTest, StopsAndPhaseThroughTheHub) {
  int stopped = 0;
  auto unregister = RegisterRunStop(&d_, "run-3", [&] { ++stopped; });
  // The stop function runs once; the second StopRun finds nothing and returns false.
  EXPECT_TRUE(StopRun(&d_, "run-3"));
  EXPECT_FALSE(StopRun(&d_, "run-3"));
  EXPECT_EQ(stopped, 1);
  unregister();
  EXPECT_FALSE(StopRun(nullptr, "run-3"));
  // A null daemon still returns a callable unregister, which is called right away.
  RegisterRunStop(nullptr, "x", [] {})();
  SetSessionPhase(&d_, "working");
  EXPECT_EQ(d_.Runs().Phase.Get(), "working");
}

}  // namespace
}  // namespace global
