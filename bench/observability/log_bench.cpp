#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "../paired.h"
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

// The same record without this logger: the local time written with
// strftime, the object built as an ordered nlohmann tree, dumped and written
// to the same kind of sink. The key that the logger redacts is given its
// redacted value directly.
void BareRecord(int fd) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char date[40], zone[8], stamp[64];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
  std::strftime(zone, sizeof zone, "%z", &local);
  std::snprintf(stamp, sizeof stamp, "%s.%09ld%.3s:%s", date, now.tv_nsec, zone, zone + 3);
  nlohmann::ordered_json record;
  record["time"] = stamp;
  record["level"] = "INFO";
  record["msg"] = "run event";
  record["subsystem"] = "corund";
  record["run_id"] = "3f2a9c1e";
  record["agent"] = "reviewer";
  record["tokens"] = 1234;
  record["authorization"] = "[REDACTED]";
  record["elapsed"] = std::chrono::nanoseconds(std::chrono::milliseconds(87)).count();
  std::string line = record.dump();
  line += '\n';
  if (::write(fd, line.data(), line.size()) < 0) std::abort();  // /dev/null takes every write
}

void BM_StructuredRecordVsBareDump(benchmark::State& state) {
  auto logger = DevNullLogger();
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  corund_bench::Paired(
      state,
      [&] {
        logger->Info("run event", {{"run_id", "3f2a9c1e"}, {"agent", "reviewer"}, {"tokens", 1234},
                                   {"authorization", "Bearer x"}, {"elapsed", std::chrono::milliseconds(87)}});
      },
      [&] { BareRecord(fd); });
  ::close(fd);
}
BENCHMARK(BM_StructuredRecordVsBareDump);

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
