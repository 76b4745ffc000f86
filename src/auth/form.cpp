/*
 * Encodes and decodes form bodies as a map from key to its list of values. EncodeForm walks the
 * map in key order and writes one escaped pair per value; ParseForm splits on "&", decodes each
 * half with Unescape and appends values in the order they appear.
 */
#include "auth/form.h"

#include <optional>

#include "hosturl/url.h"

namespace auth {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "+" as a space and "%XX" as its byte; none when an escape is malformed.
std::optional<std::string> Unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const std::string& value : list) {
      // A key whose list is empty writes no pair at all.
      if (!out.empty()) out += '&';
      out += hosturl::QueryEscape(key);
      out += '=';
      out += hosturl::QueryEscape(value);
    }
  }
  return out;
}

FormValues ParseForm(std::string_view text) {
  FormValues out;
  while (!text.empty()) {
    size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    // With no "&" left, the rest is the last pair and the loop ends after it.
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    // Empty pairs, such as the one between "&&", are skipped.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = Unescape(pair.substr(0, eq));
    // A pair without "=" keeps its key with the value "", so "x" parses as x → [""].
    auto value = Unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    // A repeated key appends, so "a=1&a=2" gives a → ["1", "2"].
    out[*key].push_back(std::move(*value));
  }
  return out;
}

std::string FirstValue(const FormValues& values, const std::string& key) {
  auto it = values.find(key);
  // A key present with an empty list also gives "".
  return it == values.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace auth
