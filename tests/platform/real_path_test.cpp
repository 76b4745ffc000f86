// Where a path really leads: links followed through the part that exists,
// the rest appended, and a link to nothing followed by hand.
#include "platform/real_path.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(RealPath, FollowsLinksOfTheExistingPrefix) {
  std::string tmpl = fs::temp_directory_path().string() + "/real-path-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string top = fs::canonical(tmpl).string();
  fs::create_directories(top + "/home/.ssh");
  fs::create_directories(top + "/proj/sub");
  fs::create_directory_symlink(top + "/home/.ssh", top + "/proj/link_ssh");
  fs::create_directory_symlink("../home", top + "/proj/up");
  fs::create_symlink(top + "/home/.ssh/new_key", top + "/proj/dangling");
  fs::create_symlink("dangling", top + "/proj/chain");

  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {top + "/proj/sub", top + "/proj/sub"},
      {top + "/proj/link_ssh/id_rsa", top + "/home/.ssh/id_rsa"},
      {top + "/proj/link_ssh", top + "/home/.ssh"},
      {top + "/proj/./up/.ssh/x", top + "/home/.ssh/x"},
      // ".." after a link goes to the parent of where the link leads.
      {top + "/proj/link_ssh/../x", top + "/home/x"},
      // Below a missing name nothing is a link: ".." is taken as written.
      {top + "/proj/missing/../../home/y", top + "/home/y"},
      {top + "/proj/dangling", top + "/home/.ssh/new_key"},
      {top + "/proj/chain", top + "/home/.ssh/new_key"},
      {top + "//proj///sub/", top + "/proj/sub"},
      {"relative/path", "relative/path"},
  };
  for (const auto& c : cases) EXPECT_EQ(RealPath(c.path), c.want) << c.path;
  // Below a folder whose real path is known, only the rest is walked.
  EXPECT_EQ(RealPathBelow(top + "/proj", "link_ssh/../y"), top + "/home/y");
  EXPECT_EQ(RealPathBelow(top + "/proj", "new/../../z"), top + "/z");

  // A loop of links is followed no further than the system allows.
  fs::create_symlink(top + "/proj/loop_b", top + "/proj/loop_a");
  fs::create_symlink(top + "/proj/loop_a", top + "/proj/loop_b");
  EXPECT_FALSE(RealPath(top + "/proj/loop_a/x").empty());

  // A folder walked once and each name walked on from it lead where the
  // whole path does: through links, below a missing name, into a loop.
  for (const char* rel : {"link_ssh/id_rsa", "up/.ssh/x", "link_ssh/../x", "missing/../../home/y", "sub/dangling",
                          "chain/x", "loop_a/x", "sub/.."}) {
    const std::string_view path(rel);
    const size_t slash = path.rfind('/');
    PathWalk walk = StartWalk(top + "/proj");
    WalkOn(walk, path.substr(0, slash));
    WalkOn(walk, path.substr(slash + 1));
    EXPECT_EQ(walk.real, RealPathBelow(top + "/proj", path)) << rel;
  }
  fs::remove_all(top);
}

}  // namespace
}  // namespace platform
