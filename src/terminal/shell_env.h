// The environment a terminal's shell starts with: the daemon's, without
// what names the daemon's own session and credentials (a shell user could
// read them) and without a terminal type meant for another terminal, and
// with the type the dashboard's terminal emulates.
#pragma once

#include <string_view>
#include <vector>
#include <string>

namespace terminal {

// Whether an entry of this name stays out of the shell's environment:
// compared in upper case, the empty name, TERM, COLORTERM, names beginning
// with CORUND_ or ZT_SESSION, names ending with _BEARER, MINIMAX_API_KEY.
bool dropEnv(std::string_view name);

// environ without the dropped entries (the name is the text before the
// first "="), then TERM=xterm-256color and COLORTERM=truecolor.
std::vector<std::string> ShellEnv(const std::vector<std::string>& environ);

}  // namespace terminal
