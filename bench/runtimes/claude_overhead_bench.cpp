// The Claude Code runtime's own cost per run, apart from the model: a run of
// a stand-in program that prints an init line and a result line at once,
// against starting that same program bare. The difference is what the
// runtime adds (per-run files, help look-ups, the stream translator, the
// event queue, process-group handling).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../paired.h"
#include "agentproto/run.h"
#include "base/files.h"
#include "platform/process.h"
#include "runtimes/claude/claude_runtime.h"
#include "runtimes/log.h"
#include "stand_in.h"
#include "runtimes/registry.h"

namespace {

const char* kScript =
    "#!/bin/sh\n"
    "case \"$1\" in --help) echo '--settings --strict-mcp-config --setting-sources --disallowedTools dontAsk'; "
    "exit 0;; esac\n"
    "cat >/dev/null\n"
    "echo '{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"s\",\"model\":\"m\"}'\n"
    "echo '{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"num_turns\":1,\"result\":\"ok\","
    "\"session_id\":\"s\"}'\n";

const runtimes_bench::StandIn& S() {
  static const runtimes_bench::StandIn s = runtimes_bench::WriteStandIn("claude-overhead-bench", "claude", kScript);
  return s;
}

// The stand-in started bare with the message on its input, read to its end.
void RunBareProgram() {
  platform::ProcessOptions opts;
  opts.argv = {S().program, "-p"};
  opts.stdin_data = "hello";
  opts.stdout_mode = platform::Stdio::kPipe;
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) std::abort();  // the set-up wrote a program that runs
  auto out = (*proc)->TakeStdout().ReadAll();
  (*proc)->Wait();
  (*proc)->Close();
  benchmark::DoNotOptimize(out);
}

void BM_BareProgram(benchmark::State& state) {
  for (auto _ : state) RunBareProgram();
}
BENCHMARK(BM_BareProgram)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RuntimeRun(benchmark::State& state) {
  runtimes::Config cfg;
  cfg.BinaryPath = S().program;
  cfg.StateDir = base::JoinPath(S().dir, "state");
  cfg.WorkingDir = S().dir;
  auto rt = runtimes::NewClaudeCodeRuntime(cfg);
  double first_event_us = 0, result_to_close_us = 0;
  for (auto _ : state) {
    runtimes::RunInput in;
    in.UserMessage = "hello";
    auto t0 = std::chrono::steady_clock::now();
    auto h = (*rt)->Start(base::Context::Background(), "bench-run", in);
    auto first = (*h)->Events().Receive();
    auto t1 = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point finish_at;
    while (auto ev = (*h)->Events().Receive()) {
      if (agentproto::As<agentproto::RunFinish>(**ev)) finish_at = std::chrono::steady_clock::now();
    }
    auto t2 = std::chrono::steady_clock::now();
    (*h)->Wait().IgnoreError();  // timed only; the tests check how runs end
    first_event_us += std::chrono::duration<double, std::micro>(t1 - t0).count();
    result_to_close_us += std::chrono::duration<double, std::micro>(t2 - finish_at).count();
  }
  state.counters["start_to_first_event_us"] = first_event_us / static_cast<double>(state.iterations());
  state.counters["finish_to_close_us"] = result_to_close_us / static_cast<double>(state.iterations());
}
BENCHMARK(BM_RuntimeRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// One whole run through the runtime, alternating with the bare start.
void BM_RuntimeRunVsBareProgram(benchmark::State& state) {
  runtimes::Config cfg;
  cfg.BinaryPath = S().program;
  cfg.StateDir = base::JoinPath(S().dir, "state");
  cfg.WorkingDir = S().dir;
  auto rt = runtimes::NewClaudeCodeRuntime(cfg);
  if (!rt.ok()) {
    state.SkipWithError(rt.error().Message().c_str());
    return;
  }
  auto run = [&] {
    runtimes::RunInput in;
    in.UserMessage = "hello";
    auto h = (*rt)->Start(base::Context::Background(), "bench-run", in);
    if (!h.ok()) std::abort();  // the same start works in the live tests
    while (auto ev = (*h)->Events().Receive()) benchmark::DoNotOptimize(ev);
    (*h)->Wait().IgnoreError();  // timed only; the tests check how runs end
  };
  corund_bench::Paired(state, run, RunBareProgram, 4);
}
BENCHMARK(BM_RuntimeRunVsBareProgram)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
