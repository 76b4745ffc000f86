/*
 * Writes text as a JSON string value, with empty text becoming null.
 */
#include "runtimes/json_text.h"

#include "base/json.h"

namespace runtimes {

std::string QuotedJSON(std::string_view text) {
  if (text.empty()) return "null";
  std::string out;
  base::json::AppendQuoted(out, text, /*escape_html=*/true);
  return out;
}

}  // namespace runtimes
