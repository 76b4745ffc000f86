// Redaction of chat text before it goes into a prompt.
#include <gtest/gtest.h>

#include "descriptor/redact.h"

namespace descriptor {
namespace {

TEST(Redactor, MasksTheBuiltInKinds) {
  auto r = NewDefaultRedactor({});
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"write to ann.lee+x@mail.example.org today", "write to [REDACTED:EMAIL] today"},
      {"card 4111 1111 1111 1111 expires", "card [REDACTED:CC] expires"},
      {"card 4111-1111-1111-1111.", "card [REDACTED:CC]."},
      {"key sk-abcdefghijklmnopqrstuvwxyz012 here", "key [REDACTED:API_KEY] here"},
      {"stripe sk_live_ABCDEFGHIJKLMNOPQRST9", "stripe [REDACTED:API_KEY]"},
      {"aws AKIAABCDEFGHIJKLMNOP ok", "aws [REDACTED:API_KEY] ok"},
      {"Authorization: Bearer abcdefghijklmnopqrstuvwxyz.123", "Authorization: [REDACTED:BEARER]"},
      // Too short to be a key, a token or a card.
      {"sk-short Bearer abc 1234 5678", "sk-short Bearer abc 1234 5678"},
      {"phone 555 0100", "phone 555 0100"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(r->Redact(c.in), c.want) << c.in;
}

TEST(Redactor, ExtraPatternsKeepTheirPositionInTheirLabel) {
  auto r = NewDefaultRedactor({"(unclosed", "ticket-[0-9]+", R"(\bproject\s+\w+)"});
  ASSERT_EQ(r->patterns().size(), 6u);  // the broken one is left out
  EXPECT_EQ(r->patterns()[4].label, "EXTRA_1");
  EXPECT_EQ(r->patterns()[5].label, "EXTRA_2");
  EXPECT_EQ(r->Redact("see ticket-42 in project Falcon"), "see [REDACTED:EXTRA_1] in [REDACTED:EXTRA_2]");
  // Each pattern runs over the previous one's output.
  auto chained = NewDefaultRedactor({"REDACTED:EMAIL", R"(\\1)"});
  EXPECT_EQ(chained->Redact("a@b.io and \\1"), "[[REDACTED:EXTRA_0]] and [REDACTED:EXTRA_1]");
}

}  // namespace
}  // namespace descriptor
