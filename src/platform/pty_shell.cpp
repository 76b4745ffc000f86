// Which shell a terminal runs, and with which arguments.
#include <algorithm>
#include <cctype>

#include "platform/env.h"
#include "platform/lookpath.h"
#include "platform/pty.h"

namespace platform::pty {

base::Result<std::string> DefaultShell() {
  return DefaultShell([](std::string_view name) { return env::Get(name); });
}

base::Result<std::string> DefaultShell(const EnvLookup& lookup) {
  // PATH is read once and the same folders are searched for pwsh, then $SHELL, then sh, so the
  // first of them found wins.
  const std::string path = lookup("PATH");
  if (auto pwsh = LookPathIn("pwsh", path); pwsh.ok()) return *pwsh;
  // $SHELL names the user's shell; a name without a folder is searched.
  if (std::string shell = lookup("SHELL"); !shell.empty()) {
    // A $SHELL that LookPathIn cannot resolve is skipped rather than failing, and the search falls
    // through to sh.
    if (auto found = LookPathIn(shell, path); found.ok()) return *found;
  }
  if (auto sh = LookPathIn("sh", path); sh.ok()) return *sh;
  return base::Error::New("pty: no shell found");
}

std::vector<std::string> DefaultArgs(std::string_view shell) {
  // Both slash kinds split the name, so "C:\Tools\PWSH.EXE" becomes "pwsh" after lower-casing and
  // losing ".exe", and gets {"-NoLogo"}.
  size_t slash = shell.find_last_of("/\\");
  std::string base(slash == std::string_view::npos ? shell : shell.substr(slash + 1));
  std::transform(base.begin(), base.end(), base.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The size check keeps a name that is only ".exe" whole.
  if (base.size() > 4 && base.ends_with(".exe")) base.resize(base.size() - 4);
  static const char* const kLoginShells[] = {"sh", "ksh", "zsh", "fish", "bash", "dash"};
  for (const char* login : kLoginShells)
    if (base == login) return {"-l"};
  if (base == "pwsh" || base == "powershell") return {"-NoLogo"};
  return {};
}

}  // namespace platform::pty
