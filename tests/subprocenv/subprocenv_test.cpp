#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "subprocenv/subprocenv.h"

namespace subprocenv {
namespace {

TEST(Allowlist, HoldsTheCommonThenTheWindowsNames) {
  const auto& names = Allowlist();
  ASSERT_EQ(names.size(), 53u);
  EXPECT_EQ(names.front(), "HOME");
  EXPECT_EQ(names[29], "CLAUDE_CODE_GIT_BASH_PATH");
  EXPECT_EQ(names[30], "SSH_AUTH_SOCK");
  EXPECT_EQ(names[31], "USERPROFILE");
  EXPECT_EQ(names.back(), "OS");
}

TEST(Filter, KeepsAllowedNamesInAnyCaseAndDropsTheRest) {
  EnvList in = {"PATH=/usr/bin", "ANTHROPIC_API_KEY=sk-1", "=C:=C:\\work", "Path=C:\\Windows",
                "novalue",       "ProgramFiles(x86)=C:\\P", "CORUND_BEARER=b",  "https_proxy=http://p:3128",
                "HOME=/home/u",  "LANG="};
  EnvList want = {"PATH=/usr/bin", "Path=C:\\Windows", "ProgramFiles(x86)=C:\\P", "https_proxy=http://p:3128",
                  "HOME=/home/u", "LANG="};
  EXPECT_EQ(Filter(in), want);
  EXPECT_EQ(EnvKey("path=x"), "PATH");
  EXPECT_EQ(EnvKey("=C:=x"), std::nullopt);
  EXPECT_EQ(EnvKey("noequals"), std::nullopt);
}

TEST(FromParent, NeverPassesTheDaemonsSecrets) {
  setenv("CORUND_BEARER", "bearer-value", 1);
  setenv("ANTHROPIC_API_KEY", "sk-test", 1);
  setenv("HOME", "/home/tester", 1);
  EnvList env = FromParent();
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=/home/tester"), env.end());
  for (const auto& e : env) {
    EXPECT_EQ(e.find("bearer-value"), std::string::npos) << e;
    EXPECT_EQ(e.find("sk-test"), std::string::npos) << e;
  }
  unsetenv("CORUND_BEARER");
  unsetenv("ANTHROPIC_API_KEY");
}

// A program that reaches the display or the session bus acts as the user in
// the desktop's windows; the SSH agent only signs.
TEST(Filter, PassesTheSshAgentButNothingThatReachesTheDesktopSession) {
  EnvList in = {"SSH_AUTH_SOCK=/run/user/1000/ssh", "DISPLAY=:0", "XAUTHORITY=/home/u/.Xauthority",
                "WAYLAND_DISPLAY=wayland-0", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/1000/bus",
                "XDG_RUNTIME_DIR=/run/user/1000"};
  EXPECT_EQ(Filter(in), EnvList{"SSH_AUTH_SOCK=/run/user/1000/ssh"});
}

TEST(Append, OverwritesTheFirstEntryOfTheSameNameOrAppends) {
  EnvList env = {"PATH=/usr/bin", "HOME=/h", "PATH=/second"};
  struct Case {
    std::string key, value;
    EnvList want;
  };
  for (const Case& c : {
           Case{"PATH", "/opt/bin", {"PATH=/opt/bin", "HOME=/h", "PATH=/second"}},
           Case{"KELVANE_MCP_URL", "http://127.0.0.1:1/mcp/t",
                {"PATH=/usr/bin", "HOME=/h", "PATH=/second", "KELVANE_MCP_URL=http://127.0.0.1:1/mcp/t"}},
           Case{"PATH", "", env},  // an empty value neither sets nor removes
           Case{"", "x", env},
           Case{"Path", "C:\\bin", {"PATH=/usr/bin", "HOME=/h", "PATH=/second", "Path=C:\\bin"}},
       }) {
    EXPECT_EQ(Append(env, c.key, c.value), c.want) << c.key << "=" << c.value;
  }
  EXPECT_EQ(AppendAll({"A=1"}, {{"B", "2"}, {"A", "3"}, {"C", ""}}), (EnvList{"A=3", "B=2"}));
}

}  // namespace
}  // namespace subprocenv
