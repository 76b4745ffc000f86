// The sentence encoder that wake routing scores messages with, and the
// zero-scoring fallback used when the real model is not available.
#pragma once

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
// text with zeros, so every message it scores gets cosine 0.
class MockEncoder : public Encoder {
 public:
  explicit MockEncoder(std::map<std::string, std::vector<float>> vectors = {}) : vectors_(std::move(vectors)) {}
  base::Result<std::vector<float>> Encode(const base::Context& ctx, const std::string& text) override;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<float>> vectors_;
};

inline constexpr const char* kRuntimeLibEnv = "KELVANE_ONNXRUNTIME_LIB";
inline constexpr const char* kEncoderModelEnv = "KELVANE_ENCODER_MODEL";

// The model file and runtime library DefaultEncoder would use.
base::Result<std::string> ResolveModelPath();
base::Result<std::string> ResolveRuntimeLib();

// The real encoder over the sentence model; any missing or unusable piece is
// an error, and the hub then falls back to MockEncoder.
base::Result<std::shared_ptr<Encoder>> DefaultEncoder();

// Cosine similarity; 0 when either vector is all zeros or lengths differ.
float Cosine(const std::vector<float>& a, const std::vector<float>& b);

}  // namespace classifier
