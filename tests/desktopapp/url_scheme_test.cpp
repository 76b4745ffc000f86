/*
 * Checks that RegisterURLSchemeAt fails when its config path is a file and that its error carries
 * the "url scheme: " prefix.
 */
#include "desktopapp/url_scheme.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil/temp_dir.h"

namespace desktopapp {
namespace {

TEST(URLScheme, ErrorsSayWhatFailed) {
  testutil::TempDir dir;
  std::string blocked = base::JoinPath(dir.path(), "config");
  ASSERT_FALSE(base::WriteFileAtomic(blocked, "a file, not a folder"));
  base::Error err = RegisterURLSchemeAt("/opt/x/desktop", base::JoinPath(dir.path(), "data"), blocked);
  ASSERT_TRUE(err);
  // rfind from position 0 tests for a prefix.
  EXPECT_EQ(err.Message().rfind("url scheme: ", 0), 0u) << err.Message();
}

}  // namespace
}  // namespace desktopapp
