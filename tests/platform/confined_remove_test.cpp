#include "platform/confined_remove.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/files.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// A project beside a folder outside it, with links from one to the other:
//   outside/secret, outside/empty/, outside/agents/x.md
//   project/file.txt, project/a/b/deep.txt, project/empty/, project/full/keep.txt
//   project/link_file -> outside/secret, project/link_dir -> outside/empty
//   project/.claude -> outside, project/inner -> a (a link that stays inside)
class Tree {
 public:
  Tree() {
    std::string tmpl = base::TempDir() + "/confined-remove-XXXXXX";
    base_ = ::mkdtemp(tmpl.data()) ? tmpl : std::string();
    fs::create_directories(base_ + "/outside/empty");
    fs::create_directories(base_ + "/outside/agents");
    fs::create_directories(base_ + "/project/a/b");
    fs::create_directories(base_ + "/project/empty");
    fs::create_directories(base_ + "/project/full");
    for (const char* f : {"/outside/secret", "/outside/agents/x.md", "/project/file.txt", "/project/a/b/deep.txt",
                          "/project/full/keep.txt"})
      std::ofstream(base_ + f) << "x";
    fs::create_symlink(base_ + "/outside/secret", base_ + "/project/link_file");
    fs::create_symlink("../outside/empty", base_ + "/project/link_dir");
    fs::create_symlink(base_ + "/outside", base_ + "/project/.claude");
    fs::create_symlink("a", base_ + "/project/inner");
  }
  ~Tree() {
    std::error_code ec;
    if (!base_.empty()) fs::remove_all(base_, ec);
  }
  std::string root() const { return base_ + "/project"; }
  std::string at(const std::string& rel) const { return base_ + "/" + rel; }
  bool exists(const std::string& rel) const { return fs::exists(fs::symlink_status(at(rel))); }
  const std::string& base() const { return base_; }

 private:
  std::string base_;
};

class ConfinedRemoveTest : public ::testing::TestWithParam<PathResolver> {};

TEST_P(ConfinedRemoveTest, RemovesFilesAndEmptyFolders) {
  struct Case {
    const char* rel;
    const char* gone;  // relative to the tree's base
  };
  const Case cases[] = {
      {"file.txt", "project/file.txt"},
      {"a/b/deep.txt", "project/a/b/deep.txt"},
      {"./a//b/deep.txt", "project/a/b/deep.txt"},
      {"empty", "project/empty"},
      {"empty/", "project/empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Tree t;
    base::Error err = RemoveBeneath(t.root(), c.rel, GetParam());
    EXPECT_FALSE(err) << err.Message();
    EXPECT_FALSE(t.exists(c.gone));
  }
}

TEST_P(ConfinedRemoveTest, RefusesWhatLeavesTheRootOrIsNotRemovable) {
  Tree probe;
  const std::string outside_abs = probe.at("outside/secret");
  struct Case {
    std::string rel;
    const base::Error* want;  // the sentinel the error wraps
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"full", &ErrFolderNotEmpty(), {"project/full/keep.txt"}},
      {"../outside/secret", &ErrPathOutsideRoot(), {"outside/secret"}},
      {"a/../../outside/secret", &ErrPathOutsideRoot(), {"outside/secret"}},
      {"a/..", &ErrPathOutsideRoot(), {"project/a"}},
      {outside_abs, &ErrPathOutsideRoot(), {"outside/secret"}},
      // A link is refused, never removed in place of its target nor followed.
      {"link_file", &ErrPathThroughLink(), {"project/link_file", "outside/secret"}},
      {"link_dir", &ErrPathThroughLink(), {"project/link_dir", "outside/empty"}},
      {".claude/agents/x.md", &ErrPathThroughLink(), {"outside/agents/x.md"}},
      {".claude/empty", &ErrPathThroughLink(), {"outside/empty"}},
      {"inner/b/deep.txt", &ErrPathThroughLink(), {"project/a/b/deep.txt"}},
      {"missing.txt", &base::ErrNotExist(), {}},
      {"nowhere/missing.txt", &base::ErrNotExist(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    Tree t;
    // The absolute path names the probe tree's outside file; aim it at this tree's.
    std::string rel = c.rel == outside_abs ? t.at("outside/secret") : c.rel;
    base::Error err = RemoveBeneath(t.root(), rel, GetParam());
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Is(*c.want)) << err.Message();
    for (const std::string& k : c.kept) EXPECT_TRUE(t.exists(k)) << k;
  }
}

TEST_P(ConfinedRemoveTest, RefusesPathsThatNameNothingRemovable) {
  Tree t;
  for (std::string rel : {std::string(""), std::string("."), std::string("./"), std::string("file.txt\0x", 10),
                          std::string("file.txt/x")}) {
    SCOPED_TRACE(rel);
    base::Error err = RemoveBeneath(t.root(), rel, GetParam());
    EXPECT_TRUE(err);
  }
  EXPECT_TRUE(t.exists("project/file.txt"));
  EXPECT_TRUE(t.exists("project"));
}

TEST_P(ConfinedRemoveTest, RootReachedThroughALinkIsTrusted) {
  Tree t;
  fs::create_symlink(t.root(), t.at("root_link"));
  base::Error err = RemoveBeneath(t.at("root_link"), "a/b/deep.txt", GetParam());
  EXPECT_FALSE(err) << err.Message();
  EXPECT_FALSE(t.exists("project/a/b/deep.txt"));

  base::Error missing_root = RemoveBeneath(t.at("no_such_root"), "file.txt", GetParam());
  EXPECT_TRUE(missing_root);
}

INSTANTIATE_TEST_SUITE_P(Resolvers, ConfinedRemoveTest,
                         ::testing::Values(PathResolver::kAuto, PathResolver::kWalk),
                         [](const auto& info) { return info.param == PathResolver::kAuto ? "Auto" : "Walk"; });

}  // namespace
}  // namespace platform
