// The dashboard's git status and log page on a generated repository of
// 10,000 files with 1,000 of them changed: through Dispatch (every git
// command of the operation, parsing, the answer encoded as it goes on the
// wire) against the same git command lines run bare through the process
// layer, and, for reference, against one bare `git status --porcelain=v2`.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../paired.h"
#include "base/json.h"
#include "gitops/dispatch.h"
#include "gitops/runner.h"
#include "gitops/wire.h"
#include "platform/process.h"
#include "testutil/project_tree.h"

namespace {

const std::vector<std::string> kPrefix = {"-c", "color.ui=false",           "-c", "core.quotepath=false",
                                          "-c", "protocol.ext.allow=never", "-c", "advice.detachedHead=false"};

// One git command, its output read whole and dropped.
void Bare(const std::string& root, const std::vector<std::string>& args) {
  platform::ProcessOptions po;
  po.argv = {"git"};
  po.argv.insert(po.argv.end(), kPrefix.begin(), kPrefix.end());
  po.argv.insert(po.argv.end(), args.begin(), args.end());
  po.dir = root;
  // The environment the runner gives a reading command, so that both
  // sides ask git for the same work (no optional index refresh).
  static const std::vector<std::string> env = [] {
    gitops::RunOpts read;
    read.read = true;
    return gitops::gitEnv(read);
  }();
  po.env = env;
  po.stdout_mode = platform::Stdio::kPipe;
  auto proc = platform::Process::Start(po);
  if (!proc.ok()) return;
  auto out = (*proc)->TakeStdout().ReadAll();
  benchmark::DoNotOptimize(out);
  (*proc)->Wait();
}

void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) std::abort();
}

// 10,000 files in 100 folders, committed 300 times over; then 1,000 of
// them changed in the work tree.
class Generated {
 public:
  Generated() {
    const std::string r = t_.root();
    Shell("cd '" + r + "' && git init -q && git config user.name b && git config user.email b@example.com");
    for (int d = 0; d < 100; ++d)
      for (int f = 0; f < 100; ++f)
        t_.File("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "line " + std::to_string(f) + "\n");
    Shell("cd '" + r + "' && git add -A && git commit -q -m base");
    for (int i = 0; i < 300; ++i) Shell("cd '" + r + "' && git commit -q --allow-empty -m 'c" + std::to_string(i) + "'");
    for (int d = 0; d < 10; ++d)
      for (int f = 0; f < 100; ++f) t_.File("d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt", "changed\n");
    Shell("cd '" + r + "' && git status >/dev/null");
  }
  std::string root() const { return t_.root(); }

 private:
  testutil::ProjectTree t_;
};

Generated& Repo() {
  static Generated g;
  return g;
}

std::string Answer(const std::string& root, const gitops::Request& req) {
  gitops::Response r = gitops::Dispatch({}, root, req);
  if (!r.OK) std::abort();
  return base::json::Marshal(gitops::ResponseEvent{"device:git:response", std::move(r)});
}

const std::vector<std::string> kRevParse = {"rev-parse", "--absolute-git-dir", "--show-toplevel", "--show-prefix"};
const std::vector<std::string> kStatus = {"status", "--porcelain=v2", "--branch", "--show-stash", "--untracked-files=all",
                                          "-z", "--", "."};
std::vector<std::string> LogArgs(int n) {
  return {"log", "-z", "--topo-order", "--decorate=short", "--format=%H%x1f%P%x1f%D%x1f%aN%x1f%aE%x1f%aI%x1f%s", "-n",
          std::to_string(n), "--skip", "0"};
}

// status runs rev-parse and status twice (once for the status, once for
// its summary) and the summary's log of 21.
void BM_StatusThroughDispatchVsSameCommands(benchmark::State& state) {
  const std::string root = Repo().root();
  gitops::Request req;
  req.Op = "status";
  corund_bench::Paired(
      state, [&] { benchmark::DoNotOptimize(Answer(root, req)); },
      [&] {
        Bare(root, kRevParse);
        Bare(root, kStatus);
        Bare(root, kRevParse);
        Bare(root, kStatus);
        Bare(root, LogArgs(21));
      },
      2);
}
BENCHMARK(BM_StatusThroughDispatchVsSameCommands)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StatusThroughDispatchVsOneBareStatus(benchmark::State& state) {
  const std::string root = Repo().root();
  gitops::Request req;
  req.Op = "status";
  corund_bench::Paired(
      state, [&] { benchmark::DoNotOptimize(Answer(root, req)); }, [&] { Bare(root, {"status", "--porcelain=v2"}); },
      2);
}
BENCHMARK(BM_StatusThroughDispatchVsOneBareStatus)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LogPageThroughDispatchVsBareLog(benchmark::State& state) {
  const std::string root = Repo().root();
  gitops::Request req;
  req.Op = "log";
  req.Limit = 200;
  corund_bench::Paired(
      state, [&] { benchmark::DoNotOptimize(Answer(root, req)); }, [&] { Bare(root, LogArgs(201)); }, 4);
}
BENCHMARK(BM_LogPageThroughDispatchVsBareLog)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
