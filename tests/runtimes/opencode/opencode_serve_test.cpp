// The serve child and its supervision: a stand-in that speaks the serve
// API's readiness and password rules, then the real OpenCode 1.19.5.
#include "runtimes/opencode/opencode_serve.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/json.h"
#include "httpclient/httpclient.h"
#include "platform/process.h"
#include "agentproto/run.h"
#include "runtimes/test_util.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace runtimes {
namespace {

using namespace std::chrono_literals;

// Path of the program that answers like a serve child. Its FAKE_* variables choose readiness
// codes, the record folder and early ends.
const std::string kFake = std::string(CORUND_OPENCODE_FAKE) + "/opencode";

// CORUND_OPENCODE_BIN wins when set and non-empty. Otherwise the binary sits under
// CORUND_PEERS_DIR, or under /var/cache/corund-peers when that variable is unset or empty.
std::string RealOpenCode() {
  if (const char* v = std::getenv("CORUND_OPENCODE_BIN"); v && *v) return v;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/opencode/bin/opencode";
}

// Waits up to 20 s for cond.
template <class F>
bool Eventually(F cond) {
  // Checks before each 100 ms sleep, so a condition that already holds returns at once. After 200
  // rounds, one last check decides.
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return cond();
}

// Sends one request with a 2 s timeout and returns its status. It returns -1 when no response came
// at all, which no real status can equal.
int Get(const std::string& url, const std::string& auth) {
  httpclient::Request req;
  // URLs here end at the port, so the appended "/" makes the request go to the root path.
  req.url = url + "/";
  req.timeout = 2s;
  if (!auth.empty()) req.headers.push_back({"Authorization", auth});
  auto resp = httpclient::Do(base::Context::Background(), req);
  return resp.ok() ? resp->status : -1;
}

struct ServeFixture : ::testing::Test {
  TempDir dir;
  LogCapture logs;
  // statuses is a comma-separated list of the codes the program answers readiness probes with, in
  // order.
  Config Cfg(const std::string& statuses = "200") {
    Config cfg;
    cfg.BinaryPath = kFake;
    cfg.WorkingDir = dir.path();
    cfg.Env["FAKE_RECORD_DIR"] = dir.path();
    cfg.Env["FAKE_READY_STATUSES"] = statuses;
    return cfg;
  }
  // Returns the command line recorded for pid, or an empty string when nothing was recorded.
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
  // The arguments must be exactly serve --port N, where N is the URL's text after its last colon;
  // a URL ending in :41234 gives 41234.
  EXPECT_EQ(ArgvOf((*serve)->PID()), "serve --port " + url.substr(url.rfind(':') + 1));
  EXPECT_EQ(Get(url, ""), 401) << "the serve API must refuse requests without the password";
  EXPECT_EQ(Get(url, "Basic b3BlbmNvZGU6d3Jvbmc="), 401);
  // Only the session's own Authorization value gets past the 401, and 204 is the last of the three
  // readiness statuses.
  EXPECT_EQ(Get(url, (*serve)->Authorization()), 204);
  // The child's output reaches the log asynchronously, so this waits for it.
  EXPECT_TRUE(Eventually([&] { return logs.Contains("opencode_serve: fake opencode listening"); }));
  // The log escapes quotes, hence the backslash-quote around the binary path.
  EXPECT_TRUE(logs.Contains("opencode_serve: spawn bin=\\\"" + kFake + "\\\" argv=[serve --port "));
  EXPECT_FALSE(logs.Contains("opencode_serve:    ")) << "blank lines are not logged";
}

TEST_F(ServeFixture, AChildThatDiesIsReplacedOncePerExit) {
  std::atomic<int> lost{0};
  Config cfg = Cfg();
  // Counted once for each exit the session did not cause itself.
  cfg.OnServeLost = [&] { ++lost; };
  auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_TRUE(serve.ok()) << serve.error().Message();
  for (int round = 1; round <= 2; ++round) {
    const int pid = (*serve)->PID();
    const std::string url = (*serve)->URL();
    // SIGKILL gives the child no chance to exit cleanly, so the supervisor must notice the exit on
    // its own.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    // Round 1 expects generation 1 and one loss, round 2 generation 2 and two losses: one
    // replacement and one callback per kill.
    ASSERT_TRUE(Eventually([&] { return (*serve)->Generation() == round; })) << logs.Joined();
    EXPECT_EQ(lost.load(), round);
    EXPECT_NE((*serve)->PID(), pid);
    // The replacement listens on another port, so its URL changes.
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
  // The child was started without a key variable, so naming one asks for a reload.
  EXPECT_TRUE((*serve)->NeedsReload("writer", "OTHER_API_KEY")) << "another key variable than the child has";
  const int old_pid = (*serve)->PID();
  ASSERT_FALSE((*serve)->Reload(base::Context::Background(), {"OTHER_API_KEY", "test", 0s}));
  EXPECT_NE((*serve)->PID(), old_pid);
  EXPECT_EQ((*serve)->Generation(), 1);
  EXPECT_FALSE(platform::ProcessAlive(old_pid));
  // Gives the supervisor time to see the old child's exit. A reload must neither report it as lost
  // nor spawn yet another child.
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
  // Shutdown returns no error. The killed child is neither counted as lost nor replaced.
  EXPECT_FALSE((*serve)->Shutdown(base::Context::Background()));
  EXPECT_FALSE(platform::ProcessAlive(pid));
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ((*serve)->Generation(), 0);
  auto run = (*serve)->Start(base::Context::Background(), "r1", RunInput{});
  ASSERT_FALSE(run.ok());
  EXPECT_EQ(run.error().Message(), "opencode_serve: session is shut down");
}

TEST_F(ServeFixture, AChildThatNeverGetsReadyIsKilled) {
  // Long enough for the stand-in to start and record itself on a loaded
  // machine, where starting its interpreter alone can take most of a second.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 3s);
  // Every probe gets 500, so only the 3 s deadline ends the wait.
  auto serve = NewOpenCodeServeSession(ctx, Cfg("500"));
  cancel();
  ASSERT_FALSE(serve.ok());
  EXPECT_EQ(serve.error().Message().rfind("opencode_serve: subprocess did not become reachable at http://127.0.0.1:", 0),
            0u)
      << serve.error().Message();
  // Every child the stand-in recorded is gone.
  int children = 0;
  // Only argv- files count. Exactly one start must have happened, and every recorded pid must be
  // gone.
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    std::string name = e.path().filename();
    if (name.rfind("argv-", 0) != 0) continue;
    ++children;
    EXPECT_FALSE(platform::ProcessAlive(std::stoi(name.substr(5))));
  }
  EXPECT_EQ(children, 1);
}

// The bridge finds a session by the credential its calls carry, for as long
// as the session lives, whoever started it.
TEST_F(ServeFixture, ASessionIsKnownToTheBridgeByItsCredentialForItsLife) {
  Config cfg = Cfg();
  // A shared registry that the session enters itself into under its credential.
  cfg.BridgeCallers = std::make_shared<SharedBridgeCallers>();
  auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_TRUE(serve.ok()) << serve.error().Message() << logs.Joined();
  const std::string credential = (*serve)->BridgeCredential();
  EXPECT_EQ(credential.size(), 64u);
  // The registry hands back the session itself, seen through its SharedBridgeCaller base.
  EXPECT_EQ(cfg.BridgeCallers->ForCredential(credential).get(), static_cast<SharedBridgeCaller*>(serve->get()));
  // Changing only the last character finds nothing, so a lookup needs the whole credential.
  EXPECT_EQ(cfg.BridgeCallers->ForCredential(credential.substr(0, 63) + "x"), nullptr);
  EXPECT_EQ(cfg.BridgeCallers->ForCredential(""), nullptr);
  EXPECT_FALSE((*serve)->Shutdown(base::Context::Background()));
  *serve = nullptr;
  // Once the session is shut down and released, its credential finds nothing.
  EXPECT_EQ(cfg.BridgeCallers->ForCredential(credential), nullptr);
}

// Two first starts on a data folder where OpenCode never ran race to create
// its database; the loser ends at once. It is started once more, without
// waiting out the readiness limit; a second early end is the start's error.
TEST_F(ServeFixture, AChildThatEndsBeforeItAnswersIsStartedOnceMore) {
  Config cfg = Cfg();
  // With 1, the program's first start ends before answering and the next start runs normally.
  cfg.Env["FAKE_LOCKED_STARTS"] = "1";
  const auto began = std::chrono::steady_clock::now();
  auto serve = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_TRUE(serve.ok()) << serve.error().Message() << logs.Joined();
  // The early end triggers a new start at once; waiting out the readiness limit would push this
  // past 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s) << "the ended child's wait ran out its limit";
  EXPECT_EQ(Get((*serve)->URL(), (*serve)->Authorization()), 200);
  EXPECT_TRUE(logs.Contains("the child ended before it answered — starting it once more")) << logs.Joined();
  EXPECT_FALSE((*serve)->Shutdown(base::Context::Background()));

  // A fresh record folder keeps the first half's locked- files out of the count below.
  TempDir other;
  cfg.Env["FAKE_RECORD_DIR"] = other.path();
  // With 2, both starts end early, and the session gives up after its single retry.
  cfg.Env["FAKE_LOCKED_STARTS"] = "2";
  auto failed = NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_FALSE(failed.ok());
  // The error's identity is checked with Is, not by its message.
  EXPECT_TRUE(failed.error().Is(ErrServeEndedEarly())) << failed.error().Message();
  int starts = 0;
  for (auto& e : std::filesystem::directory_iterator(other.path()))
    starts += e.path().filename().string().rfind("locked-", 0) == 0;
  EXPECT_EQ(starts, 2);
}

TEST(ServeReadiness, GivesUpAtItsLimitOrWhenTheContextEnds) {
  // Nothing listens on this port: every probe fails at once.
  auto port = FreeLoopbackPort();
  ASSERT_TRUE(port.ok());
  const std::string url = "http://127.0.0.1:" + std::to_string(*port);
  // With a 350 ms limit, the poll ends with "not ready after 350ms".
  auto err = PollServeReady(base::Context::Background(), url, "pw", 350ms);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "not ready after 350ms");
  // A context cancelled before the call ends the poll at once, and the message is the context's
  // own error even with the default limit.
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
  // The chunk holds "one", a line of spaces, "two\r" and an empty line; only the first and third
  // are logged.
  LogServeOutput("one\n  \ntwo\r\n\n");
  EXPECT_TRUE(logs.Contains("opencode_serve: one\""));
  // A trailing \r stays part of the line and shows as \\r in the quoted log text.
  EXPECT_TRUE(logs.Contains("opencode_serve: two\\r\""));
  EXPECT_EQ(logs.Joined().find("opencode_serve:   "), std::string::npos);
}

TEST(ServeKill, NoProcessOrAnEndedOneIsNoError) {
  // A null process has nothing to kill and gives no error.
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
  // The test is skipped when the program is missing or not executable.
  if (::access(RealOpenCode().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << RealOpenCode();
  TempDir dir, home;
  Config cfg;
  cfg.BinaryPath = RealOpenCode();
  cfg.WorkingDir = dir.path();
  // HOME and the XDG folders point into a temporary home, so the program reads and writes no user
  // files.
  cfg.Env["HOME"] = home.path();
  cfg.Env["XDG_CONFIG_HOME"] = home.path() + "/.config";
  cfg.Env["XDG_DATA_HOME"] = home.path() + "/.local/share";
  cfg.Env["XDG_CACHE_HOME"] = home.path() + "/.cache";
  cfg.Env["XDG_STATE_HOME"] = home.path() + "/.local/state";
  // Each OPENCODE_DISABLE_* variable named here is set to 1 for the child.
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

// Every event of a run until its queue closes, as short lines.
std::vector<std::string> Drain(RunHandle& run, std::string* text = nullptr) {
  std::vector<std::string> out;
  while (auto ev = run.Events().ReceiveFor(60s)) {
    if (!*ev) continue;
    std::string line = (*ev)->Type();
    if (auto* lc = dynamic_cast<agentproto::RunLifecycle*>(ev->get())) line += " " + lc->Phase + " " + lc->Detail;
    if (auto* tok = dynamic_cast<agentproto::RunToken*>(ev->get())) {
      line += " " + std::to_string(tok->Index);
      // Token deltas are joined into *text only when the caller passes a string.
      if (text) *text += tok->Delta;
    }
    if (auto* fin = dynamic_cast<agentproto::RunFinish*>(ev->get())) line += " " + fin->Status;
    if (auto* err = dynamic_cast<agentproto::RunError*>(ev->get())) line += " " + err->Message;
    out.push_back(line);
  }
  return out;
}

class ServeRunsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(RealOpenCode().c_str(), X_OK) != 0) GTEST_SKIP() << "no " << RealOpenCode();
    // The test host serves the messages API that the configured provider talks to.
    auto host = testhost::TestHost::Start();
    ASSERT_TRUE(host.ok()) << host.error().Message();
    host_ = std::move(*host);
    api_ = std::make_unique<testhost::MessagesAPI>(*host_);
  }
  Config Cfg() {
    Config cfg;
    cfg.BinaryPath = RealOpenCode();
    cfg.WorkingDir = dir.path();
    // Creates the four XDG folders under the temporary home before pointing the child at them.
    for (const char* sub : {"/.config", "/.local/share", "/.cache", "/.local/state"})
      std::filesystem::create_directories(home.path() + sub);
    cfg.Env["HOME"] = home.path();
    cfg.Env["XDG_CONFIG_HOME"] = home.path() + "/.config";
    cfg.Env["XDG_DATA_HOME"] = home.path() + "/.local/share";
    cfg.Env["XDG_CACHE_HOME"] = home.path() + "/.cache";
    cfg.Env["XDG_STATE_HOME"] = home.path() + "/.local/state";
    // The inline config names a provider "loop" at the test host's /v1 path with model m, so every
    // model call OpenCode makes goes to api_.
    cfg.Env["OPENCODE_CONFIG_CONTENT"] =
        R"({"$schema":"https://opencode.ai/config.json","model":"loop/m","provider":{"loop":{"npm":"@ai-sdk/anthropic",
          "options":{"baseURL":")" + host_->URL() + R"(/v1","apiKey":"dummy"},"models":{"m":{"name":"m"}}}}})";
    for (const char* v : {"OPENCODE_DISABLE_MODELS_FETCH", "OPENCODE_DISABLE_AUTOUPDATE",
                          "OPENCODE_DISABLE_DEFAULT_PLUGINS", "OPENCODE_DISABLE_LSP_DOWNLOAD"})
      cfg.Env[v] = "1";
    return cfg;
  }
  TempDir dir, home;
  LogCapture logs;
  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<testhost::MessagesAPI> api_;
};

TEST_F(ServeRunsLive, ATextTurnGivesItsEventsAndASecondStartWaitsForTheFirst) {
  // OpenCode also asks the model for a title; every call gets an answer.
  for (int i = 0; i < 8; ++i) api_->Push(testhost::MessagesAPI::TextTurn("Hello from OpenCode."));
  auto serve = NewOpenCodeServeSession(base::Context::Background(), Cfg());
  ASSERT_TRUE(serve.ok()) << serve.error().Message();
  // One OpenCode session for both runs.
  httpclient::Request create;
  create.method = "POST";
  // POST /session creates one OpenCode session, and its id goes into both runs.
  create.url = (*serve)->URL() + "/session";
  create.headers = {{"Authorization", (*serve)->Authorization()}, {"Content-Type", "application/json"}};
  create.body = R"({"title":"live"})";
  auto created = httpclient::Do(base::Context::Background(), create);
  ASSERT_TRUE(created.ok() && created->OK()) << (created.ok() ? created->body : created.error().Message());
  auto id = base::json::Parse(created->body);
  ASSERT_TRUE(id.ok());
  RunInput in;
  in.UserMessage = "Say hello.";
  in.SessionID = base::json::StringMember(*id, "id");
  auto first = (*serve)->Start(base::Context::Background(), "run-1", in);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  // The second run on the busy session waits in Start until the first ends.
  base::Result<std::shared_ptr<RunHandle>> second = base::Error::New("not started");
  // Start runs on its own thread because it blocks while the first run is busy on the same
  // session.
  std::thread starter([&] { second = (*serve)->Start(base::Context::Background(), "run-2", in); });
  std::string text;
  // Draining the first run to its end is what lets the second Start return.
  auto events = Drain(**first, &text);
  EXPECT_FALSE((*first)->Wait());
  starter.join();
  ASSERT_TRUE(second.ok()) << second.error().Message();
  std::string text2;
  auto events2 = Drain(**second, &text2);
  EXPECT_EQ(text2, "Hello from OpenCode.");
  EXPECT_EQ(std::count(events2.begin(), events2.end(), "run.finish ok"), 1) << ::testing::PrintToString(events2);

  // The exact run events of a text turn, leaving out OpenCode's own
  // bookkeeping events, which read as "working" notices named after them
  // and come in an order of OpenCode's choosing.
  EXPECT_EQ(text, "Hello from OpenCode.") << logs.Joined();
  std::vector<std::string> own;
  // Drops notices whose detail begins with session. or message., since their number and order are
  // OpenCode's own.
  for (auto& e : events)
    if (e.find("working session.") == std::string::npos && e.find("working message.") == std::string::npos)
      own.push_back(e);
  const std::vector<std::string> want = {"run.lifecycle starting Message received",
                                         "run.lifecycle thinking Analyzing request",
                                         "run.lifecycle working Starting step",
                                         "run.lifecycle output ",
                                         "run.token 0",
                                         "run.lifecycle output ",
                                         "run.lifecycle idle ",
                                         "run.finish ok",
                                         "run.lifecycle idle Run completed"};
  // OpenCode answers the prompt request only after the turn: the notices
  // that the message was taken come first all the same.
  ASSERT_GE(own.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_EQ(own[0], want[0]) << ::testing::PrintToString(events);
  EXPECT_EQ(own[1], want[1]) << ::testing::PrintToString(events);
  std::vector<std::string> rest;
  // The remaining events, with output notices dropped because their count varies, must come in
  // exactly this order.
  for (size_t i = 2; i < own.size(); ++i)
    if (own[i] != "run.lifecycle output ") rest.push_back(own[i]);
  EXPECT_EQ(rest, (std::vector<std::string>{"run.lifecycle working Starting step", "run.token 0",
                                            "run.lifecycle idle ", "run.finish ok",
                                            "run.lifecycle idle Run completed"}))
      << ::testing::PrintToString(events);
}

}  // namespace
}  // namespace runtimes
