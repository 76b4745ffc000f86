/*
 * Checks how a shell command is read into hits, programs and redirect targets, and that the
 * reading stays bounded. A table of ClassifyCase rows runs as a parameterised suite, and each row
 * must equal ClassifyCommand's whole Hit list, order included. Two loop tests build commands
 * nested hundreds of levels deep. They check that the innermost action is still found, and that
 * detail::CostOfReading stays linear in the length. Two plain tables pin down what Programs and
 * Redirects return for compound commands, wrappers, duplicates and null devices.
 */
#include <gtest/gtest.h>

#include "permissions/classify.h"
#include "test_print.h"

namespace permissions {
namespace {

// One row of the table. The name becomes the gtest test name, and the hits are compared as a whole
// vector, so a missing, extra or reordered hit fails the row.
struct ClassifyCase {
  const char* name;
  std::string command;
  std::vector<Hit> hits;
};

// A "run" hit whose key is the program as the rows expect it: lower-cased, last path part, with
// wrappers stripped. "Remove-Item x" expects "remove-item", and "A/B=1 make" expects "b=1". The
// part is the segment text the hit came from.
Hit Run(std::string key, std::string part) { return {"run", std::move(key), std::move(part)}; }
// A hit for a named action such as "delete", "push", "install" or "internet". In every row it
// follows the "run" hit of the same segment.
Hit Act(std::string action, std::string key, std::string part) { return {std::move(action), std::move(key), std::move(part)}; }
// xargs hands its program arguments from its input, which the reader
// cannot see.
Hit FedBy(std::string program, std::string part) {
  // A hit with empty action and key that carries only the part and a note. The rows expect it just
  // before the Run hit of the program xargs feeds.
  return {"", "", std::move(part),
          "xargs hands " + program + " arguments read from its input, which the permission check cannot see"};
}

// Base64 of the UTF-16LE text, as PowerShell's -EncodedCommand takes it.
const char* kEncodedRemoveItem = "UgBlAG0AbwB2AGUALQBJAHQAZQBtACAAeAA=";  // "Remove-Item x"

// Within one segment the expected order is the Run hit, then its Act hit. When a shell, cmd or
// powershell text is unpacked, the part is the inner text, not the whole command. The unquoted
// "C:\Program Files\..." row shows that a blank ends the program word, which leaves the key
// "program".
const ClassifyCase kClassifyCases[] = {
    {"segments in order", "cd app && npm i -D left-pad",
     {Run("cd", "cd app"), Run("npm", "npm i -D left-pad"), Act("install", "npm i", "npm i -D left-pad")}},
    {"assignments skipped", "FOO=1 BAR=./out make all", {Run("make", "FOO=1 BAR=./out make all")}},
    {"slash before = is no assignment", "A/B=1 make", {Run("b=1", "A/B=1 make")}},
    {"quoted assignment value", "FOO=\"a b\" rm x", {Run("rm", "FOO=\"a b\" rm x"), Act("delete", "rm", "FOO=\"a b\" rm x")}},
    {"sudo flag", "sudo -E rm -rf build", {Run("rm", "sudo -E rm -rf build"), Act("delete", "rm", "sudo -E rm -rf build")}},
    {"xargs", "xargs rm", {FedBy("rm", "xargs rm"), Run("rm", "xargs rm"), Act("delete", "rm", "xargs rm")}},
    {"start-process", "Start-Process notepad", {Run("notepad", "Start-Process notepad")}},
    {"unquoted path with a blank", "C:\\Program Files\\Git\\bin\\git.exe push",
     {Run("program", "C:\\Program Files\\Git\\bin\\git.exe push")}},
    {"git -C skipped with its value", "C:\\Tools\\git.exe -C repo push origin",
     {Run("git", "C:\\Tools\\git.exe -C repo push origin"), Act("push", "git push", "C:\\Tools\\git.exe -C repo push origin")}},
    {"bash -lc", "bash -lc 'rm -rf dist'", {Run("rm", "rm -rf dist"), Act("delete", "rm", "rm -rf dist")}},
    {"powershell -Command", "powershell -Command Remove-Item x",
     {Run("remove-item", "Remove-Item x"), Act("delete", "remove-item", "Remove-Item x")}},
    {"quoted separator", "echo 'a;b' | grep a", {Run("echo", "echo 'a;b'"), Run("grep", "grep a")}},
    {"open quote splits everywhere", "echo \"a; rm x",
     {Run("echo", "echo \"a"), Run("rm", "rm x"), Act("delete", "rm", "rm x")}},
    {"redirect ampersand", "ls 2>&1 | tee out.log", {Run("ls", "ls 2> 1"), Run("tee", "tee out.log")}},
    {"pacman install", "pacman -Syu", {Run("pacman", "pacman -Syu"), Act("install", "pacman -syu", "pacman -Syu")}},
    {"pacman search", "pacman -Ss vim", {Run("pacman", "pacman -Ss vim")}},
    {"python -m pip install", "python -m pip install requests",
     {Run("python", "python -m pip install requests"), Act("install", "pip install", "python -m pip install requests")}},
    {"python -M is not -m", "python -M pip install x", {Run("python", "python -M pip install x")}},
    {"find -delete", "find . -name '*.tmp' -delete",
     {Run("find", "find . -name '*.tmp' -delete"), Act("delete", "find -delete", "find . -name '*.tmp' -delete")}},
    {"git clean", "git clean -fdx", {Run("git", "git clean -fdx"), Act("delete", "git clean", "git clean -fdx")}},
    {"internet program", "curl -s https://x.test", {Run("curl", "curl -s https://x.test"), Act("internet", "curl", "curl -s https://x.test")}},
    {"install-module", "Install-Module Az", {Run("install-module", "Install-Module Az"), Act("install", "install-module", "Install-Module Az")}},
    {"empty", "", {}},
    {"blank", "  \t ", {}},

    // A wrapper's option that takes a value is skipped with its value.
    {"sudo -u value", "sudo -u admin rm x", {Run("rm", "sudo -u admin rm x"), Act("delete", "rm", "sudo -u admin rm x")}},
    {"sudo --user value", "sudo --user admin rm x",
     {Run("rm", "sudo --user admin rm x"), Act("delete", "rm", "sudo --user admin rm x")}},
    {"sudo glued value", "sudo -uadmin rm x", {Run("rm", "sudo -uadmin rm x"), Act("delete", "rm", "sudo -uadmin rm x")}},
    {"sudo cluster ending in a value option", "sudo -Eu admin git push",
     {Run("git", "sudo -Eu admin git push"), Act("push", "git push", "sudo -Eu admin git push")}},
    {"sudo --", "sudo -- rm x", {Run("rm", "sudo -- rm x"), Act("delete", "rm", "sudo -- rm x")}},
    {"doas -u", "doas -u root rm -rf /", {Run("rm", "doas -u root rm -rf /"), Act("delete", "rm", "doas -u root rm -rf /")}},
    {"env -u then assignment", "env -u HOME X=1 rm x", {Run("rm", "env -u HOME X=1 rm x"), Act("delete", "rm", "env -u HOME X=1 rm x")}},
    {"env -S splits its value", "env -S 'rm -rf x'", {Run("rm", "env -S 'rm -rf x'"), Act("delete", "rm", "env -S 'rm -rf x'")}},
    {"xargs -I", "xargs -I {} rm {}", {FedBy("rm", "xargs -I {} rm {}"), Run("rm", "xargs -I {} rm {}"), Act("delete", "rm", "xargs -I {} rm {}")}},
    {"xargs -n", "xargs -n 1 rm", {FedBy("rm", "xargs -n 1 rm"), Run("rm", "xargs -n 1 rm"), Act("delete", "rm", "xargs -n 1 rm")}},
    {"time -o", "time -o t.log git push", {Run("git", "time -o t.log git push"), Act("push", "git push", "time -o t.log git push")}},
    {"nested wrappers", "sudo -u a env -C /x nohup rm y",
     {Run("rm", "sudo -u a env -C /x nohup rm y"), Act("delete", "rm", "sudo -u a env -C /x nohup rm y")}},
    {"Start-Process -FilePath", "Start-Process -FilePath rm -ArgumentList x",
     {Run("rm", "Start-Process -FilePath rm -ArgumentList x"), Act("delete", "rm", "Start-Process -FilePath rm -ArgumentList x")}},
    {"Start-Process -Verb first", "Start-Process -Verb RunAs del",
     {Run("del", "Start-Process -Verb RunAs del"), Act("delete", "del", "Start-Process -Verb RunAs del")}},
    {"start with a title", "start \"build\" del x", {Run("del", "start \"build\" del x"), Act("delete", "del", "start \"build\" del x")}},
    {"start /d", "start /d C:\\x /wait del y", {Run("del", "start /d C:\\x /wait del y"), Act("delete", "del", "start /d C:\\x /wait del y")}},

    // A wrapper given as a path is the same wrapper.
    {"sudo as a path", "/usr/bin/sudo rm -rf build",
     {Run("rm", "/usr/bin/sudo rm -rf build"), Act("delete", "rm", "/usr/bin/sudo rm -rf build")}},
    {"env as a path", "/usr/bin/env git push", {Run("git", "/usr/bin/env git push"), Act("push", "git push", "/usr/bin/env git push")}},
    {"Windows wrapper path", "C:\\Tools\\Env.EXE -i curl x",
     {Run("curl", "C:\\Tools\\Env.EXE -i curl x"), Act("internet", "curl", "C:\\Tools\\Env.EXE -i curl x")}},
    // timeout, nice, ionice, stdbuf and setsid run the program after their options.
    {"timeout duration", "timeout 10 rm x", {Run("rm", "timeout 10 rm x"), Act("delete", "rm", "timeout 10 rm x")}},
    {"timeout options and unit", "timeout -k 5 -s KILL 1m git push",
     {Run("git", "timeout -k 5 -s KILL 1m git push"), Act("push", "git push", "timeout -k 5 -s KILL 1m git push")}},
    {"timeout long option", "timeout --signal=TERM --preserve-status 2.5s curl x",
     {Run("curl", "timeout --signal=TERM --preserve-status 2.5s curl x"),
      Act("internet", "curl", "timeout --signal=TERM --preserve-status 2.5s curl x")}},
    {"Windows timeout only waits", "timeout /t 5", {Run("timeout", "timeout /t 5")}},
    {"nice -n", "nice -n 10 rm x", {Run("rm", "nice -n 10 rm x"), Act("delete", "rm", "nice -n 10 rm x")}},
    {"nice -N", "nice -5 npm i", {Run("npm", "nice -5 npm i"), Act("install", "npm i", "nice -5 npm i")}},
    {"ionice -c", "ionice -c 3 rm -rf x", {Run("rm", "ionice -c 3 rm -rf x"), Act("delete", "rm", "ionice -c 3 rm -rf x")}},
    {"stdbuf -o", "stdbuf -oL -e 0 curl x", {Run("curl", "stdbuf -oL -e 0 curl x"), Act("internet", "curl", "stdbuf -oL -e 0 curl x")}},
    {"setsid -f", "setsid -f rm x", {Run("rm", "setsid -f rm x"), Act("delete", "rm", "setsid -f rm x")}},
    {"wrappers in a row", "sudo nice -n 5 timeout 30 /usr/bin/env git push",
     {Run("git", "sudo nice -n 5 timeout 30 /usr/bin/env git push"),
      Act("push", "git push", "sudo nice -n 5 timeout 30 /usr/bin/env git push")}},

    // A quoted program path keeps its blanks.
    {"quoted Windows path", "\"C:\\Program Files\\Git\\bin\\git.exe\" push",
     {Run("git", "\"C:\\Program Files\\Git\\bin\\git.exe\" push"),
      Act("push", "git push", "\"C:\\Program Files\\Git\\bin\\git.exe\" push")}},
    {"quoted POSIX path", "\"/opt/my tools/git\" push origin",
     {Run("git", "\"/opt/my tools/git\" push origin"), Act("push", "git push", "\"/opt/my tools/git\" push origin")}},
    {"single-quoted path", "'/opt/my tools/rm' -f x", {Run("rm", "'/opt/my tools/rm' -f x"), Act("delete", "rm", "'/opt/my tools/rm' -f x")}},
    {"escaped blank", "/opt/my\\ tools/git push", {Run("git", "/opt/my\\ tools/git push"), Act("push", "git push", "/opt/my\\ tools/git push")}},

    // cmd's /s is a modifier; /c and /k bring the command.
    {"cmd /s /c", "cmd /s /c dir", {Run("dir", "dir")}},
    {"cmd /s /c quoted path", "cmd /s /c \"\"C:\\Program Files\\Git\\bin\\git.exe\" push\"",
     {Run("git", "\"C:\\Program Files\\Git\\bin\\git.exe\" push"),
      Act("push", "git push", "\"C:\\Program Files\\Git\\bin\\git.exe\" push")}},
    {"cmd /c quoted path without /s", "cmd /c \"C:\\Program Files\\Git\\bin\\git.exe\" push",
     {Run("git", "\"C:\\Program Files\\Git\\bin\\git.exe\" push"),
      Act("push", "git push", "\"C:\\Program Files\\Git\\bin\\git.exe\" push")}},
    {"cmd /c quoted chain", "cmd.exe /d /s /c \"cd x && del /q y\"",
     {Run("cd", "cd x"), Run("del", "del /q y"), Act("delete", "del", "del /q y")}},
    {"cmd /k", "CMD /K rd /s /q build", {Run("rd", "rd /s /q build"), Act("delete", "rd", "rd /s /q build")}},

    // Shells inside shells and other ways of writing the command flag.
    {"bash -ec cluster", "bash -ec 'rm x'", {Run("rm", "rm x"), Act("delete", "rm", "rm x")}},
    {"bash -o before -c", "bash -o pipefail -c \"git push\"", {Run("git", "git push"), Act("push", "git push", "git push")}},
    {"sh -c with $0", "sh -c 'rm x' sh", {Run("rm", "rm x sh"), Act("delete", "rm", "rm x sh")}},
    {"nested shells", "bash -c \"sh -c 'git push'\"", {Run("git", "git push"), Act("push", "git push", "git push")}},
    {"escaped quotes inside", "bash -c \"rm \\\"a b\\\"\"", {Run("rm", "rm \"a b\""), Act("delete", "rm", "rm \"a b\"")}},
    // Commands substituted into arguments run too.
    {"command substitution", "echo $(bash -c 'rm x')",
     {Run("echo", "echo $(bash -c 'rm x')"), Run("rm", "rm x"), Act("delete", "rm", "rm x")}},
    {"backticks", "echo `git push` done", {Run("echo", "echo `git push` done"), Run("git", "git push"), Act("push", "git push", "git push")}},
    {"process substitution", "diff <(curl -s a) b",
     {Run("diff", "diff <(curl -s a) b"), Run("curl", "curl -s a"), Act("internet", "curl", "curl -s a")}},
    {"single quotes keep $( ) literal", "echo '$(rm x)'", {Run("echo", "echo '$(rm x)'")}},
    {"arithmetic is no command", "echo $((1+2))", {Run("echo", "echo $((1+2))")}},
    {"substitution as program", "$(bash -c 'rm x')", {Run("rm", "rm x"), Act("delete", "rm", "rm x")}},
    {"pwsh -EncodedCommand", std::string("pwsh -NoProfile -EncodedCommand ") + kEncodedRemoveItem,
     {Run("remove-item", "Remove-Item x"), Act("delete", "remove-item", "Remove-Item x")}},
    {"pwsh -enc abbreviation", std::string("powershell.exe -enc ") + kEncodedRemoveItem,
     {Run("remove-item", "Remove-Item x"), Act("delete", "remove-item", "Remove-Item x")}},
    {"pwsh quoted -Command", "pwsh -Command \"git push; npm ci\"",
     {Run("git", "git push"), Act("push", "git push", "git push"), Run("npm", "npm ci"), Act("install", "npm ci", "npm ci")}},
};

// Carries no state of its own. It only gives TEST_P a ClassifyCase through GetParam.
class ClassifyTable : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTable, Hits) {
  const auto& c = GetParam();
  // Streaming the command makes a failure show the exact input next to the two hit lists.
  EXPECT_EQ(ClassifyCommand(c.command), c.hits) << c.command;
}

// gtest test names must be made of letters, digits and underscores, so the row name is rewritten
// before use.
INSTANTIATE_TEST_SUITE_P(Commands, ClassifyTable, ::testing::ValuesIn(kClassifyCases),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           // The cast keeps isalnum away from negative char values, which are
                           // undefined for it. Any non-ASCII byte also becomes '_'.
                           for (char& ch : n)
                             if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           // The index suffix keeps the names unique even if two rows map to the
                           // same text. The row "sudo -u value" at index 24 becomes
                           // "sudo__u_value_24".
                           return n + "_" + std::to_string(info.index);
                         });

// Looks for one hit by action and key, ignoring its part and position. The loop tests use it
// because the exact hit list of a deeply nested command is not fixed.
bool HasHit(const std::vector<Hit>& hits, const std::string& action, const std::string& key) {
  for (const auto& h : hits)
    if (h.action == action && h.key == key) return true;
  return false;
}

// Past the depth that is unpacked level by level, the text is scanned flat:
// what it runs is still found.
TEST(ClassifyCommand, DeepNestingStillFindsTheAction) {
  // A command is built by repeating prefix a number of times and then appending tail. With the
  // prefix "bash -c " and 3 levels it gives "bash -c bash -c bash -c git push".
  struct Deep {
    const char* name;
    std::string prefix;
    std::string tail;
  };
  const Deep deep[] = {
      {"shells", "bash -c ", "git push"},
      {"substitutions", "echo $(", "rm -rf x"},
      {"env -S", "env -S ", "curl x"},
      {"cmd", "cmd /c ", "del x"},
  };
  for (const auto& d : deep) {
    // The counts run from a few levels up to hundreds, so both the level-by-level unpacking and
    // the flat scan past it are reached.
    for (int levels : {3, 40, 400}) {
      std::string command;
      for (int i = 0; i < levels; ++i) command += d.prefix;
      command += d.tail;
      auto hits = ClassifyCommand(command);
      // Any of the four expected hits counts, whichever row is running, so a row passes when its
      // own tail's action turns up.
      bool found = HasHit(hits, "push", "git push") || HasHit(hits, "delete", "rm") ||
                   HasHit(hits, "internet", "curl") || HasHit(hits, "delete", "del");
      EXPECT_TRUE(found) << d.name << " x" << levels;
      // Programs must also give at least one program for the same deep command, not only
      // ClassifyCommand.
      auto programs = Programs(command);
      EXPECT_FALSE(programs.empty()) << d.name << " x" << levels;
    }
  }
}

// An agent writes the command, so its shape must not make reading it cost
// depth times length: whatever the nesting, the characters read level by
// level stay within a fixed multiple of the length, the rest is read once,
// and what the innermost command does is still found.
TEST(ClassifyCommand, ReadingCostIsLinearInTheLength) {
  // Several shapes never close what they open, such as "$(", "`" or a quote, so the reader also
  // meets unbalanced input hundreds of levels deep.
  const char* const shapes[] = {"bash -c ", "cmd /c ", "pwsh -c ", "env -S ", "echo $(", "$(", "`",
                                "sudo bash -c \"", "a; bash -c 'b && ", "x <(y "};
  for (const char* shape : shapes) {
    for (size_t length : {1024u, 65536u}) {
      std::string command;
      while (command.size() < length) command += shape;
      command += " rm -rf x";
      // n includes the " rm -rf x" tail. For "bash -c " at 65536 it is 65545.
      const size_t n = command.size();
      const detail::ReadCost cost = detail::CostOfReading(command);
      // Characters read while unpacking may be at most four times the length plus a fixed
      // allowance. For n = 65545 that is 262180 + 16384 = 278564.
      EXPECT_LE(cost.unpacked, 4 * n + 16384) << shape << " x" << length;
      // The flat scan may read each character of the command at most once.
      EXPECT_LE(cost.flat, n) << shape << " x" << length;
      // The cost limits must not come at the price of missing the rm at the end.
      EXPECT_TRUE(HasHit(ClassifyCommand(command), "delete", "rm")) << shape << " x" << length;
    }
  }
}

// A command and the exact, ordered list of programs Programs must return for it.
struct ProgramsCase {
  std::string command;
  std::vector<std::string> programs;
};

// The rows show how Programs reads a command. A repeated program is listed once, in the order it
// first appears. git, npm and docker carry their subcommand, and git's options with values are
// skipped. Shell keywords, "!", "[" and "[[" name no program, while "true" does. Wrappers and
// quoted paths reduce to the program, and cmd and bash texts are unpacked.
TEST(CommandPrograms, Table) {
  const ProgramsCase cases[] = {
      {"if [ -f a ]; then git pull; fi", {"git pull"}},
      {"for f in *; do rm $f; done", {"rm"}},
      {"git status && git status", {"git status"}},
      {"npm install && git push", {"npm install", "git push"}},
      {"git -C repo --work-tree x push", {"git push"}},
      {"while true; do ! make; done", {"true", "make"}},
      {"sudo -u admin rm x", {"rm"}},
      {"/usr/bin/env git push", {"git push"}},
      {"timeout 5 git pull", {"git pull"}},
      {"\"/opt/my tools/git\" push", {"git push"}},
      {"cmd /s /c \"git push && npm i\"", {"git push", "npm i"}},
      {"bash -c 'docker run x' && docker ps", {"docker run", "docker ps"}},
      {"[[ -d x ]] && ls", {"ls"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Programs(c.command), c.programs) << c.command;
}

// Each expected value lists overwritten targets first and appended ones second. A target named
// twice appears once. Null devices are dropped in either case: /dev/null, NUL and $null. Targets
// inside quotes, and quoted target names themselves, give nothing. A ">" glued to a word counts
// only at the very start of the whole command.
TEST(CommandRedirects, Table) {
  const std::pair<std::string, RedirectTargets> cases[] = {
      {"cat a > out.txt 2>/dev/null >> log.txt > out.txt", {{"out.txt"}, {"log.txt"}}},
      {"echo '> x'", {}},
      {"echo hi>out.txt", {}},
      {">first.txt echo", {{"first.txt"}, {}}},
      // Only the start of the whole command counts as a start.
      {"cmd >a>b", {{"a"}, {}}},
      {"ls &>all.log; y 1>>g; z >| f", {{"all.log", "f"}, {"g"}}},
      {"echo x >NUL 2>$null >/DEV/NULL", {}},
      {"(echo a)>x", {}},
      {"echo \"a > b\" > 'c d'", {}},
      {"", {}},
  };
  // Streaming the command names the failing row, since this loop has no per-row trace.
  for (const auto& [command, want] : cases) EXPECT_EQ(Redirects(command), want) << command;
}

}  // namespace
}  // namespace permissions
