// The program's place on this user's desktop, written at every first
// start and pointing at the running program (links resolved): its icon in
// the icon theme and its launcher entry kelvane.desktop in the
// applications menu, which is also the default handler of
// x-scheme-handler/kelvane. Every error is "url scheme: ...".
#pragma once

#include <string>

#include "base/error.h"

namespace desktopapp {

base::Error RegisterURLScheme();
// The same for a given program and folders.
base::Error RegisterURLSchemeAt(const std::string& exe, const std::string& data_home, const std::string& config_home);

}  // namespace desktopapp
