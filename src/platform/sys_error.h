// Errors of system calls, worded "what: reason" in lower case.
#pragma once

#include <string_view>

#include "base/error.h"

namespace platform {

base::Error SysError(std::string_view what, int err);

}  // namespace platform
