#include "platform/shared_library.h"

#include <dlfcn.h>

#include "base/format.h"

namespace platform {

base::Result<SharedLibrary> SharedLibrary::Open(const std::string& path) {
  // A bare name would make the loader search its own path list; the caller
  // found the file, so load exactly that one.
  std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return base::Errorf("load %s: %s", path, why ? why : "unknown error");
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::Symbol(const char* name) const {
  return handle_ ? ::dlsym(handle_, name) : nullptr;
}

}  // namespace platform
