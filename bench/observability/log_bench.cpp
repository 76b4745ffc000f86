#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include "observability/log.h"

namespace {

std::shared_ptr<observability::Logger> DevNullLogger() {
  observability::Logger::Options opts;
  opts.redact_words = observability::RedactKeys();
  opts.sinks = {observability::FdSink(::open("/dev/null", O_WRONLY | O_CLOEXEC))};
  opts.fixed = {observability::Attr("subsystem", "corund")};
  return std::make_shared<observability::Logger>(std::move(opts));
}

// One structured record with the attributes a run event log line carries.
void BM_StructuredRecord(benchmark::State& state) {
  auto logger = DevNullLogger();
  for (auto _ : state)
    logger->Info("run event", {{"run_id", "3f2a9c1e"}, {"agent", "reviewer"}, {"tokens", 1234},
                               {"authorization", "Bearer x"}, {"elapsed", std::chrono::milliseconds(87)}});
}
BENCHMARK(BM_StructuredRecord);

void BM_PlainLine(benchmark::State& state) {
  auto logger = DevNullLogger();
  for (auto _ : state) logger->WritePlain("corund: claude_code: run=3f2a9c1e session=abc model=sonnet\n");
}
BENCHMARK(BM_PlainLine);

void BM_FilteredDebug(benchmark::State& state) {
  auto logger = DevNullLogger();
  for (auto _ : state) logger->Debug("dropped", {{"n", 1}});
}
BENCHMARK(BM_FilteredDebug);

}  // namespace
