// JSON with comments, as OpenCode's project configuration allows it.
#pragma once

#include <string>
#include <string_view>

namespace runtimes {

// The content with its line and block comments removed; strings are kept
// byte for byte ("//" inside a URL stays), a line comment leaves its line
// break, and nothing else changes (trailing commas stay).
std::string StripJSONC(std::string_view content);

}  // namespace runtimes
