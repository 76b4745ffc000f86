// Small text helpers the permission engine shares: ASCII case folding and
// white space handling (shell syntax only ever treats ASCII blanks as
// separators, so nothing here needs Unicode tables).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace permissions::text {

bool IsSpace(char c);
std::string Lower(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);
bool HasPrefix(std::string_view s, std::string_view prefix);
std::string_view Trim(std::string_view s);
// Trims every character of `chars` from both ends.
std::string_view TrimChars(std::string_view s, std::string_view chars);
// The white-space separated words of s.
std::vector<std::string> Fields(std::string_view s);
// Runs of white space become one blank; the ends are trimmed.
std::string CollapseSpace(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// The first max-1 code points and "…" when s has more than max code points.
std::string Shorten(std::string_view s, size_t max);

}  // namespace permissions::text
