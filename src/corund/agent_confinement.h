// The folders agent programs must not reach, and the confinement every run
// of the daemon starts its agent program under.
#pragma once

#include <string>
#include <vector>

#include "daemon/daemon.h"
#include "platform/confinement.h"

namespace corund {

// The folders hidden from agent programs: the policy's folder (~/.kelvane,
// with the daemon's data, the open questions and the desktop's credential
// file in it), the desktop's configuration folder, the device key's folder
// and the daemon's data folder. A folder that holds the project root stays
// visible, or the agent could not work at all.
std::vector<std::string> AgentHiddenFolders(const daemon::Daemon& d);

// The hidden folders, with what of the login session a confined program
// must not reach (platform/session_routes.h).
platform::ConfinementSpec AgentConfinementSpec(const daemon::Daemon& d);

// Sets d.Launcher, through which every agent program starts; where
// confinement is unavailable, or holds only in part, says so once, in the
// log and on standard error (unavailable: agents run as before).
// fence_program: what runs "fence PROGRAM ARGS..." (runtimes::AgentStart).
void ConfineAgents(daemon::Daemon& d, const std::string& fence_program = "");

}  // namespace corund
