// What of the user's login session a confined program must not reach: each
// of these starts any program on request, outside the sandbox, or lets a
// program act as the user in the desktop's own windows.
//
//   - $XDG_RUNTIME_DIR, whole: the session bus, the user's service manager,
//     Wayland, the desktop's instance socket and window launch pages, the
//     daemon's own state;
//   - /tmp/.X11-unix and /tmp/.ICE-unix (X keeps them in /tmp, whatever
//     TMPDIR says), and the X cookie ($XAUTHORITY, ~/.Xauthority);
//   - the session bus's socket named by DBUS_SESSION_BUS_ADDRESS when it
//     lies elsewhere, and a Wayland socket named by an absolute path.
//
// Kept where they are: the SSH agent's socket (SSH_AUTH_SOCK) and
// gpg-agent's folder ($XDG_RUNTIME_DIR/gnupg), so that `git push` and a
// signed commit work. A bus or X server on an abstract socket is out of
// reach only through Landlock's scopes (confinement.h).
//
//   platform::ConfinementSpec spec = platform::SessionRoutes();
//   spec.hidden.push_back(state_root);
//   auto start = platform::StartConfinement(spec);
//
// Only absolute paths that exist are named, and of those read from the
// environment only this user's: a variable cannot make the sandbox hide
// "/", the home folder or another user's files.
#pragma once

#include <functional>
#include <string>

#include "platform/confinement.h"

namespace platform {

// From the variables getenv gives ("" for an unset one).
ConfinementSpec SessionRoutes(const std::function<std::string(const std::string&)>& getenv);
// From the daemon's own environment.
ConfinementSpec SessionRoutes();

}  // namespace platform
