#include "runtimes/claude/claude_help.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <re2/re2.h>

#include "base/context.h"
#include "base/files.h"
#include "base/format.h"
#include "base/strings.h"
#include "platform/lookpath.h"
#include "platform/process.h"
#include "runtimes/claude_proc.h"
#include "runtimes/log.h"
#include "subprocenv/subprocenv.h"

namespace runtimes {
namespace {

struct HelpEntry {
  std::string text;
  bool ok = false;
  std::chrono::steady_clock::time_point at;
};

std::mutex help_mu;
std::map<std::string, HelpEntry> help_cache;
// One probe per program at a time: the others wait for its result.
std::map<std::string, std::shared_ptr<std::mutex>> help_probe_locks;

std::pair<std::string, bool> ProbeHelp(const std::string& program) {
  platform::ProcessOptions opts;
  opts.argv = {program, "--help"};
  opts.env = subprocenv::FromParent();
  opts.stdout_mode = platform::Stdio::kPipe;
  opts.stderr_to_stdout = true;
  opts.wait_delay = std::chrono::seconds(1);
  auto proc = platform::Process::Start(opts);
  if (!proc.ok()) return {"", false};
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kHelpProbeTimeout);
  (*proc)->KillOnDone(ctx);
  platform::Fd out = (*proc)->TakeStdout();
  auto text = out.ReadAll();
  auto status = (*proc)->Wait();
  bool timed_out = ctx.IsDone();
  cancel();
  (*proc)->Close();
  bool ok = text.ok() && status.Success() && !timed_out;
  return {text.ok() ? *text : std::string(), ok};
}

std::string ProgramOrDefault(const std::string& program) { return program.empty() ? "claude" : program; }

std::mutex effort_mu;
std::set<std::string> effort_warned;

std::string CleanPath(const std::string& p) {
  std::string s = std::filesystem::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string ClaudeHelpText(const std::string& program) {
  std::shared_ptr<std::mutex> probe_lock;
  {
    std::lock_guard<std::mutex> lock(help_mu);
    auto it = help_cache.find(program);
    if (it != help_cache.end() &&
        (it->second.ok || std::chrono::steady_clock::now() - it->second.at < ClaudeHelpRetryAfter))
      return it->second.text;
    auto& l = help_probe_locks[program];
    if (!l) l = std::make_shared<std::mutex>();
    probe_lock = l;
  }
  std::lock_guard<std::mutex> probing(*probe_lock);
  {
    // Another task may have probed while this one waited.
    std::lock_guard<std::mutex> lock(help_mu);
    auto it = help_cache.find(program);
    if (it != help_cache.end() && std::chrono::steady_clock::now() - it->second.at < ClaudeHelpRetryAfter)
      return it->second.text;
    if (it != help_cache.end() && it->second.ok) return it->second.text;
  }
  auto [text, ok] = ProbeHelp(program);
  if (!ok) LogLine(base::Sprintf("claude_code: %s --help failed; optional flags are left out until it is probed again", program));
  std::lock_guard<std::mutex> lock(help_mu);
  help_cache[program] = HelpEntry{text, ok, std::chrono::steady_clock::now()};
  return text;
}

void ResetClaudeHelpCache() {
  std::lock_guard<std::mutex> lock(help_mu);
  help_cache.clear();
  std::lock_guard<std::mutex> lock2(effort_mu);
  effort_warned.clear();
}

std::function<bool(const std::string&, const std::string&)> ClaudeHelpHas = [](const std::string& program,
                                                                               const std::string& flag) {
  return ClaudeHelpText(ProgramOrDefault(program)).find(flag) != std::string::npos;
};

std::function<bool(const std::string&)> ClaudeSupportsEffort = [](const std::string& program) {
  std::string p = ProgramOrDefault(program);
  if (ClaudeHelpText(p).find("--effort") != std::string::npos) return true;
  std::lock_guard<std::mutex> lock(effort_mu);
  if (effort_warned.insert(p).second)
    LogLine(base::Sprintf(
        "claude_code: %s has no --effort flag; agents' effort levels are not applied until Claude Code is updated",
        p));
  return false;
};

std::chrono::milliseconds ClaudeHelpRetryAfter{60000};

std::function<std::string()> ClaudeHomeDir = [] { return base::HomeDir(); };

bool IsHomeDir(const std::string& dir) {
  if (dir.empty()) return false;
  std::string home = ClaudeHomeDir();
  if (home.empty()) return false;
  return base::EqualFold(CleanPath(dir), CleanPath(home));
}

std::string ClaudeSettingSources(const std::string& working_dir) {
  return IsHomeDir(working_dir) ? "local" : "project,local";
}

bool ClaudeThirdPartyProvider(const std::string& provider) {
  return !provider.empty() && provider != "anthropic" && provider != "custom_anthropic";
}


std::string NormalizeClaudeModel(const std::string& model) {
  std::string m(base::TrimSpace(model));
  if (m.size() >= 10 && m.compare(0, 10, "anthropic/") == 0) m = m.substr(10);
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
    if (a.find("..") != std::string::npos || a.find('\0') != std::string::npos)
      return base::Errorf("extraArgs[%d]=%q: contains path-traversal sequence or NUL byte", idx, a);
    size_t eq = a.find('=');
    if (eq != std::string::npos && eq > 0 && eq + 1 < a.size() && a[eq + 1] == '/')
      return base::Errorf("extraArgs[%d]=%q: absolute path in flag value", idx, a);
  }
  return {};
}

}  // namespace runtimes
