// The kelvane: URL scheme registered for this user at every first start,
// pointing at the running program (links resolved): a hidden
// kelvane.desktop application entry that is the default handler of
// x-scheme-handler/kelvane. Every error is "url scheme: ...".
#pragma once

#include <string>

#include "base/error.h"

namespace desktopapp {

base::Error RegisterURLScheme();
// The same for a given program and folders.
base::Error RegisterURLSchemeAt(const std::string& exe, const std::string& data_home, const std::string& config_home);

}  // namespace desktopapp
