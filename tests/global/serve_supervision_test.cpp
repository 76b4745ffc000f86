// The OpenCode serve spawner with a clock of the test's own and stand-in
// serve programs, EnsureServeCurrent over a scripted serve process, and the
// provider key records.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "daemon/daemon.h"
#include "global/serve_supervision.h"
#include "observability/log.h"
#include "observability/logger.h"
#include "runtimes/opencode/opencode_serve.h"
#include "testutil/log_capture.h"
#include "daemon/session_state_testutil.h"

namespace global {
namespace {

using namespace std::chrono_literals;
using testutil::LogCapture;

// A runtime that also reloads, scripted by its fields: `needs` is the answer to every NeedsReload,
// `fail` makes Reload return an error, and each Reload call appends its options to `reloads` and
// stores in `deadline_left` how long the caller's context had left. Start always fails, so only
// the reload path is exercised. Reload dereferences the context deadline without a check, so every
// caller in these tests must pass a context that has one.
class FakeServe : public runtimes::Runtime, public runtimes::ServeReloader {
 public:
  std::string Name() const override { return "opencode"; }
  base::Result<std::shared_ptr<runtimes::RunHandle>> Start(const base::Context&, const std::string&,
                                                           const runtimes::RunInput&) override {
    return base::Error::New("not here");
  }
  bool NeedsReload(const std::string&, const std::string&) override { return needs; }
  base::Error Reload(const base::Context& ctx, const runtimes::ServeReloadOptions& opts) override {
    reloads.push_back(opts);
    deadline_left = *ctx.Deadline() - std::chrono::steady_clock::now();
    return fail ? base::Error::New("replacement failed") : base::Error();
  }
  bool needs = true;
  bool fail = false;
  std::vector<runtimes::ServeReloadOptions> reloads;
  std::chrono::steady_clock::duration deadline_left{};
};

// Backoff trace: eight failed tries wait 1s, 2s, 4s, 8s, 16s, then stay capped at 32s for the last
// three, and the ninth try succeeds. on_fail is told the same wait that sleep then receives, and
// Run returns the very runtime that start produced.
TEST(ServeSpawner, WaitsDoubleFromOneSecondAndStopAtThirtyTwo) {
  base::Signal stop;
  std::vector<std::chrono::nanoseconds> slept, reported;
  int tries = 0;
  auto serve = std::make_shared<FakeServe>();
  ServeSpawner s;
  s.start = [&](const base::Context&, const runtimes::Config&) -> base::Result<std::shared_ptr<runtimes::Runtime>> {
    if (++tries <= 8) return base::Error::New("no opencode yet");
    return std::shared_ptr<runtimes::Runtime>(serve);
  };
  s.on_fail = [&](const base::Error& err, std::chrono::nanoseconds next) {
    EXPECT_EQ(err.Message(), "no opencode yet");
    reported.push_back(next);
  };
  // Returning false means the wait was not cut short by a stop, so the spawner goes on to the next
  // try. Returning true ends Run with nullptr, as the test with the 300ms limit relies on.
  s.sleep = [&](std::chrono::nanoseconds d, const base::Signal&) {
    slept.push_back(d);
    return false;
  };
  EXPECT_EQ(s.Run(stop), serve);
  std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 32s, 32s, 32s};
  EXPECT_EQ(slept, want);
  EXPECT_EQ(reported, want);
  EXPECT_EQ(tries, 9);
}

TEST(ServeSpawner, StopEndsItBeforeATryOrDuringAWait) {
  base::Signal stop;
  // Raised before Run, so the loop must check the signal before its first try: start is never
  // called.
  stop.Raise();
  int tries = 0;
  ServeSpawner s;
  s.start = [&](const base::Context&, const runtimes::Config&) -> base::Result<std::shared_ptr<runtimes::Runtime>> {
    ++tries;
    return base::Error::New("x");
  };
  EXPECT_EQ(s.Run(stop), nullptr);
  EXPECT_EQ(tries, 0);

  // A stop while waiting ends the spawner without another try; the real
  // wait (no clock of the test's own) ends at once.
  base::Signal later;
  // With no sleep hook the spawner uses its own wait. That wait must return as soon as the signal
  // is raised, because on_fail raises it before the 1s wait begins and the elapsed-time check
  // below allows under a second.
  s.sleep = nullptr;
  s.on_fail = [&](const base::Error&, std::chrono::nanoseconds) { later.Raise(); };
  auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(s.Run(later), nullptr);
  EXPECT_EQ(tries, 1);
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 1s);

  // A try that the shut-down cuts short is not reported as a failed start.
  base::Signal stopping;
  int failures = 0;
  // start raises the signal and then fails, so the stop check has to come before on_fail.
  // Otherwise a shutdown would be reported as a failed start.
  s.start = [&](const base::Context&, const runtimes::Config&) -> base::Result<std::shared_ptr<runtimes::Runtime>> {
    stopping.Raise();
    return base::Error::New("context canceled");
  };
  s.on_fail = [&](const base::Error&, std::chrono::nanoseconds) { ++failures; };
  EXPECT_EQ(s.Run(stopping), nullptr);
  EXPECT_EQ(failures, 0);
}

// Stand-in serve programs: `opencode serve --port P --hostname H` as a
// shell script.
std::string StandIn(const std::string& dir, const std::string& body) {
  std::string path = dir + "/opencode";
  // The temporary stream is flushed and closed at the end of this statement, before chmod runs and
  // before anything can execute the script.
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(ServeSpawner, ATryThatOutlivesItsLimitIsGivenUpAndRetried) {
  testutil::TempDir dir;
  runtimes::Config cfg;
  cfg.WorkingDir = dir.path();
  // Never answers; its pid shows whether it was ended.
  cfg.BinaryPath = StandIn(dir.path(), "echo $$ > \"" + dir.path() + "/pid\"; exec sleep 60");
  base::Signal stop;
  std::vector<std::string> errors;
  ServeSpawner s;
  s.cfg = cfg;
  s.start = StartOpenCodeServe;
  s.try_limit = 300ms;
  s.on_fail = [&](const base::Error& err, std::chrono::nanoseconds) { errors.push_back(err.Message()); };
  s.sleep = [&](std::chrono::nanoseconds, const base::Signal&) { return errors.size() >= 2; };
  EXPECT_EQ(s.Run(stop), nullptr);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("opencode_serve: subprocess did not become reachable at http://127.0.0.1:"),
            std::string::npos)
      << errors[0];
  EXPECT_NE(errors[0].find("deadline exceeded"), std::string::npos) << errors[0];
  auto pid = base::ReadFile(dir.path() + "/pid");
  ASSERT_TRUE(pid.ok());
  // Signal 0 only tests whether the process exists; a nonzero result means it is gone.
  EXPECT_NE(::kill(std::atoi(pid->c_str()), 0), 0) << "the stand-in outlived its try";
}

TEST(ServeSpawner, AStandInThatAnswersIsStartedAndReloaded) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/python3";
  testutil::TempDir dir;
  std::ofstream(dir.path() + "/session") << "[]";
  runtimes::Config cfg;
  cfg.WorkingDir = dir.path();
  cfg.ProviderAPIKeyEnv = "FIRST_API_KEY";
  // Invoked as `serve --port P --hostname H`, `$3` is the port, so the file server listens exactly
  // where the session expects to reach it.
  cfg.BinaryPath = StandIn(dir.path(), "exec /usr/bin/python3 -m http.server \"$3\" --bind 127.0.0.1");
  auto serve = runtimes::NewOpenCodeServeSession(base::Context::Background(), cfg);
  ASSERT_TRUE(serve.ok()) << serve.error().Message();
  std::string first = (*serve)->URL();
  EXPECT_EQ(first.rfind("http://127.0.0.1:", 0), 0u);
  // An agent without a definition file and the child's own key variable
  // ask for nothing; another key variable asks for a reload.
  EXPECT_FALSE((*serve)->NeedsReload("any-agent", ""));
  EXPECT_FALSE((*serve)->NeedsReload("", "FIRST_API_KEY"));
  EXPECT_TRUE((*serve)->NeedsReload("", "OTHER_API_KEY"));
  int old_pid = (*serve)->PID();
  // Reload options are the key variable, the reason and a zero quiesce time. Success means a new
  // process is running and the old one has been ended.
  ASSERT_FALSE((*serve)->Reload(base::Context::Background(), {"OTHER_API_KEY", "provider-key", 0s}));
  EXPECT_NE((*serve)->PID(), old_pid);
  EXPECT_NE(::kill(old_pid, 0), 0) << "the replaced process is still running";

  // A binary path that does not exist fails at once with an error that begins with the quoted
  // path.
  runtimes::Config missing;
  missing.BinaryPath = dir.path() + "/no-such-opencode";
  auto none = runtimes::NewOpenCodeServeSession(base::Context::Background(), missing);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message().rfind("opencode_serve: \"" + missing.BinaryPath + "\" not found on PATH", 0), 0u);
}

// Reason trace from these cases: a non-empty agent slug adds "agent-registry". "provider-key"
// appears when a key variable is given or when the slug is empty, so an empty slug with no
// variable still reads "provider-key". Every reload gets a zero quiesce time and a deadline of at
// most 90s, which is still above 80s by the time Reload runs.
TEST(EnsureServeCurrent, ReloadsWithTheReasonForWhatChanged) {
  struct Case {
    std::string slug, env, reason;
  } cases[] = {
      {"", "A_API_KEY", "provider-key"},
      {"", "", "provider-key"},
      {"writer", "A_API_KEY", "agent-registry+provider-key"},
      {"writer", "", "agent-registry"},
  };
  for (const auto& c : cases) {
    // A new daemon for each case keeps key records and the cached session from leaking between
    // cases.
    Daemon d;
    auto serve = std::make_shared<FakeServe>();
    d.Serve().Session.Store(serve);
    EnsureServeCurrent(d, c.slug, "prov", c.env);
    ASSERT_EQ(serve->reloads.size(), 1u) << c.reason;
    EXPECT_EQ(serve->reloads[0].Reason, c.reason);
    EXPECT_EQ(serve->reloads[0].ProviderAPIKeyEnv, c.env);
    EXPECT_EQ(serve->reloads[0].QuiesceTimeout, 0s);
    EXPECT_GT(serve->deadline_left, 80s);
    EXPECT_LE(serve->deadline_left, 90s);
  }
}

TEST(EnsureServeCurrent, RecordsTheKeyAndLogsWithoutStoppingTheRun) {
  LogCapture log;
  Daemon d;
  // No cached process: only the record.
  EnsureServeCurrent(d, "writer", "prov", "PROV_API_KEY");
  EXPECT_EQ(ProviderKeyEnvName(d, "prov"), "PROV_API_KEY");

  auto serve = std::make_shared<FakeServe>();
  d.Serve().Session.Store(serve);
  serve->needs = false;
  EnsureServeCurrent(d, "writer", "prov", "PROV_API_KEY");
  EXPECT_TRUE(serve->reloads.empty());

  serve->needs = true;
  serve->fail = true;
  // A failed reload is only logged and nothing is raised to the caller; the next call retries and
  // logs success with the agent slug.
  EnsureServeCurrent(d, "writer", "prov", "PROV_API_KEY");
  serve->fail = false;
  EnsureServeCurrent(d, "writer", "prov", "PROV_API_KEY");
  std::string text = log.Text();
  EXPECT_NE(text.find("\"msg\":\"opencode_serve reload failed\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"err\":\"replacement failed\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"msg\":\"opencode_serve reloaded\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"agent_slug\":\"writer\""), std::string::npos) << text;
}

// Record rules traced: an empty variable is ignored, and an empty provider id updates only the
// last variable. A provider with no entry of its own falls back to the last variable recorded, so
// "never" first gets "A_KEY" and then "LOOSE_KEY". A known provider keeps its own entry.
TEST(ProviderKeyRecords, LastValuesAndAgentEntries) {
  Daemon d;
  EXPECT_EQ(ProviderKeyEnvName(d, "never"), "");
  RecordProviderKeyEnv(d, "a", "A_KEY");
  RecordProviderKeyEnv(d, "b", "");  // changes nothing
  EXPECT_EQ(LastProviderID(d), "a");
  // A provider never recorded gets the last variable of another.
  EXPECT_EQ(ProviderKeyEnvName(d, "never"), "A_KEY");
  // No provider id: the last variable changes, the last provider does not.
  RecordProviderKeyEnv(d, "", "LOOSE_KEY");
  EXPECT_EQ(LastProviderID(d), "a");
  EXPECT_EQ(ProviderKeyEnvName(d, "never"), "LOOSE_KEY");
  EXPECT_EQ(ProviderKeyEnvName(d, "a"), "A_KEY");

  // An agent with a provider but no variable is recorded alone.
  RecordAgentProvider(d, "agent-1", "c", "");
  EXPECT_EQ(AgentProviderFor(d, "agent-1").ProviderID, "c");
  EXPECT_EQ(LastProviderID(d), "a");
  EXPECT_EQ(ProviderKeyEnvName(d, "c"), "LOOSE_KEY");
  // Both given: the provider map and the last values follow.
  RecordAgentProvider(d, "agent-1", "c", "C_KEY");
  EXPECT_EQ(ProviderKeyEnvName(d, "c"), "C_KEY");
  EXPECT_EQ(LastProviderID(d), "c");
  // Replaced, also by empty values; an empty agent id records nothing.
  RecordAgentProvider(d, "agent-1", "", "");
  RecordAgentProvider(d, "", "z", "Z_KEY");
  auto entry = AgentProviderFor(d, "agent-1");
  EXPECT_EQ(entry.ProviderID, "");
  EXPECT_EQ(entry.APIKeyEnv, "");
  EXPECT_EQ(LastProviderID(d), "c");
  EXPECT_EQ(AgentProviderFor(d, "").ProviderID, "");
}

}  // namespace
}  // namespace global
