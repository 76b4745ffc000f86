// One encode of a chat message (tokenise, inference, pooling,
// normalisation) on the MiniLM-shaped model, against the bare ONNX Runtime
// run of the same model with the same session options and its tensors
// filled in advance. The two alternate within one loop, so a busy machine
// slows both alike and the ratio stays meaningful. Also counts the heap
// allocations of one encode and of one bare run: the difference is what the
// encoder itself allocates.
#include <benchmark/benchmark.h>

#include <cctype>
#include <chrono>
#include <string>
#include <vector>

#include "../paired.h"
#include "encoder_bench_util.h"

namespace classifier::bench {
// Heap allocations so far in this process (alloc_counter.cpp).
int64_t AllocationCount();
}  // namespace classifier::bench

namespace {

using classifier::bench::BareRun;
using classifier::bench::kTypicalMessage;
using classifier::bench::Summarize;
using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_EncodeVsBareRun(benchmark::State& state) {
  auto enc = classifier::bench::LoadBenchEncoder();
  if (!enc.ok()) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  auto tok = classifier::buildTokenizer(enc->model + ".vocab");
  auto ids = tok->Tokenize(kTypicalMessage);
  auto bare = BareRun::New(*enc->runtime, enc->model, *ids);
  if (!bare.ok()) {
    state.SkipWithError(bare.error().Message().c_str());
    return;
  }
  // Warm both: the first runs plan memory and fill arenas.
  for (int i = 0; i < 5; ++i) {
    (void)(*bare)->Run();
    (void)enc->embedder->Encode({}, kTypicalMessage);
  }
  std::vector<double> encode_us, run_us;
  int64_t encode_allocs = 0, run_allocs = 0;
  for (auto _ : state) {
    int64_t a0 = classifier::bench::AllocationCount();
    auto t0 = Clock::now();
    auto err = (*bare)->Run();
    auto t1 = Clock::now();
    int64_t a1 = classifier::bench::AllocationCount();
    auto v = enc->embedder->Encode({}, kTypicalMessage);
    auto t2 = Clock::now();
    int64_t a2 = classifier::bench::AllocationCount();
    if (err || !v.ok()) {
      state.SkipWithError("run failed");
      return;
    }
    benchmark::DoNotOptimize(v);
    run_us.push_back(Micros(t1 - t0));
    encode_us.push_back(Micros(t2 - t1));
    run_allocs += a1 - a0;
    encode_allocs += a2 - a1;
  }
  auto e = Summarize(encode_us), r = Summarize(run_us);
  const double n = static_cast<double>(state.iterations());
  state.counters["tokens"] = static_cast<double>(ids->size());
  state.counters["encode_p50_us"] = e.p50;
  state.counters["encode_p99_us"] = e.p99;
  state.counters["run_p50_us"] = r.p50;
  state.counters["run_p99_us"] = r.p99;
  state.counters["ratio_p50"] = e.p50 / r.p50;
  state.counters["ratio_p99"] = e.p99 / r.p99;
  state.counters["encode_allocs"] = static_cast<double>(encode_allocs) / n;
  state.counters["run_allocs"] = static_cast<double>(run_allocs) / n;
}
BENCHMARK(BM_EncodeVsBareRun)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(400);

// The tokenizer alone on the same message, with its scratch reused as the
// encoder reuses it.
void BM_Tokenize(benchmark::State& state) {
  auto enc = classifier::bench::LoadBenchEncoder();
  if (!enc.ok()) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  auto tok = classifier::buildTokenizer(enc->model + ".vocab");
  std::vector<int64_t> ids;
  std::string word;
  for (auto _ : state) {
    ids.clear();
    (void)tok->Tokenize(kTypicalMessage, &ids, &word);
    benchmark::DoNotOptimize(ids);
  }
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {

// The least a tokenizer does: the text split at white space and
// punctuation into lower-cased words, the word list kept between calls.
void BareSplit(std::string_view text, std::vector<std::string>& words) {
  size_t n = 0;
  auto next = [&]() -> std::string& {
    if (n == words.size()) words.emplace_back();
    std::string& w = words[n++];
    w.clear();
    return w;
  };
  std::string* word = nullptr;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isspace(u)) {
      word = nullptr;
    } else if (std::ispunct(u)) {
      next().push_back(c);
      word = nullptr;
    } else {
      if (!word) word = &next();
      word->push_back(static_cast<char>(std::tolower(u)));
    }
  }
  words.resize(n);
}

// The tokenizer against that split of the same message, alternating.
void BM_TokenizeVsBareSplit(benchmark::State& state) {
  auto enc = classifier::bench::LoadBenchEncoder();
  if (!enc.ok()) {
    state.SkipWithError(enc.error().Message().c_str());
    return;
  }
  auto tok = classifier::buildTokenizer(enc->model + ".vocab");
  std::vector<int64_t> ids;
  std::string word;
  std::vector<std::string> words;
  corund_bench::Paired(
      state,
      [&] {
        ids.clear();
        (void)tok->Tokenize(kTypicalMessage, &ids, &word);
        benchmark::DoNotOptimize(ids);
      },
      [&] {
        BareSplit(kTypicalMessage, words);
        benchmark::DoNotOptimize(words);
      });
}
BENCHMARK(BM_TokenizeVsBareSplit);

}  // namespace
