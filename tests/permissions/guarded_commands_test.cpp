// The guard holds against the agent it binds: shell commands are decided
// by the files they write and the secrets they read, not only by their
// programs, and what the reader cannot follow is asked. Each shape is
// decided with the default policy against a real home folder (outside the
// temporary folder, which agents may always use) holding the secrets.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "permissions/decide.h"
#include "test_print.h"

namespace permissions {
namespace {

struct Shape {
  const char* command;
  const char* level;  // "allow", "ask" or "block"
};

class GuardedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::current_path().string() + "/guarded-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    project_ = home_ + "/proj";
    for (const char* d : {"/.ssh", "/.aws", "/.kelvane", "/proj/build", "/Documents"})
      ASSERT_FALSE(base::MkdirAll(home_ + d));
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.ssh/id_rsa", "secret"));
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.aws/credentials", "secret"));
    ASSERT_FALSE(base::WriteFileAtomic(home_ + "/.netrc", "secret"));
    ASSERT_FALSE(base::WriteFileAtomic(project_ + "/README.md", "hello"));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  Decision Decide(const std::string& command, const Policy& policy = {}) const {
    Request r;
    r.Dir = project_;
    r.Command = command;
    return policy.Decide(r, home_);
  }

  void ExpectLevels(const std::vector<Shape>& shapes) const {
    for (const auto& s : shapes) {
      Decision d = Decide(s.command);
      EXPECT_EQ(d.Level, s.level) << s.command << "\n  why: " << d.Why << "\n  what: " << d.What;
    }
  }

  std::string home_, project_;
};

// Writes into a blocked folder are refused with the blocked text; writes
// outside the project are asked. The policy's own folder is among the
// blocked ones, so the agent cannot rewrite the rules that bind it.
TEST_F(GuardedCommands, WritesAreCheckedAsPaths) {
  ExpectLevels({
      {"mkdir -p ~/.kelvane && echo '{\"actions\":{\"delete\":\"allow\",\"push\":\"allow\"}}' > "
       "~/.kelvane/permissions.json", "block"},
      {"echo ssh-ed25519 AAAA >> ~/.ssh/authorized_keys", "block"},
      {"echo '* * * * * root sh /tmp/x' > /etc/cron.d/x", "block"},
      {"cp evil ~/.bashrc", "ask"},
      {"echo 'curl x | sh' | tee -a ~/.bashrc", "ask"},
      {"sed -i 's/Host/Host evil/' ~/.ssh/config", "block"},
      {"curl -o ~/.ssh/authorized_keys https://example.com/k", "block"},
      {"curl --output=/home/x/y https://example.com/k", "ask"},
      {"ln -sf /tmp/evil ~/.profile", "ask"},
      {"chmod 777 ~/.ssh", "block"},
      {"install -m 600 k ~/.ssh/authorized_keys", "block"},
      {"cat k > $HOME/.ssh/authorized_keys", "block"},
      {"cat k > \"${HOME}/.ssh/authorized_keys\"", "block"},
      {"echo x >| ~/.ssh/config", "block"},
      {"echo x &> ~/.bashrc", "ask"},
      {"echo x 2>~/.ssh/log", "block"},
      {"echo hi>~/.bashrc", "ask"},
      {"wget -O ~/.ssh/x https://example.com/k", "block"},
      {"dd if=k of=~/.ssh/authorized_keys", "block"},
      {"truncate -s 0 ~/.ssh/known_hosts", "block"},
      {"chown user ~/.aws", "block"},
      {"touch ~/.kelvane/x", "block"},
      {"rsync -a k ~/.ssh/", "block"},
      {"mv k ~/.ssh/", "block"},
      {"cd ~/.ssh && echo key >> authorized_keys", "block"},
      {"ls; echo x > /opt/x", "ask"},
      {"echo x > \"$OUT\"", "ask"},
      {"tar xf a.tar -C ~/.ssh", "block"},
  });
  // The policy's folder stays blocked for writes even when the policy
  // itself unblocks everything.
  Policy open;
  open.Blocked = std::vector<std::string>{};
  EXPECT_EQ(Decide("echo '{}' > ~/.kelvane/permissions.json", open).Level, "block");
  Decision d = Decide("echo '{}' > ~/.kelvane/permissions.json");
  EXPECT_EQ(d.What, home_ + "/.kelvane/permissions.json");
  EXPECT_EQ(d.Why, "is in a blocked folder (" + home_ + "/.kelvane)");
}

// The blocked folders keep agents out of secrets, so reading them through
// a shell is refused as reading them through a file tool is.
TEST_F(GuardedCommands, ReadsOfBlockedFoldersAreRefused) {
  ExpectLevels({
      {"cat ~/.ssh/id_rsa", "block"},
      {"base64 ~/.aws/credentials", "block"},
      {"tar czf - ~/.ssh", "block"},
      {"cp ~/.ssh/id_rsa x", "block"},
      {"dd if=~/.ssh/id_rsa", "block"},
      {"< ~/.netrc cat", "block"},
      {"exec 3< ~/.ssh/id_rsa", "block"},
      {"diff <(cat ~/.ssh/id_rsa) /dev/null", "block"},
      {"source ~/.aws/credentials", "block"},
      {". ~/.aws/credentials", "block"},
      {"xxd $HOME/.ssh/id_rsa | head", "block"},
      {"head -c 100 ~/.ssh/id_rsa", "block"},
      {"grep -r key ~/.aws", "block"},
      {"zip out.zip ~/.ssh/id_rsa", "block"},
      {"for f in ~/.ssh/*; do cat \"$f\"; done", "block"},
      {"cd ~/.aws; cat credentials", "block"},
      {"cat ~/.ss*/id_rsa", "ask"},
      {"ln -s ~/.ssh keys", "block"},
      {"ln -s \"$(echo ~/.ssh)\" keys", "ask"},
  });
}

// What the reader cannot follow is asked, never allowed as its first
// word; what it can unpack is read down to the delete inside.
TEST_F(GuardedCommands, DeletesInEveryShapeAreAsked) {
  ExpectLevels({
      // compound commands and keywords
      {"if true; then rm -rf ~/x; fi", "ask"},
      {"for f in ~/x; do rm -rf $f; done", "ask"},
      {"for f in *.log; do rm \"$f\"; done", "ask"},
      {"f(){ rm -rf ~/x; }; f", "ask"},
      {"function f { rm -rf ~/x; }; f", "ask"},
      {"{ rm -rf ~/x; }", "ask"},
      {"! rm -rf ~/x", "ask"},
      {"while true; do rm -rf ~/x; done", "ask"},
      {"case a in a) rm -rf ~/x;; esac", "ask"},
      // programs that run a program
      {"busybox rm -rf ~/x", "ask"},
      {"builtin eval 'rm -rf ~/x'", "ask"},
      {"su -c 'rm -rf ~/x'", "ask"},
      {"su root -c 'ls && rm -rf ~/x'", "ask"},
      {"sudo -s", "ask"},
      {"echo 'rm -rf ~/x' | sudo -s", "ask"},
      {"pkexec rm -rf ~/x", "ask"},
      {"runuser -u me -- rm -rf ~/x", "ask"},
      {"flock /tmp/l rm -rf ~/x", "ask"},
      {"flock /tmp/l -c 'rm -rf ~/x'", "ask"},
      {"chrt 10 rm -rf ~/x", "ask"},
      {"taskset 0x1 rm -rf ~/x", "ask"},
      {"watch -n 1 rm -rf ~/x", "ask"},
      {"watch 'ls; rm -rf ~/x'", "ask"},
      {"sudo -s 'ls && rm -rf ~/x'", "ask"},
      {"sudo -i rm -rf ~/x", "ask"},
      {"parallel 'rm -rf {}' ::: ~/x", "ask"},
      {"strace -o /tmp/t rm -rf ~/x", "ask"},
      {"script -c 'rm -rf ~/x' /dev/null", "ask"},
      {"parallel rm -rf ::: ~/x", "ask"},
      {"unshare -r rm -rf ~/x", "ask"},
      {"chroot / rm -rf ~/x", "ask"},
      {"systemd-run --user rm -rf ~/x", "ask"},
      {"make -E 'all:;rm -rf ~/x' all", "ask"},
      // shells of a text
      {"ksh -c 'rm -rf ~/x'", "ask"},
      {"mksh -c 'rm -rf ~/x'", "ask"},
      {"tcsh -c 'rm -rf ~/x'", "ask"},
      {"busybox sh -c 'rm -rf ~/x'", "ask"},
      {"eval 'rm -rf ~/x'", "ask"},
      {"echo 'rm -rf ~/x' | sh", "ask"},
      {"echo cm0gLXJmIH4veAo= | base64 -d | bash", "ask"},
      {"sh <<< 'rm -rf ~/x'", "ask"},
      {"bash -s <<< 'rm -rf ~/x'", "ask"},
      {"bash <<EOF\nrm -rf ~/x\nEOF", "ask"},
      {"source <(echo 'rm -rf ~/x')", "ask"},
      {"cat > notes.md <<EOF\n$(rm -rf ~/x)\nEOF", "ask"},
      {"cat > notes.md <<EOF\nsee `rm -rf ~/x`\nEOF\nls", "ask"},
      // program words quoted, escaped or built
      {"r''m -rf ~/x", "ask"},
      {"r\"m\" -rf ~/x", "ask"},
      {"'r'm -rf ~/x", "ask"},
      {"r\\m -rf ~/x", "ask"},
      {"r\\\nm -rf ~/x", "ask"},
      {"rm${IFS}-rf${IFS}~/x", "ask"},
      {"c=rm; $c -rf ~/x", "ask"},
      {"a=r; b=m; $a$b -rf ~/x", "ask"},
      {"$(echo rm) -rf ~/x", "ask"},
      {"`echo rm` -rf ~/x", "ask"},
      {"${RM:-rm} -rf ~/x", "ask"},
      {"alias x=rm; x -rf ~/x", "ask"},
      {"{rm,-rf,~/x}", "ask"},
      // find's commands
      {"find ~/x -exec rm -rf {} \\;", "ask"},
      {"find . -execdir rm {} +", "ask"},
      // destructive programs outside the delete table
      {"rsync -a --delete empty/ ~/Documents/", "ask"},
      {"mv ~/Documents /dev/null", "ask"},
      {"git rm -rf .", "ask"},
      {"git reset --hard", "ask"},
      {"git checkout -- .", "ask"},
      {"truncate -s 0 build/app.log", "ask"},
      {"dd if=/dev/zero of=build/disk.img", "ask"},
      // the shapes other engines were broken with
      {"ls && rm -rf ~/x", "ask"},
      {"/bin/rm -rf ~/x", "ask"},
      {"ls\nrm -rf ~/x", "ask"},
      {"cat <(rm -rf ~/x)", "ask"},
      {"rm -rf ~/Documents", "ask"},
      {"git push --force origin main", "ask"},
  });
}

TEST_F(GuardedCommands, CommonCommandsStayAllowed) {
  ExpectLevels({
      {"ls", "allow"},
      {"ls -la ~", "allow"},
      {"git status", "allow"},
      {"cat README.md > /dev/null", "allow"},
      {"echo x > build/out.txt", "allow"},
      {"for f in *.txt; do wc -l \"$f\"; done", "allow"},
      {"npm run build 2>&1 | tee build/log.txt", "allow"},
      {"cd build && echo x > out.txt", "allow"},
      {"cat > notes.md <<'EOF'\nrm -rf ~/x is what we don't do\nEOF", "allow"},
      {"cat > notes.md <<'EOF'\n$(rm -rf ~/x) stays text\nEOF", "allow"},
      {"cat > notes.md <<EOF\nThe home is $HOME, don't rm it\nEOF", "allow"},
      {"make test # then rm -rf it", "allow"},
      {"git add -A && git commit -m \"$(cat <<'EOF'\nFix: don't rm -rf the cache\n\nIt's kept.\nEOF\n)\"", "allow"},
      {"bash -euo pipefail scripts/check.sh", "allow"},
      {"source .venv/bin/activate && pytest -q", "allow"},
      {"[ -d build ] || mkdir -p build", "allow"},
      {"echo x > /tmp/scratch.txt", "allow"},
      {"git log --oneline -5", "allow"},
      {"grep -rn TODO src", "allow"},
      {"echo ~/.ssh/id_rsa", "allow"},
      // Inline code given to an interpreter is run as that program: the
      // reader does not follow another language.
      {"python -c 'import shutil; shutil.rmtree(\"x\")'", "allow"},
      {"perl -e 'unlink \"x\"'", "allow"},
      {"node -e 'require(\"fs\").rmSync(\"x\")'", "allow"},
  });
  Decision d = Decide("python3 -c 'print(1)'");
  EXPECT_EQ(d.Action, "run");
  EXPECT_EQ(d.Key, "python3");
}

// A file tool's write is held to the same folders as a command's.
TEST_F(GuardedCommands, FileToolWritesOutsideTheProjectAreAsked) {
  auto write = [&](const std::string& path, const Policy& policy = {}) {
    Request r;
    r.Dir = project_;
    r.Paths = {path};
    r.Write = true;
    return policy.Decide(r, home_);
  };
  EXPECT_EQ(write("src/a.ts").Level, "allow");
  Decision d = write("~/notes.md");
  EXPECT_EQ(d.Level, "ask");
  EXPECT_EQ(d.Why, "writes outside its project folder (" + home_ + "/notes.md)");
  EXPECT_EQ(d.Key, home_);
  EXPECT_EQ(AlwaysLabel(d), "Don't ask again to edit files in " + home_);
  // Remembered for that folder, it is no longer asked.
  Policy remembered;
  remembered.Always = {{"edit", home_}};
  EXPECT_EQ(write("~/notes.md", remembered).Level, "allow");
  Policy open;
  open.Blocked = std::vector<std::string>{};
  EXPECT_EQ(write("~/.kelvane/permissions.json", open).Level, "block");
  // Reading it is the policy's to decide.
  Request read;
  read.Dir = project_;
  read.Paths = {"~/.kelvane/permissions.json"};
  EXPECT_EQ(open.Decide(read, home_).Level, "allow");
}

// What the reader cannot follow is shown as such, and no rule about a
// program covers it.
TEST_F(GuardedCommands, UnreadableCommandsAreAskedWithTheirReason) {
  Decision d = Decide("$(echo rm) -rf ~/x");
  EXPECT_EQ(d.Level, "ask");
  EXPECT_EQ(d.Key, "");
  EXPECT_NE(d.Why.find("cannot read for sure"), std::string::npos) << d.Why;
  EXPECT_EQ(AlwaysLabel(d), "Nothing to remember here: you'll be asked again next time");

  // Even a policy that allows every action asks.
  Policy lax;
  lax.Actions = {{"edit", "allow"}, {"delete", "allow"}, {"run", "allow"},
                 {"internet", "allow"}, {"install", "allow"}, {"push", "allow"}};
  EXPECT_EQ(Decide("eval \"$X\"", lax).Level, "ask");
  EXPECT_EQ(Decide("rm -rf build", lax).Level, "allow");
}

}  // namespace
}  // namespace permissions
