// What the window shows for a failure: the user's words for what happened
// and what to do, never a program's or a protocol's name. A host that
// cannot be reached and a sign-in that ended have texts of their own;
// anything else is `prefix` followed by the error's text, with the daemon
// called by what it is to the user.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace desktopservices {

inline constexpr std::string_view kCantReach = "Can't reach Kelvane — check your connection.";
inline constexpr std::string_view kSignInEnded = "Your sign-in has ended — sign in again.";

std::string UserText(std::string_view prefix, const base::Error& err);

}  // namespace desktopservices
