/*
 * Loads the process ONNX Runtime and a mean-pooling embedder over the generated model, and builds
 * BareRun, a session of its own whose input and output tensors wrap vectors filled once. Run then
 * only calls the runtime's Run, which writes into the preallocated output. Summarize turns latency
 * samples into nearest-rank p50 and p99.
 */
#include "encoder_bench_util.h"

#include <onnxruntime_c_api.h>

#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/format.h"

namespace classifier::bench {

// The library path is the build-time default unless the environment variable is set and non-empty.
// Both files are checked before initialising, so the error names whichever is missing.
base::Result<BenchEncoder> LoadBenchEncoder() {
  std::string lib = CORUND_BENCH_ONNXRUNTIME_LIB;
  if (const char* v = std::getenv("KELVANE_ONNXRUNTIME_LIB"); v && *v) lib = v;
  std::string model = base::JoinPath(CORUND_BENCH_MODELS_DIR, "minilm-shaped.onnx");
  if (!base::FileExists(lib)) return base::Errorf("no ONNX Runtime at %s (run scripts/setup)", lib);
  if (!base::FileExists(model)) return base::Errorf("no generated model at %s (build encoder_test_models)", model);
  auto rt = ProcessRuntime().Initialize(lib);
  if (!rt.ok()) return rt.error();
  auto e = NewMeanPoolingEmbedder(**rt, model, kSentenceDimension);
  if (!e.ok()) return e.error();
  return BenchEncoder{*rt, *e, model};
}

base::Result<std::unique_ptr<BareRun>> BareRun::New(const OnnxRuntime& rt, const std::string& model,
                                                     const std::vector<int64_t>& ids) {
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<BareRun> b(new BareRun(rt));
  auto session = OpenSession(rt, model);
  if (!session.ok()) return session.error();
  b->session_ = *session;
  // Every buffer is sized to kMaxTokens. Ids beyond it are dropped. With 20 ids, slots 0–19 get
  // the ids and mask 1, and the rest stay 0, as do all token types.
  b->ids_.assign(kMaxTokens, 0);
  b->mask_.assign(kMaxTokens, 0);
  b->types_.assign(kMaxTokens, 0);
  b->out_.assign(kMaxTokens * kSentenceDimension, 0);
  for (size_t i = 0; i < ids.size() && i < kMaxTokens; ++i) {
    b->ids_[i] = ids[i];
    b->mask_[i] = 1;
  }
  // The tensors wrap the vectors' memory without copying, so the vectors must never be resized
  // after this.
  OrtMemoryInfo* mem = nullptr;
  if (auto err = rt.Check(rt.api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &mem))) return err;
  const int64_t in_shape[] = {1, static_cast<int64_t>(kMaxTokens)};
  const int64_t out_shape[] = {1, static_cast<int64_t>(kMaxTokens), static_cast<int64_t>(kSentenceDimension)};
  std::vector<int64_t>* inputs[] = {&b->ids_, &b->mask_, &b->types_};
  base::Error err;
  // Stops at the first error. Tensors already created are released by the destructor when b is
  // dropped.
  for (int i = 0; i < 3 && !err; ++i)
    err = rt.Check(rt.api->CreateTensorWithDataAsOrtValue(mem, inputs[i]->data(), kMaxTokens * sizeof(int64_t),
                                                           in_shape, 2, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                                           &b->values_[i]));
  if (!err)
    err = rt.Check(rt.api->CreateTensorWithDataAsOrtValue(mem, b->out_.data(), b->out_.size() * sizeof(float),
                                                           out_shape, 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                           &b->values_[3]));
  rt.api->ReleaseMemoryInfo(mem);
  if (err) return err;
  return b;
}

BareRun::~BareRun() {
  // values_ starts all null, so slots never filled are skipped.
  for (OrtValue* v : values_)
    if (v) rt_.api->ReleaseValue(v);
  if (session_) rt_.api->ReleaseSession(session_);
}

base::Error BareRun::Run() {
  // The names must match the model's input and output names. &values_[3] arrives already filled,
  // so the runtime writes into out_.
  static const char* const kIn[] = {"input_ids", "attention_mask", "token_type_ids"};
  static const char* const kOut[] = {"last_hidden_state"};
  const OrtValue* in[] = {values_[0], values_[1], values_[2]};
  return rt_.Check(rt_.api->Run(session_, nullptr, kIn, in, 3, kOut, 1, &values_[3]));
}

// Taken by value, so sorting leaves the caller's samples alone. An empty list gives zeros. With
// 400 samples, p50 takes index 200 (0.5*399+0.5 = 200) and p99 takes 395 (0.99*399+0.5 = 395.51,
// truncated).
Percentiles Summarize(std::vector<double> samples) {
  Percentiles p;
  if (samples.empty()) return p;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(i, samples.size() - 1)];
  };
  p.p50 = at(0.50);
  p.p99 = at(0.99);
  return p;
}

}  // namespace classifier::bench
