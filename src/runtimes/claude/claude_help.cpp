/*
 * Helpers that fit the claude command line to the installed program and to an agent's settings:
 * checking the help output for --effort and logging its absence once per program, choosing the
 * settings sources for a working folder, telling third-party providers from the first-party ones,
 * rewriting dotted model versions into the dashed form, and refusing unsafe extra arguments. The
 * functions do not depend on each other; NormalizeClaudeModelFor chooses between the two model
 * forms by provider.
 */
#include "runtimes/claude/claude_help.h"

#include <filesystem>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "runtimes/log.h"

namespace runtimes {
namespace {

std::string ProgramOrDefault(const std::string& program) { return program.empty() ? "claude" : program; }

std::string CleanPath(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

bool ClaudeSupportsEffort(ProgramHelp& help, const std::string& program) {
  std::string p = ProgramOrDefault(program);
  if (help.Has(p, "--effort")) return true;
  if (help.FirstNotice("no --effort: " + p))
    LogLine(base::Sprintf(
        "claude_code: %s has no --effort flag; agents' effort levels are not applied until Claude Code is updated",
        p));
  return false;
}

bool IsHomeDir(const std::string& dir, const std::string& home) {
  if (dir.empty() || home.empty()) return false;
  // Compared without regard to case after cleaning: "/home/u/./" matches "/home/u".
  return base::EqualFold(CleanPath(dir), CleanPath(home));
}

std::string ClaudeSettingSources(const std::string& working_dir, const std::string& home) {
  return IsHomeDir(working_dir, home) ? "local" : "project,local";
}

bool ClaudeThirdPartyProvider(const std::string& provider) {
  return !provider.empty() && provider != "anthropic" && provider != "custom_anthropic";
}


std::string NormalizeClaudeModel(const std::string& model) {
  std::string m(base::TrimSpace(model));
  if (m.size() >= 10 && m.compare(0, 10, "anthropic/") == 0) m = m.substr(10);
  // Only a dotted major.minor after a lettered family prefix is rewritten: "claude-opus-4.5-x"
  // becomes "claude-opus-4-5-x", while "claude-3.5-sonnet" does not match, because the prefix
  // needs letters before the number, and is returned as it is.
  static const re2::RE2 pattern(R"(^(claude-[a-z]+-)([0-9]+)\.([0-9]+)(.*)$)");
  std::string g1, g2, g3, g4;
  if (re2::RE2::FullMatch(m, pattern, &g1, &g2, &g3, &g4)) return g1 + g2 + "-" + g3 + g4;
  return m;
}

std::string NormalizeClaudeModelFor(const std::string& provider, const std::string& model) {
  if (ClaudeThirdPartyProvider(provider)) return std::string(base::TrimSpace(model));
  return NormalizeClaudeModel(model);
}

base::Error ValidateExtraArgs(const std::vector<std::string>& args) {
  static const std::string kMeta = "$&;`|<>()";
  static const std::vector<std::string> kManaged = {"--config", "--cwd", "--system-prompt-file", "--system-prompt"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    int idx = static_cast<int>(i);
    if (a.empty()) return base::Errorf("extraArgs[%d]: empty entry", idx);
    for (char c : a) {
      if (c == '\0' || c == '\n' || c == '\r') return base::Errorf("extraArgs[%d]=%q: contains control character", idx, a);
      if (kMeta.find(c) != std::string::npos)
        return base::Errorf("extraArgs[%d]=%q: contains shell metacharacter %s", idx, a, "'" + std::string(1, c) + "'");
    }
    for (const auto& flag : kManaged) {
      if (a == flag || a.rfind(flag + "=", 0) == 0)
        return base::Errorf(
            "extraArgs[%d]=%q: flag is daemon-managed; remove from ExtraArgs and add a typed Config field instead", idx,
            a);
    }
    // Any "..", even inside a value such as "--foo=a..b", refuses the entry.
    if (a.find("..") != std::string::npos || a.find('\0') != std::string::npos)
      return base::Errorf("extraArgs[%d]=%q: contains path-traversal sequence or NUL byte", idx, a);
    size_t eq = a.find('=');
    // For example "--add-dir=/tmp" is refused, because the character right after its first '=' is
    // '/'.
    if (eq != std::string::npos && eq > 0 && eq + 1 < a.size() && a[eq + 1] == '/')
      return base::Errorf("extraArgs[%d]=%q: absolute path in flag value", idx, a);
  }
  return {};
}

}  // namespace runtimes
