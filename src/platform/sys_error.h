// Errors of system calls, worded "what: reason" in lower case. Each carries
// its errno, so a caller can tell one kind of failure from another without
// reading the text.
#pragma once

#include <string_view>

#include "base/error.h"

namespace platform {

base::Error SysError(std::string_view what, int err);

// The errno a SysError (or anything wrapping one) carries; 0 when none.
int ErrnoOf(const base::Error& err);

// Whether the failure says another program holds the file: EBUSY or
// ETXTBSY here, where the design names Windows' sharing and lock
// violations (32, 33) and the access denied (5) that replacing a file held
// open gives.
bool HeldOpenElsewhere(const base::Error& err);

}  // namespace platform
