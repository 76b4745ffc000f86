#include "subprocenv/subprocenv.h"

#include <cctype>
#include <set>
#include <unistd.h>

#include "base/strings.h"
#include "platform/env.h"


namespace subprocenv {
namespace {

// The name before the first "=", or empty when there is none.
std::string_view NameOf(std::string_view entry) {
  size_t eq = entry.find('=');
  if (eq == std::string_view::npos || eq == 0) return {};
  return entry.substr(0, eq);
}

}  // namespace

const std::vector<std::string>& Allowlist() {
  static const std::vector<std::string> names = {
      // Common.
      "HOME", "PATH", "PWD", "OLDPWD", "SHELL", "USER", "LOGNAME", "TMPDIR", "LANG", "LC_ALL", "LC_CTYPE",
      "LC_MESSAGES", "LC_NUMERIC", "LC_TIME", "TZ", "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY", "http_proxy",
      "https_proxy", "no_proxy", "ALL_PROXY", "all_proxy", "CI", "NO_COLOR", "GIT_TERMINAL_PROMPT", "GIT_PAGER",
      "PAGER", "CLAUDE_CONFIG_DIR", "CLAUDE_CODE_GIT_BASH_PATH",
      // The user's SSH agent, for git push over SSH (its socket stays
      // reachable in the sandbox; on Windows the agent listens on a fixed
      // named pipe instead). The display and session bus variables stay out:
      // a program that reaches them acts as the user in the desktop.
      "SSH_AUTH_SOCK",
      // Windows.
      "USERPROFILE", "APPDATA", "LOCALAPPDATA", "HOMEDRIVE", "HOMEPATH", "USERNAME", "USERDOMAIN", "SystemRoot",
      "SystemDrive", "windir", "ComSpec", "PATHEXT", "TEMP", "TMP", "ProgramData", "ProgramFiles",
      "ProgramFiles(x86)", "ProgramW6432", "CommonProgramFiles", "NUMBER_OF_PROCESSORS", "PROCESSOR_ARCHITECTURE",
      "OS",
  };
  return names;
}

std::optional<std::string> EnvKey(std::string_view entry) {
  std::string_view name = NameOf(entry);
  if (name.empty()) return std::nullopt;
  return base::Upper(name);
}

EnvList Filter(const EnvList& env) {
  static const std::set<std::string> allowed = [] {
    std::set<std::string> s;
    for (const auto& n : Allowlist()) s.insert(base::Upper(n));
    return s;
  }();
  EnvList out;
  for (const auto& entry : env) {
    auto key = EnvKey(entry);
    if (key && allowed.count(*key)) out.push_back(entry);
  }
  return out;
}

EnvList FromParent() { return Filter(platform::env::Environ()); }

EnvList Append(EnvList env, std::string_view key, std::string_view value) {
  if (key.empty() || value.empty()) return env;
  std::string entry = std::string(key) + "=" + std::string(value);
  // Names are case-sensitive here (unlike Windows): "Path" must not replace
  // "PATH", or the child would be left without a search path.
  for (auto& existing : env) {
    if (NameOf(existing) == key) {
      existing = std::move(entry);
      return env;
    }
  }
  env.push_back(std::move(entry));
  return env;
}

EnvList AppendAll(EnvList env, const std::map<std::string, std::string>& vars) {
  for (const auto& [k, v] : vars) env = Append(std::move(env), k, v);
  return env;
}

}  // namespace subprocenv
