// The batch of changes between two flushes, and what a taken batch reports
// once the tree is looked at.
#include "gitwatch/batch.h"

#include <gtest/gtest.h>

#include "testutil/project_tree.h"

namespace gitwatch {
namespace {

TEST(Batch, MarkFileKeepsFirstSeenOrderAndLetsUnlinkWin) {
  using C = Change;
  struct Case {
    const char* name;
    std::vector<C> marks;
    C want;
  };
  const Case cases[] = {
      {"created then deleted", {C::kAdd, C::kUnlink}, C::kUnlink},
      {"deleted then re-created", {C::kUnlink, C::kAdd}, C::kUnlink},
      {"created then written", {C::kAdd, C::kChange}, C::kAdd},
      {"written then created", {C::kChange, C::kAdd}, C::kAdd},
      {"written then deleted", {C::kChange, C::kUnlink}, C::kUnlink},
      {"written twice", {C::kChange, C::kChange}, C::kChange},
      {"deleted then written", {C::kUnlink, C::kChange}, C::kUnlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Batch b;
    b.markFile("other", Change::kChange);
    for (Change m : c.marks) b.markFile("f", m);
    Batch::Taken t = b.take();
    ASSERT_EQ(t.files.size(), 2u);
    EXPECT_EQ(t.files[0].path, "other");
    EXPECT_EQ(t.files[1].path, "f");
    EXPECT_EQ(ChangeText(t.files[1].change), ChangeText(c.want));
    EXPECT_FALSE(t.git);
  }
}

TEST(Batch, TakeLeavesItEmpty) {
  Batch b;
  b.markFile("a", Change::kAdd);
  b.markGit();
  Batch::Taken first = b.take();
  EXPECT_EQ(first.files.size(), 1u);
  EXPECT_TRUE(first.git);
  Batch::Taken second = b.take();
  EXPECT_TRUE(second.files.empty());
  EXPECT_FALSE(second.git);
  // A path seen before the take is new again after it.
  b.markFile("a", Change::kChange);
  EXPECT_EQ(b.take().files.at(0).change, Change::kChange);
}

TEST(Settle, AnUnlinkedPathThatExistsAgainIsNotReportedGone) {
  testutil::ProjectTree t;
  t.File("recreated-new", "x");
  t.File("recreated-old", "x");
  t.File("rewritten", "x");
  Batch b;
  b.markFile("recreated-new", Change::kAdd);  // made, deleted and made again
  b.markFile("recreated-new", Change::kUnlink);
  b.markFile("recreated-new", Change::kAdd);
  b.markFile("recreated-old", Change::kUnlink);  // an old file deleted and made again
  b.markFile("recreated-old", Change::kAdd);
  b.markFile("rewritten", Change::kChange);  // written, deleted, made again
  b.markFile("rewritten", Change::kUnlink);
  b.markFile("gone", Change::kAdd);  // made and deleted
  b.markFile("gone", Change::kUnlink);
  b.markFile("dangling", Change::kUnlink);
  t.Link("dangling", "nowhere");  // a link, even a dangling one, is there
  EXPECT_EQ(settle(t.root(), b.take().files), (std::vector<FileChange>{{"add", "recreated-new"},
                                                                       {"change", "recreated-old"},
                                                                       {"change", "rewritten"},
                                                                       {"unlink", "gone"},
                                                                       {"change", "dangling"}}));
}

}  // namespace
}  // namespace gitwatch
