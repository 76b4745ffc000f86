// The page's files, embedded in the program. Until the page itself is
// built, "/" is a placeholder that shows the session's status through the
// bridge.
#pragma once

#include <map>
#include <string>

#include "desktopapp/page_shell.h"

namespace desktopapp {

std::map<std::string, PageFile> PageFiles();

}  // namespace desktopapp
