/*
 * Runs a sentence model through the onnxruntime C API over fixed-size buffers that the Embedder
 * owns. newEmbedderFromONNX checks the model file, builds the tokenizer from the vocabulary beside
 * it, opens the session and wraps each buffer in a tensor once. Encode then fills the input
 * buffers, runs the session into the output buffer, and mean-pools and normalises the result.
 * Close releases the tensors and the session, and it holds the same mutex as Encode, so a release
 * never overlaps a run.
 */
#include "classifier/embedder.h"

#include <onnxruntime_c_api.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"

namespace classifier {

namespace {

constexpr const char* kInputNames[] = {"input_ids", "attention_mask", "token_type_ids"};
constexpr const char* kOutputName = "last_hidden_state";

}  // namespace

// Buffers are sized once here and never resized, because the tensors made later point at their
// storage: 128 int64 values per input and 128 × dim floats for the output.
Embedder::Embedder(const OnnxRuntime& rt, WordPieceTokenizer tokenizer, size_t dim)
    : rt_(rt),
      tokenizer_(std::move(tokenizer)),
      dim_(dim),
      inputIDsBuf_(kMaxTokens),
      attnMaskBuf_(kMaxTokens),
      typeIDsBuf_(kMaxTokens),
      outputBuf_(kMaxTokens * dim) {}

// Close releases what the runtime made; a failure there leaves nothing to
// undo.
Embedder::~Embedder() { Close().IgnoreError(); }

base::Result<std::shared_ptr<Embedder>> newEmbedderFromONNX(const OnnxRuntime& rt, const std::string& model_path,
                                                            size_t dim) {
  struct stat st;
  if (::stat(model_path.c_str(), &st) != 0)
    return base::Errorf("model file %q: %w (classifier refuses to start without it)", model_path,
                        base::ErrnoError("stat", model_path, errno));

  auto tokenizer = buildTokenizer(model_path + ".vocab");
  if (!tokenizer.ok()) return base::Errorf("tokenizer: %w", tokenizer.error());

  std::shared_ptr<Embedder> e(new Embedder(rt, std::move(*tokenizer), dim));
  auto session = OpenSession(rt, model_path);
  // A failed session leaves nothing to release; the Embedder's destructor still runs Close, which
  // finds every handle null.
  if (!session.ok()) return base::Errorf("onnx session (want output %q): %w", kOutputName, session.error());
  e->session_ = *session;

  // On a failure, what was made so far goes with the Embedder: Close
  // releases it newest first and the session last.
  const OrtApi* api = rt.api;
  OrtMemoryInfo* memory = nullptr;
  if (auto err = rt.Check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory))) {
    e->Close().IgnoreError();  // the failure being returned is the one that counts
    return base::Errorf("input_ids tensor: %w", err);
  }
  const int64_t in_shape[] = {1, static_cast<int64_t>(kMaxTokens)};
  const int64_t out_shape[] = {1, static_cast<int64_t>(kMaxTokens), static_cast<int64_t>(dim)};
  struct Tensor {
    const char* what;
    void* data;
    size_t bytes;
    const int64_t* shape;
    size_t rank;
    ONNXTensorElementDataType type;
    OrtValue** out;
  };
  // Each tensor wraps a member buffer without copying it, so Run reads the input buffers that
  // Encode has just filled and writes straight into outputBuf_. With dim 384 the output is 128 ×
  // 384 × 4 = 196608 bytes.
  const Tensor tensors[] = {
      {"input_ids", e->inputIDsBuf_.data(), kMaxTokens * sizeof(int64_t), in_shape, 2,
       ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &e->inputIDs_},
      {"attention_mask", e->attnMaskBuf_.data(), kMaxTokens * sizeof(int64_t), in_shape, 2,
       ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &e->attnMask_},
      {"token_type_ids", e->typeIDsBuf_.data(), kMaxTokens * sizeof(int64_t), in_shape, 2,
       ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &e->typeIDs_},
      {"output", e->outputBuf_.data(), e->outputBuf_.size() * sizeof(float), out_shape, 3,
       ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &e->output_},
  };
  for (const auto& t : tensors) {
    if (auto err = rt.Check(api->CreateTensorWithDataAsOrtValue(memory, t.data, t.bytes, t.shape, t.rank, t.type,
                                                                 t.out))) {
      api->ReleaseMemoryInfo(memory);
      e->Close().IgnoreError();  // the failure being returned is the one that counts
      return base::Errorf("%s tensor: %w", t.what, err);
    }
  }
  // A tensor keeps its own copy of the memory description.
  api->ReleaseMemoryInfo(memory);
  return e;
}

base::Result<std::shared_ptr<Embedder>> NewMeanPoolingEmbedder(const OnnxRuntime& rt, const std::string& model_path,
                                                               size_t dim) {
  return newEmbedderFromONNX(rt, model_path, dim);
}

base::Result<std::vector<float>> Embedder::Encode(const base::Context&, const std::string& text) {
  std::lock_guard<std::mutex> lock(mu_);
  // Close sets destroyed_ under this same lock, so a run never uses released tensors.
  if (destroyed_) return base::Error::New("embedder: Encode called after Close");

  ids_.clear();
  if (auto err = tokenizer_.Tokenize(text, &ids_, &word_)) return base::Errorf("tokenize: %w", err);

  // Tokens past the 128th are dropped, and the rest of each buffer is padded with id 0 and mask 0.
  // For 5 ids, positions 0–4 get mask 1 and positions 5–127 get mask 0.
  const size_t n = std::min(ids_.size(), maxLen_);
  for (size_t i = 0; i < maxLen_; ++i) {
    inputIDsBuf_[i] = i < n ? ids_[i] : 0;
    attnMaskBuf_[i] = i < n ? 1 : 0;
    typeIDsBuf_[i] = 0;
  }

  const OrtValue* inputs[] = {inputIDs_, attnMask_, typeIDs_};
  // The output tensor already wraps outputBuf_, so after Run the hidden states are read from that
  // buffer, not from the OrtValue.
  if (auto err = rt_.Check(rt_.api->Run(session_, nullptr, kInputNames, inputs, 3, &kOutputName, 1, &output_)))
    return base::Errorf("onnx run: %w", err);

  // Pooling reads the mask buffer just written, so only the first n rows count; the mean is then
  // scaled to unit length.
  auto pooled = meanPool(outputBuf_, attnMaskBuf_, dim_);
  if (!pooled.ok()) return pooled.error();
  return Normalize(*pooled);
}

base::Error Embedder::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // A second Close, including the one from the destructor, does nothing.
  if (destroyed_) return {};
  destroyed_ = true;
  // Releasing through the C API cannot fail; the order is the reverse of
  // creation, the session last.
  for (OrtValue** v : {&output_, &typeIDs_, &attnMask_, &inputIDs_}) {
    if (*v) rt_.api->ReleaseValue(*v);
    *v = nullptr;
  }
  if (session_) rt_.api->ReleaseSession(session_);
  session_ = nullptr;
  return {};
}

base::Result<std::vector<float>> meanPool(std::span<const float> hidden, std::span<const int64_t> mask, size_t dim) {
  // Each mask position needs a full row: with 128 positions and dim 384, hidden must hold at least
  // 49152 values, and any extra values are ignored.
  const size_t want = mask.size() * dim;
  if (hidden.size() < want) return base::Errorf("last_hidden_state too small: got %d, want >=%d", hidden.size(), want);
  std::vector<float> sum(dim, 0.0f);
  size_t count = 0;
  for (size_t t = 0; t < mask.size(); ++t) {
    if (mask[t] == 0) continue;
    const float* row = hidden.data() + t * dim;
    for (size_t j = 0; j < dim; ++j) sum[j] += row[j];
    ++count;
  }
  // This check prevents a division by zero when no row is selected. For mask {1,1,0}, dim 2 and
  // rows {1,2},{3,4},{9,9}, the sum is {4,6}, the count is 2 and the mean is {2,3}.
  if (count == 0) return base::Error::New("meanPool: attention mask selected 0 tokens");
  const float inv = 1.0f / static_cast<float>(count);
  for (float& v : sum) v *= inv;
  return sum;
}

}  // namespace classifier
