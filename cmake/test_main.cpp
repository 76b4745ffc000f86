// The main of every test binary: tests find the source and build folders
// through CORUND_SOURCE_DIR / CORUND_BINARY_DIR, which are set here when the
// caller did not set them (so a binary run by hand behaves like under ctest).
#include <cstdlib>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  ::setenv("CORUND_SOURCE_DIR", CORUND_SOURCE_DIR_VALUE, 0);
  ::setenv("CORUND_BINARY_DIR", CORUND_BINARY_DIR_VALUE, 0);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
