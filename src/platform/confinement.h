// Agent programs run confined: the folders that hold the permission policy,
// the open questions' answers and the daemon's and the desktop's keys are
// out of their reach, and so is what of the user's login session would run
// a program for them outside (the session bus, the user's service manager,
// the X display), whatever command or script they run. The permission guard
// decides from the text of a command; this holds beneath it.
//
//   platform::ConfinementSpec spec = platform::SessionRoutes();
//   spec.hidden.push_back(home + "/.kelvane");
//   auto start = platform::StartConfinement(spec);
//   if (!start.unavailable.empty()) log(start.unavailable);   // runs as before
//   if (!start.partial.empty()) log(start.partial);           // what stays open
//   opts.confinement = start.confinement;                    // null: unconfined
//
// On Linux the program runs under bubblewrap in a mount namespace of its own,
// where each hidden folder is an empty read-only folder and each hidden file
// an empty read-only one, and in a process namespace of its own with its own
// /proc, so that no path through another process's root leads back to the
// real folders. Every folder that holds a hidden one is a mount point there,
// so no rename carries a hidden folder away and no folder the program makes
// takes its place. Where the kernel offers Landlock's scopes, nothing inside
// reaches an abstract Unix socket made outside (the X server's, a session
// bus's) or signals a process outside. Everything else (the project, the
// home folder, the temporary folder, the network, the user's tools) is the
// computer's own. The wrapper stays in the child's process group: a kill of
// the group ends the program, and the end of the wrapper ends everything
// inside.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace platform {

// What a confined program must not reach. Paths are absolute; those that
// do not exist are left out, but for hidden folders, which are made.
struct ConfinementSpec {
  // Folders shown empty and read-only.
  std::vector<std::string> hidden;
  // Files (sockets, cookies) each covered by an empty read-only file.
  std::vector<std::string> hidden_files;
  // Sockets or folders inside a hidden folder that stay reachable where
  // they are, read-only (the SSH agent's socket, gpg-agent's folder).
  std::vector<std::string> kept;

  // Adds the other spec's entries to this one.
  void Merge(const ConfinementSpec& other);
};

class Confinement {
 public:
  virtual ~Confinement() = default;
  // The command line that runs program (a resolved path) with argv[1..]
  // confined; argv[0] of the result is the wrapper's path.
  virtual std::vector<std::string> Wrap(const std::string& program, const std::vector<std::string>& argv) const = 0;
  // The folders hidden from the program, as real paths.
  virtual const std::vector<std::string>& Hidden() const = 0;
  // The files hidden from the program, as real paths.
  virtual const std::vector<std::string>& HiddenFiles() const = 0;
  // Whether the program is also kept from abstract Unix sockets and from
  // signalling processes made outside (Landlock's scopes): the process
  // layer applies them to the child before it starts the wrapper.
  virtual bool Scoped() const = 0;
  // The same confinement with `folder` hidden too, but for `files` in it
  // (files or folders), which stay readable (not writable) where they are:
  // a run sees its own files in the shared state folder and none of
  // another run's. The folder may lie inside a hidden folder.
  virtual std::shared_ptr<const Confinement> ShowingOnly(const std::string& folder,
                                                         const std::vector<std::string>& files) const = 0;
};

struct ConfinementStart {
  std::shared_ptr<const Confinement> confinement;  // null when unavailable
  std::string unavailable;                         // why, in a user's words; empty when confined
  // What stays open although confined, in a user's words (a kernel without
  // Landlock's scopes, a link on the way to a hidden folder that a program
  // inside could replace); empty when everything holds.
  std::string partial;
};

// Checks once that confinement works on this computer (bubblewrap from the
// daemon's PATH, tried with the real arguments) and returns it. Each hidden
// folder is created (0700) when missing, so that an agent cannot make it
// and plant files the daemon or the desktop would then read.
ConfinementStart StartConfinement(const ConfinementSpec& spec);
// The same with only hidden folders.
ConfinementStart StartConfinement(const std::vector<std::string>& hidden);

}  // namespace platform
