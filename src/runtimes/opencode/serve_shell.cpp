/*
 * Builds and writes the wrapper shell script the serve process gets as its SHELL. ServeShellScript
 * produces the text, RealShellForServe picks the shell the script ends by exec'ing, and
 * WriteServeShell stores the script with owner-only permissions. The script unsets a fixed list of
 * variables and every exported variable whose name starts with KVC_. It then execs the real shell
 * with its own arguments, through the fence program when one is given.
 */
#include "runtimes/opencode/serve_shell.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/env.h"
#include "platform/lookpath.h"

namespace runtimes {

namespace {

// 'text' for a POSIX shell.
std::string Quoted(const std::string& text) {
  // Each single quote becomes '\'' (close the quote, an escaped quote, reopen), so $, spaces and
  // newlines reach the shell literally; for example it's gives 'it'\''s'.
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// True only for an existing regular file that this process may execute; a directory with execute
// permission fails the S_ISREG test.
bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// export -p prints lines starting with "export " or "declare -x " depending on the shell, so both
// prefixes are stripped, and the name is cut at the first '='. The names are collected first and
// unset after the pipeline, because a while loop fed by a pipe may run in a subshell whose unsets
// would not reach the exec'd shell.
std::string ServeShellScript(const std::string& real_shell, const std::string& fence) {
  // Only the shell's own built-ins: the command's PATH may hold anything.
  return "#!/bin/sh\n"
         "# Written by corund: drops what only the OpenCode serve process may know, then runs the shell.\n"
         "unset CORUND_BEARER OPENCODE_SERVER_PASSWORD OPENCODE_SERVER_USERNAME KELVANE_MCP_URL\n"
         "names=$(export -p | while IFS= read -r line; do\n"
         "  line=${line#export }\n"
         "  line=${line#declare -x }\n"
         "  name=${line%%=*}\n"
         "  case $name in KVC_*) printf '%s\\n' \"$name\" ;; esac\n"
         "done)\n"
         "for name in $names; do unset \"$name\"; done\n"
         "unset names name\n"
         "exec " +
         (fence.empty() ? std::string() : Quoted(fence) + " fence ") + Quoted(real_shell) + " \"$@\"\n";
}

// SHELL is used only when it is absolute, is not fish, nu or this wrapper's own file name (which
// would make the script exec itself), and is executable. The name test is case-insensitive on the
// base name.
std::string RealShellForServe() {
  const std::string own = platform::env::Get("SHELL");
  const std::string name = base::Lower(base::BaseName(own));
  if (!own.empty() && own.front() == '/' && name != "fish" && name != "nu" && name != "opencode-shell" &&
      Executable(own))
    return own;
  if (auto bash = platform::LookPath("bash"); bash.ok()) return *bash;
  return "/bin/sh";
}

base::Result<std::string> WriteServeShell(const std::string& dir, const std::string& real_shell,
                                          const std::string& fence) {
  const std::string path = base::JoinPath(dir, "opencode-shell");
  // The write is atomic and uses mode 0700, so a half-written script is never run.
  if (auto err = base::WriteFileAtomic(path, ServeShellScript(real_shell, fence), 0700))
    return base::Errorf("opencode_serve: write %s: %w", path, err);
  return path;
}

}  // namespace runtimes
