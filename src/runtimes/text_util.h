// Small text helpers the runtime translators share.
#pragma once

#include <string>
#include <string_view>

namespace runtimes {

// s without leading and trailing white space (blank, tab, CR, LF, VT, FF).
std::string_view TrimSpace(std::string_view s);
// s without leading and trailing single and double quotes.
std::string_view TrimQuotes(std::string_view s);
// What follows the last "/" or "\" of a path.
std::string_view LastPathElement(std::string_view path);
// The lower-case form of an ASCII text.
std::string AsciiLower(std::string_view s);

}  // namespace runtimes

namespace runtimes {

// A text as a JSON string value, the form of a tool call's output: the
// empty text is the JSON literal null.
std::string QuotedJSON(std::string_view text);

}  // namespace runtimes
