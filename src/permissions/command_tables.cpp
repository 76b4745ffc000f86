/*
 * Holds the fixed lookup tables the command classifier reads: wrapper programs and how to reach
 * the program they run, deleting and network programs, package managers with their install verbs,
 * shell words, harmless redirect targets, executable suffixes and shell names. Each table is built
 * once, either as a namespace-scope constant or as a function-local static, and the public
 * functions are lookups over them that return a bool, a pointer into a table, or an optional.
 * Matching is exact and case-sensitive, so a lowered name is needed to match the lower-case
 * entries. Pointers handed out refer to static storage and stay valid for the life of the program.
 */
#include "permissions/command_tables.h"

#include <algorithm>
#include <map>
#include <string>

namespace permissions::tables {
namespace {

using Names = std::vector<std::string_view>;

// Linear scan with exact string_view equality; the lists are short, so a scan is enough. An absent
// name, or the empty string when no entry is empty, gives false.
bool Contains(const Names& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Programs that run another program given after their own options.
const std::vector<Wrapper>& Wrappers() {
  // Built on the first call and then kept; since C++11 that first initialization is thread-safe.
  // Positional entries fill Wrapper's fields in declaration order (name, style, short_with_value,
  // long_with_value, split_short, split_long, params, leading_duration), so env's 'S' and
  // "--split-string" land in the split fields. Timeout passes 0, "" and {} only to reach
  // leading_duration. For «sudo -u admin rm x», 'u' is in sudo's short_with_value, so "admin" is
  // taken as its value and "rm" is the program.
  static const std::vector<Wrapper> wrappers = {
      {.name = "sudo", .style = OptionStyle::kGetopt, .short_with_value = "CDgpRrTtUu",
       .long_with_value = {"--close-from", "--chdir", "--group", "--host", "--prompt", "--chroot", "--role", "--type",
                           "--command-timeout", "--other-user", "--user"},
       .bare_shell = true, .text_shell_letters = "si"},
      {"env", OptionStyle::kGetopt, "uCP", {"--unset", "--chdir"}, 'S', "--split-string"},
      {"time", OptionStyle::kGetopt, "fo", {"--format", "--output"}},
      {"nohup", OptionStyle::kGetopt, "", {}},
      {"exec", OptionStyle::kGetopt, "a", {}},
      {"command", OptionStyle::kGetopt, "", {}},
      {"call", OptionStyle::kGetopt, "", {}},
      {"start", OptionStyle::kCmdStart, "", {"/d", "/node", "/affinity"}},
      {.name = "doas", .style = OptionStyle::kGetopt, .short_with_value = "uC", .bare_shell = true},
      {"xargs", OptionStyle::kGetopt, "adEILnPs",
       {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars", "--process-slot-var"}},
      {"timeout", OptionStyle::kGetopt, "ks", {"--kill-after", "--signal"}, 0, "", {}, /*leading_duration=*/true},
      {"nice", OptionStyle::kGetopt, "n", {"--adjustment"}},
      {"ionice", OptionStyle::kGetopt, "cnpPu", {"--class", "--classdata", "--pid", "--pgid", "--uid"}},
      {"stdbuf", OptionStyle::kGetopt, "ioe", {"--input", "--output", "--error"}},
      {"setsid", OptionStyle::kGetopt, "", {}},
      {"builtin", OptionStyle::kGetopt, "", {}},
      // Programs that run a program, each with its own option rules.
      {.name = "busybox", .style = OptionStyle::kGetopt},
      {.name = "su", .style = OptionStyle::kGetopt, .short_with_value = "sgGw",
       .long_with_value = {"--shell", "--group", "--supp-group", "--whitelist-environment"},
       .text_flags = {"-c", "--command", "--session-command"}, .text_only = true},
      {.name = "runuser", .style = OptionStyle::kGetopt, .short_with_value = "ugGsw",
       .long_with_value = {"--user", "--group", "--supp-group", "--shell", "--whitelist-environment"},
       .text_flags = {"-c", "--command", "--session-command"}, .bare_shell = true},
      {.name = "pkexec", .style = OptionStyle::kGetopt, .long_with_value = {"--user"}, .bare_shell = true},
      {.name = "flock", .style = OptionStyle::kGetopt, .short_with_value = "wE",
       .long_with_value = {"--timeout", "--wait", "--conflict-exit-code"}, .leading_positionals = 1,
       .text_flags = {"-c", "--command"}},
      {.name = "chrt", .style = OptionStyle::kGetopt, .short_with_value = "TPD",
       .long_with_value = {"--sched-runtime", "--sched-period", "--sched-deadline"}, .leading_positionals = 1},
      {.name = "taskset", .style = OptionStyle::kGetopt, .leading_positionals = 1},
      {.name = "watch", .style = OptionStyle::kGetopt, .short_with_value = "nq",
       .long_with_value = {"--interval", "--equexit"}, .runs_text = true},
      {.name = "strace", .style = OptionStyle::kGetopt, .short_with_value = "abeEIoOpPsSuUX",
       .long_with_value = {"--output", "--trace", "--attach", "--string-limit", "--user", "--env", "--signal",
                           "--status", "--trace-path", "--columns"}},
      {.name = "ltrace", .style = OptionStyle::kGetopt, .short_with_value = "aeAlnopsuwx",
       .long_with_value = {"--output", "--library", "--indent", "--align"}},
      {.name = "script", .style = OptionStyle::kGetopt, .short_with_value = "EmOITB",
       .long_with_value = {"--echo", "--logging-format", "--log-out", "--log-in", "--log-io", "--log-timing"},
       .text_flags = {"-c", "--command"}, .text_only = true},
      {.name = "parallel", .style = OptionStyle::kGetopt, .short_with_value = "jSaCdEILnNlsX",
       .long_with_value = {"--jobs", "--sshlogin", "--arg-file", "--colsep", "--delimiter", "--delay", "--timeout",
                           "--results", "--tmpdir", "--workdir", "--max-args", "--joblog", "--replace"},
       .bare_shell = true, .runs_text = true},
      {.name = "unshare", .style = OptionStyle::kGetopt, .short_with_value = "SGRw",
       .long_with_value = {"--setuid", "--setgid", "--root", "--wd", "--map-user", "--map-group", "--propagation",
                           "--setgroups"},
       .bare_shell = true},
      {.name = "chroot", .style = OptionStyle::kGetopt,
       .long_with_value = {"--userspec", "--groups"}, .leading_positionals = 1, .bare_shell = true},
      {.name = "systemd-run", .style = OptionStyle::kGetopt, .short_with_value = "upEMHs",
       .long_with_value = {"--unit", "--property", "--setenv", "--machine", "--host", "--description", "--slice",
                           "--uid", "--gid", "--nice", "--working-directory", "--on-active", "--on-boot",
                           "--on-startup", "--on-unit-active", "--on-unit-inactive", "--on-calendar",
                           "--timer-property", "--path-property", "--socket-property", "--service-type"}},
      {.name = "firejail", .style = OptionStyle::kGetopt, .bare_shell = true},
      {.name = "nsenter", .style = OptionStyle::kGetopt, .short_with_value = "tSGnmuipUCrw",
       .long_with_value = {"--target", "--setuid", "--setgid"}, .bare_shell = true},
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
  // A reference to the static vector, so the addresses FindWrapper returns into it never dangle.
  return wrappers;
}

// The string_views point at string literals, which have static storage, so the constant holds no
// dangling views.
const Names kDeletePrograms = {"rm", "rmdir", "del", "erase", "rd", "remove-item", "ri", "unlink", "shred", "trash"};

const Names kInternetPrograms = {"curl", "wget", "invoke-webrequest", "iwr", "invoke-restmethod", "irm",
                                 "start-bitstransfer", "ssh", "scp", "sftp", "ftp", "telnet"};

// An ordered map keyed by string_view, so InstallVerbs finds a manager in logarithmic time. The
// keys and verbs view literals.
const std::map<std::string_view, Names>& PackageManagers() {
  // The verbs are stored lower case, as pacman's "-s" shows, so only a lowered "-S" matches it.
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
  // A reference to the static map; the vectors inside it keep their addresses, which InstallVerbs
  // relies on.
  return managers;
}

// Besides the reserved words, this list holds the grouping braces and "!", so a lowered word such
// as "{" is reported as a keyword too.
const Names kShellKeywords = {"do", "done", "then", "else", "elif", "fi", "if",
                              "while", "until", "esac", "{", "}", "!"};
// Words that start a compound construct rather than a program.
const Names kSegmentOpeners = {"for", "select", "case", "function"};
// Programs whose first argument after the program name names an action of their own.
const Names kSubcommandPrograms = {"git", "npm", "pnpm", "yarn", "bun", "docker",
                                   "kubectl", "go", "cargo", "gh", "pip", "pip3"};
// Compared against a lowered target, so "NUL" and "$NULL" match once they are lowered.
const Names kHarmlessRedirects = {"/dev/null", "nul", "$null", "/dev/stdout", "/dev/stderr"};
// Shell builtins and printing or path-naming programs share this list; membership only means the
// arguments are not treated as files read.
const Names kNamesWithoutReading = {"echo", "printf", "ssh", "ssh-add", "ssh-keygen", "ssh-copy-id",
                                    "test", "[", "[[", "true", "false", "basename", "dirname", "realpath",
                                    "readlink", "type", "which", "command", "alias", "export", "declare",
                                    "local", "set", "unset", "cd", "pushd", "popd"};

}  // namespace

// Scans in table order and returns the address of the first entry whose name equals the argument.
// For example, "sudo" gives the entry with bare_shell set, while "Sudo" gives null because the
// comparison is case-sensitive.
const Wrapper* FindWrapper(std::string_view name) {
  for (const auto& w : Wrappers())
    if (w.name == name) return &w;
  // Null means the name is no known wrapper; the caller then treats the word as the program
  // itself.
  return nullptr;
}

bool IsDeleteProgram(std::string_view name) { return Contains(kDeletePrograms, name); }
bool IsInternetProgram(std::string_view name) { return Contains(kInternetPrograms, name); }

// Null separates "not a package manager" from a manager. For example, "pip" gives a list holding
// only "install", and "ls" gives null.
const std::vector<std::string_view>* InstallVerbs(std::string_view program) {
  const auto& managers = PackageManagers();
  auto it = managers.find(program);
  // Points at the mapped vector inside the static map; std::map nodes do not move, so the pointer
  // stays valid.
  return it == managers.end() ? nullptr : &it->second;
}

bool IsShellKeyword(std::string_view lower_word) { return Contains(kShellKeywords, lower_word); }
bool IsSegmentOpener(std::string_view lower_word) { return Contains(kSegmentOpeners, lower_word); }
bool IsSubcommandProgram(std::string_view name) { return Contains(kSubcommandPrograms, name); }
bool IsHarmlessRedirect(std::string_view lower_target) { return Contains(kHarmlessRedirects, lower_target); }
bool NamesWithoutReading(std::string_view name) { return Contains(kNamesWithoutReading, name); }

const std::vector<std::string_view>& ExecutableSuffixes() {
  // A static local, so the returned reference outlives every call. The entries are in lower case
  // with their leading dot.
  static const Names suffixes = {".exe", ".cmd", ".bat", ".ps1", ".com"};
  return suffixes;
}

// Maps a program name to the shell syntax used to split the command it is given. Every Unix-style
// shell listed, including fish, tcsh and csh, is grouped under kPosix.
std::optional<ShellKind> FindShell(std::string_view name) {
  // Built once on the first call; lookup is by exact lower-case name.
  static const std::map<std::string_view, ShellKind> shells = {
      {"sh", ShellKind::kPosix},   {"bash", ShellKind::kPosix},     {"dash", ShellKind::kPosix},
      {"zsh", ShellKind::kPosix},  {"fish", ShellKind::kPosix},     {"ksh", ShellKind::kPosix},
      {"mksh", ShellKind::kPosix}, {"pdksh", ShellKind::kPosix},    {"ksh93", ShellKind::kPosix},
      {"tcsh", ShellKind::kPosix}, {"csh", ShellKind::kPosix},      {"ash", ShellKind::kPosix},
      {"hush", ShellKind::kPosix}, {"yash", ShellKind::kPosix},     {"posh", ShellKind::kPosix},
      {"rbash", ShellKind::kPosix}, {"elvish", ShellKind::kPosix},  {"cmd", ShellKind::kCmd},
      {"pwsh", ShellKind::kPowerShell}, {"powershell", ShellKind::kPowerShell},
  };
  // For example, "bash" gives kPosix, "pwsh" gives kPowerShell and "cmd" gives kCmd.
  auto it = shells.find(name);
  // An empty optional marks a program that is not a shell, such as "python".
  if (it == shells.end()) return std::nullopt;
  return it->second;
}

}  // namespace permissions::tables
