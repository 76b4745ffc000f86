// Translation speed of Claude Code's stream-json output: a long streamed
// answer (thousands of text-delta lines shaped like the real program's,
// taken from the captured plain transcript) plus the lines around it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "../paired.h"
#include "base/files.h"
#include "base/json.h"
#include "runtimes/claude/claude_stream.h"

namespace runtimes {
namespace {

std::vector<std::string> FixtureLines(const std::string& name) {
  const char* src = std::getenv("CORUND_SOURCE_DIR");
  std::string dir = src ? std::string(src) + "/tests/runtimes/fixtures" : std::string(CORUND_RUNTIMES_FIXTURES);
  std::vector<std::string> lines;
  auto text = base::ReadFile(dir + "/" + name + ".jsonl");
  if (!text.ok()) return lines;
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '#') lines.push_back(line);
  return lines;
}

// The captured transcript with its text deltas repeated `deltas` times.
std::vector<std::string> LongStream(int deltas) {
  std::vector<std::string> real = FixtureLines("plain");
  std::vector<std::string> out;
  for (const auto& line : real) {
    bool is_delta = line.find("\"text_delta\"") != std::string::npos;
    if (!is_delta) {
      out.push_back(line);
      continue;
    }
    if (out.size() > 64) continue;  // the first delta line is the template
    std::string tmpl = line;
    for (int i = 0; i < deltas; ++i) out.push_back(tmpl);
  }
  return out;
}

void BM_TranslateLongStream(benchmark::State& state) {
  std::vector<std::string> lines = LongStream(static_cast<int>(state.range(0)));
  if (lines.size() < 10) {
    state.SkipWithError("fixture tests/runtimes/fixtures/plain.jsonl not found");
    return;
  }
  size_t bytes = 0;
  for (const auto& l : lines) bytes += l.size();
  int64_t events = 0;
  for (auto _ : state) {
    ClaudeStreamTranslator t("run", "agent", "/tmp", nullptr);
    for (const auto& line : lines) events += static_cast<int64_t>(t.Translate(line).size());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
  benchmark::DoNotOptimize(events);
}
BENCHMARK(BM_TranslateLongStream)->Arg(5000)->Unit(benchmark::kMillisecond);

// The same long stream against a bare JSON parse of each of its lines,
// alternating: the least any reader of the stream does.
void BM_TranslateLongStreamVsBareParse(benchmark::State& state) {
  std::vector<std::string> lines = LongStream(static_cast<int>(state.range(0)));
  if (lines.size() < 10) {
    state.SkipWithError("fixture tests/runtimes/fixtures/plain.jsonl not found");
    return;
  }
  corund_bench::Paired(
      state,
      [&] {
        ClaudeStreamTranslator t("run", "agent", "/tmp", nullptr);
        for (const auto& line : lines) benchmark::DoNotOptimize(t.Translate(line));
      },
      [&] {
        for (const auto& line : lines) benchmark::DoNotOptimize(base::json::Value::parse(line, nullptr, false));
      },
      1);
  state.counters["lines"] = static_cast<double>(lines.size());
}
BENCHMARK(BM_TranslateLongStreamVsBareParse)->Arg(5000)->Unit(benchmark::kMillisecond);

// The whole tool-use transcript: tool calls, results and git detection.
void BM_TranslateToolTranscript(benchmark::State& state) {
  std::vector<std::string> lines = FixtureLines("tool_use");
  for (auto& l : lines)
    for (size_t at = l.find("@PROJECT@"); at != std::string::npos; at = l.find("@PROJECT@")) l.replace(at, 9, "/nonexistent");
  for (auto _ : state) {
    ClaudeStreamTranslator t("run", "agent", "/nonexistent", nullptr);
    for (const auto& line : lines) benchmark::DoNotOptimize(t.Translate(line));
  }
  state.counters["lines_per_second"] =
      benchmark::Counter(static_cast<double>(lines.size()), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_TranslateToolTranscript)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace runtimes
