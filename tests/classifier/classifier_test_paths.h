// Where the encoder tests find their peers: the ONNX Runtime library and
// the real MiniLM vocabulary that scripts/setup fetches, and the models the
// build generates. Missing peers make the tests that need them skip.
#pragma once

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace classifier::testing {

// KELVANE_ONNXRUNTIME_LIB when set, else the library scripts/setup fetched.
inline std::string RuntimeLib() {
  if (const char* v = std::getenv("KELVANE_ONNXRUNTIME_LIB"); v && *v) return v;
  return CORUND_TEST_ONNXRUNTIME_LIB;
}

inline std::string RealVocab() { return CORUND_TEST_MINILM_VOCAB; }

// A generated model file ("small.onnx", "minilm-shaped.onnx").
inline std::string Model(const std::string& name) { return base::JoinPath(CORUND_TEST_MODELS_DIR, name); }

}  // namespace classifier::testing
