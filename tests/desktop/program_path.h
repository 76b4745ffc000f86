// What the desktop does to its own environment at start-up before anything
// else starts: its folder first on PATH (so that the daemon program beside
// it is found), and the engine files beside it exported for the daemon.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "desktopservices/engine_env.h"
#include "platform/executable.h"

namespace desktopdev {

inline void OwnFolderFirstOnPath() {
  std::string own = platform::ExecutableDir();
  if (own.empty()) return;
  const char* path = std::getenv("PATH");
  std::string value = path && *path ? own + ":" + path : own;
  ::setenv("PATH", value.c_str(), 1);
}

inline void ExportBundledEngine() {
  auto lookup = [](const std::string& name) {
    const char* v = std::getenv(name.c_str());
    return std::string(v ? v : "");
  };
  auto regular_file = [](const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  for (const auto& [name, path] : desktopservices::BundledEngineEnv(platform::ExecutableDir(), lookup, regular_file))
    ::setenv(name.c_str(), path.c_str(), 0);
}

}  // namespace desktopdev
