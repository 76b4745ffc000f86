// The fixed tables the command classifier reads. Every entry is lower case;
// program names are compared after they have been lowered.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace permissions::tables {

// How a wrapper program's own options are written, so that the program it
// runs is found behind options that take a value («sudo -u admin rm x»).
enum class OptionStyle {
  kGetopt,      // -u admin, -uadmin, --user admin, --user=admin, -- ends the options
  kCmdStart,    // cmd's start: an optional quoted title and /switches
  kPowerShell,  // -Name value, -Name:value, unambiguous prefixes of the names
};

// One named option of a PowerShell-style wrapper.
enum class ParamKind { kSwitch, kValue, kProgram };
struct Param {
  std::string_view name;  // without the leading "-"
  ParamKind kind;
};

struct Wrapper {
  std::string_view name;
  OptionStyle style;
  // kGetopt: short option letters that take a value (case matters here).
  std::string_view short_with_value;
  // kGetopt: long options ("--user") that take a value; kCmdStart: the
  // /switches that take a value.
  std::vector<std::string_view> long_with_value;
  // kGetopt: the option whose value is itself a command line to split
  // (env -S / --split-string); 0 / empty when there is none.
  char split_short = 0;
  std::string_view split_long;
  // kPowerShell: the named parameters.
  std::vector<Param> params;
  // The program comes after one more word, a duration (timeout 5s rm x).
  bool leading_duration = false;
  // Words the wrapper takes before the program (chroot's new root, chrt's
  // priority, taskset's mask, flock's lock file).
  int leading_positionals = 0;
  // Options whose value is a command line the wrapper hands to a shell
  // (su -c, flock -c, script -c); found wherever they stand.
  std::vector<std::string_view> text_flags;
  // Without a text option the wrapper runs no program of its own but a
  // shell (su, script).
  bool text_only = false;
  // Without a program the wrapper starts a shell that reads its commands
  // from its input (sudo -s, unshare, pkexec).
  bool bare_shell = false;
  // The wrapper hands its words to a shell as one command line (watch,
  // parallel), so quoted words may hold whole commands.
  bool runs_text = false;
  // Options that make the wrapper do the same (sudo -s, sudo -i).
  std::string_view text_shell_letters;
};

// The wrapper of a program name (as ProgramName gives it), or null.
const Wrapper* FindWrapper(std::string_view name);
bool IsDeleteProgram(std::string_view name);
bool IsInternetProgram(std::string_view name);
// The install verbs of a package manager, or null.
const std::vector<std::string_view>* InstallVerbs(std::string_view program);
bool IsShellKeyword(std::string_view lower_word);
bool IsSegmentOpener(std::string_view lower_word);
bool IsSubcommandProgram(std::string_view name);
bool IsHarmlessRedirect(std::string_view lower_target);
// Programs whose arguments name no file they read (echo ~/.ssh prints a
// name), left out of the blocked-folder check of a command's reads.
bool NamesWithoutReading(std::string_view name);
// Removed from a program name in this order, each at most once.
const std::vector<std::string_view>& ExecutableSuffixes();

// Shells that run a command given on their command line.
enum class ShellKind { kPosix, kCmd, kPowerShell };
std::optional<ShellKind> FindShell(std::string_view name);

}  // namespace permissions::tables
