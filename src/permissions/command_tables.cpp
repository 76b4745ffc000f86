#include "permissions/command_tables.h"

#include <algorithm>
#include <map>
#include <string>

namespace permissions::tables {
namespace {

using Names = std::vector<std::string_view>;

bool Contains(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Programs that run another program given after their own options.
const std::vector<Wrapper>& Wrappers() {
  static const std::vector<Wrapper> wrappers = {
      {"sudo", OptionStyle::kGetopt, "CDgpRrTtUu",
       {"--close-from", "--chdir", "--group", "--host", "--prompt", "--chroot", "--role", "--type",
        "--command-timeout", "--other-user", "--user"}},
      {"env", OptionStyle::kGetopt, "uCP", {"--unset", "--chdir"}, 'S', "--split-string"},
      {"time", OptionStyle::kGetopt, "fo", {"--format", "--output"}},
      {"nohup", OptionStyle::kGetopt, "", {}},
      {"exec", OptionStyle::kGetopt, "a", {}},
      {"command", OptionStyle::kGetopt, "", {}},
      {"call", OptionStyle::kGetopt, "", {}},
      {"start", OptionStyle::kCmdStart, "", {"/d", "/node", "/affinity"}},
      {"doas", OptionStyle::kGetopt, "uC", {}},
      {"xargs", OptionStyle::kGetopt, "adEILnPs",
       {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"}},
      {"timeout", OptionStyle::kGetopt, "ks", {"--kill-after", "--signal"}, 0, "", {}, /*leading_duration=*/true},
      {"nice", OptionStyle::kGetopt, "n", {"--adjustment"}},
      {"ionice", OptionStyle::kGetopt, "cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}},
      {"stdbuf", OptionStyle::kGetopt, "ioe", {"--input", "--output", "--error"}},
      {"setsid", OptionStyle::kGetopt, "", {}},
      {"start-process", OptionStyle::kPowerShell, "", {}, 0, "",
       {{"filepath", ParamKind::kProgram},
        {"pspath", ParamKind::kProgram},
        {"path", ParamKind::kProgram},
        {"argumentlist", ParamKind::kValue},
        {"args", ParamKind::kValue},
        {"credential", ParamKind::kValue},
        {"workingdirectory", ParamKind::kValue},
        {"redirectstandarderror", ParamKind::kValue},
        {"redirectstandardinput", ParamKind::kValue},
        {"redirectstandardoutput", ParamKind::kValue},
        {"windowstyle", ParamKind::kValue},
        {"verb", ParamKind::kValue},
        {"environment", ParamKind::kValue},
        {"wait", ParamKind::kSwitch},
        {"nonewwindow", ParamKind::kSwitch},
        {"passthru", ParamKind::kSwitch},
        {"loaduserprofile", ParamKind::kSwitch},
        {"usenewenvironment", ParamKind::kSwitch},
        {"whatif", ParamKind::kSwitch},
        {"confirm", ParamKind::kSwitch}}},
  };
  return wrappers;
}

const Names kDeletePrograms = {"rm", "rmdir", "del", "erase", "rd", "remove-item", "ri", "unlink", "shred", "trash"};

const Names kInternetPrograms = {"curl", "wget", "invoke-webrequest", "iwr", "invoke-restmethod", "irm",
                                 "start-bitstransfer", "ssh", "scp", "sftp", "ftp", "telnet"};

const std::map<std::string_view, Names>& PackageManagers() {
  static const std::map<std::string_view, Names> managers = {
      {"npm", {"install", "i", "add", "ci", "isntall", "in"}},
      {"pnpm", {"install", "i", "add"}},
      {"yarn", {"add", "install", "global"}},
      {"bun", {"install", "i", "add"}},
      {"cnpm", {"install", "i"}},
      {"pip", {"install"}},
      {"pip3", {"install"}},
      {"pipx", {"install"}},
      {"poetry", {"add", "install"}},
      {"uv", {"add", "pip", "tool"}},
      {"conda", {"install"}},
      {"mamba", {"install"}},
      {"cargo", {"install", "add"}},
      {"go", {"install", "get"}},
      {"gem", {"install"}},
      {"bundle", {"install", "add"}},
      {"composer", {"require", "install"}},
      {"dotnet", {"add", "tool"}},
      {"nuget", {"install"}},
      {"brew", {"install", "reinstall"}},
      {"winget", {"install"}},
      {"choco", {"install"}},
      {"scoop", {"install"}},
      {"apt", {"install"}},
      {"apt-get", {"install"}},
      {"dnf", {"install"}},
      {"yum", {"install"}},
      {"zypper", {"install", "in"}},
      {"pacman", {"-s", "-sy", "-syu"}},
      {"snap", {"install"}},
      {"port", {"install"}},
      {"apk", {"add"}},
  };
  return managers;
}

const Names kShellKeywords = {"do", "done", "then", "else", "elif", "fi", "if",
                              "while", "until", "esac", "{", "}", "!"};
const Names kSegmentOpeners = {"for", "select", "case", "function"};
const Names kSubcommandPrograms = {"git", "npm", "pnpm", "yarn", "bun", "docker",
                                   "kubectl", "go", "cargo", "gh", "pip", "pip3"};
const Names kHarmlessRedirects = {"/dev/null", "nul", "$null", "/dev/stdout", "/dev/stderr"};

}  // namespace

const Wrapper* FindWrapper(std::string_view name) {
  for (const auto& w : Wrappers())
    if (w.name == name) return &w;
  return nullptr;
}

bool IsDeleteProgram(std::string_view name) { return Contains(kDeletePrograms, name); }
bool IsInternetProgram(std::string_view name) { return Contains(kInternetPrograms, name); }

const std::vector<std::string_view>* InstallVerbs(std::string_view program) {
  const auto& managers = PackageManagers();
  auto it = managers.find(program);
  return it == managers.end() ? nullptr : &it->second;
}

bool IsShellKeyword(std::string_view lower_word) { return Contains(kShellKeywords, lower_word); }
bool IsSegmentOpener(std::string_view lower_word) { return Contains(kSegmentOpeners, lower_word); }
bool IsSubcommandProgram(std::string_view name) { return Contains(kSubcommandPrograms, name); }
bool IsHarmlessRedirect(std::string_view lower_target) { return Contains(kHarmlessRedirects, lower_target); }

const std::vector<std::string_view>& ExecutableSuffixes() {
  static const Names suffixes = {".exe", ".cmd", ".bat", ".ps1", ".com"};
  return suffixes;
}

std::optional<ShellKind> FindShell(std::string_view name) {
  static const std::map<std::string_view, ShellKind> shells = {
      {"sh", ShellKind::kPosix},   {"bash", ShellKind::kPosix},     {"dash", ShellKind::kPosix},
      {"zsh", ShellKind::kPosix},  {"fish", ShellKind::kPosix},     {"cmd", ShellKind::kCmd},
      {"pwsh", ShellKind::kPowerShell}, {"powershell", ShellKind::kPowerShell},
  };
  auto it = shells.find(name);
  if (it == shells.end()) return std::nullopt;
  return it->second;
}

}  // namespace permissions::tables
