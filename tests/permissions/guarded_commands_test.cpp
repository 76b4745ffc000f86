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

#include "base/files.h"
#include "permissions/decide.h"
#include "permissions/guard_shapes.h"
#include "test_print.h"

namespace permissions {
namespace {

using guardshapes::Shape;

class GuardedCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = std::filesystem::current_path().string() + "/guarded-home-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    project_ = home_ + "/proj";
    ASSERT_FALSE(guardshapes::MakeHome(home_));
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
