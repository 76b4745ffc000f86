// The freedesktop.org entries that make this user's desktop know the
// program: the handler of a URL scheme (a hidden .desktop file and its line
// in mimeapps.list) and the start-at-login entry (an autostart .desktop
// file). Every file is written atomically; other lines of mimeapps.list stay.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// $XDG_DATA_HOME, else ~/.local/share; $XDG_CONFIG_HOME, else ~/.config.
std::string XdgDataHome();
std::string XdgConfigHome();

// A path as one argument of a .desktop file's Exec line: in double quotes,
// with the characters the format reserves escaped.
std::string ExecQuoted(const std::string& path);

struct SchemeHandler {
  std::string scheme;     // "kelvane"
  std::string file_name;  // "kelvane.desktop"
  std::string name;       // "Kelvane"
  std::string exe;        // the program that opens the links
};

// Writes data_home/applications/<file_name> and makes it the default
// handler of x-scheme-handler/<scheme> in config_home/mimeapps.list.
base::Error RegisterSchemeHandler(const SchemeHandler& handler, const std::string& data_home,
                                  const std::string& config_home);

// The line "key=value" set in the [Default Applications] group of a
// mimeapps.list text (the group is added when missing); every other line
// is kept as it was.
std::string WithDefaultApplication(const std::string& mimeapps, const std::string& key, const std::string& value);

struct AutostartEntry {
  std::string file_name;  // "kelvane.desktop"
  std::string name;       // "Kelvane"
  std::string exe;
  std::string args;       // appended to the Exec line as written ("--background")
};

// config_home/autostart/<file_name> written (on) or removed (off).
base::Error SetAutostartEntry(const AutostartEntry& entry, const std::string& config_home, bool on);
// Present and not Hidden=true.
bool AutostartEntryEnabled(const std::string& file_name, const std::string& config_home);

}  // namespace platform
