// The desktop program: prepares its environment, reads its command line,
// hands a later launch to the running instance, builds the session,
// settings and update services, serves the page and its bridge, opens the
// window, and quits on the tray's or a later launch's --quit.
#pragma once

#include <string>
#include <vector>

namespace desktopapp {

// The program's version (a build setting) and its single-instance id.
inline constexpr std::string_view kAppID = "com.kelvane.desktop";

// Argument flags read from the command line.
struct CommandLine {
  bool background = false;
  bool quit = false;
  bool version = false;
  bool help = false;
  std::string link;     // the first argument that begins with "kelvane:" in any case
  std::string unknown;  // the first option the program does not know
};
CommandLine ReadCommandLine(const std::vector<std::string>& args);
// What --help prints.
extern const char* const kUsage;

// The update folder: Kelvane/updates in $XDG_DATA_HOME, else in the user's
// cache folder, else relative to the working folder.
std::string UpdateFolder();

// The program; args are those after its own path. Gives the exit code.
int Main(const std::vector<std::string>& args);

}  // namespace desktopapp
