/*
 * Table-driven checks of the path helpers: lexical cleaning, resolving tool paths and shell
 * targets against a working directory or root, and converting a path to its stored form relative
 * to a root. Each table row gives an input and the exact expected string.
 */
#include "runtimes/paths.h"

#include <gtest/gtest.h>

namespace runtimes {
namespace {

TEST(Paths, CleanResolveAndStore) {
  struct Clean {
    std::string in, want;
  } cleans[] = {{"", "."},         {"/", "/"},       {"a//b/./c/", "a/b/c"}, {"/../x", "/x"},
                {"a/../../b", "../b"}, {"/a/b/../c", "/a/c"}, {"./", "."}};
  // Cleaning works on the text alone. An empty path becomes ".", and ".." above "/" is dropped
  // ("/../x" gives "/x"). On a relative path ".." is kept ("a/../../b" gives "../b").
  for (const auto& c : cleans) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;

  EXPECT_EQ(ResolveToolPath("/root", "src/x.go"), "/root/src/x.go");
  EXPECT_EQ(ResolveToolPath("/root", "/etc/../tmp/y"), "/tmp/y");
  EXPECT_EQ(ResolveToolPath("", "./z"), "z");
  // The shell target resolves against the working directory first and falls back to the root only
  // when the directory is empty. With both empty it stays relative and cleaned.
  EXPECT_EQ(ResolveShellTarget("out.txt", "/work/sub", "/root"), "/work/sub/out.txt");
  EXPECT_EQ(ResolveShellTarget("out.txt", "", "/root"), "/root/out.txt");
  EXPECT_EQ(ResolveShellTarget("./out.txt", "", ""), "out.txt");

  struct Store {
    std::string root, path, want;
  } stores[] = {
      {"/root", "/root/a/b.txt", "a/b.txt"},
      {"/root/", "/root/./a", "a"},
      {"/root", "/rooted/a", "/rooted/a"},
      {"/root", "/elsewhere/a", "/elsewhere/a"},
      {"/root", "/root/..hidden", "/root/..hidden"},
      {"/root", "relative/a", "relative/a"},
      {"", "/root/a", "/root/a"},
      {"/", "/etc/hosts", "etc/hosts"},
      {"rel", "/rel/a", "/rel/a"},
  };
  // Only paths under the root by whole components lose the root prefix. The sibling "/rooted/a",
  // "/root/..hidden", relative paths, an empty root and the relative root "rel" all come back
  // unchanged.
  for (const auto& s : stores) EXPECT_EQ(StoredPath(s.root, s.path), s.want) << s.root << " " << s.path;
}

}  // namespace
}  // namespace runtimes
