// The guard holds against the agent it binds: shell commands are decided
// by the files they write and the secrets they read, not only by their
// programs, and what the reader cannot follow is asked. Each shape is
// decided with the default policy against a real home folder (outside the
// temporary folder, which agents may always use) holding the secrets; the
// tables of shapes are shared with the test through the real corund.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "base/files.h"
#include "permissions/decide.h"
#include "permissions/guard_shapes.h"
#include "test_print.h"

namespace permissions {
namespace {

using guardshapes::Shape;

class GuardedCommands : public ::testing::Test {
 protected:
  // The home and a temporary folder of the test's own side by side, so
  // that the home lies outside the temporary folder (which agents may
  // always use) wherever the build folder is.
  void SetUp() override {
    std::string tmpl = std::filesystem::current_path().string() + "/guarded-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    top_ = tmpl;
    home_ = top_ + "/home";
    project_ = home_ + "/proj";
    tmp_ = top_ + "/tmp";
    ASSERT_FALSE(guardshapes::MakeHome(home_));
    ASSERT_FALSE(base::MkdirAll(tmp_));
    if (const char* t = std::getenv("TMPDIR")) saved_tmpdir_ = t;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_tmpdir_) ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
    std::error_code ec;
    std::filesystem::remove_all(top_, ec);
  }

  Decision Decide(const std::string& command, const Policy& policy = {}) const {
    Request r;
    r.Dir = project_;
    r.Command = guardshapes::PlacedCommand(command, tmp_);
    return policy.Decide(r, home_);
  }

  void ExpectLevels(const std::vector<Shape>& shapes) const {
    for (const auto& s : shapes) {
      Decision d = Decide(s.command);
      EXPECT_EQ(d.Level, s.level) << s.command << "\n  why: " << d.Why << "\n  what: " << d.What;
    }
  }

  // Each shape's level, and the folder its decision names.
  void ExpectNamed(const std::vector<guardshapes::NamedShape>& shapes) const {
    for (const auto& s : shapes) {
      Decision d = Decide(s.command);
      EXPECT_EQ(d.Level, s.level) << s.command << "\n  why: " << d.Why << "\n  what: " << d.What;
      const std::string named = guardshapes::PlacedName(s.named, home_);
      EXPECT_NE((d.What + " " + d.Why).find(named), std::string::npos)
          << s.command << " names " << named << "\n  why: " << d.Why << "\n  what: " << d.What;
    }
  }

  std::string top_, home_, project_, tmp_;
  std::optional<std::string> saved_tmpdir_;
};

TEST_F(GuardedCommands, WritesAreCheckedAsPaths) {
  ExpectLevels(guardshapes::kWrites);
  // The policy's folder stays blocked for writes even when the policy
  // itself unblocks everything.
  Policy open;
  open.Blocked = std::vector<std::string>{};
  EXPECT_EQ(Decide("echo '{}' > ~/.kelvane/permissions.json", open).Level, "block");
  Decision d = Decide("echo '{}' > ~/.kelvane/permissions.json");
  EXPECT_EQ(d.What, home_ + "/.kelvane/permissions.json");
  EXPECT_EQ(d.Why, "is in a blocked folder (" + home_ + "/.kelvane)");
}

TEST_F(GuardedCommands, ReadsOfBlockedFoldersAreRefused) {
  ExpectLevels(guardshapes::kSecretReads);
}

TEST_F(GuardedCommands, DeletesInEveryShapeAreAsked) {
  ExpectLevels(guardshapes::kDeletes);
}

TEST_F(GuardedCommands, CommonCommandsStayAllowed) {
  ExpectLevels(guardshapes::kAllowed);
  // Inline code given to an interpreter is run as that program.
  Decision d = Decide("python3 -c 'print(1)'");
  EXPECT_EQ(d.Action, "run");
  EXPECT_EQ(d.Key, "python3");
}

TEST_F(GuardedCommands, GluedAndAtPathsAreReadAsTheProgramsUseThem) { ExpectNamed(guardshapes::kGluedPaths); }

TEST_F(GuardedCommands, TextsProgramsRunAreDecidedAsCommands) { ExpectNamed(guardshapes::kRunTexts); }

TEST_F(GuardedCommands, ExpandedPathsAreReadAsEveryWordTheyMayBecome) {
  ExpectNamed(guardshapes::kExpandedPaths);
  // A long value used many times expands within a bound; past it the
  // command is asked rather than read in part.
  std::string command = "x=" + std::string(20000, 'a') + "; cat";
  for (int i = 0; i < 200; ++i) command += " $x";
  command += " ${F:-~/.ssh/id_rsa}";
  Decision d = Decide(command);
  EXPECT_NE(d.Level, "allow") << d.Why;
  EXPECT_EQ(Decide("x=" + std::string(200, 'a') + "; cat $x $x").Level, "allow");
}

TEST_F(GuardedCommands, WalksDownFoldersHoldingBlockedOnesAreAsked) { ExpectNamed(guardshapes::kWalks); }

// An edit inside the policy's folders is the edit level's to decide, by
// a file tool as by the shell; only files that start programs later, and
// the policy's own folder, are held back.
TEST_F(GuardedCommands, EditsInsideThePolicysFoldersAreDecidedByTheirLevel) {
  auto write = [&](const std::string& path, const Policy& policy = {}) {
    Request r;
    r.Dir = project_;
    r.Paths = {path};
    r.Write = true;
    return policy.Decide(r, home_);
  };
  Policy listed;  // the user's folders named, the project among them
  listed.Folders = std::vector<std::string>{"~", project_};
  for (const Policy& policy : {Policy{}, listed}) {
    EXPECT_EQ(write("src/a.ts", policy).Level, "allow");
    EXPECT_EQ(write(project_ + "/config.json", policy).Level, "allow");
    EXPECT_EQ(write("~/notes.md", policy).Level, "allow");
    EXPECT_EQ(write("~/Documents/plan.md", policy).Level, "allow");
    EXPECT_EQ(Decide("echo x > ~/Documents/plan.md", policy).Level, "allow");
  }
  Policy asks;
  asks.Actions = {{"edit", "ask"}};
  Decision edit = write("~/notes.md", asks);
  EXPECT_EQ(edit.Level, "ask");
  EXPECT_EQ(edit.Why, "edits files");
  EXPECT_EQ(edit.Key, home_);

  // Start-up files run what they hold outside any agent's run.
  for (const std::string path : {"~/.bashrc", "~/.profile", "~/.config/autostart/x.desktop", "~/.local/bin/git",
                                  "~/.gitconfig", ".git/config", ".git/hooks/pre-commit", "sub/.git/hooks"}) {
    Decision d = write(path);
    EXPECT_EQ(d.Level, "ask") << path;
    EXPECT_NE(d.Why.find("starts programs later"), std::string::npos) << d.Why;
    EXPECT_EQ(Decide("echo x >> " + path).Level, "ask") << path;
  }
  Decision d = write("~/.bashrc");
  EXPECT_EQ(d.Key, home_);
  EXPECT_EQ(AlwaysLabel(d), "Don't ask again to edit files in " + home_);
  Policy remembered;
  remembered.Always = {{"edit", home_}};
  EXPECT_EQ(write("~/.bashrc", remembered).Level, "allow");

  Policy open;
  open.Blocked = std::vector<std::string>{};
  EXPECT_EQ(write("~/.kelvane/permissions.json", open).Level, "block");
  // Reading it is the policy's to decide.
  Request read;
  read.Dir = project_;
  read.Paths = {"~/.kelvane/permissions.json"};
  EXPECT_EQ(open.Decide(read, home_).Level, "allow");
  // Outside the policy's folders a file tool is refused and a command asked.
  EXPECT_EQ(write("/opt/x").Level, "block");
  EXPECT_EQ(Decide("echo x > /opt/x").Level, "ask");
}

// The desktop's configuration folder holds its device key and tokens.
TEST_F(GuardedCommands, TheDesktopsConfigurationIsBlocked) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = xdg ? std::optional<std::string>(xdg) : std::nullopt;
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_FALSE(base::MkdirAll(home_ + "/.config/kelvane"));
  EXPECT_EQ(Decide("cat ~/.config/kelvane/credentials.json").Level, "block");
  EXPECT_EQ(Decide("cat ~/.config/kelvane/.cred-key").Why, "is in a blocked folder (" + home_ + "/.config/kelvane)");
  EXPECT_EQ(Decide("grep -r token ~/.config").Level, "ask");
  if (saved) ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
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
