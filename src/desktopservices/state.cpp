/*
 * Turns a session phase into the status line the window and tray show, tells whether a phase
 * counts as signed in, and serialises the record through the field table State declares.
 */
#include "desktopservices/state.h"

#include "base/json.h"

namespace desktopservices {

namespace {

constexpr std::string_view kDot = " \u00b7 ";
constexpr std::string_view kEllipsis = "\u2026";

}  // namespace

std::string StatusLine(std::string_view p, std::string_view w) {
  std::string ws(w);
  if (p == phase::kStarting) return std::string("Starting") + std::string(kEllipsis);
  if (p == phase::kSignedOut) return "Signed out";
  if (p == phase::kSigningIn) return std::string("Signing in") + std::string(kEllipsis);
  if (p == phase::kConnecting) {
    if (ws.empty()) return std::string("Connecting") + std::string(kEllipsis);
    return "Connecting to " + ws + std::string(kEllipsis);
  }
  // Running, waiting, reconnecting and paused add kDot and the workspace when one is given:
  // "running" with workspace "Lab" gives "Connected", kDot, "Lab"; with none, just "Connected".
  auto with_workspace = [&](std::string line) { return ws.empty() ? line : line + std::string(kDot) + ws; };
  if (p == phase::kWaitingCLI) return with_workspace("Running from the terminal");
  if (p == phase::kRunning) return with_workspace("Connected");
  if (p == phase::kReconnecting) return with_workspace("Reconnecting");
  if (p == phase::kPaused) return with_workspace("Paused");
  // The error phase shows no workspace, even when one is set.
  if (p == phase::kError) return "Not connected";
  return std::string(p);
}

bool SignedIn(std::string_view p) { return p != phase::kStarting && p != phase::kSignedOut && p != phase::kSigningIn; }

std::string StateJSON(const State& s) { return base::json::Marshal(s); }

}  // namespace desktopservices
