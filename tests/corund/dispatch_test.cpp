// The top-level dispatch: which page or subcommand each first argument
// reaches, on which stream, with which exit code; and `start` driven in
// process up to the connection loop.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <sstream>

#include "classifier/encoder.h"
#include "corund/dispatch.h"
#include "corund/help.h"
#include "identity/identity.h"
#include "observability/logger.h"
#include "observability/log.h"
#include "providers/provider.h"
#include "testutil/log_capture.h"

namespace corund {
namespace {

// Exit code plus everything written to stdout and stderr during one dispatch.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Replaces any streams already set in env with local buffers, so a caller's env only contributes
// its other hooks.
Outcome RunCmd(std::vector<std::string> args, DispatchEnv env = {}) {
  std::ostringstream out, err;
  env.out = &out;
  env.err = &err;
  int code = Dispatch(args, env);
  return {code, out.str(), err.str()};
}

// Empty arguments exit 2 and print usage to stderr. Every help spelling exits 0 but also writes
// the page to stderr, leaving stdout empty. Unknown words, including a bare flag like --json, exit
// 2 with the list of subcommands, a blank line and the usage page.
TEST(Dispatch, Table) {
  const std::string unknown =
      "unknown subcommand \"bogus\" (want start|version|providers|models|admin|--version|--help)\n\n" + Usage();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
    std::string err;
  };
  std::vector<Case> cases = {
      {{}, 2, "", Usage()},
      {{"-h"}, 0, "", Usage()},
      {{"help"}, 0, "", Usage()},
      {{"--help"}, 0, "", Usage()},
      {{"version"}, 0, "kelvane-corund 1.1.12\n", ""},
      {{"--version"}, 0, "kelvane-corund 1.1.12\n", ""},
      {{"bogus"}, 2, "", unknown},
      {{"--json"}, 2, "", "unknown subcommand \"--json\" (want start|version|providers|models|admin|--version|--help)\n\n" + Usage()},
      {{"start", "--label", "help"}, 0, "", UsageStart()},
      {{"providers", "--help"}, 0, "", UsageProviders()},
      {{"providers", "list", "-h"}, 0, "", UsageProvidersList()},
      {{"providers", "add", "help"}, 0, "", UsageProvidersAdd()},
      {{"models", "--help"}, 0, "", UsageModels()},
  };
  for (const auto& c : cases) {
    auto o = RunCmd(c.args);
    // Failures are labelled by the first argument only.
    std::string name = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(o.code, c.code) << name;
    EXPECT_EQ(o.out, c.out) << name;
    EXPECT_EQ(o.err, c.err) << name;
  }
}

TEST(Dispatch, FingerprintOrItsFailure) {
  DispatchEnv env;
  // The fingerprint source is injectable; the first run uses a fixed value, the second a failing
  // one.
  env.fingerprint = []() -> base::Result<std::string> { return std::string("abc123"); };
  auto ok = RunCmd({"--print-fingerprint"}, env);
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, "abc123\n");
  env.fingerprint = []() -> base::Result<std::string> { return base::Error::New("no host"); };
  auto bad = RunCmd({"--print-fingerprint"}, env);
  EXPECT_EQ(bad.code, 1);
  // A failure exits 1, with the error message prefixed by "platformdevice.ComputeFP: ".
  EXPECT_EQ(bad.err, "platformdevice.ComputeFP: no host\n");
  // The real one: 64 hex digits.
  auto real = RunCmd({"--print-fingerprint"});
  EXPECT_EQ(real.code, 0);
  // 65 bytes: 64 hex digits plus the trailing newline.
  EXPECT_EQ(real.out.size(), 65u);
}

TEST(Dispatch, SubcommandsGetTheRestOfTheArguments) {
  auto admin = RunCmd({"admin"});
  EXPECT_EQ(admin.code, 2);  // admin without an action is a usage error of its own
  auto providers = RunCmd({"providers", "frob"});
  EXPECT_EQ(providers.code, 2);
  // An unknown providers action exits 2 and prints the providers usage page on stderr.
  EXPECT_NE(providers.err.find(UsageProviders()), std::string::npos);
}

using testutil::LogCapture;

// Default collaborators with the disk and model parts replaced. The identity comes from a fixed
// 64-byte key of 0x07 bytes, no providers are stored, and the encoder always fails, yet start
// still reaches the loop.
daemon::NewOptions FakeCollaborators() {
  daemon::NewOptions o = daemon::DefaultNewOptions();
  o.IdentityDir = []() -> base::Result<std::string> { return std::string("/unused"); };
  o.LoadIdentity = [](const std::string&) -> base::Result<std::shared_ptr<const identity::Identity>> {
    return std::shared_ptr<const identity::Identity>(
        std::make_shared<identity::Identity>(identity::IdentityFromPriv(std::string(64, '\x07'))));
  };
  o.ListStoredProviders = []() -> base::Result<std::vector<providers::Provider>> {
    return std::vector<providers::Provider>{};
  };
  o.DefaultEncoder = []() -> base::Result<std::shared_ptr<classifier::Encoder>> {
    return base::Error::New("no model");
  };
  return o;
}

// Builds a start environment in which the daemon is made in process. The run hook checks the
// daemon's state and returns run_result in place of the connection loop.
StartEnv InProcessStart(std::map<std::string, std::string> env_vars, base::Error run_result,
                        daemon::Daemon** seen = nullptr) {
  // session.json goes below the home folder: keep it out of the real one.
  static const std::string home = [] {
    char t[] = "/tmp/start-home-XXXXXX";
    return std::string(::mkdtemp(t));
  }();
  ::setenv("HOME", home.c_str(), 1);
  StartEnv env;
  // Environment lookups read only env_vars; a missing key reads as an empty string.
  env.getenv = [env_vars](const std::string& k) {
    auto it = env_vars.find(k);
    return it == env_vars.end() ? std::string() : it->second;
  };
  // The fixed working directory is expected back as the daemon's ProjectRoot in the run hook.
  env.working_dir = [] { return std::string("/work/dir"); };
  env.new_daemon = [](const daemon::StartFlags& f) { return daemon::New(f, "1.1.12", FakeCollaborators()); };
  env.start_stdio = [](daemon::Daemon&) {};
  // These checks run when the loop would start: no stop is raised yet, and the worker prompt is
  // already set.
  env.run = [run_result, seen](daemon::Daemon& d) {
    if (seen) *seen = &d;
    EXPECT_FALSE(d.Stop.Raised());
    EXPECT_EQ(d.ProjectRoot, "/work/dir");
    EXPECT_FALSE(d.Runs().WorkerEmitPrompt().empty());
    return run_result;
  };
  return env;
}

TEST(Start, CleanStopExitsZeroAfterShutdown) {
  LogCapture logs;
  DispatchEnv env;
  // An empty error as run_result stands for the loop ending cleanly.
  env.start = InProcessStart({{"CORUND_TICKET", "t"}, {"CORUND_SERVER", "s"}}, {});
  auto o = RunCmd({"start", "--json"}, env);
  EXPECT_EQ(o.code, 0) << o.err;
  // With --json, a clean start prints one JSON result line on stdout.
  EXPECT_EQ(o.out, "{\"ok\":true,\"action\":\"corund-start\"}\n");
  std::string log = logs.Text();
  EXPECT_NE(log.find("corund: clean shutdown"), std::string::npos) << log;
  // Missing YAML files leave the services off without a word.
  EXPECT_EQ(log.find("orchestrator"), std::string::npos) << log;
  EXPECT_EQ(log.find("manager"), std::string::npos) << log;
}

TEST(Start, LoopGivingUpExitsOne) {
  LogCapture logs;
  DispatchEnv env;
  env.start = InProcessStart({{"CORUND_TICKET", "t"}, {"CORUND_SERVER", "s"}},
                             base::Error::New("attest_failed: stale ticket"));
  auto o = RunCmd({"start"}, env);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(logs.Text().find("corund: attest_failed: stale ticket"), std::string::npos);
}

TEST(Start, HubFailureExitsOne) {
  LogCapture logs;
  DispatchEnv env;
  // The ftp scheme in CORUND_HOST is rejected and the start exits 1.
  env.start = InProcessStart({{"CORUND_TICKET", "t"}, {"CORUND_SERVER", "s"}, {"CORUND_HOST", "ftp://h"}}, {});
  auto o = RunCmd({"start"}, env);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(logs.Text().find("corund: invalid --host scheme \\\"ftp\\\" (want http/https)"), std::string::npos)
      << logs.Text();
}

TEST(Start, UnopenableLogFileExitsOne) {
  LogCapture logs;
  DispatchEnv env;
  env.start = InProcessStart({{"CORUND_TICKET", "t"}, {"CORUND_SERVER", "s"}}, {});
  // A log file in a folder that does not exist makes start exit 1.
  auto o = RunCmd({"start", "--log-file", "/nonexistent-dir/x/corund.log"}, env);
  EXPECT_EQ(o.code, 1);
  EXPECT_NE(logs.Text().find("open --log-file: "), std::string::npos) << logs.Text();
}

TEST(Start, MalformedOrchestratorConfigIsLoggedAndStartContinues) {
  LogCapture logs;
  char dir[] = "/tmp/start-yaml-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  std::string bad = std::string(dir) + "/orchestrator.yaml";
  FILE* f = std::fopen(bad.c_str(), "w");
  std::fputs("orchestrator: [unclosed\n", f);
  std::fclose(f);
  DispatchEnv env;
  env.start = InProcessStart({{"CORUND_TICKET", "t"}, {"CORUND_SERVER", "s"}, {"CORUND_ORCHESTRATOR_CONFIG", bad}},
                             {});
  auto o = RunCmd({"start"}, env);
  // A malformed orchestrator file only disables that service; start still exits 0.
  EXPECT_EQ(o.code, 0);
  std::string log = logs.Text();
  EXPECT_NE(log.find("corund: orchestrator config load: parse yaml config " + bad), std::string::npos) << log;
  EXPECT_NE(log.find("(orchestrator disabled)"), std::string::npos) << log;
}

}  // namespace
}  // namespace corund
