// The folder dialog on this platform: the desktop portal's FileChooser
// (OpenFile with "directory" true) on the session bus and, when no portal
// answers, zenity --file-selection --directory. A cancelled dialog gives
// the empty path.
#pragma once

#include <string>

#include "base/result.h"

namespace desktopapp {

base::Result<std::string> PickFolder(const std::string& title);

}  // namespace desktopapp
