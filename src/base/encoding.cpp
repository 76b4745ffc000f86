/*
 * Hand-written hex and standard padded base64 codecs, a random-byte reader over the getrandom
 * system call, and a comparison whose time does not depend on the contents. Each decoder fails on
 * the first bad input and names its byte position or character in the error text.
 */
#include "base/encoding.h"

#include <sys/random.h>

#include "base/format.h"

namespace base {

std::string HexEncode(std::string_view bytes) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto c = static_cast<unsigned char>(bytes[i]);
    // High nibble first: byte 0xAB gives 'a' then 'b'.
    out[2 * i] = kHex[c >> 4];
    out[2 * i + 1] = kHex[c & 15];
  }
  return out;
}

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

Result<std::string> HexDecode(std::string_view hex) {
  // Checked before any digit is read, so "abc" fails on its length alone.
  if (hex.size() % 2) return Errorf("encoding/hex: odd length hex string");
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = HexVal(hex[2 * i]), lo = HexVal(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // Names the first bad digit of the pair, the high one before the low one.
      char bad = hi < 0 ? hex[2 * i] : hex[2 * i + 1];
      return Errorf("encoding/hex: invalid byte: U+%04X %s", static_cast<unsigned>(static_cast<unsigned char>(bad)),
                    Quote(std::string(1, bad)));
    }
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64Encode(std::string_view in) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve 8.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  // Only whole groups of three; writing i + 2 < size avoids the size_t underflow that size - 2
  // would cause for short inputs.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  // One byte left fills one character and two bits of the next, then "=="; two bytes left give
  // three characters and one '='.
  if (i + 1 == in.size()) {
    uint32_t v = b(i) << 16;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = b(i) << 16 | b(i + 1) << 8;
    out.push_back(kB64[v >> 18]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Only padded input is accepted: an unpadded 43-character text fails here, reported at byte 40.
  if (in.size() % 4) return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(in.size() / 4 * 4));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = in[i + k];
      // '=' counts as padding only in the last group, and only in its third or fourth place.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // After a '=' every later character of the group must also be '='.
      if (pad) return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i + k));
      v[k] = val(c);
      if (v[k] < 0) return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i + k));
    }
    if (pad == 1 && in[i + 2] == '=') return Errorf("illegal base64 data at input byte %d", static_cast<int64_t>(i + 2));
    uint32_t x = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    // x holds 24 bits; one pad drops the last output byte, two pads drop the last two.
    out.push_back(static_cast<char>(x >> 16));
    if (pad < 2) out.push_back(static_cast<char>((x >> 8) & 255));
    if (pad < 1) out.push_back(static_cast<char>(x & 255));
  }
  return out;
}

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      // An interrupted call is retried; any other failure gives an empty string, which callers
      // detect by its size.
      if (errno == EINTR) continue;
      return {};
    }
    // getrandom may return fewer bytes than asked, so the next call fills from got onward.
    got += static_cast<size_t>(r);
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The early return on length makes only the contents time-independent, not the length.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte is visited and the differences are ORed together, so no branch depends on where
  // they differ.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace base
