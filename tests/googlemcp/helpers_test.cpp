// The caller's shared pieces: argument readers, cutting, HTML to text, the
// rendering of results and failures, and URL building.
#include <gtest/gtest.h>

#include "base/format.h"
#include "googlemcp/caller.h"

namespace googlemcp {
namespace {

// Dereferences the parse result without checking it, so every literal passed in must be valid
// JSON.
Value Args(const char* json) { return *base::json::Parse(json); }

// Num truncates toward zero and reads a string or an absent key as 0; ClampInt turns 0 into the
// default, so "neg" gives 10, while a negative number is raised to the low bound, so "low" gives
// 1.
TEST(GoogleReaders, CountsAndTextsReadLeniently) {
  const Value args = Args(R"({"n":7.9,"neg":-0.5,"s":"5","big":100,"low":-3,"t":"  hi  ","num":4,"b":true,"bs":"true"})");
  struct Case {
    const char* key;
    int64_t num;
    int64_t clamped;  // to [1, 25], default 10
  } cases[] = {
      {"n", 7, 7}, {"neg", 0, 10}, {"s", 0, 10}, {"absent", 0, 10}, {"big", 100, 25}, {"low", -3, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Num(args, c.key), c.num) << c.key;
    EXPECT_EQ(ClampInt(Num(args, c.key), 1, 25, 10), c.clamped) << c.key;
  }
  EXPECT_EQ(Str(args, "t"), "hi");
  EXPECT_EQ(Str(args, "num"), "");  // a number is not a text
  EXPECT_TRUE(BoolArg(args, "b"));
  // Only a JSON true counts; the text "true" does not.
  EXPECT_FALSE(BoolArg(args, "bs"));
  EXPECT_EQ(Num(Args("[1]"), "n"), 0);  // arguments that are no object read as absent
}

TEST(GoogleReaders, StringListsFromTextOrArray) {
  using L = std::vector<std::string>;
  // Text is split at commas, each item is trimmed, and empty items are dropped; in an array,
  // non-strings and empty strings are skipped, and any other type gives an empty list.
  EXPECT_EQ(StrList(Args(R"({"l":" a , ,b "})"), "l"), (L{"a", "b"}));
  EXPECT_EQ(StrList(Args(R"({"l":[1,""]})"), "l"), L{});
  EXPECT_EQ(StrList(Args(R"({"l":[" x ",null,"y"]})"), "l"), (L{"x", "y"}));
  EXPECT_EQ(StrList(Args(R"({"l":5})"), "l"), L{});
}

TEST(GoogleTruncate, CutsAtACharacterBoundaryWithANote) {
  const std::string six = "a\xC3\xA9" "cde";  // "aécde": é takes two bytes
  ASSERT_EQ(six.size(), 6u);
  EXPECT_EQ(Truncate(six, 6), six);
  // Byte 2 falls inside é, so the cut backs off to 1 byte and the note counts the remaining 6 − 1
  // = 5 bytes.
  EXPECT_EQ(Truncate(six, 2), "a\n…[cut: 5 more bytes]");  // the cut backs off é's second byte
  EXPECT_EQ(Truncate(six, 3), "a\xC3\xA9\n…[cut: 3 more bytes]");
  // When every byte is a continuation byte, the cut backs off to zero bytes and only the note is
  // left.
  EXPECT_EQ(Truncate("\x80\x80\x80", 1), "\n…[cut: 3 more bytes]");  // stops at 0
}

TEST(GoogleHTML, TextOfADocument) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"<style>p{color:red}</style><p>Tom &amp; Jerry</p><br><br/><br /><BR>next", "Tom & Jerry\n\nnext"},
      {"<SCRIPT type='x'>alert(1)\n</script>kept", "kept"},
      {"<div>a</div><li>b</li><h2>c</h2>d", "a\nb\nc\nd"},
      {"x&nbsp;&lt;y&gt; &#65;&#x42; &eacute; &bogus; &amp", "x\xC2\xA0<y> AB \xC3\xA9 &bogus; &"},
      {"  a \t\t b  ", "a b"},
      {"&#0; &#x110000; &#128;", "\xEF\xBF\xBD \xEF\xBF\xBD \xE2\x82\xAC"},
  };
  // Style and script contents are dropped whatever the tag case; breaks and block tags start new
  // lines, and the four breaks give a single blank line; spaces and tabs collapse to one space and
  // are trimmed. Unknown entities stay as written, and numeric references that are zero or too
  // large become the replacement character.
  for (const auto& c : cases) EXPECT_EQ(HTMLToText(c.html), c.text) << c.html;
}

TEST(GoogleErrors, TextsOfFailedCalls) {
  // A 403 gets the reconnect hint naming the account; other codes get no hint, and an empty
  // message leaves off the colon.
  EXPECT_EQ(ErrorText(MakeAPIError(403, "Insufficient Permission"), "ann@example.com"),
            "Google answered 403: Insufficient Permission — the Google account ann@example.com may not have granted "
            "this; reconnect it on the Connectors page.");
  EXPECT_EQ(ErrorText(MakeAPIError(500, ""), "ann@example.com"), "Google answered 500");
  EXPECT_EQ(ErrorText(MakeAPIError(404, "Not Found"), "a"), "Google answered 404: Not Found");
  // Wrapped 403s still get the hint; a tool's own text about a 403 does not.
  EXPECT_NE(ErrorText(base::Errorf("read: %w", MakeAPIError(403, "x")), "a").find("reconnect it"), std::string::npos);
  EXPECT_EQ(ErrorText(base::Error::New("Google answered 403"), "a"), "Google answered 403");
}

TEST(GoogleURLs, EndpointPrefixPathAndSortedQuery) {
  // Trailing slashes on the endpoint are dropped, and Segment escapes both "/" and space so the id
  // stays one path segment.
  EXPECT_EQ(BuildURL("http://h:1//", "/gmail/v1/users/me", "/threads/" + Segment("a/b c"), {}),
            "http://h:1/gmail/v1/users/me/threads/a%2Fb%20c");
  // Query keys are sorted, repeated keys keep their given order (S before F), and values are
  // form-encoded, with "+" for a space and %3A for a colon.
  EXPECT_EQ(BuildURL("http://h", "/p", "/x", {{"q", "from:ann is:unread"}, {"m", "2"}, {"h", "S"}, {"h", "F"}}),
            "http://h/p/x?h=S&h=F&m=2&q=from%3Aann+is%3Aunread");
}

TEST(GooglePretty, IndentedInTheValuesOrderWithoutHTMLEscapes) {
  Value v = Value::object();
  v["b"] = "<a & b>";
  v["a"] = Value::array({1, 2.5, true, nullptr});
  v["e"] = Value::object();
  v["l"] = Value::array();
  // Members keep their insertion order (b, a, e, l), indentation is two spaces, empty containers
  // stay on one line, and <, > and & are written as they are.
  EXPECT_EQ(Pretty(v),
            "{\n  \"b\": \"<a & b>\",\n  \"a\": [\n    1,\n    2.5,\n    true,\n    null\n  ],\n  \"e\": {},\n"
            "  \"l\": []\n}");
  EXPECT_EQ(Pretty(Value("bad \xFF")), "\"bad \\ufffd\"");  // invalid UTF-8 as the writer escapes it
}

}  // namespace
}  // namespace googlemcp
