// The session record the window and the tray show: the phase of the
// connection with its status line, the account, the workspace and the
// messages for the user.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "base/json.h"

namespace desktopservices {

// The nine phases.
namespace phase {
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kSignedOut = "signed-out";
inline constexpr std::string_view kSigningIn = "signing-in";
inline constexpr std::string_view kConnecting = "connecting";
inline constexpr std::string_view kWaitingCLI = "waiting-cli";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kReconnecting = "reconnecting";
inline constexpr std::string_view kPaused = "paused";
inline constexpr std::string_view kError = "error";
}  // namespace phase

// The phase's status line for the workspace name (which may be empty); a
// phase outside the nine is its own status line.
std::string StatusLine(std::string_view phase, std::string_view workspace);

// False only before a sign-in has finished ("starting", "signed-out",
// "signing-in").
bool SignedIn(std::string_view phase);

struct State {
  std::string Phase;
  std::string Status;
  std::string Host;
  std::string Account;
  std::string SignInURL;
  std::string Home;
  std::string Workspace;
  std::string WorkspaceID;
  std::string Computer;
  bool StartAtLogin = false;
  std::string Notice;
  std::string Error;

  bool operator==(const State&) const = default;

  static constexpr std::string_view kJsonName = "State";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("phase", &State::Phase),
                      F("status", &State::Status),
                      F("host", &State::Host),
                      F("account", &State::Account, kOmitEmpty),
                      F("signInUrl", &State::SignInURL, kOmitEmpty),
                      F("home", &State::Home),
                      F("workspace", &State::Workspace, kOmitEmpty),
                      F("workspaceId", &State::WorkspaceID, kOmitEmpty),
                      F("computer", &State::Computer, kOmitEmpty),
                      F("startAtLogin", &State::StartAtLogin),
                      F("notice", &State::Notice, kOmitEmpty),
                      F("error", &State::Error, kOmitEmpty)};
  }
};

// The record as the window receives it: keys in the order above, the
// optional texts left out when empty.
std::string StateJSON(const State& s);

}  // namespace desktopservices
