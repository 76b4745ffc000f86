// The sentence encoder that wake routing scores messages with, the search
// for its files on this computer, and the zero-scoring fallback used when
// the real model is not available.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace classifier {

class Encoder {
 public:
  virtual ~Encoder() = default;
  virtual base::Result<std::vector<float>> Encode(const base::Context& ctx, const std::string& text) = 0;
};

// The dimension of the fallback's vectors (the sentence model's is smaller;
// a zero vector scores 0 against anything whatever its length).
inline constexpr size_t kMockDimension = 512;

// Answers the texts it holds a vector for with that vector and every other
// text with zeros, so every message it scores gets cosine 0. Never fails.
class MockEncoder : public Encoder {
 public:
  explicit MockEncoder(std::map<std::string, std::vector<float>> vectors = {}) : vectors_(std::move(vectors)) {}
  base::Result<std::vector<float>> Encode(const base::Context& ctx, const std::string& text) override;
  // The number of Encode calls so far.
  int64_t Calls();

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<float>> vectors_;
  int64_t calls_ = 0;
};

std::shared_ptr<MockEncoder> NewMockEncoder();

inline constexpr const char* kRuntimeLibEnv = "KELVANE_ONNXRUNTIME_LIB";
inline constexpr const char* kEncoderModelEnv = "KELVANE_ENCODER_MODEL";
inline constexpr const char* kModelFileName = "all-MiniLM-L6-v2.onnx";

// What the search for the encoder's files reads of the process. The
// executable folder is a hook so that a test can place the program anywhere.
struct EncoderSearch {
  std::function<std::string()> ExecutableDir;  // empty when unknown
  std::function<std::string(const char*)> Getenv;
  std::function<std::string()> HomeDir;  // empty when unknown
};
EncoderSearch DefaultEncoderSearch();

// A search's outcome: the path taken (empty when none) and every candidate
// tried, in order.
struct SearchResult {
  std::string path;
  std::vector<std::string> tried;
};

// The runtime library: the override alone when set; else beside the
// program, then the newest runtime folder under the data root, then the
// system library folders.
SearchResult resolveRuntimeLib(const EncoderSearch& search);
// The model file: the override alone when set; else beside the program,
// else the data root's model folder (returned whether or not it exists).
SearchResult resolveModelPath(const EncoderSearch& search);

// The paths DefaultEncoder would use, for the start-up log.
std::string DefaultModelPath();
std::string RuntimeLibPath();

class RuntimeLoader;

// The real encoder over the sentence model, with the runtime initialised
// once per process; any missing or unusable piece is an error, and the hub
// then falls back to MockEncoder.
base::Result<std::shared_ptr<Encoder>> DefaultEncoder();
base::Result<std::shared_ptr<Encoder>> DefaultEncoder(const EncoderSearch& search, RuntimeLoader& loader);

// Cosine similarity in [-1, 1]; 0 when either vector is empty or all zeros,
// or their lengths differ.
float Cosine(const std::vector<float>& a, const std::vector<float>& b);
// v scaled to unit length (a zero vector comes back unchanged).
std::vector<float> Normalize(const std::vector<float>& v);

}  // namespace classifier
