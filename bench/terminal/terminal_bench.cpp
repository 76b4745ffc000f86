// A terminal's throughput: a shell printing 50 MB through a session (read,
// character boundaries, output queue, joined data events encoded as JSON)
// to a sender that only counts, against a bare read loop on a
// pseudo-terminal running the same command.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "../paired.h"
#include "base/task_group.h"
#include "observability/logger.h"
#include "platform/pty.h"
#include "terminal/manager.h"
#include "terminal/wire.h"

namespace {

constexpr const char* kCommand = "yes 'a line of terminal output, as a build or a test run prints it' | head -c 50000000";

platform::pty::Options Command() {
  platform::pty::Options o;
  o.Shell = "/bin/sh";
  o.Args = std::vector<std::string>{"-c", kCommand};
  return o;
}

// CPU time this process has used (all its threads; not the shell's).
double ProcessCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// Counts the bytes of the data events and wakes the waiter at the exit.
class CountingSender {
 public:
  base::Error Send(const std::string& event, const std::string& json) {
    std::lock_guard<std::mutex> lock(mu_);
    if (event == terminal::kData) bytes_ += json.size();
    if (event == terminal::kExit) {
      exited_ = true;
      cv_.notify_all();
    }
    return {};
  }
  // The data bytes of one terminal, once it has exited.
  size_t WaitExit() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
    size_t n = bytes_;
    exited_ = false;
    bytes_ = 0;
    return n;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t bytes_ = 0;
  bool exited_ = false;
};

void BM_SessionVsBareReadLoop(benchmark::State& state) {
  CountingSender sender;
  base::TaskGroup tasks;
  terminal::Manager::Deps d;
  d.send = [&](const std::string& e, const std::string& j) { return sender.Send(e, j); };
  d.log = std::make_shared<observability::Logger>(observability::Logger::Options{});
  d.spawn = [&](std::string name, std::function<void()> task) { return tasks.Spawn(name, std::move(task)); };
  d.start = [](const platform::pty::Options& o) {
    platform::pty::Options run = Command();
    run.Env = o.Env;
    run.Dir = o.Dir;
    return platform::pty::Start(run);
  };
  terminal::Manager manager(std::move(d));

  int n = 0;
  size_t session_bytes = 0, bare_bytes = 0;
  double session_cpu = 0, bare_cpu = 0;
  corund_bench::Paired(
      state,
      [&] {
        double cpu = ProcessCpuMs();
        manager.Handle(std::string(terminal::kCreate), "{\"term\":\"t" + std::to_string(++n) + "\"}");
        session_bytes = sender.WaitExit();
        session_cpu += ProcessCpuMs() - cpu;
      },
      [&] {
        double cpu = ProcessCpuMs();
        auto proc = platform::pty::Start(Command());
        if (!proc.ok()) return;
        std::string buf(32768, '\0');
        bare_bytes = 0;
        for (;;) {
          auto got = (*proc)->Read(buf.data(), buf.size());
          if (!got.ok() || *got == 0) break;
          bare_bytes += *got;
          benchmark::DoNotOptimize(buf.data());
        }
        (void)(*proc)->Wait();
        (void)(*proc)->Close();
        bare_cpu += ProcessCpuMs() - cpu;
      },
      1);
  manager.KillAll();
  tasks.Join(std::chrono::seconds(10));
  // The daemon's own CPU per run, beside the shell's work.
  state.counters["cpu_ms"] = session_cpu / static_cast<double>(n);
  state.counters["baseline_cpu_ms"] = bare_cpu / static_cast<double>(n);
  state.counters["session_MB"] = static_cast<double>(session_bytes) / 1e6;
  state.counters["bare_MB"] = static_cast<double>(bare_bytes) / 1e6;
}
BENCHMARK(BM_SessionVsBareReadLoop)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
