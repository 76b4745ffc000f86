/*
 * Builds a shell's starting environment from the daemon's: entries are kept or dropped by name
 * alone, then the two terminal-type entries are appended, so the shell sees exactly one of each.
 */
#include "terminal/shell_env.h"

#include <algorithm>
#include <cctype>

namespace terminal {

bool dropEnv(std::string_view name) {
  std::string upper(name);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return upper.empty() || upper == "TERM" || upper == "COLORTERM" || upper.starts_with("CORUND_") ||
         upper.starts_with("ZT_SESSION") || upper.ends_with("_BEARER") || upper == "MINIMAX_API_KEY";
}

std::vector<std::string> ShellEnv(const std::vector<std::string>& environ) {
  std::vector<std::string> out;
  out.reserve(environ.size() + 2);
  for (const auto& entry : environ) {
    // An entry with no "=" gives npos as the length, so the whole entry counts as its name.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (!dropEnv(name)) out.push_back(entry);
  }
  out.push_back("TERM=xterm-256color");
  out.push_back("COLORTERM=truecolor");
  return out;
}

}  // namespace terminal
