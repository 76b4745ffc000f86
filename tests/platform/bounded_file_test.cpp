#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "base/files.h"
#include "desktop/fixtures.h"
#include "platform/bounded_file.h"

namespace platform {
namespace {

TEST(ReadFileAtMost, ReadsOnlySmallRegularFiles) {
  desktoptest::TempHome dir;
  ASSERT_FALSE(base::WriteFileInPlace(dir / "four", "abcd"));
  ASSERT_FALSE(base::MkdirAll(dir / "folder"));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);

  EXPECT_EQ(ReadFileAtMost(dir / "four", 4).value_or("<error>"), "abcd");
  auto large = ReadFileAtMost(dir / "four", 3);
  ASSERT_FALSE(large.ok());
  EXPECT_EQ(large.error().Message(), "read " + (dir / "four") + ": file is larger than 3 bytes");
  EXPECT_TRUE(large.error().Is(ErrFileTooLarge()));
  auto missing = ReadFileAtMost(dir / "none", 3);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));
  auto folder = ReadFileAtMost(dir / "folder", 3);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().Message(), "read " + (dir / "folder") + ": is a directory");
  // A FIFO with no writer would block a plain open for ever.
  auto fifo = ReadFileAtMost(dir / "fifo", 3);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().Message(), "read " + (dir / "fifo") + ": not a regular file");
}

}  // namespace
}  // namespace platform
