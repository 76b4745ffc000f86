// Where the daemon program file is found: below the running program's own
// folder, then along PATH (the desktop puts its own folder first there).
// A build with the test overrides also looks in the working folder and its
// repository root, which a shipped build never does: whatever it found
// there would be handed the user's bearer.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace launcher {

// "local" or "systemPath".
using CorundSource = std::string;

struct ResolvedBinary {
  std::string BinPath;
  CorundSource Source;
};

// err.As<CorundNotFoundError>() when no program was found.
struct CorundNotFoundError {
  std::string Platform;
  std::string Arch;
  std::string Hint;
  std::string Text() const;
};

// "kelvane-corund" as this platform names program files.
std::string CorundProgramName();

base::Result<ResolvedBinary> Resolve();

// Resolve from the given folders (own: the running program's folder, empty
// when unknown; work: the working folder, empty when unreadable), with or
// without the working-folder steps.
base::Result<ResolvedBinary> ResolveFrom(const std::string& own, const std::string& work, bool look_in_work);

}  // namespace launcher
