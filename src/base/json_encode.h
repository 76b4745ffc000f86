// The encoding of what the daemon sends to agents and the chat: tool
// results, cards and message bodies.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"

namespace base::json {

// Object keys in byte order, no white space, <, > and & written as \u003c,
// \u003e and \u0026 so the text can stand inside markup, the Writer's
// string rules otherwise (U+2028 and U+2029 escaped, invalid UTF-8 as
// U+FFFD), and every number held as a double in its shortest form (3, not
// 3.0; an integer beyond 2^53 loses its low digits as a double does). A
// number that is not finite cannot be encoded: the error says which.
Result<std::string> Encode(const Value& v);
// The same, indented by two spaces a level: one member or element a line,
// a blank after each colon, "{}" and "[]" for empty ones.
Result<std::string> EncodeIndent(const Value& v);

}  // namespace base::json
