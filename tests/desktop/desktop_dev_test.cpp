// desktop-dev as the user runs it: each test starts it as a process of its
// own in a temporary home.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/files.h"
#include "desktop/fixtures.h"
#include "desktop/run_program.h"

namespace {

using desktoptest::Outcome;
using desktoptest::TempHome;

class DesktopDev : public ::testing::Test {
 protected:
  Outcome Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("PATH", "/usr/bin:/bin");
    env.emplace("HOME", home_.path());
    args.insert(args.begin(), desktoptest::DesktopDev());
    return desktoptest::RunProgram(args, env, scratch_.path());
  }

  TempHome home_;
  TempHome scratch_;
};

TEST_F(DesktopDev, ConfigPrintsTheResolvedProfile) {
  Outcome o = Run({"config"}, {{"KELVANE_HOST_URL", "http://127.0.0.1:1"}, {"KELVANE_PROFILE", "other"}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "profile: cloud\nmode: remote\nhost: " KELVANE_DEFAULT_API_HOST
            "\nscopes: openid offline_access profile email\nissuer: " KELVANE_DEFAULT_OIDC_ISSUER
            "\nissuer overridden: false\n");
}

TEST_F(DesktopDev, ConfigFollowsTheTestHostOnlyInATestBuild) {
  Outcome o = Run({"config"}, {{"KELVANE_TEST_HOST_URL", "http://[::1]:4000"}});
  ASSERT_EQ(o.code, 0) << o.err;
#ifdef KELVANE_TEST_OVERRIDES
  EXPECT_NE(o.out.find("host: http://[::1]:4000\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("issuer: http://[::1]:4127\nissuer overridden: true\n"), std::string::npos) << o.out;
#else
  EXPECT_NE(o.out.find("host: " KELVANE_DEFAULT_API_HOST "\n"), std::string::npos) << o.out;
#endif
}

TEST_F(DesktopDev, ConfigReportsAnInvalidModeWithItsHint) {
  Outcome o = Run({"config"}, {{"KELVANE_MODE", "REMOTE"}});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "invalid mode \"REMOTE\" (only \"remote\" accepted)\n"
            "  hint: remove the --mode flag or set KELVANE_MODE=remote\n");
}

TEST_F(DesktopDev, ConfigReportsABrokenUserFile) {
  ASSERT_FALSE(base::MkdirAll(home_ / ".kelvane"));
  ASSERT_FALSE(base::WriteFileInPlace(home_ / ".kelvane/config.json", "{\"projectId\": }"));
  Outcome o = Run({"config"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind(home_ / ".kelvane/config.json is not valid JSON: ", 0), 0u) << o.err;
}

TEST_F(DesktopDev, LogWritesThroughTheProcessLogger) {
  std::string log = home_ / "desktop.log";
  Outcome o = Run({"log", "warn", "auth.bootstrap-fetch-failed", "error=no route"},
                  {{"KELVANE_LOG_FILE", log}, {"KELVANE_LOG_FORMAT", "json"}});
  ASSERT_EQ(o.code, 0) << o.err;
  std::string text = base::ReadFile(log).value_or("");
  EXPECT_NE(text.find(R"("level":"WARN","msg":"auth.bootstrap-fetch-failed","error":"no route"})" "\n"),
            std::string::npos)
      << text;
  o = Run({"auth-header", "Bearer abc"}, {{"KELVANE_LOG_LEVEL", "debug"}});
  EXPECT_NE(o.err.find(R"(level=DEBUG msg="auth header fetched" header="Bearer <redacted:3>")"), std::string::npos)
      << o.err;
}

TEST_F(DesktopDev, UnknownCommandsGetTheUsage) {
  for (const auto& args : {std::vector<std::string>{}, {"nonsense"}, {"config", "extra"}, {"log", "info"},
                           {"log", "info", "message", "not-a-pair"}, {"auth-header"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("usage"), std::string::npos) << o.err;
  }
}

}  // namespace
