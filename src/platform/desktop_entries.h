// The freedesktop.org entries that make this user's desktop know the
// program: its launcher entry (a .desktop file in the applications menu
// that also handles a URL scheme, with its line in mimeapps.list), its icon
// in the icon theme, and the start-at-login entry (an autostart .desktop
// file). Every file is written atomically; other lines of mimeapps.list stay.
#pragma once

#include <map>
#include <string>

#include "base/error.h"

namespace platform {

// $XDG_DATA_HOME, else ~/.local/share; $XDG_CONFIG_HOME, else ~/.config;
// $XDG_CACHE_HOME, else ~/.cache.
std::string XdgDataHome();
std::string XdgConfigHome();
std::string XdgCacheHome();

// A path as one argument of a .desktop file's Exec line: as it stands when
// it holds none of the characters the format reserves (simple readers such
// as xdg-open's generic mode take the first word literally, quotes and
// all), else in double quotes with those characters escaped. A % is always
// doubled.
std::string ExecArg(const std::string& path);

struct AppEntry {
  std::string file_name;  // "kelvane.desktop"
  std::string name;       // "Kelvane"
  std::string comment;    // the launcher's tooltip
  std::string exe;        // the program, which also opens the links
  std::string icon;       // a name in the icon theme
  std::string scheme;     // "kelvane"
  std::string wm_class;   // the window's class, so docks match it to the entry
};

// Writes data_home/applications/<file_name>, shown in the applications
// menu, and makes it the default handler of x-scheme-handler/<scheme> in
// config_home/mimeapps.list.
base::Error RegisterAppEntry(const AppEntry& entry, const std::string& data_home, const std::string& config_home);

// An icon in the hicolor theme of data_home/icons: the SVG under
// scalable/apps and each PNG under <size>x<size>/apps, as <name>.svg and
// <name>.png. A file that already holds the same bytes is left alone.
base::Error InstallThemeIcon(const std::string& name, const std::string& svg, const std::map<int, std::string>& pngs,
                             const std::string& data_home);

// The line "key=value" set in the [Default Applications] group of a
// mimeapps.list text (the group is added when missing); every other line
// is kept as it was.
std::string WithDefaultApplication(const std::string& mimeapps, const std::string& key, const std::string& value);

struct AutostartEntry {
  std::string file_name;  // "kelvane.desktop"
  std::string name;       // "Kelvane"
  std::string exe;
  std::string args;       // appended to the Exec line as written ("--background")
  std::string comment;
  std::string icon;       // a name in the icon theme
};

// config_home/autostart/<file_name> written (on) or removed (off).
base::Error SetAutostartEntry(const AutostartEntry& entry, const std::string& config_home, bool on);
// Present and not Hidden=true.
bool AutostartEntryEnabled(const std::string& file_name, const std::string& config_home);

}  // namespace platform
