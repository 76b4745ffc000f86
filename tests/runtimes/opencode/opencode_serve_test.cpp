// The serve child and its supervision: a stand-in that speaks the serve
// API's readiness and password rules, then the real OpenCode 1.19.5.
#include "runtimes/opencode/opencode_serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "runtimes/test_util.h"

namespace runtimes {
namespace {

using namespace std::chrono_literals;

const std::string kFake = std::string(CORUND_OPENCODE_FAKE) + "/opencode";

std::string RealOpenCode() {
  if (const char* v = std::getenv("CORUND_OPENCODE_BIN"); v && *v) return v;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/opencode/bin/opencode";
}

// Waits up to 20 s for cond.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

int Get(const std::string& url, const std::string& auth) {
  httpclient::Request req;
  req.url = url + "/";
  req.timeout = 2s;
  if (!auth.empty()) req.headers.push_back({"Authorization", auth});
  auto resp = httpclient::Do(base::Context::Background(), req);
  return resp.ok() ? resp->status : -1;
}

struct ServeFixture : ::testing::Test {
  TempDir dir;
  LogCapture logs;
  Config Cfg(const std::string& statuses = "200") {
    Config cfg;
    cfg.BinaryPath = kFake;
    cfg.WorkingDir = dir.path();
    cfg.Env["FAKE_RECORD_DIR"] = dir.path();
    cfg.Env["FAKE_READY_STATUSES"] = statuses;
    return cfg;
  }
  std::string ArgvOf(int pid) {
    auto text = base::ReadFile(dir.path() + "/argv-" + std::to_string(pid));
    return text.ok() ? *text : "";
  }
};

TEST_F(ServeFixture, StartsWithAPasswordAndPollsPastErrorStatuses) {
  // 404 and 500 keep the poll going; 204 is ready.
  auto serve = NewOpenCodeServeSession(base::Context::Background(), Cfg("404,500,204"));
  ASSERT_TRUE(serve.ok()) << serve.error().Message() << logs.Joined();
  const std::string url = (*serve)->URL();
  EXPECT_EQ(ArgvOf((*serve)->PID()), "serve --port " + url.substr(url.rfind(':') + 1));
  EXPECT_EQ(Get(url, ""), 401) << "the serve API must refuse requests without the password";
  EXPECT_EQ(Get(url, "Basic b3BlbmNvZGU6d3Jvbmc="), 401);
  EXPECT_EQ(Get(url, (*serve)->Authorization()), 204);
  EXPECT_TRUE(Eventually([&] { return logs.Contains("opencode_serve: fake opencode listening"); }));
  EXPECT_TRUE(logs.Contains("opencode_serve: spawn bin=\\\"" + kFake + "\\\" argv=[serve --port "));
  EXPECT_FALSE(logs.Contains("opencode_serve:    ")) << "blank lines are not logged";
}

TEST_F(ServeFixture, AChildThatDiesIsReplacedOncePerExit) {
  std::atomic<int> lost{0};
  Config cfg = Cfg();
  cfg.OnServeLost = [&] { ++lost; };
  auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_TRUE(serve.ok()) << serve.error().Message();
  for (int round = 1; round <= 2; ++round) {
    const int pid = (*serve)->PID();
    const std::string url = (*serve)->URL();
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    ASSERT_TRUE(Eventually([&] { return (*serve)->Generation() == round; })) << logs.Joined();
    EXPECT_EQ(lost.load(), round);
    EXPECT_NE((*serve)->PID(), pid);
    EXPECT_NE((*serve)->URL(), url);
    EXPECT_EQ(Get((*serve)->URL(), (*serve)->Authorization()), 200);
  }
  EXPECT_TRUE(logs.Contains("opencode_serve: subprocess exited; replacing it"));
  EXPECT_TRUE(logs.Contains("opencode_serve: replacement ready port=" + (*serve)->URL().substr(17)));
}

TEST_F(ServeFixture, AReloadSwapsWithoutCountingAsALoss) {
  std::atomic<int> lost{0};
  Config cfg = Cfg();
  cfg.OnServeLost = [&] { ++lost; };
  auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_TRUE(serve.ok()) << serve.error().Message();
  EXPECT_FALSE((*serve)->NeedsReload("writer", "OTHER_API_KEY"));
  const int old_pid = (*serve)->PID();
  ASSERT_FALSE((*serve)->Reload(base::Context::Background(), {"OTHER_API_KEY", "test", 0s}));
  EXPECT_NE((*serve)->PID(), old_pid);
  EXPECT_EQ((*serve)->Generation(), 1);
  EXPECT_FALSE(platform::ProcessAlive(old_pid));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ((*serve)->Generation(), 1);
}

TEST_F(ServeFixture, ShutdownKillsTheChildAndStopsTheSupervisor) {
  std::atomic<int> lost{0};
  Config cfg = Cfg();
  cfg.OnServeLost = [&] { ++lost; };
  auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_TRUE(serve.ok()) << serve.error().Message();
  const int pid = (*serve)->PID();
  EXPECT_FALSE((*serve)->Shutdown(base::Context::Background()));
  EXPECT_FALSE(platform::ProcessAlive(pid));
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ((*serve)->Generation(), 0);
  auto run = (*serve)->Start(base::Context::Background(), "r1", RunInput{});
  ASSERT_FALSE(run.ok());
  EXPECT_TRUE(run.error().Is(ErrServeShuttingDown()));
}

TEST_F(ServeFixture, AChildThatNeverGetsReadyIsKilled) {
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 700ms);
  auto serve = NewOpenCodeServeSession(ctx, Cfg("500"));
  cancel();
  ASSERT_FALSE(serve.ok());
  EXPECT_EQ(serve.error().Message().rfind("opencode_serve: subprocess did not become reachable at http://127.0.0.1:", 0),
            0u)
      << serve.error().Message();
  // Every child the stand-in recorded is gone.
  int children = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string name = e.path().filename();
    if (name.rfind("argv-", 0) != 0) continue;
    ++children;
    EXPECT_FALSE(platform::ProcessAlive(std::stoi(name.substr(5))));
  }
  EXPECT_EQ(children, 1);
}

TEST(ServeReadiness, GivesUpAtItsLimitOrWhenTheContextEnds) {
  // Nothing listens on this port: every probe fails at once.
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(*port);
  auto err = PollServeReady(base::Context::Background(), url, "pw", 350ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not ready after 350ms");
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  err = PollServeReady(ctx, url, "pw");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), ctx.Err().Message());
}

TEST(ServeConstruction, AMissingProgramFailsBeforeAnythingStarts) {
  Config cfg;
  cfg.BinaryPath = "/nonexistent/opencode";
  auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_FALSE(serve.ok());
  EXPECT_EQ(serve.error().Message().rfind(
                "opencode_serve: \"/nonexistent/opencode\" not found on PATH (install opencode CLI or set "
                "Config.BinaryPath): ",
                0),
            0u)
      << serve.error().Message();
}

TEST(ServeOutput, LogsEachNonBlankLineOfAChunk) {
  LogCapture logs;
  LogServeOutput("one\n  \ntwo\r\n\n");
  EXPECT_TRUE(logs.Contains("opencode_serve: one\""));
  EXPECT_TRUE(logs.Contains("opencode_serve: two\\r\""));
  EXPECT_EQ(logs.Joined().find("opencode_serve:   "), std::string::npos);
}

TEST(ServeKill, NoProcessOrAnEndedOneIsNoError) {
  EXPECT_FALSE(KillServeProcess(nullptr));
  platform::ProcessOptions opts;
  opts.argv = {"/bin/true"};
  auto proc = platform::Process::Start(opts);
  ASSERT_TRUE(proc.ok());
  (*proc)->Wait();
  EXPECT_FALSE(KillServeProcess(proc->get()));
}

// OpenCode 1.19.5 itself: it listens on loopback with exactly
// `serve --port N`, and with the password set it refuses anything else.
TEST(ServeLive, TheRealProgramNeedsThePassword) {
  if (::access(RealOpenCode().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << RealOpenCode();
  TempDir dir, home;
  Config cfg;
  cfg.BinaryPath = RealOpenCode();
  cfg.WorkingDir = dir.path();
  cfg.Env["HOME"] = home.path();
  cfg.Env["XDG_CONFIG_HOME"] = home.path() + "/.config";
  cfg.Env["XDG_DATA_HOME"] = home.path() + "/.local/share";
  cfg.Env["XDG_CACHE_HOME"] = home.path() + "/.cache";
  cfg.Env["XDG_STATE_HOME"] = home.path() + "/.local/state";
  for (const char* v : {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_AUTOUPDATE",
                        "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_LSP_DOWNLOAD"})
    cfg.Env[v] = "1";
  auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_TRUE(serve.ok()) << serve.error().Message();
  EXPECT_EQ(Get((*serve)->URL(), ""), 401);
  EXPECT_EQ(Get((*serve)->URL(), (*serve)->Authorization()), 200);
  const int pid = (*serve)->PID();
  EXPECT_FALSE((*serve)->Shutdown(base::Context::Background()));
  EXPECT_FALSE(platform::ProcessAlive(pid));
}

}  // namespace
}  // namespace runtimes
