// What the desktop's main gives the updater: the installer start, the idle
// test, and where updates come from and go.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"

namespace desktopservices {

// The desktop's own version, which the feed's is compared with: the build
// setting KELVANE_DESKTOP_VERSION, given to every target of the desktop.
inline constexpr std::string_view kDesktopVersion = KELVANE_DESKTOP_VERSION;

// Starts the installer at path with "/S" and "/UPDATE" (and "/SHOW" when
// show) in a session of its own, not waited for, so that it outlives the
// desktop it replaces. A start failure is the error.
base::Error StartInstaller(const std::string& path, bool show);

// Whether the daemon whose data folder this is has no agent at work, so
// that a silent install may start: idle without a folder or a readable
// runs.json; with no active runs once the file is at least 2 minutes old;
// with active runs only once it is more than 6 hours old (a daemon that
// died mid-run leaves its count behind).
bool CorundIdle(const std::string& data_dir, base::Time now);

// The feed's URL, a build setting. A test build (KELVANE_TEST_OVERRIDES)
// takes a non-empty KELVANE_UPDATE_FEED instead; a release build never does.
std::string UpdateFeedURL();

// The update folder: Kelvane/updates in the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache), relative to the working folder when
// neither is known.
std::string UpdateDir();

}  // namespace desktopservices
