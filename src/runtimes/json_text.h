// The form a tool call's output takes in a run event: the text as one JSON
// string value.
#pragma once

#include <string>
#include <string_view>

namespace runtimes {

// The text as a JSON string value (<, > and & escaped); the empty text is
// the JSON literal null.
std::string QuotedJSON(std::string_view text);

}  // namespace runtimes
