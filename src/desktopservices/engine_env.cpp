#include "desktopservices/engine_env.h"

#include "base/files.h"
#include "platform/shared_library.h"

namespace desktopservices {

namespace {
// The library's name is the one the daemon's encoder looks for.
const std::string kLibraryPath = std::string("engine/onnxruntime/") + platform::kOnnxRuntimeLibName;
}  // namespace

const EngineFile kEngineFiles[2] = {
    {"KELVANE_ONNXRUNTIME_LIB", kLibraryPath.c_str()},
    {"KELVANE_ENCODER_MODEL", "engine/models/all-MiniLM-L6-v2.onnx"},
};

std::map<std::string, std::string> BundledEngineEnv(
    const std::string& program_dir, const std::function<std::string(const std::string&)>& lookup,
    const std::function<bool(const std::string&)>& file_exists) {
  std::map<std::string, std::string> out;
  for (const EngineFile& f : kEngineFiles) {
    if (!lookup(f.variable).empty()) continue;
    // "/" stays the separator on this platform.
    std::string path = base::JoinPath(program_dir, f.relative_path);
    if (file_exists(path)) out[f.variable] = path;
  }
  return out;
}

}  // namespace desktopservices
