// Address lists read and written back, and encoded words.
#include <gtest/gtest.h>

#include "googlemcp/mail.h"

namespace googlemcp {
namespace {

// Each input goes through ParseAddressList and every parsed address through FormatAddress. A null
// expected text means the parse must fail. The table shows that a comment such as "(work)" is
// dropped, a name with dots is quoted and a non-ASCII name becomes an encoded word. A group yields
// only its members, and one trailing comma is accepted while a lone comma is refused.
TEST(MailAddresses, ParsedAndWrittenInStandardForm) {
  struct Case {
    const char* in;
    const char* out;  // formatted, joined with ", "; nullptr: not a list
  } cases[] = {
      {"ann@example.com", "<ann@example.com>"},
      {"Ann Lee <ann@example.com>, bob@example.org", "Ann Lee <ann@example.com>, <bob@example.org>"},
      {"\"Lee, Ann\" <ann@example.com>", "\"Lee, Ann\" <ann@example.com>"},
      {"Ann (work) <ann@example.com>", "Ann <ann@example.com>"},
      {"J. R. Doe <jr@example.com>", "\"J. R. Doe\" <jr@example.com>"},
      {"Jos\xC3\xA9 <j@example.com>", "=?utf-8?q?Jos=C3=A9?= <j@example.com>"},
      {"team: a@example.com, b@example.com;", "<a@example.com>, <b@example.com>"},
      {"<x@example.com>", "<x@example.com>"},
      {"\"odd local\"@example.com", "<\"odd local\"@example.com>"},
      {"a@example.com,", "<a@example.com>"},
      {"not an address", nullptr},
      {"ann@", nullptr},
      {"Ann <ann@example.com", nullptr},
      {"a@b.c d@e.f", nullptr},
      {",", nullptr},
  };
  for (const auto& c : cases) {
    auto parsed = ParseAddressList(c.in);
    if (!c.out) {
      EXPECT_FALSE(parsed.ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.in << ": " << parsed.error().Message();
    std::string joined;
    for (const auto& a : *parsed) joined += (joined.empty() ? "" : ", ") + FormatAddress(a);
    EXPECT_EQ(joined, c.out) << c.in;
  }
}

TEST(MailEncodedWords, QEncodingSplitsLongTextBetweenCharacters) {
  EXPECT_FALSE(NeedsEncoding("Plain\tsubject ~"));
  EXPECT_TRUE(NeedsEncoding("Caf\xC3\xA9"));
  // A space becomes "_", while "=", "?" and "_" themselves are written as hex escapes.
  EXPECT_EQ(QEncode("Caf\xC3\xA9 = ok?_"), "=?utf-8?q?Caf=C3=A9_=3D_ok=3F=5F?=");
  std::string long_text;
  for (int i = 0; i < 30; ++i) long_text += "\xC3\xA9";  // 30 × é, 6 encoded bytes each
  const std::string encoded = QEncode(long_text);
  size_t start = 0;
  int words = 0;
  // Each é encodes as "=C3=A9", so 30 of them make 180 bytes. "=?utf-8?q?" and "?=" take 12 bytes,
  // so a 75-byte word holds at most 63 payload bytes. That is ten whole characters (60 bytes) per
  // word, hence three space-separated words.
  while (start < encoded.size()) {
    size_t end = encoded.find(' ', start);
    if (end == std::string::npos) end = encoded.size();
    const std::string word = encoded.substr(start, end - start);
    EXPECT_LE(word.size(), 75u);
    EXPECT_EQ(word.find("=?utf-8?q?"), 0u);
    EXPECT_EQ((word.size() - 12) % 6, 0u) << word;  // whole characters only
    ++words;
    start = end + 1;
  }
  EXPECT_EQ(words, 3);
}

}  // namespace
}  // namespace googlemcp
