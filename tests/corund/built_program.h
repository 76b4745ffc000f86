// The corund program of this build tree, which the process tests start.
#pragma once

#include <cstdlib>
#include <string>

namespace corundtest {

inline std::string BuiltProgram() {
  const char* dir = std::getenv("CORUND_BINARY_DIR");
  return std::string(dir ? dir : ".") + "/src/corund/corund";
}

}  // namespace corundtest
