#include <benchmark/benchmark.h>

#include "platform/process.h"

namespace {

// Start, wait and close one short child: the fixed cost of every agent,
// git or probe process.
void BM_StartWaitClose(benchmark::State& state) {
  platform::ProcessOptions o;
  o.argv = {"/bin/true"};
  for (auto _ : state) {
    auto p = platform::Process::Start(o);
    if (!p.ok()) {
      state.SkipWithError(p.error().Message().c_str());
      return;
    }
    (*p)->Wait();
    (*p)->Close();
  }
}
BENCHMARK(BM_StartWaitClose)->Unit(benchmark::kMicrosecond);

}  // namespace
