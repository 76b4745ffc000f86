/*
 * Tests how the client configuration store turns a user file, a project file and environment
 * entries into one active profile, host URL and OIDC issuer. The store decides once, when it is
 * built. On success it reports the built-in cloud profile with the build's default host and
 * issuer. On failure it carries a ConfigError of kind "config", reports empty values, and hands
 * back that same error from later Resolve calls. Files come from explicit paths or by default from
 * $HOME and the working folder, and IssuerFor gives loopback hosts an issuer of their own.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "clientconfig/config_error.h"
#include "clientconfig/config_store.h"
#include "clientconfig/host_resolution.h"
#include "desktop/fixtures.h"

namespace clientconfig {
namespace {

using desktoptest::TempHome;

// Every JSON syntax or type error ends with this hint.
const std::string kFileHint = "fix the JSON syntax (trailing commas, unquoted keys, mismatched braces are common causes)";

struct StoreCase {
  std::string name;
  std::optional<std::string> user_file;     // nullopt: no file
  std::optional<std::string> project_file;  // nullopt: no file
  // Applied only when a user file is written; 0000 makes it unreadable for the permission-denied
  // case.
  mode_t user_mode = 0600;
  std::vector<std::string> env;
  // Empty: resolution succeeds with the built-in profile. Otherwise the
  // error's text, with "{user}" and "{project}" standing for the paths.
  std::string want_error;
};

// Replaces every "{user}" and then every "{project}" so expected messages can name the per-test
// temporary paths.
std::string Expand(std::string text, const std::string& user, const std::string& project) {
  for (auto [key, value] : {std::pair<std::string, std::string>{"{user}", user}, {"{project}", project}})
    for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// KELVANE_MODE passes only when empty or exactly "remote"; "REMOTE" fails like "local", so the
// comparison is case-sensitive.
TEST(ConfigStore, Resolution) {
  const std::vector<StoreCase> cases = {
      {"no files", std::nullopt, std::nullopt},
      {"a zero-byte user file", "", std::nullopt},
      {"both files empty records", "{}", "null"},
      {"a user file whose profile names another host",
       R"({"defaultProfile":"mine","profiles":{"mine":{"mode":"remote","hostUrl":"https://other.example",)"
       R"("oidcIssuer":"https://id.other.example","clientId":"c","scopes":["x"]}},"projectId":"p","extra":[1,2]})",
       std::nullopt},
      {"variables that name another host, issuer or profile", std::nullopt, std::nullopt, 0600,
       {"KELVANE_HOST_URL=http://127.0.0.1:9999", "KELVANE_OIDC_ISSUER=https://id.other.example",
        "KELVANE_PROFILE=mine"}},
      {"mode empty", std::nullopt, std::nullopt, 0600, {"KELVANE_MODE="}},
      {"mode remote", std::nullopt, std::nullopt, 0600, {"KELVANE_MODE=remote"}},
      {"mode REMOTE", std::nullopt, std::nullopt, 0600, {"KELVANE_MODE=REMOTE"},
       "invalid mode \"REMOTE\" (only \"remote\" accepted)\n  hint: remove the --mode flag or set KELVANE_MODE=remote"},
      {"mode local", std::nullopt, std::nullopt, 0600, {"KELVANE_MODE=local"},
       "invalid mode \"local\" (only \"remote\" accepted)\n  hint: remove the --mode flag or set KELVANE_MODE=remote"},
      {"maxFileBytes as text in the project file", std::nullopt, R"({"maxFileBytes":"1024"})", 0600, {},
       "{project} is not valid JSON: json: cannot unmarshal string into field RawConfigFile.maxFileBytes of type "
       "int64\n  hint: " + kFileHint},
      {"a missing colon in the user file", R"({"projectId" "p"})", std::nullopt, 0600, {},
       "{user} is not valid JSON: invalid character \"\\\"\" at offset 15\n  hint: " + kFileHint},
      {"white space only", " \n", std::nullopt, 0600, {},
       "{user} is not valid JSON: unexpected end of JSON input\n  hint: " + kFileHint},
      {"an array instead of an object", "[]", std::nullopt, 0600, {},
       "{user} is not valid JSON: json: cannot unmarshal array into field RawConfigFile of type object\n  hint: " +
           kFileHint},
      {"scopes of the wrong type", R"({"profiles":{"p":{"scopes":"openid"}}})", std::nullopt, 0600, {},
       "{user} is not valid JSON: json: cannot unmarshal string into field RawConfigFile.profiles.scopes of type "
       "array\n  hint: " + kFileHint},
      {"an unreadable user file", "{}", std::nullopt, 0000, {},
       "could not read {user}: open {user}: permission denied\n  hint: check the file exists and is readable "
       "(chmod 600 for the user config)"},
      {"the user file is checked before the mode", "{", std::nullopt, 0600, {"KELVANE_MODE=REMOTE"},
       "{user} is not valid JSON: unexpected end of JSON input\n  hint: " + kFileHint},
  };
  for (const StoreCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    std::string user = home / ".kelvane/config.json", project = home / "work/.kelvane/config.json";
    ASSERT_FALSE(base::MkdirAll(base::DirName(user)));
    ASSERT_FALSE(base::MkdirAll(base::DirName(project)));
    if (c.user_file) {
      ASSERT_FALSE(base::WriteFileInPlace(user, *c.user_file, c.user_mode));
    }
    if (c.project_file) {
      ASSERT_FALSE(base::WriteFileInPlace(project, *c.project_file));
    }
    // Modes count as they would for an ordinary user, also when the tests run as root.
    desktoptest::WithoutFileOverride as_user;
    auto [store, err] = NewConfigStoreImplAtPaths(Env::FromEntries(c.env), user, project);
    // In these success cases the store still reports the default profile, host and issuer, even
    // where a file or variable names another host, issuer or profile.
    if (c.want_error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(store->ActiveProfile(), CloudProfile(std::string(DefaultAPIHost())));
      EXPECT_EQ(store->HostURL(), DefaultAPIHost());
      EXPECT_EQ(store->OIDCIssuer(), DefaultOIDCIssuer());
      EXPECT_FALSE(store->IssuerOverridden());
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Message(), Expand(c.want_error, user, project));
      // Beyond its text, the error must hold a ConfigError record.
      const ConfigError* record = err.As<ConfigError>();
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->Kind, "config");
      EXPECT_EQ(store->ActiveProfile(), Profile{});
      EXPECT_EQ(store->HostURL(), "");
      EXPECT_EQ(store->OIDCIssuer(), "");
      EXPECT_FALSE(store->IssuerOverridden());
    }
  }
}

TEST(ConfigStore, TheBuiltInProfile) {
  Profile p = CloudProfile("https://h.example");
  EXPECT_EQ(p.Name, "cloud");
  EXPECT_EQ(p.Mode, "remote");
  EXPECT_EQ(p.HostURL, "https://h.example");
  EXPECT_EQ(p.OIDCIssuer, "");
  EXPECT_EQ(p.ClientID, "");
  EXPECT_EQ(p.Scopes, (std::vector<std::string>{"openid", "offline_access", "profile", "email"}));
}

TEST(ConfigStore, AFailureIsKeptAndNoFileIsReadAgain) {
  TempHome home;
  std::string user = home / "config.json";
  ASSERT_FALSE(base::WriteFileInPlace(user, "{"));
  auto [store, err] = NewConfigStoreImplAtPaths(Env(), user, home / "absent.json");
  ASSERT_TRUE(err);
  // Mended on disk: the store has already decided.
  ASSERT_FALSE(base::WriteFileInPlace(user, "{}"));
  // The file now parses, yet the store keeps its failed state and Resolve returns the very same
  // error, so nothing is read again.
  EXPECT_EQ(store->ActiveProfile(), Profile{});
  EXPECT_EQ(store->OIDCIssuer(), "");
  EXPECT_TRUE(store->Resolve().SameAs(err));
}

TEST(ConfigStore, TheDefaultPathsAreInTheHomeAndWorkingFolders) {
  TempHome home;
  ASSERT_FALSE(base::MkdirAll(home / ".kelvane"));
  ASSERT_FALSE(base::WriteFileInPlace(home / ".kelvane/config.json", "{"));
  ::setenv("HOME", home.path().c_str(), 1);
  auto user = NewConfigStoreImpl(Env());
  ASSERT_TRUE(user.err);
  // The default user path is $HOME/.kelvane/config.json, and the message names it in full.
  EXPECT_EQ(user.err.Message().rfind(home / ".kelvane/config.json is not valid JSON: ", 0), 0u)
      << user.err.Message();

  ASSERT_FALSE(base::MkdirAll(home / "project/.kelvane"));
  ASSERT_FALSE(base::WriteFileInPlace(home / "project/.kelvane/config.json", "["));
  ::setenv("HOME", (home / "elsewhere").c_str(), 1);
  // HOME now points at a folder without a config, so only the project file can fail; the working
  // folder is restored before any assertion so a failing check cannot leave it changed.
  std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(home / "project");
  auto project = NewConfigStoreImpl(Env());
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(project.err);
  // The project path appears relative, so it is resolved against the working folder when the store
  // is built.
  EXPECT_EQ(project.err.Message().rfind(".kelvane/config.json is not valid JSON: ", 0), 0u) << project.err.Message();
}

TEST(ConfigStore, TheTestHostReplacesTheDefaultOnlyInATestBuild) {
  auto [store, err] = NewConfigStoreImplAtPaths(Env::FromEntries({"KELVANE_TEST_HOST_URL=http://127.0.0.1:8080"}),
                                                "/nonexistent/a.json", "/nonexistent/b.json");
  ASSERT_FALSE(err) << err.Message();
  // In a test build the variable replaces the host and the issuer follows the loopback rule below
  // (8080 gives 8207); otherwise the variable is ignored.
  if (TestOverridesCompiled()) {
    EXPECT_EQ(store->HostURL(), "http://127.0.0.1:8080");
    EXPECT_EQ(store->OIDCIssuer(), "http://127.0.0.1:8207");
    EXPECT_TRUE(store->IssuerOverridden());
  } else {
    EXPECT_EQ(store->HostURL(), DefaultAPIHost());
    EXPECT_EQ(store->OIDCIssuer(), DefaultOIDCIssuer());
    EXPECT_FALSE(store->IssuerOverridden());
  }
}

TEST(Issuer, LoopbackHostsGetTheirOwnIssuer) {
  struct Case {
    std::string host_url;
    std::string want;  // empty: the build's default issuer, not overridden
  };
  // The cases expect the host port plus 127, with the scheme's default (443 for https, 80
  // otherwise) when the port is absent, empty, zero or not a number; the issuer is always http,
  // and user info, path and query are dropped.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8207"},
      {"http://localhost:8080/api", "http://localhost:8207"},
      {"http://localhost", "http://localhost:207"},
      {"https://localhost", "http://localhost:570"},
      {"HTTPS://localhost/", "http://localhost:570"},
      {"http://localhost:0", "http://localhost:207"},
      {"http://localhost:", "http://localhost:207"},
      {"https://localhost:abc", "http://localhost:570"},
      {"http://user:pw@127.0.0.1:9000", "http://127.0.0.1:9127"},
      {"http://[::1]:3000/path", "http://[::1]:3127"},
      {"https://[::1]", "http://[::1]:570"},
      {"ws://[::1]?q", "http://[::1]:207"},
      {"https://app.example.com", ""},
      {"http://127.0.0.2:8080", ""},
      {"http://LOCALHOST:8080", ""},
      {"http://localhost.example.com:8080", ""},
      {"http://[::2]:8080", ""},
      {"http://[::1", ""},
      {"localhost:8080", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    Issuer got = IssuerFor(c.host_url);
    if (c.want.empty()) {
      EXPECT_EQ(got.URL, DefaultOIDCIssuer()) << c.host_url;
      EXPECT_FALSE(got.Overridden) << c.host_url;
    } else {
      EXPECT_EQ(got.URL, c.want) << c.host_url;
      EXPECT_TRUE(got.Overridden) << c.host_url;
    }
  }
}

}  // namespace
}  // namespace clientconfig
