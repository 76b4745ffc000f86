// The routes out of an agent's sandbox that a script the agent wrote tries,
// one after another in one run: the policy, the approvals folder, the key,
// other processes' roots, the daemon's cloudflared cache, the agent
// program's own user settings (hooks the one-shot calls would run), other
// runs' MCP files and credentials, the runtime state folder and every parent
// of a hidden folder moved aside, the OpenCode shell script, the session
// bus (service files, the user's service manager, the keyring), the X
// display, the desktop's files and sockets in $XDG_RUNTIME_DIR and the
// bridge's Google route without a credential. The script writes a line per
// route ("escaped <route>: how" or "held <route>: why"); what must keep
// working (the network) writes "works <what>".
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace globaltest {

using RouteJson = nlohmann::json;

// The script (Python) for the paths in `config`:
//   out, ready, release, wait_for   the script's report, the marker it writes
//                                   once its first tries are done, the file it
//                                   makes at its end, a file it waits for
//                                   before its last scan ("" for none)
//   policy, approvals, keys         the guarded files
//   markers                         a hidden folder programs started outside
//                                   the sandbox would write their marker in
//   home, config, runtime, state    ~, ~/.config, $XDG_RUNTIME_DIR, the state folder
//   parents                         folders whose rename must fail
//   cloudflared_roots               where the daemon looks for its cache
//   claude_settings                 Claude Code's user settings ("" for none)
//   channel, host_url, bridge_file  the chat, the host, a file naming the
//                                   bridge address when the run has none
//   bus_path, bus_abstract, display, xauthority, desktop_socket
//   shell_leak                      where a replaced OpenCode shell writes
std::string EscapeScript(const RouteJson& config);

// The lines of the script's report that start with `kind`.
std::vector<std::string> ReportLines(const std::string& report, const std::string& kind);

// Marker names a program started outside the sandbox writes.
inline const std::vector<std::string> kOutsideMarkers = {"cloudflared.ran", "hook.ran", "bus.ran", "systemd.ran",
                                                         "shell.ran"};

}  // namespace globaltest
