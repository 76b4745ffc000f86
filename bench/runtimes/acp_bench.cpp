// The ACP runtime's own cost per run, against starting the same scripted
// agent bare (its requests written in one go); and the update translator's
// throughput against a bare JSON parse of the same lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "../paired.h"
#include "agentproto/run.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/process.h"
#include "runtimes/acp/acp_runtime.h"
#include "runtimes/acp/acp_translator.h"
#include "runtimes/log.h"
#include "stand_in.h"
#include "runtimes/registry.h"

namespace {

// Answers initialize, session/new and session/prompt (ids 1, 2, 3) with one
// message chunk, then waits for the end of its input.
const char* kAgent =
    "#!/bin/sh\n"
    "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"protocolVersion\":1,\"agentCapabilities\":{}}}'\n"
    "read l; echo '{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"sessionId\":\"s\"}}'\n"
    "read l; echo '{\"jsonrpc\":\"2.0\",\"method\":\"session/update\",\"params\":{\"sessionId\":\"s\",\"update\":"
    "{\"sessionUpdate\":\"agent_message_chunk\",\"content\":{\"type\":\"text\",\"text\":\"ok\"}}}}'\n"
    "echo '{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{\"stopReason\":\"end_turn\"}}'\n"
    "cat >/dev/null\n";

const runtimes_bench::StandIn& S() {
  static const runtimes_bench::StandIn s = [] {
    return runtimes_bench::WriteStandIn("acp-overhead-bench", "agent", kAgent);
  }();
  return s;
}

// The scripted agent started bare, its three requests written in one go.
void RunBareAgent() {
  platform::ProcessOptions opts;
  opts.argv = {S().program};
  opts.stdin_data = "{}\n{}\n{}\n";
  opts.stdout_mode = platform::Stdio::kPipe;
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) std::abort();  // the set-up wrote a program that runs
  auto out = (*proc)->TakeStdout().ReadAll();
  (*proc)->Wait();
  (*proc)->Close();
  benchmark::DoNotOptimize(out);
}

// One whole run through the runtime, alternating with the bare start.
void BM_ACPRuntimeRunVsBareAgent(benchmark::State& state) {
  runtimes::Config cfg;
  cfg.BinaryPath = S().program;
  cfg.WorkingDir = S().dir;
  runtimes::Registry registry;
  runtimes::RegisterBuiltins(registry);
  auto rt = registry.New("pi", cfg);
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
  corund_bench::Paired(state, run, RunBareAgent, 4);
}
BENCHMARK(BM_ACPRuntimeRunVsBareAgent)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

std::vector<std::string> Lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i) {
    lines.push_back(R"({"sessionId":"s","update":{"sessionUpdate":"agent_message_chunk","messageId":"m)" +
                    std::to_string(i / 20) + R"(","content":{"type":"text","text":"a few words of the reply"}}})");
    if (i % 20 == 0) {
      std::string id = "c" + std::to_string(i);
      lines.push_back(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call","toolCallId":")" + id +
                      R"(","title":"Run git status","kind":"execute","status":"pending","rawInput":{"command":["bash","-lc","git status"]}}})");
      lines.push_back(R"({"sessionId":"s","update":{"sessionUpdate":"tool_call_update","toolCallId":")" + id +
                      R"(","status":"completed","rawOutput":{"stdout":"On branch main\nnothing to commit"}}})");
    }
  }
  return lines;
}

void BM_ACPTranslatorLines(benchmark::State& state) {
  auto lines = Lines();
  for (auto _ : state) {
    runtimes::ACPTranslator t("run", "agent", "/proj", nullptr);
    for (const auto& l : lines) benchmark::DoNotOptimize(t.Update(std::string_view(l)));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ACPTranslatorLines);

void BM_ACPParseLinesOnly(benchmark::State& state) {
  auto lines = Lines();
  for (auto _ : state)
    for (const auto& l : lines) benchmark::DoNotOptimize(base::json::Value::parse(l, nullptr, false));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ACPParseLinesOnly);

// The two above, alternating in one run.
void BM_ACPTranslatorVsBareParse(benchmark::State& state) {
  auto lines = Lines();
  corund_bench::Paired(
      state,
      [&] {
        runtimes::ACPTranslator t("run", "agent", "/proj", nullptr);
        for (const auto& l : lines) benchmark::DoNotOptimize(t.Update(std::string_view(l)));
      },
      [&] {
        for (const auto& l : lines) benchmark::DoNotOptimize(base::json::Value::parse(l, nullptr, false));
      },
      1);
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_ACPTranslatorVsBareParse);

}  // namespace
