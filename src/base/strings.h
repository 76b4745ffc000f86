// Text helpers shared by every package. Case folding and white space are
// ASCII only: the texts they serve (shell words, header names, flags,
// identifiers) never treat other characters as blanks or letters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Blank, tab, line feed, carriage return, vertical tab, form feed.
bool IsSpace(char c);
std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
// Equal when lower-cased.
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
// s without leading and trailing white space (a view into s).
std::string_view TrimSpace(std::string_view s);
// s without any of `chars` at either end (a view into s).
std::string_view TrimChars(std::string_view s, std::string_view chars);
// The white-space separated words of s.
std::vector<std::string> Fields(std::string_view s);
// Runs of white space become one blank; the ends are trimmed.
std::string CollapseSpace(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// What follows the last "/" or "\\" of a path, either separator counting.
std::string_view LastPathElement(std::string_view path);
// The first max-1 code points and "…" when s has more than max code points.
std::string Shorten(std::string_view s, size_t max);
// Whether list holds s.
bool Contains(const std::vector<std::string>& list, std::string_view s);

}  // namespace base
