/*
 * Checks how Env turns "NAME=value" entries into a name table and how its typed getters read that
 * table. FromEntries builds the table from given strings, NewEnv copies the process environment
 * when called, and a default-constructed Env holds nothing, so getters return their fallbacks. The
 * table-driven test reads each entry through a fresh one-entry Env, so one case cannot affect
 * another.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "clientconfig/env.h"

namespace clientconfig {
namespace {

TEST(Env, EntriesSplitAtTheFirstEqualsSign) {
  // Each entry is split at its first "=" only, so "B=x=y" keeps "x=y" as the value.
  Env env = Env::FromEntries({"A=1", "NO_EQUALS_SIGN", "=C:=C:\\work", "A=2", "a=3", "B=x=y", "EMPTY="});
  EXPECT_EQ(env.Get("A"), "2");  // the later entry wins
  EXPECT_EQ(env.Get("a"), "3");  // names are case-sensitive
  EXPECT_EQ(env.Get("B"), "x=y");
  EXPECT_EQ(env.Get("EMPTY"), "");
  // An entry with no "=" reads back as empty, the same as a name that was never set.
  EXPECT_EQ(env.Get("NO_EQUALS_SIGN"), "");
  // Windows keeps per-drive folders in entries that begin with "=": they
  // land under the empty name, which no getter reads.
  EXPECT_EQ(env.Get(""), "C:=C:\\work");
  // The name is empty, not "C:": only the text before the first "=" is the name, and here there is
  // none.
  EXPECT_EQ(env.Get("C:"), "");
}

// NewEnv copies the environment rather than reading it live, so a change made after the copy shows
// only in a new snapshot.
TEST(Env, SnapshotSeesTheProcessEnvironmentWhenTaken) {
  ::setenv("KELVANE_PROJECT_ID", "before", 1);
  Env env = NewEnv();
  ::setenv("KELVANE_PROJECT_ID", "after", 1);
  EXPECT_EQ(env.ProjectID(), "before");
  EXPECT_EQ(NewEnv().ProjectID(), "after");
  ::unsetenv("KELVANE_PROJECT_ID");
}

// Turns a boolean getter's result into text so every case in the table compares strings.
std::string YesNo(bool b) { return b ? "true" : "false"; }

TEST(Env, GetterRules) {
  struct Case {
    std::string entry;
    std::string (*read)(const Env&);
    std::string want;
  };
  // The unary plus turns each captureless lambda into a plain function pointer, the type the read
  // field holds.
  const auto auto_create = +[](const Env& e) { return YesNo(e.AutoCreate()); };
  const auto corund_real = +[](const Env& e) { return YesNo(e.CorundReal()); };
  const auto max_bytes = +[](const Env& e) { return std::to_string(e.MaxFileBytes()); };
  const auto level = +[](const Env& e) { return e.LogLevel(); };
  const auto format = +[](const Env& e) { return e.LogFormat(); };
  const auto no_color = +[](const Env& e) { return YesNo(e.NoColor()); };
  const auto dumb = +[](const Env& e) { return YesNo(e.IsTerminalDumb()); };
  const auto issuer_override = +[](const Env& e) { return YesNo(e.HasOIDCIssuerOverride()); };
  // The flags are on only for exactly "1". The byte limit takes plain decimal, with a leading "+"
  // allowed, and reads 0 for negatives, suffixes, leading blanks and values too large to fit.
  // Level and format are lowercased but must name a known value. NO_COLOR counts when set to
  // anything non-empty, even "0", and TERM must be exactly lowercase "dumb".
  const std::vector<Case> cases = {
      {"KELVANE_AUTO_CREATE=1", auto_create, "true"},
      {"KELVANE_AUTO_CREATE=true", auto_create, "false"},
      {"KELVANE_AUTO_CREATE= 1", auto_create, "false"},
      {"KELVANE_CORUND_REAL=1", corund_real, "true"},
      {"KELVANE_CORUND_REAL=yes", corund_real, "false"},
      {"KELVANE_MAX_FILE_BYTES=1048576", max_bytes, "1048576"},
      {"KELVANE_MAX_FILE_BYTES=+7", max_bytes, "7"},
      {"KELVANE_MAX_FILE_BYTES=0", max_bytes, "0"},
      {"KELVANE_MAX_FILE_BYTES=-5", max_bytes, "0"},
      {"KELVANE_MAX_FILE_BYTES=10k", max_bytes, "0"},
      {"KELVANE_MAX_FILE_BYTES= 10", max_bytes, "0"},
      {"KELVANE_MAX_FILE_BYTES=99999999999999999999", max_bytes, "0"},
      {"KELVANE_LOG_LEVEL=DEBUG", level, "debug"},
      {"KELVANE_LOG_LEVEL=Warn", level, "warn"},
      {"KELVANE_LOG_LEVEL=warning", level, ""},
      {"KELVANE_LOG_LEVEL= debug", level, ""},
      {"KELVANE_LOG_FORMAT=JSON", format, "json"},
      {"KELVANE_LOG_FORMAT=Pretty", format, "pretty"},
      {"KELVANE_LOG_FORMAT=text", format, ""},
      {"NO_COLOR=0", no_color, "true"},
      {"NO_COLOR=", no_color, "false"},
      {"TERM=dumb", dumb, "true"},
      {"TERM=DUMB", dumb, "false"},
      {"KELVANE_OIDC_ISSUER=https://x", issuer_override, "true"},
      {"KELVANE_OIDC_ISSUER=", issuer_override, "false"},
  };
  // The entry is streamed after the check so a failure names the case that broke.
  for (const Case& c : cases) EXPECT_EQ(c.read(Env::FromEntries({c.entry})), c.want) << c.entry;
}

// With an empty default, ProgramFiles and LocalAppData supply their own; LocalAppData builds it
// from HOME in the real process environment, which is why HOME is set with setenv rather than in
// the table.
TEST(Env, GettersWithFallbacks) {
  Env none;
  Env set = Env::FromEntries({"SHELL=/bin/zsh", "PROGRAMFILES=D:\\Apps", "LOCALAPPDATA=/data/local"});
  EXPECT_EQ(set.Shell("/bin/sh"), "/bin/zsh");
  EXPECT_EQ(none.Shell("/bin/sh"), "/bin/sh");
  EXPECT_EQ(set.ProgramFiles("E:\\P"), "D:\\Apps");
  EXPECT_EQ(none.ProgramFiles("E:\\P"), "E:\\P");
  EXPECT_EQ(none.ProgramFiles(""), "C:\\Program Files");
  EXPECT_EQ(set.LocalAppData("/x"), "/data/local");
  EXPECT_EQ(none.LocalAppData("/x"), "/x");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(none.LocalAppData(""), "/home/someone/AppData/Local");
  // The development bypass is never honoured, whatever the table holds.
  Env bypass = Env::FromEntries({"KELVANE_DEV_AUTH_BYPASS_TOKEN=t", "KELVANE_ALLOW_DEV_BYPASS=1"});
  // The token itself is still readable; only the permission and the combined check stay false.
  EXPECT_EQ(bypass.DevAuthBypassToken(), "t");
  EXPECT_FALSE(bypass.AllowDevBypass());
  EXPECT_FALSE(bypass.HasDevAuthBypass());
}

}  // namespace
}  // namespace clientconfig
