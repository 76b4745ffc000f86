// The feed's URL as a release build compiles it: KELVANE_UPDATE_FEED has
// no effect there.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktopservices/update_start.h"

namespace desktopservices {
namespace {

TEST(UpdateFeedRelease, TheVariableIsIgnored) {
  ::setenv("KELVANE_UPDATE_FEED", "http://127.0.0.1:9/feed.json", 1);
  EXPECT_EQ(UpdateFeedURL(), KELVANE_UPDATE_FEED_URL);
  ::unsetenv("KELVANE_UPDATE_FEED");
}

}  // namespace
}  // namespace desktopservices
