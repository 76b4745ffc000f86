// The desktop's preferences file, desktop.json in ~/.kelvane: for now the
// one choice the user makes that the program must remember across starts,
// whether start at login was turned off.
#pragma once

#include <string>

#include "base/error.h"

namespace desktopservices {

struct Prefs {
  bool autostartOff = false;  // true: the user turned start at login off
};

// home/.kelvane/desktop.json.
std::string PrefsPath(const std::string& home);

// The stored autostartOff; a missing, unreadable or undecodable file is false.
bool LoadPrefs(const std::string& path);

// Writes {"autostartOff": true} or {} (with a final line break) through a
// temporary file renamed over the target; on failure the target is
// unchanged and no temporary file is left behind.
base::Error SavePrefs(const std::string& path, bool autostart_off);

}  // namespace desktopservices
