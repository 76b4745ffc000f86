// The sentence model run in process: WordPiece tokens in, one mean-pooled,
// unit-length vector out.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "classifier/encoder.h"
#include "classifier/onnx_runtime.h"
#include "classifier/wordpiece.h"

struct OrtValue;

namespace classifier {

// Every run has the same shapes: [1, kMaxTokens] in, [1, kMaxTokens, dim] out.
inline constexpr size_t kMaxTokens = 128;
inline constexpr size_t kSentenceDimension = 384;

// One session and one set of tensors over buffers the Embedder owns,
// created once and reused by every Encode. The tensors are shared, so one
// mutex serialises Encode and Close: encodings run one at a time.
class Embedder : public Encoder {
 public:
  ~Embedder() override;
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // The unit vector of text. The context is not consulted: an encoding runs
  // to its end once started, whatever the caller's deadline.
  base::Result<std::vector<float>> Encode(const base::Context& ctx, const std::string& text) override;
  // Releases the tensors and the session; Encode fails afterwards.
  base::Error Close();

 private:
  friend base::Result<std::shared_ptr<Embedder>> newEmbedderFromONNX(const OnnxRuntime& rt,
                                                                      const std::string& model_path, size_t dim);
  Embedder(const OnnxRuntime& rt, WordPieceTokenizer tokenizer, size_t dim);

  const OnnxRuntime& rt_;
  OrtSession* session_ = nullptr;
  WordPieceTokenizer tokenizer_;
  const size_t maxLen_ = kMaxTokens;
  const size_t dim_;
  std::vector<int64_t> inputIDsBuf_, attnMaskBuf_, typeIDsBuf_;
  std::vector<float> outputBuf_;
  OrtValue* inputIDs_ = nullptr;
  OrtValue* attnMask_ = nullptr;
  OrtValue* typeIDs_ = nullptr;
  OrtValue* output_ = nullptr;
  bool destroyed_ = false;
  std::mutex mu_;
  // Scratch kept between calls so that a warm Encode allocates only the
  // pooled vector and the result.
  std::vector<int64_t> ids_;
  std::string word_;
};

// The model file with its vocabulary at model_path + ".vocab", mean pooling
// over the model's last hidden state of width dim.
base::Result<std::shared_ptr<Embedder>> NewMeanPoolingEmbedder(const OnnxRuntime& rt, const std::string& model_path,
                                                               size_t dim);
base::Result<std::shared_ptr<Embedder>> newEmbedderFromONNX(const OnnxRuntime& rt, const std::string& model_path,
                                                            size_t dim);

// The mean of the rows of hidden (rows of dim values, one per token) whose
// mask value is non-zero, summed and scaled in single precision.
base::Result<std::vector<float>> meanPool(std::span<const float> hidden, std::span<const int64_t> mask, size_t dim);

}  // namespace classifier
