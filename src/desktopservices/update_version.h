// Release versions as the update feed names them: "1.2.0" or "v1.2.0",
// with any "-pre-release" or "+build" suffix ignored when comparing.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace desktopservices {

using Version = std::array<unsigned long long, 3>;

// Major, minor and patch of a version text: white space trimmed, one
// leading "v" dropped, cut at the first "-" or "+", then exactly three
// decimal parts (leading zeros allowed); nothing when it is not a version.
std::optional<Version> ParseVersion(std::string_view text);

// Whether b is a greater version than a; false when either is not a
// version, and for equal ones (so 1.2.0-beta is not newer than 1.2.0).
bool NewerVersion(std::string_view a, std::string_view b);

// Whether a feed's version text may become part of a file name: only
// letters, digits, ".", "-" and "+". The comparison ignores everything after
// "-" or "+", so without this "1.2.0-x/../../y" would pass as 1.2.0 and put
// the installer outside the update folder.
bool SafeVersionText(std::string_view text);

}  // namespace desktopservices
