/*
 * ASCII-only text helpers: case mapping and blank tests look at single bytes, so multibyte UTF-8
 * sequences pass through untouched. Only Shorten counts code points, through the UTF-8 helpers.
 * Fields and Join together give CollapseSpace.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace base {

bool Contains(const std::vector<std::string>& list, std::string_view s) {
  for (const auto& item : list)
    if (item == s) return true;
  return false;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Only A–Z change; every other byte is copied as it is.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Folding keeps the length of each string, so unequal sizes settle the answer before any copies
// are made.
bool EqualFold(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// substr clamps to the size of s, so a shorter s yields a shorter view that cannot equal prefix.
bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size test must come first: without it s.size() - suffix.size() would wrap around and
  // substr would throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimChars(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// Each pass skips blanks, then takes one word. Trailing blanks give an empty run that is not kept,
// so "  a  bc " gives ["a", "bc"] and blank input gives none.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t start = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::string CollapseSpace(std::string_view s) { return Join(Fields(s), " "); }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view LastPathElement(std::string_view path) {
  // With no separator the whole path is returned; a path ending in a separator yields an empty
  // view.
  size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string Shorten(std::string_view s, size_t max) {
  // For max 5, "abcdefg" (7 code points) becomes "abcd…", which is five code points. max 0 returns
  // early because max - 1 would wrap around.
  if (Utf8Length(s) <= max) return std::string(s);
  if (max == 0) return "";
  return Utf8Prefix(s, max - 1) + "…";
}

}  // namespace base
