// desktop-dev as the user runs it: each test starts it as a process of its
// own in a temporary home.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <regex>
#include <string>

#include "auth/token_set.h"
#include "base/files.h"
#include "base/strings.h"
#include "desktop/fixtures.h"
#include "desktop/run_program.h"
#include "identity/identity.h"
#include "testhost/desktop_api.h"
#include "testhost/oidc_provider.h"

namespace {

using desktoptest::Outcome;
using desktoptest::TempHome;

// home_ serves as the program's HOME and scratch_ as the working directory for each run.
class DesktopDev : public ::testing::Test {
 protected:
  // emplace leaves a PATH or HOME the caller already passed as it is; the program path goes first
  // in argv.
  Outcome Run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
    env.emplace("PATH", "/usr/bin:/bin");
    env.emplace("HOME", home_.path());
    args.insert(args.begin(), desktoptest::DesktopDev());
    return desktoptest::RunProgram(args, env, scratch_.path());
  }

  // Runs a shell script on a private session bus where gnome-keyring,
  // unlocked from standard input as a login would, answers as the Secret
  // Service; $DEV is desktop-dev.
  Outcome RunWithKeyring(const std::string& script, std::map<std::string, std::string> env = {}) {
    // The runtime directory is private (0700) inside the temporary home.
    std::string runtime = home_ / "run";
    EXPECT_FALSE(base::MkdirAll(runtime, 0700));
    env.emplace("PATH", "/usr/bin:/bin");
    env.emplace("HOME", home_.path());
    env.emplace("XDG_RUNTIME_DIR", runtime);
    env.emplace("DEV", desktoptest::DesktopDev());
    // Exit 90 tells a keyring start-up failure apart from the scripts' own exit 1.
    std::string body =
        "printf %s test-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 90\n" +
        script;
    // dbus-run-session gives the script a bus of its own, which ends when the script ends.
    return desktoptest::RunProgram({"/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", body}, env,
                                   scratch_.path());
  }
  std::string CredPath() const { return home_ / ".kelvane/credentials.json"; }
  std::string KeyPath() const { return home_ / ".kelvane/.cred-key"; }

  TempHome home_;
  TempHome scratch_;
};

// The host and profile variables given here are not honoured: the defaults are printed unchanged.
TEST_F(DesktopDev, ConfigPrintsTheResolvedProfile) {
  Outcome o = Run({"config"}, {{"KELVANE_HOST_URL", "http://127.0.0.1:1"}, {"KELVANE_PROFILE", "other"}});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out,
            "profile: cloud\nmode: remote\nhost: " KELVANE_DEFAULT_API_HOST
            "\nscopes: openid offline_access profile email\nissuer: " KELVANE_DEFAULT_OIDC_ISSUER
            "\nissuer overridden: false\n");
}

// The test-host URL counts only in builds with the override flag; the issuer then sits on its port
// plus 127, 4000 giving 4127.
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

// The mode match is case-sensitive; the error and its hint go to standard error with exit 1 and
// nothing on standard output.
TEST_F(DesktopDev, ConfigReportsAnInvalidModeWithItsHint) {
  Outcome o = Run({"config"}, {{"KELVANE_MODE", "REMOTE"}});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "invalid mode \"REMOTE\" (only \"remote\" accepted)\n"
            "  hint: remove the --mode flag or set KELVANE_MODE=remote\n");
}

// Malformed JSON in the user file fails with a message that starts with the file's path.
TEST_F(DesktopDev, ConfigReportsABrokenUserFile) {
  ASSERT_FALSE(base::MkdirAll(home_ / ".kelvane"));
  ASSERT_FALSE(base::WriteFileInPlace(home_ / ".kelvane/config.json", "{\"projectId\": }"));
  Outcome o = Run({"config"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err.rfind(home_ / ".kelvane/config.json is not valid JSON: ", 0), 0u) << o.err;
}

// The printed fingerprint equals the one loaded from the same key files, and a second run reprints
// it, so existing keys are reused.
TEST_F(DesktopDev, FingerprintMakesTheKeyFilesTheDaemonOpens) {
  Outcome o = Run({"fingerprint"});
  ASSERT_EQ(o.code, 0) << o.err;
  auto daemon = identity::Load(home_ / ".kelvane");
  ASSERT_TRUE(daemon.ok()) << daemon.error().Message();
  EXPECT_EQ(o.out, daemon->FingerprintHex() + "\n");
  EXPECT_EQ(Run({"fingerprint"}).out, o.out);
}

// A KEY=VALUE word becomes a field of the JSON record in the log file.
TEST_F(DesktopDev, LogWritesThroughTheProcessLogger) {
  std::string log = home_ / "desktop.log";
  Outcome o = Run({"log", "warn", "auth.bootstrap-fetch-failed", "error=no route"},
                  {{"KELVANE_LOG_FILE", log}, {"KELVANE_LOG_FORMAT", "json"}});
  ASSERT_EQ(o.code, 0) << o.err;
  std::string text = base::ReadFile(log).value_or("");
  EXPECT_NE(text.find(R"("level":"WARN","msg":"auth.bootstrap-fetch-failed","error":"no route"})" "\n"),
            std::string::npos)
      << text;
  // At debug level the text record on standard error hides the token but keeps its length, 3 for
  // "abc".
  o = Run({"auth-header", "Bearer abc"}, {{"KELVANE_LOG_LEVEL", "debug"}});
  EXPECT_NE(o.err.find(R"(level=DEBUG msg="auth header fetched" header="Bearer <redacted:3>")"), std::string::npos)
      << o.err;
}

// A set writes both stores; the file is read back through the file backend, and no probe entry is
// left in the Secret Service.
TEST_F(DesktopDev, KeychainStoresInTheSecretServiceAndTheFile) {
  Outcome o = RunWithKeyring(R"sh(
$DEV keychain set hydra-tokens:cloud V || exit 1
echo "os=$(secret-tool lookup service com.kelvane.cli account hydra-tokens:cloud)"
$DEV keychain set second W || exit 1
echo "file=$(KELVANE_KEYCHAIN_BACKEND=file $DEV keychain get hydra-tokens:cloud)"
echo "file=$(KELVANE_KEYCHAIN_BACKEND=file $DEV keychain get second)"
echo "probe=$(secret-tool search --all service com.kelvane.cli account _kelvane_probe_ 2>&1)"
)sh");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "os=V\nfile=V\nfile=W\nprobe=\n") << o.err;
  std::string text = base::ReadFile(CredPath()).value_or("");
  // The credential file is JSON with exactly version, salt, iv, tag and data, in that order.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"v\": 1,\n  \"salt\": \"[^\"]+\",\n  \"iv\": \"[^\"]+\",\n"
                                                "  \"tag\": \"[^\"]+\",\n  \"data\": \"[^\"]+\"\n\\}")))
      << text;
  EXPECT_EQ(desktoptest::ModeOf(CredPath()), 0600u);
  EXPECT_EQ(desktoptest::ModeOf(KeyPath()), 0600u);
  // Both files are owner-only, and the key file holds 32 bytes.
  EXPECT_EQ(base::ReadFile(KeyPath()).value_or("").size(), 32u);
}

// With the file backend a set never reaches the Secret Service, yet a plain get still finds V, in
// the file.
TEST_F(DesktopDev, KeychainBackendFileLeavesTheSecretServiceAlone) {
  Outcome o = RunWithKeyring(R"sh(
KELVANE_KEYCHAIN_BACKEND=file $DEV keychain set acct V || exit 1
echo "os=[$(secret-tool lookup service com.kelvane.cli account acct)]"
echo "get=$($DEV keychain get acct)"
)sh");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "os=[]\nget=V\n") << o.err;
  EXPECT_TRUE(base::FileExists(CredPath()));
}

// A get returns the Secret Service value over the file's; delete clears both, and a get afterwards
// exits 1 with "auth: no entry".
TEST_F(DesktopDev, KeychainReadsPreferTheSecretServiceAndDeleteClearsBoth) {
  Outcome o = RunWithKeyring(R"sh(
$DEV keychain set acct both || exit 1
printf %s os-only | secret-tool store --label=other service com.kelvane.cli account acct
echo "get=$($DEV keychain get acct)"
$DEV keychain delete acct || exit 1
echo "os=[$(secret-tool lookup service com.kelvane.cli account acct)]"
$DEV keychain get acct
echo "rc=$?"
)sh");
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(o.out, "get=os-only\nos=[]\nrc=1\n");
  EXPECT_NE(o.err.find("auth: no entry\n"), std::string::npos) << o.err;
}

TEST_F(DesktopDev, KeychainWithoutASecretServiceUsesTheFileAlone) {
  // No session bus at all, and a bus on which nobody answers as the Secret
  // Service (a keyring started on demand there has no unlocked collection).
  std::string script = "$DEV keychain set acct V && $DEV keychain get acct";
  for (bool bus : {false, true}) {
    SCOPED_TRACE(bus ? "a bus without a Secret Service" : "no bus");
    // The first pass starts with no file, so this relies on removing a missing file returning no
    // error; each pass then proves its own write.
    ASSERT_FALSE(base::RemoveFile(CredPath()));
    std::map<std::string, std::string> env = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", home_.path()}, {"DEV", desktoptest::DesktopDev()}};
    std::vector<std::string> argv = {"/bin/sh", "-c", script};
    // The bus pass runs the same script under a private session bus.
    if (bus) argv.insert(argv.begin(), {"/usr/bin/dbus-run-session", "--"});
    Outcome o = desktoptest::RunProgram(argv, env, scratch_.path());
    ASSERT_EQ(o.code, 0) << o.err;
    // (A keyring the bus starts on demand prints its settings there too.)
    EXPECT_TRUE(o.out == "V\n" || o.out.ends_with("\nV\n")) << o.out;
    EXPECT_TRUE(base::FileExists(CredPath()));
  }
}

#ifdef KELVANE_TEST_OVERRIDES
// The sign-in as a user goes through it: desktop-dev against the test host
// (its bootstrap names the client) and the issuer on its port plus 127,
// Debian's Chromium as the browser, gnome-keyring as the Secret Service.
TEST_F(DesktopDev, SignInBearerAndSignOutWithChromium) {
  const char* peers_env = std::getenv("CORUND_PEERS_DIR");
  std::string peers = peers_env ? peers_env : "/var/cache/corund-peers";
  // Skipped rather than failed when the browser or its driver is absent.
  if (!base::FileExists("/usr/bin/chromium") ||
      !base::FileExists(peers + "/playwright/node_modules/playwright-core/package.json"))
    GTEST_SKIP() << "Chromium or playwright-core is not installed (scripts/setup installs both)";
  auto pair = testhost::StartHostWithIssuer();
  ASSERT_TRUE(pair.ok()) << pair.error().Message();
  testhost::OIDCProvider& oidc = *pair->oidc;
  testhost::DesktopAPI api(*pair->host);
  // The bootstrap and the issuer must name the same client id, which later appears in the stored
  // token set.
  api.ServeBootstrap("kelvane-desktop", {"openid", "offline_access", "profile", "email"});
  oidc.SetClientID("kelvane-desktop");
  std::map<std::string, std::string> env = {
      {"KELVANE_TEST_HOST_URL", pair->host->URL()},
      {"CORUND_PEERS_DIR", peers},
      {"OPENER", std::string(std::getenv("CORUND_SOURCE_DIR")) + "/tests/desktop/chromium_open.cjs"}};
  const std::string stores = R"sh(
echo "os=$(secret-tool lookup service com.kelvane.cli account hydra-tokens:cloud)"
echo "file=$(KELVANE_KEYCHAIN_BACKEND=file $DEV keychain get hydra-tokens:cloud 2>&1)"
)sh";
  // Finds "\nKEY=" and returns the rest of that line, or "" when absent; the +2 skips the newline
  // and "=", so a key on the very first line is never found.
  auto line = [](const std::string& out, const std::string& key) {
    size_t at = out.find("\n" + key + "=");
    if (at == std::string::npos) return std::string();
    at += key.size() + 2;
    return out.substr(at, out.find('\n', at) - at);
  };

  // Signed in: the page Chromium rendered, the set in both stores, the bearer.
  Outcome o = RunWithKeyring("$DEV login node \"$OPENER\" || exit 1\n" + stores + "$DEV bearer || exit 1\n", env);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  for (const char* shown : {"status: 200\n", "content-type: text/html; charset=utf-8\n", "cache-control: no-store\n",
                            "title: Kelvane\n", "h1: You're signed in\n",
                            "p: You can close this tab and go back to Kelvane.\n",
                            "light: rgb(255, 255, 255) rgb(13, 13, 13) rgb(93, 93, 93)\n",
                            "dark: rgb(33, 33, 33) rgb(236, 236, 236) rgb(180, 180, 180)\n", "signed in\n"})
    EXPECT_NE(o.out.find(shown), std::string::npos) << shown << " not in:\n" << o.out;
  std::string os = line(o.out, "os");
  // Both stores hold the same serialized token set.
  EXPECT_EQ(line(o.out, "file"), os);
  auto set = auth::ParseTokenSet(os);
  ASSERT_TRUE(set.ok()) << o.out;
  EXPECT_EQ(set->ClientID, "kelvane-desktop");
  EXPECT_EQ(set->Issuer, oidc.Issuer());
  EXPECT_EQ(set->Scope, "openid offline_access profile email");
  EXPECT_TRUE(oidc.AccessTokenActive(set->AccessToken));
  EXPECT_TRUE(o.out.ends_with("\nBearer " + set->AccessToken + "\n")) << o.out;
  // A fresh sign-in hands out its bearer without refreshing.
  EXPECT_EQ(oidc.CallCounts().refresh_grants, 0);

  // A sign-in whose access token is already inside the refresh margin: ten
  // callers at once cause one refresh, and every one of them gets the new
  // token (a second spend of the old refresh token would have revoked the
  // grant).
  oidc.SetAccessTokenLifetime(30, 3600);
  o = RunWithKeyring("$DEV login node \"$OPENER\" >/dev/null || exit 1\n$DEV bearer 10 || exit 1\n" + stores, env);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  // Ten concurrent callers caused exactly one refresh grant.
  EXPECT_EQ(oidc.CallCounts().refresh_grants, 1);
  set = auth::ParseTokenSet(line(o.out, "os"));
  ASSERT_TRUE(set.ok()) << o.out;
  EXPECT_EQ(line(o.out, "file"), line(o.out, "os"));
  // ExpiresIn of 3600 shows both stores now hold the refreshed set.
  EXPECT_EQ(set->ExpiresIn, 3600);
  EXPECT_TRUE(oidc.AccessTokenActive(set->AccessToken));
  std::string bearers;
  for (int i = 0; i < 10; ++i) bearers += "Bearer " + set->AccessToken + "\n";
  // Everything before "os=" is the ten bearer lines, all with the new token.
  EXPECT_EQ(o.out.substr(0, o.out.find("os=")), bearers);

  // Signed out: revoked at the issuer, gone from both stores.
  o = RunWithKeyring("$DEV logout || exit 1\n" + stores, env);
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  EXPECT_EQ(oidc.CallCounts().revocations, 1);
  EXPECT_FALSE(oidc.RefreshTokenActive(set->RefreshToken));
  EXPECT_FALSE(oidc.AccessTokenActive(set->AccessToken));
  EXPECT_EQ(line(o.out, "os"), "");
  // The file backend's error reaches the output through the script's 2>&1.
  EXPECT_EQ(line(o.out, "file"), "auth: no entry");
}
#endif

TEST_F(DesktopDev, UnknownCommandsGetTheUsage) {
  // Each list has a missing, extra or malformed word, such as a bearer count of 0 or "x", and must
  // exit 2 with a usage message.
  for (const auto& args : {std::vector<std::string>{}, {"nonsense"}, {"config", "extra"}, {"log", "info"},
                           {"log", "info", "message", "not-a-pair"}, {"auth-header"},
                           {"keychain", "get"}, {"keychain", "set", "a"}, {"keychain", "list", "a"},
                           {"login"}, {"bearer", "0"}, {"bearer", "x"}, {"bearer", "1", "2"}, {"logout", "now"}}) {
    Outcome o = Run(args);
    EXPECT_EQ(o.code, 2);
    EXPECT_NE(o.err.find("usage"), std::string::npos) << o.err;
  }
}

}  // namespace
