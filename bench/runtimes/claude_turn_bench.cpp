// One real Claude Code turn against the test host's loopback Messages API,
// through the runtime, against the same program started bare with the same
// message, model endpoint and home folder, alternating. The difference is
// what the runtime adds around the real program (its arguments, settings
// file, help look-up, stream translation and event queue). A second pair
// runs the bare turn confined (bubblewrap) against the same turn unconfined:
// the wrapper's cost per run. Skips when Claude Code is not installed.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../paired.h"
#include "agentproto/run.h"
#include "base/files.h"
#include "observability/log.h"
#include "observability/logger.h"
#include "platform/confinement.h"
#include "platform/process.h"
#include "platform/session_routes.h"
#include "runtimes/agent_launcher.h"
#include "runtimes/claude/claude_help.h"
#include "runtimes/registry.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

std::string RealClaude() {
  if (const char* env = std::getenv("CORUND_CLAUDE_BIN"); env && *env) return env;
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/claude-code/bin/claude";
}

// `claude -p` started as a user would, with the message as an argument;
// whether the turn reached the model's answer.
bool BareTurn(const std::string& url, const std::map<std::string, std::string>& env, const std::string& project,
              std::shared_ptr<const platform::Confinement> confinement = nullptr) {
  platform::ProcessOptions opts;
  opts.argv = {RealClaude(), "-p", "--output-format", "stream-json", "--verbose", "Say hello."};
  opts.dir = project;
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.push_back(*e);
  for (const auto& [k, v] : env) vars.push_back(k + "=" + v);
  vars.push_back("ANTHROPIC_BASE_URL=" + url);
  vars.push_back("ANTHROPIC_API_KEY=dummy");
  opts.env = std::move(vars);
  opts.stdin_mode = platform::Stdio::kNull;
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.confinement = std::move(confinement);
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) std::abort();  // the program was found before
  auto out = (*proc)->TakeStdout().ReadAll();
  (*proc)->Wait();
  (*proc)->Close();
  return out.ok() && out->find("\"type\":\"result\"") != std::string::npos &&
         out->find("\"is_error\":false") != std::string::npos;
}

// The folders of one benchmark (a home and a project) and the variables
// that keep the program in them; empty when they cannot be made.
std::map<std::string, std::string> TurnFolders(const std::string& dir) {
  const std::string home = base::JoinPath(dir, "home");
  for (const std::string& d : {home + "/.config", home + "/.cache", home + "/.local/share", dir + "/project"}) {
    if (base::MkdirAll(d)) return {};
  }
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", home + "/.config"},
          {"XDG_CACHE_HOME", home + "/.cache"},
          {"XDG_DATA_HOME", home + "/.local/share"},
          {"TMPDIR", dir},
          {"DISABLE_AUTOUPDATER", "1"},
          {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}};
}

// The loopback model's host and the folders of one benchmark.
struct TurnSetup {
  std::unique_ptr<testhost::TestHost> host;
  std::string dir, home, project;
  std::map<std::string, std::string> env;
};

// None, with the state skipped for the reason, when Claude Code, the host
// or the folders are missing.
std::optional<TurnSetup> SetUpTurns(benchmark::State& state, const std::string& name) {
  if (::access(RealClaude().c_str(), X_OK) != 0) {
    state.SkipWithError("Claude Code is not installed");
    return std::nullopt;
  }
  auto host = testhost::TestHost::Start();
  if (!host.ok()) {
    state.SkipWithError("test host did not start");
    return std::nullopt;
  }
  TurnSetup out;
  out.host = std::move(*host);
  out.dir = base::JoinPath(base::TempDir(), name + "-" + std::to_string(::getpid()));
  out.home = base::JoinPath(out.dir, "home");
  out.project = base::JoinPath(out.dir, "project");
  out.env = TurnFolders(out.dir);
  if (out.env.empty()) {
    state.SkipWithError("cannot make the bench folders");
    return std::nullopt;
  }
  return out;
}

void BM_RealClaudeTurnVsBareProgram(benchmark::State& state) {
  auto setup = SetUpTurns(state, "claude-turn-bench");
  if (!setup) return;
  auto& host = setup->host;
  const std::string &dir = setup->dir, &home = setup->home, &project = setup->project;
  const std::map<std::string, std::string>& env = setup->env;
  // After its queue the loopback model gives a fixed short answer, the same
  // to both programs.
  testhost::MessagesAPI api(*host);
  // The runtimes' log lines would swamp the figures.
  observability::SetDefault(std::make_shared<observability::Logger>(observability::Logger::Options{}));
  runtimes::Registry registry;
  runtimes::BuiltinOptions builtins;
  builtins.Claude.HomeDir = [home] { return home; };
  runtimes::RegisterBuiltins(registry, builtins);
  ::setenv("CLAUDE_BENCH_API_KEY", "dummy", 1);
  runtimes::Config cfg;
  cfg.BinaryPath = RealClaude();
  cfg.WorkingDir = project;
  cfg.StateDir = base::JoinPath(dir, "state");
  cfg.BaseURL = host->URL();
  cfg.Provider = "anthropic";
  cfg.APIKeyEnv = "CLAUDE_BENCH_API_KEY";
  cfg.Env = env;
  auto rt = registry.New("claude_code", cfg);
  if (!rt.ok()) {
    state.SkipWithError(rt.error().Message().c_str());
    return;
  }
  // Turns that reached the model's answer, each way: a figure over failed
  // starts would mean nothing.
  int answered = 0, bare_answered = 0;
  auto run = [&] {
    runtimes::RunInput in;
    in.UserMessage = "Say hello.";
    auto h = (*rt)->Start(base::Context::Background(), "bench-run", in);
    if (!h.ok()) std::abort();  // the same start works in the live tests
    bool token = false;
    while (auto ev = (*h)->Events().Receive()) token |= agentproto::As<agentproto::RunToken>(**ev) != nullptr;
    if (!(*h)->Wait() && token) ++answered;
  };
  auto bare = [&] { bare_answered += BareTurn(host->URL(), env, project); };
  run();  // the first start of the program fills its caches in the home folder
  bare();
  corund_bench::Paired(state, run, bare, 1);
  state.counters["answered"] = answered;
  state.counters["bare_answered"] = bare_answered;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_RealClaudeTurnVsBareProgram)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same real turn started through the launcher as the daemon starts a
// run (the daemon's folders and the login session's routes hidden, a
// private folder made for the turn, with a file written into it, and
// removed after it) against it started bare, alternating.
void BM_ConfinedClaudeTurnVsBare(benchmark::State& state) {
  auto setup = SetUpTurns(state, "claude-confined-bench");
  if (!setup) return;
  auto& host = setup->host;
  const std::string &dir = setup->dir, &home = setup->home, &project = setup->project;
  const std::map<std::string, std::string>& env = setup->env;
  testhost::MessagesAPI api(*host);
  const std::string state_root = base::JoinPath(dir, "state");
  platform::ConfinementSpec spec;
  spec.hidden = {home + "/.kelvane", home + "/.config/kelvane", state_root};
  spec.Merge(platform::SessionRoutes());
  auto start = platform::StartConfinement(spec);
  if (!start.confinement || base::MkdirAll(state_root)) {
    state.SkipWithError(start.confinement ? "no state folder" : start.unavailable.c_str());
    return;
  }
  auto launcher = runtimes::AgentLauncher::New(start.confinement, state_root);
  if (!launcher.ok()) {
    state.SkipWithError(launcher.error().Message().c_str());
    return;
  }
  int confined_answered = 0, bare_answered = 0;
  auto confined = [&] {
    auto run = (*launcher)->Begin(runtimes::StartKind::kClaudeRun);
    if (!run.ok() || base::WriteFileAtomic(run->dir() + "/claude-mcp-run.json", "{}")) std::abort();
    confined_answered += BareTurn(host->URL(), env, project, run->confinement);
  };
  auto bare = [&] { bare_answered += BareTurn(host->URL(), env, project); };
  confined();  // the first start fills the program's caches in the home folder
  bare();
  corund_bench::Paired(state, confined, bare, 1);
  state.counters["answered"] = confined_answered;
  state.counters["bare_answered"] = bare_answered;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ConfinedClaudeTurnVsBare)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
