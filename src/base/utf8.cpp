/*
 * Encodes and decodes UTF-8 one code point at a time. The length, prefix and validity walks all
 * step through the text with DecodeUtf8, so they agree on what counts as invalid. Where DecodeUtf8
 * returns 0, the counting walks move on one byte and count that byte as one code point.
 */
#include "base/utf8.h"

#include <cstdint>
#include <cstring>

namespace base {

size_t DecodeUtf8(std::string_view s, char32_t* out) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *out = c;
    return 1;
  }
  size_t n;
  char32_t r, min;
  if ((c & 0xe0) == 0xc0) { n = 2; r = c & 0x1f; min = 0x80; }
  else if ((c & 0xf0) == 0xe0) { n = 3; r = c & 0x0f; min = 0x800; }
  else if ((c & 0xf8) == 0xf0) { n = 4; r = c & 0x07; min = 0x10000; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    r = (r << 6) | (b(i) & 0x3f);
  }
  // The min check refuses overlong forms: C0 80 decodes to 0, which is below 0x80, so the call
  // returns 0.
  if (r < min || r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) return 0;
  *out = r;
  return n;
}

void AppendUtf8(std::string& out, char32_t r) {
  // Values out of range and surrogates are written as U+FFFD. For 0xE9 the two-byte branch writes
  // C3 A9.
  if (r > 0x10ffff || (r >= 0xd800 && r <= 0xdfff)) r = 0xfffd;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

size_t Utf8Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    char32_t r;
    size_t k = DecodeUtf8(s.substr(i), &r);
    i += k ? k : 1;
  }
  return n;
}

std::string Utf8Prefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t count = 0; i < s.size() && count < n; ++count) {
    char32_t r;
    size_t k = DecodeUtf8(s.substr(i), &r);
    i += k ? k : 1;
  }
  return std::string(s.substr(0, i));
}

std::string_view Utf8TruncateBytes(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xc0) == 0x80) --cut;
  return s.substr(0, cut);
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Runs of ASCII, the bulk of most texts, eight bytes at a time.
    uint64_t word;
    while (i + 8 <= s.size() && (std::memcpy(&word, s.data() + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
    if (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    if (i >= s.size()) break;
    char32_t r;
    size_t k = DecodeUtf8(s.substr(i), &r);
    if (!k) return false;
    i += k;
  }
  return true;
}

}  // namespace base
