// Creating a key file that another program may be creating at the same time.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace identity {

// "file already exists": CreateOnce found the file in place.
const base::Error& ErrAlreadyExists();

// Creates path with data and mode 0600 only when it does not exist yet. The
// content is written to a temporary file beside it and linked into place, so
// a reader (the desktop program, or a second daemon) never sees a half
// written key file, and two programs racing to create it cannot overwrite
// each other: the loser gets ErrAlreadyExists and reads the winner's file.
base::Error CreateOnce(const std::string& path, std::string_view data);

}  // namespace identity
