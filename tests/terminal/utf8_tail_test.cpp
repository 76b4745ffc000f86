#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/utf8_tail.h"

namespace terminal {
namespace {

// Every byte by the sequence it starts: its length and the range its
// second byte must lie in (the UTF-8 table of well-formed sequences).
struct Lead {
  int lo, hi;  // leading bytes
  size_t need;
  int second_lo, second_hi;
};
const std::vector<Lead> kLeads = {
    {0x00, 0x7F, 1, 0, 0},       {0xC0, 0xC1, 1, 0, 0},       {0xC2, 0xDF, 2, 0x80, 0xBF},
    {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF}, {0xED, 0xED, 3, 0x80, 0x9F},
    {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF}, {0xF1, 0xF3, 4, 0x80, 0xBF},
    {0xF4, 0xF4, 4, 0x80, 0x8F}, {0xF5, 0xFF, 1, 0, 0},
};

std::string Bytes(std::initializer_list<int> bytes) {
  std::string s = "ab";
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

// The tail found for s, checking that the two parts make s again.
std::string TailOf(const std::string& s) {
  Utf8Split split = SplitUTF8Tail(s);
  EXPECT_EQ(std::string(split.complete) + std::string(split.tail), s);
  return std::string(split.tail);
}

TEST(SplitUTF8Tail, EveryLeadByteAndSecondByteRange) {
  for (const Lead& lead : kLeads) {
    for (int b = lead.lo; b <= lead.hi; ++b) {
      // The lead alone: held back when its sequence needs more.
      EXPECT_EQ(TailOf(Bytes({b})), lead.need > 1 ? Bytes({b}).substr(2) : "") << std::hex << b;
      if (lead.need < 3) continue;
      // Every continuation byte as the second: held only within the
      // lead's range (outside it the bytes can never become a character).
      for (int second = 0x80; second <= 0xBF; ++second) {
        bool allowed = second >= lead.second_lo && second <= lead.second_hi;
        EXPECT_EQ(TailOf(Bytes({b, second})).size(), allowed ? 2u : 0u) << std::hex << b << " " << second;
        if (lead.need < 4 || !allowed) continue;
        for (int third = 0x80; third <= 0xBF; ++third)
          EXPECT_EQ(TailOf(Bytes({b, second, third})).size(), 3u) << std::hex << b << " " << second << " " << third;
        EXPECT_EQ(TailOf(Bytes({b, second, 'A'})), "") << std::hex << b << " " << second;
      }
      EXPECT_EQ(TailOf(Bytes({b, 'A'})), "") << std::hex << b;
    }
  }
}

TEST(SplitUTF8Tail, NothingHeldBack) {
  const std::vector<std::string> cases = {
      "",
      "plain",
      "caf\xc3\xa9",              // complete two-byte end
      "\xe2\x82\xac",             // complete three-byte end
      "x\xf0\x9f\x98\x80",        // complete four-byte end
      "x\x80\x80\x80",            // continuation bytes with no lead in reach
      "\xe2\x82\xac\x82",         // a stray continuation after a complete one
  };
  for (const auto& s : cases) EXPECT_EQ(TailOf(s), "") << s;
  // The tail is only ever the last three bytes at most.
  EXPECT_EQ(TailOf("\xf0\x9f\x98"), "\xf0\x9f\x98");
  EXPECT_EQ(TailOf("\xe2"), "\xe2");
}

}  // namespace
}  // namespace terminal
