// Agent programs run confined: the folders that hold the permission policy,
// the open questions' answers and the daemon's and the desktop's keys are
// out of their reach, whatever command or script they run. The permission
// guard decides from the text of a command; this holds beneath it.
//
//   auto start = platform::StartConfinement({home + "/.kelvane", config_dir});
//   if (!start.unavailable.empty()) log(start.unavailable);   // runs as before
//   opts.confinement = start.confinement;                    // null: unconfined
//
// On Linux the program runs under bubblewrap in a mount namespace of its own,
// where each hidden folder is an empty read-only folder, and in a process
// namespace of its own with its own /proc, so that no path through another
// process's root leads back to the real folders. Everything else (the
// project, the home folder, the temporary folder, the network, the user's
// tools) is the computer's own. The wrapper stays in the child's process
// group: a kill of the group ends the program, and the end of the wrapper
// ends everything inside.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

class Confinement {
 public:
  virtual ~Confinement() = default;
  // The command line that runs program (a resolved path) with argv[1..]
  // confined; argv[0] of the result is the wrapper's path.
  virtual std::vector<std::string> Wrap(const std::string& program, const std::vector<std::string>& argv) const = 0;
  // The folders hidden from the program, as real paths.
  virtual const std::vector<std::string>& Hidden() const = 0;
  // The same confinement with `folder` hidden too, but for `files` in it,
  // which stay readable (not writable) where they are: a run sees its own
  // files in the shared state folder and none of another run's.
  virtual std::shared_ptr<const Confinement> ShowingOnly(const std::string& folder,
                                                         const std::vector<std::string>& files) const = 0;
};

struct ConfinementStart {
  std::shared_ptr<const Confinement> confinement;  // null when unavailable
  std::string unavailable;                         // why, in a user's words; empty when confined
};

// Checks once that confinement works on this computer (bubblewrap from the
// daemon's PATH, tried with the real arguments) and returns it. Each hidden
// folder is created (0700) when missing, so that an agent cannot make it
// and plant files the daemon or the desktop would then read.
ConfinementStart StartConfinement(const std::vector<std::string>& hidden);

}  // namespace platform
