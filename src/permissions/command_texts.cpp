#include "permissions/command_texts.h"

#include <fnmatch.h>

#include <optional>

#include "base/strings.h"

namespace permissions::detail {
namespace {

using Names = std::vector<std::string_view>;

bool InNames(const Names& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

bool MatchesAny(const Names& patterns, const std::string& key) {
  for (auto p : patterns)
    if (::fnmatch(std::string(p).c_str(), key.c_str(), 0) == 0) return true;
  return false;
}

std::string WordValue(const Word& w) { return PosixUnquote(w.raw); }

// The words from `from` on as one command line, each as the shell passes
// it (git submodule foreach, ssh's remote command).
std::string JoinedValues(std::span<const Word> words, size_t from) {
  std::string out;
  for (size_t k = from; k < words.size(); ++k) {
    if (!out.empty()) out += ' ';
    out += WordValue(words[k]);
  }
  return out;
}

// The words from `from` on kept as written: the program and its arguments
// (git bisect run).
std::string JoinedRaw(std::span<const Word> words, size_t from) {
  std::string out;
  for (size_t k = from; k < words.size(); ++k) {
    if (!out.empty()) out += ' ';
    out += words[k].raw;
  }
  return out;
}

void AddText(RunTexts& out, std::string text) {
  if (!base::TrimSpace(text).empty()) out.commands.push_back(std::move(text));
}

void NoteUnsure(RunTexts& out, std::string why) {
  if (out.unsure.empty()) out.unsure = std::move(why);
}

// The value of an option of a program's words at words[i], in any of its
// forms: «--exec cmd», «--exec=cmd», «-x cmd», «-xcmd», and the short one at
// the end of a cluster («-avze cmd», `short_values` naming the letters that
// take a value so the cluster ends where one does). Moves i past what it
// used; nothing when words[i] is another option.
std::optional<std::string> OptionValue(std::span<const Word> words, size_t& i, const Names& longs, char short_name,
                                       std::string_view short_values) {
  const std::string& arg = words[i].text;
  const std::string& raw = words[i].raw;
  if (base::HasPrefix(arg, "--")) {
    const size_t eq = arg.find('=');
    const std::string name = arg.substr(0, eq);
    if (!InNames(longs, name)) return std::nullopt;
    if (eq != std::string::npos) return PosixUnquote(std::string_view(raw).substr(raw.find('=') + 1));
    if (i + 1 < words.size()) return WordValue(words[++i]);
    return std::nullopt;
  }
  if (short_name == 0 || arg.size() < 2 || arg[0] != '-') return std::nullopt;
  for (size_t k = 1; k < arg.size(); ++k) {
    const char c = arg[k];
    if (c == short_name) {
      if (k + 1 < arg.size()) return PosixUnquote(std::string_view(raw).substr(raw.find(c) + 1));
      if (i + 1 < words.size()) return WordValue(words[++i]);
      return std::nullopt;
    }
    if (short_values.find(c) != std::string_view::npos) return std::nullopt;
  }
  return std::nullopt;
}

std::vector<std::string_view> AllText(std::span<const Word> words) {
  std::vector<std::string_view> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// A long option, alone or with its value after "=".
bool HasOption(std::span<const Word> words, std::string_view option) {
  for (const auto& w : words)
    if (w.text == option || base::HasPrefix(w.text, std::string(option) + "=")) return true;
  return false;
}

// A short option in a cluster of them, before any that takes a value.
bool HasShortOption(std::span<const Word> words, char letter, std::string_view values) {
  for (size_t k = 1; k < words.size(); ++k) {
    const std::string& t = words[k].text;
    if (t.size() < 2 || t[0] != '-' || t[1] == '-') continue;
    for (char c : std::string_view(t).substr(1)) {
      if (c == letter) return true;
      if (values.find(c) != std::string_view::npos) break;
    }
  }
  return false;
}

bool IsBool(std::string_view v) {
  const std::string lower = base::Lower(base::TrimSpace(v));
  return lower.empty() || lower == "true" || lower == "false" || lower == "yes" || lower == "no" || lower == "on" ||
         lower == "off" || lower == "1" || lower == "0";
}

// Git configuration whose value is a command git runs.
const Names kGitProgramKeys = {
    "core.fsmonitor", "core.sshcommand", "core.pager", "core.editor", "core.askpass", "core.gitproxy",
    "sequence.editor", "diff.external", "diff.*.textconv", "diff.*.command", "difftool.*.cmd", "difftool.*.path",
    "mergetool.*.cmd", "mergetool.*.path", "merge.*.driver", "filter.*", "gpg.program", "gpg.*.program",
    "pager.*", "uploadpack.packobjectshook", "remote.*.uploadpack", "remote.*.receivepack", "web.browser",
    "browser.*.cmd", "browser.*.path", "man.*.cmd", "man.*.path", "sendemail.sendmailcmd", "sendemail.smtpserver",
    "sendemail.tocmd", "sendemail.cccmd", "sendemail.headercmd", "instaweb.httpd", "ssh.variant", "imap.tunnel",
};
// Git configuration that brings in programs from elsewhere: a file of
// more configuration, a folder of hooks, transports that run commands.
const Names kGitForeignKeys = {"include.path", "includeif.*", "core.hookspath", "init.templatedir",
                               "protocol.ext.allow", "protocol.allow", "*.helper"};

// One configuration entry given to git (-c key=value, git config key
// value): its command, if it names one.
void GitConfig(const std::string& key_in, const std::string& value, RunTexts& out) {
  const std::string key = base::Lower(key_in);
  if (base::HasPrefix(key, "alias.")) {
    // «!cmd» runs a shell command; anything else is git's own command line.
    if (base::HasPrefix(value, "!")) AddText(out, value.substr(1));
    else AddText(out, "git " + value);
    return;
  }
  if (key == "credential.helper" || MatchesAny({"credential.*.helper"}, key)) {
    if (base::HasPrefix(value, "!")) AddText(out, value.substr(1));
    else if (!value.empty() && value.front() == '/') AddText(out, value);
    else AddText(out, "git-credential-" + value);
    return;
  }
  if (MatchesAny(kGitForeignKeys, key)) {
    NoteUnsure(out, "git is told to take configuration or programs from elsewhere (" + key_in + ")");
    return;
  }
  if (MatchesAny(kGitProgramKeys, key) && !IsBool(value)) AddText(out, value);
}

void GitConfigPair(const std::string& entry, RunTexts& out) {
  const size_t eq = entry.find('=');
  GitConfig(entry.substr(0, eq), eq == std::string::npos ? "true" : entry.substr(eq + 1), out);
}

// git config [options] key value; git config set key value.
void GitConfigCommand(std::span<const Word> words, size_t i, RunTexts& out) {
  static const Names kWithValue = {"-f", "--file", "--blob", "--type", "--default", "--comment", "--value"};
  static const Names kNotASet = {"get", "list", "unset", "remove-section", "rename-section", "edit", "-l", "--list",
                                 "-e", "--edit", "--unset", "--unset-all", "--remove-section", "--rename-section"};
  std::vector<std::string> operands;
  for (; i < words.size(); ++i) {
    const std::string& arg = words[i].text;
    if (InNames(kNotASet, arg) || base::HasPrefix(arg, "--get")) return;
    if (arg == "set" && operands.empty()) continue;
    if (InNames(kWithValue, arg)) {
      ++i;
      continue;
    }
    if (base::HasPrefix(arg, "-")) continue;
    operands.push_back(WordValue(words[i]));
  }
  if (operands.size() >= 2) GitConfig(operands[0], operands[1], out);
}

RunTexts GitTexts(std::span<const Word> words) {
  RunTexts out;
  size_t i = 1;
  for (; i < words.size(); ++i) {
    const std::string& arg = words[i].text;
    if (arg == "-c" && i + 1 < words.size()) {
      GitConfigPair(WordValue(words[++i]), out);
    } else if (base::HasPrefix(arg, "--config-env")) {
      NoteUnsure(out, "git takes configuration from the environment (" + words[i].raw + ")");
      if (arg.find('=') == std::string::npos) ++i;
    } else if (base::HasPrefix(arg, "--exec-path=")) {
      NoteUnsure(out, "git is told to run its commands from another folder (" + words[i].raw + ")");
    } else if (arg == "-C" || arg == "--git-dir" || arg == "--work-tree" || arg == "--namespace") {
      ++i;
    } else if (arg.empty() || arg[0] != '-') {
      break;
    }
  }
  for (size_t k = i; k < words.size(); ++k)
    if (base::HasPrefix(words[k].text, "ext::")) NoteUnsure(out, "git's ext:: transport runs a command");
  if (i >= words.size()) return out;
  const std::string sub = base::Lower(words[i].text);
  const size_t from = i + 1;
  auto each_option = [&](const Names& longs, char short_name, std::string_view short_values) {
    for (size_t k = from; k < words.size(); ++k)
      if (auto v = OptionValue(words, k, longs, short_name, short_values)) AddText(out, *v);
  };
  if (sub == "rebase") {
    each_option({"--exec"}, 'x', "sCX");
  } else if (sub == "bisect") {
    if (from < words.size() && words[from].text == "run") AddText(out, JoinedRaw(words, from + 1));
  } else if (sub == "submodule") {
    size_t k = from;
    while (k < words.size() && words[k].text != "foreach") ++k;
    ++k;
    while (k < words.size() && base::HasPrefix(words[k].text, "-")) ++k;
    AddText(out, JoinedValues(words, k));
  } else if (sub == "filter-branch") {
    each_option({"--env-filter", "--tree-filter", "--index-filter", "--parent-filter", "--msg-filter",
                 "--commit-filter", "--tag-name-filter", "--setup"},
                0, "");
  } else if (sub == "config") {
    GitConfigCommand(words, from, out);
  } else if (sub == "clone" || sub == "fetch" || sub == "ls-remote" || sub == "pull") {
    each_option({"--upload-pack"}, sub == "pull" ? 0 : 'u', "obcj");
  } else if (sub == "archive") {
    each_option({"--exec"}, 0, "");
  } else if (sub == "push" || sub == "send-pack") {
    each_option({"--receive-pack", "--exec"}, 0, "");
  } else if (sub == "difftool") {
    each_option({"--extcmd"}, 'x', "tX");
  }
  return out;
}

// An ssh option («ProxyCommand=cmd», «ProxyCommand cmd») whose value is
// a command run on this computer or the other.
void SshOption(const std::string& option, RunTexts& out) {
  const size_t sep = option.find_first_of("= \t");
  if (sep == std::string::npos) return;
  const std::string key = base::Lower(base::TrimSpace(std::string_view(option).substr(0, sep)));
  std::string_view rest = std::string_view(option).substr(sep);
  while (!rest.empty() && (rest.front() == '=' || rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  std::string value(rest);
  if (key == "proxycommand" || key == "localcommand" || key == "knownhostscommand" || key == "remotecommand")
    AddText(out, value);
}

// ssh, scp and sftp: -o options, a program run in place of ssh (-S), and
// ssh's command for the other computer.
RunTexts SshTexts(const std::string& name, std::span<const Word> words) {
  RunTexts out;
  const std::string_view values = name == "ssh" ? "BbcDEeFIiJLlmOopQRSWw" : name == "scp" ? "cDFiJlloPS" : "BbcDFiJlloPRSs";
  size_t k = 1;
  for (; k < words.size(); ++k) {
    const std::string& arg = words[k].text;
    if (arg == "--") {
      ++k;
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') break;
    for (size_t c = 1; c < arg.size(); ++c) {
      if (values.find(arg[c]) == std::string_view::npos) continue;
      std::string value = c + 1 < arg.size() ? PosixUnquote(std::string_view(words[k].raw).substr(words[k].raw.find(arg[c]) + 1))
                          : k + 1 < words.size() ? WordValue(words[++k]) : "";
      if (arg[c] == 'o') SshOption(value, out);
      if (arg[c] == 'S' && name != "ssh") AddText(out, value);
      break;
    }
  }
  // ssh host command...: the words after the destination are a command line.
  if (name == "ssh" && k + 1 < words.size())
    AddText(out, JoinedValues(words, k + 1 < words.size() && words[k + 1].text == "--" ? k + 2 : k + 1));
  return out;
}

RunTexts RsyncTexts(std::span<const Word> words) {
  RunTexts out;
  if (HasOption(words, "--files-from")) NoteUnsure(out, "rsync takes the names of the files it copies from a file");
  for (size_t k = 1; k < words.size(); ++k) {
    if (auto v = OptionValue(words, k, {"--rsh", "--rsync-path"}, 'e', "fTB")) AddText(out, *v);
  }
  return out;
}

// tar's options that name a program to run: --checkpoint-action=exec=,
// --to-command, -I / --use-compress-program, -F / --info-script. Names
// taken from a file (-T) are not known.
RunTexts TarTexts(std::span<const Word> words) {
  RunTexts out;
  if (HasOption(words, "--files-from") || HasShortOption(words, 'T', "fbXgKCNVLIF"))
    NoteUnsure(out, "tar takes the names of the files it archives from a file");
  static const Names kPrograms = {"--to-command", "--use-compress-program", "--info-script", "--new-volume-script",
                                  "--rsh-command"};
  for (size_t k = 1; k < words.size(); ++k) {
    const std::string& arg = words[k].text;
    if (base::HasPrefix(arg, "--checkpoint-action")) {
      size_t at = k;
      if (auto v = OptionValue(words, at, {"--checkpoint-action"}, 0, "")) {
        if (base::HasPrefix(*v, "exec=")) AddText(out, v->substr(5));
      }
      k = at;
      continue;
    }
    size_t at = k;
    if (auto v = OptionValue(words, at, kPrograms, 'I', "fbTXgKCNVL")) {
      AddText(out, *v);
      k = at;
      continue;
    }
    at = k;
    if (auto v = OptionValue(words, at, {}, 'F', "fbTXgKCNVLI")) {
      AddText(out, *v);
      k = at;
    }
  }
  // The old form's first word is a cluster without a dash («tar cIf prog
  // x.tar»): its letters take their values from the following words.
  if (words.size() > 1 && !words[1].text.empty() && words[1].text[0] != '-') {
    size_t next = 2;
    for (char c : words[1].text) {
      if (std::string_view("fbTXgKCNVLIF").find(c) == std::string_view::npos) continue;
      if (next >= words.size()) break;
      if (c == 'I' || c == 'F') AddText(out, WordValue(words[next]));
      ++next;
    }
  }
  return out;
}

const Names kProgramVariables = {"GIT_SSH", "GIT_PAGER", "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "GIT_EXTERNAL_DIFF",
                                 "GIT_ASKPASS", "SSH_ASKPASS", "SUDO_ASKPASS", "PAGER", "MANPAGER", "EDITOR",
                                 "VISUAL", "LESSOPEN", "LESSCLOSE", "BROWSER", "PROMPT_COMMAND", "GIT_SSH_COMMAND",
                                 "GIT_PROXY_COMMAND", "RSYNC_RSH", "RSYNC_CONNECT_PROG", "TAR_RSH"};
const Names kProgramVariableEnds = {"_COMMAND", "_CMD", "_EDITOR", "_PAGER", "_ASKPASS", "_PROGRAM"};
// Variables that bring in programs or configuration from elsewhere.
const Names kForeignVariables = {"GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_CONFIG", "GIT_CONFIG_GLOBAL",
                                 "GIT_CONFIG_SYSTEM", "GIT_EXEC_PATH", "GIT_TEMPLATE_DIR", "BASH_ENV", "ENV",
                                 "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH", "NODE_OPTIONS", "PERL5OPT"};

}  // namespace

RunTexts TextsRunBy(const std::string& name, std::span<const Word> words) {
  if (name == "git") return GitTexts(words);
  if (name == "ssh" || name == "scp" || name == "sftp") return SshTexts(name, words);
  if (name == "rsync") return RsyncTexts(words);
  if (name == "tar") return TarTexts(words);
  RunTexts out;
  if (name == "at" || name == "batch") {
    bool listing = false;
    for (size_t k = 1; k < words.size(); ++k) {
      const std::string& a = words[k].text;
      if (a == "-l" || a == "-r" || a == "-d" || a == "-c") listing = true;
    }
    if (name == "batch" || !listing) NoteUnsure(out, name + " runs commands later, read from its input or a file");
  } else if (name == "cpio" || (name == "zip" && InNames(AllText(words), "-@"))) {
    NoteUnsure(out, name + " takes the names of the files it copies from its input");
  } else if (name == "crontab") {
    const bool listing = words.size() == 2 && words[1].text == "-l";
    if (!listing) NoteUnsure(out, "crontab sets commands to run later, from its input or a file");
  }
  return out;
}

RunTexts TextsOfAssignments(const std::vector<std::string>& tokens) {
  RunTexts out;
  for (const auto& token : tokens) {
    std::string_view t = token;
    while (!t.empty() && t.front() == '(') t.remove_prefix(1);
    if (!IsVariableAssignment(t)) continue;
    const size_t eq = t.find('=');
    std::string name(t.substr(0, eq));
    if (!name.empty() && name.back() == '+') name.pop_back();
    if (const size_t bracket = name.find('['); bracket != std::string::npos) name.resize(bracket);
    const std::string value = PosixUnquote(t.substr(eq + 1));
    if (InNames(kForeignVariables, name) || base::HasPrefix(name, "GIT_CONFIG_KEY_") ||
        base::HasPrefix(name, "GIT_CONFIG_VALUE_")) {
      NoteUnsure(out, "it sets " + name + ", which brings in programs or configuration from elsewhere");
      continue;
    }
    bool program = InNames(kProgramVariables, name);
    for (auto end : kProgramVariableEnds) program = program || base::HasSuffix(name, end);
    if (program) AddText(out, value);
  }
  return out;
}

}  // namespace permissions::detail
