// Shared pieces of the routing benchmarks: the encoder over the generated
// MiniLM-shaped model, the bare ONNX Runtime run that every figure is
// compared with, and latency percentiles. The single-decision benchmark of
// the wake path builds on the same pieces, so its ratio has the same base.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "classifier/embedder.h"
#include "classifier/onnx_runtime.h"

struct OrtValue;

namespace classifier::bench {

// The process runtime and an Embedder over the MiniLM-shaped model the build
// generates (testdata/encoder/minilm-shaped.onnx); an error says what is
// missing.
struct BenchEncoder {
  const OnnxRuntime* runtime = nullptr;
  std::shared_ptr<Embedder> embedder;
  std::string model;
};
base::Result<BenchEncoder> LoadBenchEncoder();

// The model run alone: a session of its own with the encoder's session
// options, tensors filled once with the given token ids, Run and nothing
// else.
class BareRun {
 public:
  static base::Result<std::unique_ptr<BareRun>> New(const OnnxRuntime& rt, const std::string& model,
                                                     const std::vector<int64_t>& ids);
  ~BareRun();
  base::Error Run();

 private:
  BareRun(const OnnxRuntime& rt) : rt_(rt) {}
  const OnnxRuntime& rt_;
  OrtSession* session_ = nullptr;
  std::vector<int64_t> ids_, mask_, types_;
  std::vector<float> out_;
  OrtValue* values_[4] = {};
};

struct Percentiles {
  double p50 = 0, p99 = 0;  // in the samples' unit
};
Percentiles Summarize(std::vector<double> samples);

// A chat message of typical length (about 20 tokens).
inline constexpr const char* kTypicalMessage =
    "Could someone take a look at why the deploy script fails on the staging server since this morning?";

}  // namespace classifier::bench
