// The configuration package as a release build compiles it: with the test
// overrides switched off, KELVANE_TEST_HOST_URL changes nothing, whether it
// comes from the process environment or from a table that holds it.
#include <gtest/gtest.h>

#include <cstdlib>

#include "clientconfig/config_store.h"
#include "clientconfig/host_resolution.h"

namespace clientconfig {
namespace {

TEST(ReleaseBuild, TheTestHostVariableChangesNothing) {
  ASSERT_FALSE(TestOverridesCompiled());
  ::setenv("KELVANE_TEST_HOST_URL", "http://127.0.0.1:8080", 1);
  for (const Env& env : {NewEnv(), Env::FromEntries({"KELVANE_TEST_HOST_URL=http://127.0.0.1:8080"})}) {
    auto [store, err] = NewConfigStoreImplAtPaths(env, "/nonexistent/a.json", "/nonexistent/b.json");
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(store->HostURL(), DefaultAPIHost());
    EXPECT_EQ(store->OIDCIssuer(), DefaultOIDCIssuer());
    EXPECT_FALSE(store->IssuerOverridden());
    EXPECT_EQ(APIHost(env), DefaultAPIHost());
  }
  ::unsetenv("KELVANE_TEST_HOST_URL");
}

}  // namespace
}  // namespace clientconfig
