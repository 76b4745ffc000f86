// Shared libraries loaded at run time by path, for peers the program does
// not link against (the ONNX Runtime of the text encoder).
#pragma once

#include <string>

#include "base/result.h"

namespace platform {

// The file name of the ONNX Runtime library on this platform: the soname the
// runtime's own packages ship. Every search candidate and error text uses it.
inline constexpr const char* kOnnxRuntimeLibName = "libonnxruntime.so.1";

// A library loaded for the life of the process: it is never unloaded, so
// function pointers taken from it stay valid.
class SharedLibrary {
 public:
  // Loads the file at path (not searched for by name).
  static base::Result<SharedLibrary> Open(const std::string& path);
  // The address of an exported symbol, or null.
  void* Symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

}  // namespace platform
