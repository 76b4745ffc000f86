// The corund command line's top level: the first argument picks the
// subcommand, which gets the rest.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "corund/start.h"

namespace corund {

struct DispatchEnv {
  std::ostream* out = nullptr;  // standard output when null
  std::ostream* err = nullptr;  // standard error when null
  StartEnv start;               // for `start`
  // The machine fingerprint for --print-fingerprint (platform's by default).
  std::function<base::Result<std::string>()> fingerprint;
};

// Returns the process exit code: 0 success, help and version; 1 a fatal
// error; 2 a usage error or an unknown subcommand.
int Dispatch(const std::vector<std::string>& args, const DispatchEnv& env = {});

}  // namespace corund
