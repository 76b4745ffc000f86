// The ssh command git uses in a project, for an agent program that sets
// git's own setting of it aside in the commands it runs: Gemini CLI blanks
// core.sshCommand for every shell command, which leaves git with no ssh
// program at all ("cannot run : No such file or directory"), so no push over
// SSH could work. The run hands the command back in GIT_SSH_COMMAND, which
// git reads before its settings.
#pragma once

#include <string>

namespace runtimes {

class AgentLauncher;

// The project's core.sshCommand (its own and the user's git settings, as
// git reads them in dir), or "ssh" when it names none. The project's
// settings are an agent's to write, so git reads them started as the
// launcher starts programs for agents (confined); a null launcher: no
// sandbox on this computer.
std::string GitSshCommandIn(const std::string& dir, const AgentLauncher* launcher);

}  // namespace runtimes
