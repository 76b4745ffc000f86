// How long the permission engine takes per request: every permission
// request of every agent run passes through Decide, and the guard reads the
// policy file each time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <re2/re2.h>
#include <re2/set.h>

#include "../paired.h"
#include "base/files.h"
#include "permissions/classify.h"
#include "permissions/decide.h"
#include "permissions/policy.h"

namespace {

const char* kTypical = "cd app && npm ci && npm run build > build.log 2>&1 && git push origin main";

void BM_ClassifyTypical(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(permissions::ClassifyCommand(kTypical));
}
BENCHMARK(BM_ClassifyTypical);

// A bare RE2 reading of the same command: one set of patterns, one for each
// kind of action the classifier reports (a push, an install, a deletion, a
// network fetch, a program run through a wrapper, a file written by
// redirection), matched in one pass, and the redirection targets taken out
// with a second expression, as a hand-written checker would do it.
struct BareMatcher {
  re2::RE2::Set actions{re2::RE2::Options(), re2::RE2::UNANCHORED};
  re2::RE2 redirect{R"((?:^|[\s;|&(])(?:\d|&)?(>>|>\||>)\s*([^\s;|&<>()'"]+))"};
  BareMatcher() {
    for (const char* p : {R"(\bgit\s+push\b)", R"(\b(?:npm|pnpm|yarn)\s+(?:ci|i|install|add)\b)",
                          R"(\bpip3?\s+install\b)", R"(\b(?:rm|rmdir|unlink|shred)\s)", R"(\b(?:curl|wget|ssh|scp)\s)",
                          R"(\b(?:sudo|env|xargs|nohup|timeout)\s)", R"(\b(?:npm|yarn)\s+run\b)", R"(>>?\s*\S)"})
      if (actions.Add(p, nullptr) < 0) std::abort();  // fixed patterns that compile
    if (!actions.Compile()) std::abort();
  }
  size_t Read(const char* command) {
    std::vector<int> hits;
    actions.Match(command, &hits);
    re2::StringPiece input(command), op, target;
    std::vector<std::string> targets;
    while (re2::RE2::FindAndConsume(&input, redirect, &op, &target)) targets.emplace_back(target);
    return hits.size() + targets.size();
  }
};

void BM_ClassifyTypicalVsBareRE2(benchmark::State& state) {
  BareMatcher bare;
  corund_bench::Paired(
      state, [] { benchmark::DoNotOptimize(permissions::ClassifyCommand(kTypical)); },
      [&] { benchmark::DoNotOptimize(bare.Read(kTypical)); });
}
BENCHMARK(BM_ClassifyTypicalVsBareRE2);

void BM_DecideTypicalVsBareRE2(benchmark::State& state) {
  permissions::Policy p;
  p.Always = {{"push", "git push"}, {"edit", "/home/user/proj"}};
  permissions::Request r;
  r.Dir = "/home/user/proj";
  r.Command = kTypical;
  BareMatcher bare;
  corund_bench::Paired(
      state, [&] { benchmark::DoNotOptimize(p.Decide(r, "/home/user")); },
      [&] { benchmark::DoNotOptimize(bare.Read(kTypical)); });
}
BENCHMARK(BM_DecideTypicalVsBareRE2);

void BM_ClassifyNested(benchmark::State& state) {
  const char* nested = "bash -lc \"sudo -u ci env -S 'sh -c \\\"rm -rf $(mktemp -d)/x\\\"'\"";
  for (auto _ : state) benchmark::DoNotOptimize(permissions::ClassifyCommand(nested));
}
BENCHMARK(BM_ClassifyNested);

// Long generated command lines: the cost should grow with the length.
void BM_ClassifyLong(benchmark::State& state) {
  std::string command;
  for (int i = 0; i < state.range(0); ++i) command += "echo " + std::to_string(i) + " > f" + std::to_string(i) + " && ";
  command += "git push";
  for (auto _ : state) {
    permissions::Request r;
    r.Dir = "/home/user/proj";
    r.Command = command;
    benchmark::DoNotOptimize(permissions::Policy{}.Decide(r, "/home/user"));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(command.size()));
}
BENCHMARK(BM_ClassifyLong)->Arg(10)->Arg(100)->Arg(1000);

void BM_DecideTypical(benchmark::State& state) {
  permissions::Policy p;
  p.Always = {{"push", "git push"}, {"edit", "/home/user/proj"}};
  permissions::Request r;
  r.Dir = "/home/user/proj";
  r.Command = kTypical;
  for (auto _ : state) benchmark::DoNotOptimize(p.Decide(r, "/home/user"));
}
BENCHMARK(BM_DecideTypical);

void BM_LoadPolicy(benchmark::State& state) {
  std::string dir = base::TempDir() + "/perm-bench-" + std::to_string(::getpid());
  std::string path = dir + "/permissions.json";
  permissions::Policy p;
  for (int i = 0; i < 50; ++i) p.Always.push_back({"run", "tool-" + std::to_string(i)});
  (void)permissions::Save(path, p);
  for (auto _ : state) benchmark::DoNotOptimize(permissions::Load(path));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_LoadPolicy);

}  // namespace
