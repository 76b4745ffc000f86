#include "terminal/utf8_tail.h"

#include <cstddef>

namespace terminal {
namespace {

bool In(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// The length of the sequence a leading byte starts (1 for one that starts
// none), and the range its second byte must lie in.
size_t SequenceLength(unsigned char lead) {
  if (In(lead, 0xC2, 0xDF)) return 2;
  if (In(lead, 0xE0, 0xEF)) return 3;
  if (In(lead, 0xF0, 0xF4)) return 4;
  return 1;
}

bool SecondByteAllowed(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return In(second, 0xA0, 0xBF);  // no overlong forms
    case 0xED: return In(second, 0x80, 0x9F);  // no surrogates
    case 0xF0: return In(second, 0x90, 0xBF);  // no overlong forms
    case 0xF4: return In(second, 0x80, 0x8F);  // nothing above U+10FFFF
    default: return In(second, 0x80, 0xBF);
  }
}

}  // namespace

Utf8Split SplitUTF8Tail(std::string_view b) {
  const Utf8Split whole{b, {}};
  const size_t n = b.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const size_t i = n - back;
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) return whole;
    if (In(c, 0x80, 0xBF)) continue;
    const size_t need = SequenceLength(c);
    const size_t have = back;
    if (have >= need) return whole;
    if (have > 1 && !SecondByteAllowed(c, static_cast<unsigned char>(b[i + 1]))) return whole;
    if (have > 2 && !In(static_cast<unsigned char>(b[i + 2]), 0x80, 0xBF)) return whole;
    return Utf8Split{b.substr(0, i), b.substr(i)};
  }
  return whole;
}

}  // namespace terminal
