// The fast frame reader against the general parser: whatever it accepts,
// the general parser accepts with the very same value.
#include <gtest/gtest.h>

#include "agentproto/frame_json.h"
#include "agentproto/same_value.h"

namespace agentproto::internal {
namespace {

using Status = FrameJSON::Status;
using namespace std::string_literals;

// Only one direction is checked: whatever the fast reader accepts, base::json::Parse must also
// accept with a SameValue-equal result; a refusal by the fast reader is allowed for any case.
TEST(FrameJSON, AgreesWithTheGeneralParser) {
  // Cases 0, 1, 2, 5, 6, 7 and 8 are referenced by index at the end of the test, so reordering
  // them breaks the fast-path check; the last entry uses the s suffix so its embedded NUL byte
  // stays part of the string.
  const std::string cases[] = {
      R"({"a":1,"b":-1,"c":0,"d":-0,"e":1.5,"f":1e2,"g":-2.5E-3,"h":18446744073709551615})",
      R"({"big":18446744073709551616,"neg":-9223372036854775808,"negbig":-9223372036854775809})",
      R"({"tiny":1e-400,"sub":4.9e-324,"negtiny":-2.5e-999})",
      R"({"huge":1e400})", R"([-1.5e999])",
      R"([true,false,null,"",[],{},[[]],{"x":{}}])",
      R"({"s":"a\"b\\c\/d\b\f\n\r\t\u0000\u00e9\u2028\ud83d\ude00"})",
      "{\"utf8\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xef\xbf\xbf\"}",
      " \t\r\n{ \"k\" : [ 1 , 2 ] } \n",
      R"({"dup":1,"x":2,"dup":3})",
      "\"just a string\"",
      "123",
      // refused by both
      "", "{", "}", "[1,]", "{\"a\":1,}", "{'a':1}", "01", "-", "1.", ".5", "1e", "+1", "tru", "nul",
      "NaN", "Infinity", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"", "\"\\ud800\\u0041\"",
      "\"a\nb\"", "\"\x7f\"", "\"\xc0\xaf\"", "\"\xed\xa0\x80\"", "\"\xf4\x90\x80\x80\"", "\"\xe0\x80\"",
      "\"unterminated", "{\"a\" 1}", "[1 2]", "1 2", "{\"a\":1}x", "\"\x00\""s,
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    // 100 is the depth limit, well above the nesting of any case here.
    FrameJSON fast = ReadFrameJSON(text, 100);
    auto general = base::json::Parse(text);
    if (fast.status == Status::kOk) {
      ASSERT_TRUE(general.ok()) << "accepted what the general parser refuses";
      // SameValue is stricter than ==: a value read as an unsigned, signed or float number must
      // come back as that same kind from both parsers, and floats must match bit for bit.
      EXPECT_TRUE(testing::SameValue(fast.value, *general)) << fast.value.dump() << " vs " << general->dump();
    } else {
      // With no case nested near the limit, a result other than kOk must be kRefused; a kTooDeep
      // here fails.
      EXPECT_EQ(fast.status, Status::kRefused);
    }
  }
  // The common cases must actually take the fast path.
  for (size_t i : {0, 1, 2, 5, 6, 7, 8}) EXPECT_EQ(ReadFrameJSON(cases[i], 100).status, Status::kOk) << cases[i];
}

TEST(FrameJSON, RefusesWhatItLeavesToTheGeneralParser) {
  // The rest of the input is a valid empty object; only the leading byte-order mark makes the fast
  // reader hand the input to the general parser.
  EXPECT_EQ(ReadFrameJSON("\xef\xbb\xbf{}", 100).status, Status::kRefused);  // byte-order mark
}

TEST(FrameJSON, DepthLimit) {
  // Depth counts containers: "[[[1]]]" nests three arrays, so a limit of 3 accepts it and a limit
  // of 2 gives kTooDeep.
  EXPECT_EQ(ReadFrameJSON("[[[1]]]", 3).status, Status::kOk);
  EXPECT_EQ(ReadFrameJSON("[[[1]]]", 2).status, Status::kTooDeep);
  // Objects and arrays count alike: object, object, array is three levels, over a limit of 2.
  EXPECT_EQ(ReadFrameJSON(R"({"a":{"b":[]}})", 2).status, Status::kTooDeep);
}

// The payload is the raw source text of the top-level "payload" value, outer whitespace trimmed
// and inner spacing kept; keys match after unescaping and a later duplicate wins, while nested or
// array-wrapped keys give has_payload false.
TEST(FrameJSON, PayloadSpan) {
  struct Case {
    std::string text;
    bool has;
    std::string payload;
  } cases[] = {
      {R"({"type":"x","payload": {"a" : [1, 2]} ,"z":1})", true, R"({"a" : [1, 2]})"},
      {R"({"payload":1,"pay\u006coad":"last"})", true, R"("last")"},
      {R"({"x":{"payload":1}})", false, ""},
      {R"([{"payload":1}])", false, ""},
  };
  for (const auto& c : cases) {
    FrameJSON got = ReadFrameJSON(c.text, 100);
    ASSERT_EQ(got.status, Status::kOk) << c.text;
    EXPECT_EQ(got.has_payload, c.has) << c.text;
    EXPECT_EQ(got.payload, c.payload) << c.text;
  }
}

// The repeated "k7" must replace the earlier value rather than add a key, so the size stays
// 200000, the last value wins and k0 keeps first place in key order.
TEST(FrameJSON, ManyKeysStayLinear) {
  std::string text = "{";
  // The comma goes only before keys after the first, building "k0":0,"k1":1 and so on.
  for (int i = 0; i < 200000; ++i) text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
  text += ",\"k7\":\"again\"}";
  FrameJSON got = ReadFrameJSON(text, 100);
  ASSERT_EQ(got.status, Status::kOk);
  EXPECT_EQ(got.value.size(), 200000u);
  EXPECT_EQ(got.value["k7"], "again");
  EXPECT_EQ(got.value.begin().key(), "k0");
}

}  // namespace
}  // namespace agentproto::internal
