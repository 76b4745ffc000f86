#include "runtimes/scaffold/yaml_scalar.h"

#include <array>
#include <cctype>

#include "base/format.h"

namespace runtimes {

namespace {

// Texts YAML 1.1 and 1.2 readers take for something other than a string.
bool ReadsAsNonString(std::string_view s) {
  static constexpr std::array<std::string_view, 22> kWords = {
      "y",  "Y",   "yes", "Yes", "YES", "n",    "N",    "no",   "No",    "NO",    "true",
      "True", "TRUE", "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
  for (std::string_view w : kWords)
    if (s == w) return true;
  if (s == "~" || s == "null" || s == "Null" || s == "NULL") return true;
  // Anything that starts like a number (digits, sign, dot, ".inf", ".nan",
  // 0x, 1_000, 12:30) is quoted rather than second-guessed.
  const char c = s.front();
  if (std::isdigit(static_cast<unsigned char>(c))) return true;
  if ((c == '+' || c == '-' || c == '.') && s.size() > 1) {
    const char n = s[1];
    if (std::isdigit(static_cast<unsigned char>(n)) || n == '.' || n == 'i' || n == 'I' || n == 'n' || n == 'N')
      return true;
  }
  return false;
}

}  // namespace

bool IsSafePlainYAML(std::string_view s) {
  if (s.empty()) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(s.front()) != std::string_view::npos) return false;
  if (s.front() == ' ' || s.back() == ' ') return false;
  for (unsigned char c : s)
    if (c < 32 || c == 127) return false;  // control characters, tabs and line breaks included
  if (s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos) return false;
  if (s.back() == ':') return false;
  // Non-ASCII text is printable only when it is valid UTF-8 with no code
  // point that a quoted form would escape.
  if (base::Quote(s) != "\"" + std::string(s) + "\"") {
    // Quote escapes only backslash and double quote among printable ASCII;
    // those are fine in a plain scalar that does not start with them.
    std::string plain;
    for (char c : s)
      if (c != '\\' && c != '"') plain += c;
    if (base::Quote(plain) != "\"" + plain + "\"") return false;
  }
  return !ReadsAsNonString(s);
}

std::string YAMLScalar(std::string_view s) { return IsSafePlainYAML(s) ? std::string(s) : base::Quote(s); }

}  // namespace runtimes
