// Links in the project through every operation and ResolveInRoot: one
// inside is followed, one that leaves the root is "path escapes project
// root", and one into a denied location (x -> .ssh, g -> .git) is refused
// as that location is, whatever the path as written says.
#include <gtest/gtest.h>

#include <functional>

#include "device/dispatch.h"
#include "device/paths.h"
#include "fs_summary.h"
#include "testutil/project_tree.h"

namespace device {
namespace {

using testing::Summary;

const std::string kEscape = "path escapes project root";
const std::string kDenied = "path is not available from the web: it holds credentials or git internals";

// sub/inner.txt, .ssh/id_rsa, .git/hooks/pre-commit, .git/config,
// outside/secret, and the links in -> sub, etc -> /etc, out -> ../outside,
// abs -> <root>/sub (absolute, pointing inside), absout -> <base>/outside,
// absgit -> <root>/.git, x -> .ssh, g -> .git.
std::unique_ptr<testutil::ProjectTree> LinkedProject() {
  auto t = std::make_unique<testutil::ProjectTree>();
  t->File("sub/inner.txt", "inner");
  t->File("file.txt", "file");
  t->File(".ssh/id_rsa", "KEY");
  t->File(".git/hooks/pre-commit", "#!/bin/sh\n");
  t->File(".git/config", "[core]\n");
  t->Outside("secret", "SECRET");
  t->Link("in", "sub");
  t->Link("etc", "/etc");
  t->Link("out", "../outside");
  t->Link("abs", t->Path("sub"));
  t->Link("absout", t->base() + "/outside");
  t->Link("absgit", t->Path(".git"));
  t->Link("x", ".ssh");
  t->Link("g", ".git");
  return t;
}

// Every operation and ResolveInRoot on one path, as the text of its error
// ("ok" for success).
struct Use {
  const char* name;
  std::function<std::string(const std::string& root, const std::string& path)> run;
};

std::string Outcome(const FsResponse& a) { return a.OK ? "ok" : a.Error; }

FsRequest On(const char* op, const std::string& path) {
  FsRequest r;
  r.Op = op;
  r.RelPath = path;
  r.Content = "written";
  r.Data.data = "written";
  return r;
}

const Use kUses[] = {
    {"tree", [](auto& root, auto& p) { return Outcome(Dispatch(root, On("tree", p))); }},
    {"read", [](auto& root, auto& p) { return Outcome(Dispatch(root, On("read", p))); }},
    {"readBytes", [](auto& root, auto& p) { return Outcome(Dispatch(root, On("readBytes", p))); }},
    {"write", [](auto& root, auto& p) { return Outcome(Dispatch(root, On("write", p))); }},
    {"writeBytes", [](auto& root, auto& p) { return Outcome(Dispatch(root, On("writeBytes", p))); }},
    {"delete", [](auto& root, auto& p) { return Outcome(Dispatch(root, On("delete", p))); }},
    {"mkdir", [](auto& root, auto& p) { return Outcome(Dispatch(root, On("mkdir", p))); }},
    {"move from", [](auto& root, auto& p) {
       FsRequest r = On("move", "");
       r.From = p;
       r.To = "moved";
       return Outcome(Dispatch(root, r));
     }},
    {"move to", [](auto& root, auto& p) {
       FsRequest r = On("move", "");
       r.From = "file.txt";
       r.To = p;
       return Outcome(Dispatch(root, r));
     }},
    {"ResolveInRoot", [](auto& root, auto& p) {
       auto got = ResolveInRoot(root, p);
       return got.ok() ? std::string("ok") : got.error().Message();
     }},
};

TEST(Links, ThoseLeavingTheRootOrReachingDeniedPlacesAreRefusedByEveryOperation) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"etc/passwd", kEscape},
      {"out/secret", kEscape},
      {"absout/secret", kEscape},
      {"absgit/hooks/pre-commit", kDenied},
      {"x/id_rsa", kDenied},
      {"g/hooks/pre-commit", kDenied},
      {"g/config", kDenied},
  };
  for (const Case& c : cases) {
    for (const Use& use : kUses) {
      SCOPED_TRACE(c.path + " through " + use.name);
      auto t = LinkedProject();
      EXPECT_EQ(use.run(t->root(), c.path), c.want);
      EXPECT_EQ(t->Read(".ssh/id_rsa"), "KEY");
      EXPECT_EQ(t->Read(".git/hooks/pre-commit"), "#!/bin/sh\n");
      EXPECT_TRUE(std::filesystem::exists(t->base() + "/outside/secret"));
      EXPECT_TRUE(t->Exists("file.txt"));
    }
  }
}

TEST(Links, ALinkInsideTheRootIsFollowed) {
  auto t = LinkedProject();
  const std::string root = t->root();
  FsRequest read = On("read", "in/inner.txt");
  EXPECT_EQ(Dispatch(root, read).Content, "inner");
  EXPECT_EQ(Summary(Dispatch(root, On("tree", "in"))), "ok entries=[in/inner.txt:5]");
  auto resolved = ResolveInRoot(root, "in/inner.txt");
  ASSERT_TRUE(resolved.ok());
  EXPECT_EQ(resolved->Path, "in/inner.txt");
  // So is one written as an absolute path that leads inside.
  EXPECT_EQ(Dispatch(root, On("read", "abs/inner.txt")).Content, "inner");
  EXPECT_EQ(Summary(Dispatch(root, On("tree", "abs"))), "ok entries=[abs/inner.txt:5]");
  auto absolute = ResolveInRoot(root, "abs/inner.txt");
  EXPECT_EQ(absolute.ok() ? absolute->Path : absolute.error().Message(), "abs/inner.txt");

  // A write through the link lands in the file it leads to; the link stays.
  EXPECT_EQ(Summary(Dispatch(root, On("write", "in/inner.txt"))), "ok");
  EXPECT_EQ(t->Read("sub/inner.txt"), "written");
  EXPECT_EQ(Summary(Dispatch(root, On("mkdir", "in/made"))), "ok");
  EXPECT_TRUE(std::filesystem::is_directory(t->Path("sub/made")));
  EXPECT_EQ(Summary(Dispatch(root, On("delete", "in/made"))), "ok");
  EXPECT_FALSE(t->Exists("sub/made"));

  // Deleting or moving the link itself leaves what it points to.
  FsRequest move = On("move", "");
  move.From = "in";
  move.To = "in2";
  EXPECT_EQ(Summary(Dispatch(root, move)), "ok");
  EXPECT_EQ(Summary(Dispatch(root, On("delete", "in2"))), "ok");
  EXPECT_FALSE(t->Exists("in2"));
  EXPECT_EQ(t->Read("sub/inner.txt"), "written");
  // A link inside that points at nothing is replaced by the file written.
  t->Link("dangling", "missing.txt");
  EXPECT_EQ(Summary(Dispatch(root, On("writeBytes", "dangling"))), "ok created");
  EXPECT_EQ(t->Read("dangling"), "written");
  EXPECT_EQ(std::filesystem::status(t->Path("dangling")).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // So does deleting a link to a denied place or out of the root.
  EXPECT_EQ(Summary(Dispatch(root, On("delete", "x"))), "ok");
  EXPECT_EQ(Summary(Dispatch(root, On("delete", "out"))), "ok");
  EXPECT_EQ(t->Read(".ssh/id_rsa"), "KEY");
  EXPECT_TRUE(std::filesystem::exists(t->base() + "/outside/secret"));
}

TEST(Links, TheTreeHidesLinksToDeniedPlaces) {
  auto t = LinkedProject();
  t->Link("sub/key", "../.ssh/id_rsa");
  t->Link("sub/hooks", "../g/hooks");
  EXPECT_EQ(Summary(Dispatch(t->root(), On("tree", ""))),
            "ok entries=[abs:" + std::to_string(t->Path("sub").size()) +
                " absgit:" + std::to_string(t->Path(".git").size()) +
                " absout:" + std::to_string(t->base().size() + 8) + " etc:4 file.txt:4 g:4 in:3 out:10 sub/]");
  EXPECT_EQ(Summary(Dispatch(t->root(), On("tree", "in"))), "ok entries=[in/inner.txt:5]");
}

}  // namespace
}  // namespace device
