/*
 * Parses feed version texts into three numbers and compares those numbers; a separate character
 * check covers texts that end up in file names.
 */
#include "desktopservices/update_version.h"

#include <charconv>

#include "base/strings.h"

namespace desktopservices {
namespace {

std::optional<unsigned long long> DecimalPart(std::string_view part) {
  if (part.empty()) return std::nullopt;
  // Every character must be a digit before from_chars runs, so signs and spaces are rejected;
  // from_chars then fails on a value over 64 bits, such as a 21-digit part.
  for (char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  // Leading zeros are fine; a part too long for 64 bits is not a version.
  unsigned long long n = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  text = base::TrimSpace(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  Version v{};
  for (size_t i = 0; i < v.size(); ++i) {
    size_t dot = text.find('.');
    bool last = i + 1 == v.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto n = DecimalPart(text.substr(0, dot));
    if (!n) return std::nullopt;
    v[i] = *n;
    if (!last) text.remove_prefix(dot + 1);
  }
  return v;
}

bool NewerVersion(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  // Arrays compare element by element, so 1.10.0 is newer than 1.9.5.
  return va && vb && *vb > *va;
}

bool SafeVersionText(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '+';
    if (!ok) return false;
  }
  return true;
}

}  // namespace desktopservices
