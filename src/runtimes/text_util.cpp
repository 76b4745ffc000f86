/*
 * Small string helpers that return views into their input, plus a JSON quoting helper.
 */
#include "runtimes/text_util.h"

namespace runtimes {

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t start = s.find_first_not_of(kSpace);
  // Empty or all-blank input gives an empty view.
  if (start == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(kSpace);
  return s.substr(start, end - start + 1);
}

// Strips each side on its own, any number of quotes, so mismatched pairs such as "x' are removed
// too.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string_view LastPathElement(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  // Both separators count, so "a/b\c" gives "c". A trailing separator gives an empty view.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace runtimes

#include "base/json.h"

namespace runtimes {

std::string QuotedJSON(std::string_view text) {
  // Empty text maps to the literal null, not to an empty JSON string.
  if (text.empty()) return "null";
  std::string out;
  base::json::AppendQuoted(out, text, /*escape_html=*/true);
  return out;
}

}  // namespace runtimes
