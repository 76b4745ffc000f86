/*
 * Checks how the desktop state becomes text. StatusLine gives each phase its user-facing words and
 * adds the workspace name only in some signed-in phases: "Connecting to Team…" for connecting, a
 * "· Team" suffix for the others. SignedIn tells which phases count as signed in, and an unknown
 * phase shows as its own name. StateJSON writes keys in a fixed order, leaves out empty strings
 * and always writes startAtLogin.
 */
#include "desktopservices/state.h"

#include <gtest/gtest.h>

namespace desktopservices {
namespace {

TEST(StatusLine, PerPhaseWithAndWithoutAWorkspace) {
  struct Case {
    std::string_view phase;
    std::string bare;
    std::string with_team;
    bool signed_in;
  };
  // The error phase counts as signed in but never shows the workspace, and the unknown "mystery"
  // phase falls through unchanged.
  const Case cases[] = {
      {phase::kStarting, "Starting\u2026", "Starting\u2026", false},
      {phase::kSignedOut, "Signed out", "Signed out", false},
      {phase::kSigningIn, "Signing in\u2026", "Signing in\u2026", false},
      {phase::kConnecting, "Connecting\u2026", "Connecting to Team\u2026", true},
      {phase::kWaitingCLI, "Running from the terminal", "Running from the terminal \u00b7 Team", true},
      {phase::kRunning, "Connected", "Connected \u00b7 Team", true},
      {phase::kReconnecting, "Reconnecting", "Reconnecting \u00b7 Team", true},
      {phase::kPaused, "Paused", "Paused \u00b7 Team", true},
      {phase::kError, "Not connected", "Not connected", true},
      {"mystery", "mystery", "mystery", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StatusLine(c.phase, ""), c.bare) << c.phase;
    EXPECT_EQ(StatusLine(c.phase, "Team"), c.with_team) << c.phase;
    EXPECT_EQ(SignedIn(c.phase), c.signed_in) << c.phase;
  }
}

TEST(StateJSON, KeysInOrderAndEmptyTextsLeftOut) {
  State s;
  s.Phase = "signed-out";
  s.Status = "Signed out";
  s.Host = "http://h";
  s.Home = "/home/u";
  // Account, signInUrl, workspace and the other empty texts are absent, while startAtLogin appears
  // even though it is false.
  EXPECT_EQ(StateJSON(s),
            R"({"phase":"signed-out","status":"Signed out","host":"http://h","home":"/home/u","startAtLogin":false})");
  s.Account = "a@b";
  s.SignInURL = "http://i/auth";
  s.Workspace = "W";
  s.WorkspaceID = "ws";
  s.Computer = "box";
  s.StartAtLogin = true;
  s.Notice = "n";
  s.Error = "e";
  // With every field set, the account and signInUrl keys fall between host and home, and notice
  // and error come last.
  EXPECT_EQ(StateJSON(s),
            R"({"phase":"signed-out","status":"Signed out","host":"http://h","account":"a@b",)"
            R"("signInUrl":"http://i/auth","home":"/home/u","workspace":"W","workspaceId":"ws","computer":"box",)"
            R"("startAtLogin":true,"notice":"n","error":"e"})");
}

}  // namespace
}  // namespace desktopservices
