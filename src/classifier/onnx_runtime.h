// The ONNX Runtime library, loaded at run time from the path the encoder
// search found: nothing links against it, so a computer without it still
// runs the daemon (on the zero-scoring fallback encoder).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/error.h"
#include "base/result.h"

struct OrtApi;
struct OrtEnv;
struct OrtStatus;
struct OrtSession;

namespace classifier {

// The C API version asked of the library. The function table only grows
// at its end, so a newer table serves every function an older header
// declares at the same place.
inline constexpr uint32_t kOrtApiVersion = 29;

// An initialised runtime: the library's function table and the process's
// one environment. Never torn down.
struct OnnxRuntime {
  const OrtApi* api = nullptr;
  OrtEnv* env = nullptr;
  std::string lib_path;

  // Turns a status the library returned into an error (none for success)
  // and releases the status.
  base::Error Check(OrtStatus* status) const;
};

// Loads the library and creates the environment at most once. The outcome
// of that one attempt is kept: later calls get the same runtime or the same
// error, whatever library path they name.
class RuntimeLoader {
 public:
  base::Result<const OnnxRuntime*> Initialize(const std::string& lib_path);

 private:
  std::once_flag once_;
  base::Error err_;
  OnnxRuntime runtime_;
};

// The loader of this process.
RuntimeLoader& ProcessRuntime();

// An inference session over the model file, with default session options
// (the encoder's and the benchmark's baseline alike).
base::Result<OrtSession*> OpenSession(const OnnxRuntime& rt, const std::string& model_path);

}  // namespace classifier
