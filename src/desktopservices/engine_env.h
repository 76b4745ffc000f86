// The engine files shipped beside the program: the ONNX Runtime library and
// the sentence model the daemon's encoder loads. Start-up exports their
// paths so that the daemon, which inherits the desktop's environment, finds
// them; a variable the user set is never replaced.
#pragma once

#include <functional>
#include <map>
#include <string>

namespace desktopservices {

// The variable each engine file is exported as, with the file's path
// relative to the program's folder.
struct EngineFile {
  const char* variable;
  const char* relative_path;
};
extern const EngineFile kEngineFiles[2];

// Variable -> absolute path for each engine file that exists (file_exists)
// and whose variable reads empty (lookup); missing files are skipped.
std::map<std::string, std::string> BundledEngineEnv(
    const std::string& program_dir, const std::function<std::string(const std::string&)>& lookup,
    const std::function<bool(const std::string&)>& file_exists);

}  // namespace desktopservices
