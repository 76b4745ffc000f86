/*
 * Checks base's JSON mapping for records. Each record lists its fields in JsonFields as F(key,
 * member, options) entries and names itself in kJsonName. Marshal and Unmarshal work through that
 * list. The tests cover the output shaped by zero values and the kOmitEmpty and kEmptyAsArray
 * options, and an exact byte-for-byte round trip of a full record. They also check that decode
 * errors name the record and field path, that unknown keys and nulls are skipped, and that parsing
 * refuses text nested deeper than kMaxDepth.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/utf8.h"

using namespace base;
using base::json::F;

namespace {

// A record nested in Sample, both as a list and as an optional. Note carries kOmitEmpty, so an
// empty optional leaves out the note key.
struct Inner {
  std::string ID;
  std::optional<std::string> Note;
  static constexpr std::string_view kJsonName = "Inner";
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &Inner::ID), F("note", &Inner::Note, json::kOmitEmpty)};
  }
  bool operator==(const Inner&) const = default;
};

// A record with a field of most kinds the mapping handles: integers of two widths, optionals,
// vectors, a map of float vectors, base64 bytes, raw JSON written through as is, and a time.
struct Sample {
  std::string Name;
  int64_t Count = 0;
  bool Flag = false;
  std::vector<std::string> Tags;
  std::vector<Inner> Edges;
  std::map<std::string, std::vector<float>> Vecs;
  json::Bytes Data;
  json::RawJSON Input;
  Time At;
  std::optional<Inner> Thread;
  std::string Omitted;
  double Ratio = 0;
  uint32_t Small = 0;
  // kJsonName starts the path that decode errors print, such as Sample.edges.id.
  static constexpr std::string_view kJsonName = "Sample";
  static constexpr auto JsonFields() {
    using json::kEmptyAsArray;
    using json::kOmitEmpty;
    return std::tuple{F("name", &Sample::Name),          F("count", &Sample::Count),
                      F("flag", &Sample::Flag, kOmitEmpty), F("tags", &Sample::Tags),
                      F("edges", &Sample::Edges, kEmptyAsArray), F("vecs", &Sample::Vecs, kOmitEmpty),
                      F("data", &Sample::Data),          F("input", &Sample::Input, kOmitEmpty),
                      F("at", &Sample::At),              F("thread", &Sample::Thread, kOmitEmpty),
                      F("omitted", &Sample::Omitted, kOmitEmpty), F("ratio", &Sample::Ratio, kOmitEmpty),
                      F("small", &Sample::Small, kOmitEmpty)};
  }
  bool operator==(const Sample&) const = default;
};

}  // namespace

TEST(Json, ZeroRecordFollowsOmitAndNullRules) {
  // Without options a zero field is still written: an empty string as "", an empty vector and
  // empty bytes as null, and a zero Time as its RFC 3339 text. kEmptyAsArray turns the empty edges
  // into [], and every kOmitEmpty field is dropped.
  EXPECT_EQ(json::Marshal(Sample{}),
            R"({"name":"","count":0,"tags":null,"edges":[],"data":null,"at":"0001-01-01T00:00:00Z"})");
}

TEST(Json, FullRecordRoundTrips) {
  Sample s;
  // Name mixes markup, quotes, a newline and U+2028. By default the markup stays raw, while the
  // quotes, the newline and U+2028 are escaped.
  s.Name = "a<b>&\"c\"\n\xe2\x80\xa8";
  s.Count = -7;
  s.Flag = true;
  s.Tags = {"x", "y"};
  s.Edges = {{"e1", std::nullopt}, {"e2", "n"}};
  // Map keys come out sorted, "a" before "z", and the floats in their shortest float32 form.
  s.Vecs = {{"z", {0.1f, -0.33333334f, 1e-7f}}, {"a", {3.0f}}};
  s.Data.data = std::string("\x00\xff", 2);
  s.Input.text = R"({"k":[1,2]})";
  // The 500 ns part is written as .0000005, which checks that nanoseconds survive the round trip.
  s.At = Time::FromUnix(1700000000, 500);
  s.Thread = Inner{"t", std::nullopt};
  s.Ratio = 0.25;
  s.Small = 9;
  std::string text = json::Marshal(s);
  EXPECT_EQ(text,
            R"({"name":"a<b>&\"c\"\n\u2028","count":-7,"flag":true,"tags":["x","y"],)"
            R"("edges":[{"id":"e1"},{"id":"e2","note":"n"}],"vecs":{"a":[3],"z":[0.1,-0.33333334,1e-7]},)"
            R"("data":"AP8=","input":{"k":[1,2]},"at":"2023-11-14T22:13:20.0000005Z","thread":{"id":"t"},)"
            R"("ratio":0.25,"small":9})");
  EXPECT_EQ(json::Marshal(s, /*escape_html=*/true).substr(0, 40), R"({"name":"a\u003cb\u003e\u0026\"c\"\n\u20)");
  Sample back;
  // Unmarshal returns a nil Error on success, hence ASSERT_FALSE, and back must equal s field for
  // field.
  ASSERT_FALSE(json::Unmarshal(text, back));
  EXPECT_EQ(back, s);
}

TEST(Json, DecodeErrorsNameRecordAndField) {
  struct Case { std::string text, want; };
  // Each message names the JSON kind found, the path from the record name through the keys joined
  // by dots, and the target type. A number that is the wrong kind of number for the field is
  // quoted in the message. Truncated or empty input reports end of input without a path.
  Case cases[] = {
      {R"({"name":5})", "json: cannot unmarshal number into field Sample.name of type string"},
      {R"({"count":"5"})", "json: cannot unmarshal string into field Sample.count of type int64"},
      {R"({"count":1.5})", "json: cannot unmarshal number 1.5 into field Sample.count of type int64"},
      {R"({"small":-1})", "json: cannot unmarshal number -1 into field Sample.small of type uint32"},
      {R"({"edges":[{"id":true}]})", "json: cannot unmarshal bool into field Sample.edges.id of type string"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field Sample.tags of type array"},
      {R"([1])", "json: cannot unmarshal array into field Sample of type object"},
      {R"({"name":)", "unexpected end of JSON input"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Sample s;
    Error err = json::Unmarshal(c.text, s);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Message(), c.want) << c.text;
  }
  Sample s;
  // Malformed base64 and an unparseable time are errors too, though their texts are not pinned.
  EXPECT_TRUE(json::Unmarshal(R"({"data":"!!"})", s));
  EXPECT_TRUE(json::Unmarshal(R"({"at":"yesterday"})", s));
}

TEST(Json, UnknownKeysAndNullsAreIgnored) {
  Sample s;
  // A null for a string or a vector leaves the field unchanged. An unknown key is skipped even
  // when its value nests.
  ASSERT_FALSE(json::Unmarshal(R"({"extra":{"deep":[1]},"name":null,"tags":null,"count":3})", s));
  EXPECT_EQ(s.Count, 3);
  EXPECT_EQ(s.Name, "");
}

TEST(Json, SortedKeysOrdersEveryObjectAndKeepsArrays) {
  auto v = base::json::Parse(R"({"z":1,"a":{"y":[{"q":1,"b":2},3],"B":null},"m":"x"})");
  ASSERT_TRUE(v.ok());
  // SortedKeys reorders the keys of every object at any depth, including objects inside arrays,
  // but keeps the order of array elements. A scalar passes through unchanged.
  EXPECT_EQ(base::json::Dump(base::json::SortedKeys(*v)), R"({"a":{"B":null,"y":[{"b":2,"q":1},3]},"m":"x","z":1})");
  EXPECT_EQ(base::json::Dump(base::json::SortedKeys(base::json::Value(7))), "7");
}

TEST(Json, StringMemberIsEmptyUnlessAStringMember) {
  using base::json::Value;
  const Value obj = Value::parse(R"({"a":"x","n":1,"z":null,"o":{"a":"y"}})");
  struct Case {
    Value in;
    const char* key;
    std::string want;
  };
  const Case cases[] = {
      {obj, "a", "x"},      {obj, "n", ""},          {obj, "z", ""},           {obj, "missing", ""},
      {obj["o"], "a", "y"}, {Value::array(), "a", ""}, {Value("a"), "a", ""}, {Value(), "a", ""},
  };
  // StringMember returns the member's text only when the value is an object and that member is a
  // string. A number, a null, a missing key or a value that is not an object gives an empty
  // string.
  for (const auto& c : cases) EXPECT_EQ(base::json::StringMember(c.in, c.key), c.want) << c.in.dump() << " " << c.key;
}

namespace base::json {
namespace {

// The writer and the UTF-8 check take ASCII in bulk; what needs attention
// must be seen wherever it falls in a run of plain bytes.
TEST(JsonStrings, SpecialBytesAreFoundAtEveryPositionOfALongText) {
  struct Case {
    std::string special;
    std::string written;  // as the writer writes it
    bool valid;           // valid UTF-8
  };
  const Case cases[] = {
      {"\"", "\\\"", true},          {"\\", "\\\\", true},      {"\n", "\\n", true},
      {"\x01", "\\u0001", true},     {"\xC3\xA9", "\xC3\xA9", true}, {"\xE2\x80\xA8", "\\u2028", true},
      {"\xFF", "\\ufffd", false},    {"\xC3", "\\ufffd", false},
  };
  for (const Case& c : cases) {
    for (size_t at = 0; at < 20; ++at) {
      SCOPED_TRACE(testing::PrintToString(c.special) + " at " + std::to_string(at));
      // The special text is surrounded by 19 plain bytes, split at each of the 20 offsets, so it
      // is met at every position within and after a run of ASCII.
      const std::string text = std::string(at, 'a') + c.special + std::string(19 - at, 'b');
      std::string out;
      AppendQuoted(out, text, false);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + c.written + std::string(19 - at, 'b') + "\"");
      EXPECT_EQ(base::ValidUtf8(text), c.valid);
    }
  }
  std::string html;
  // The third argument turns on escaping of <, > and &.
  AppendQuoted(html, "a<b>&c", true);
  EXPECT_EQ(html, R"("a\u003cb\u003e\u0026c")");
}

}  // namespace
}  // namespace base::json

namespace {

// Writes depth opening tokens and then depth closing ones. With the object pair {"a": and } this
// gives a valid chain of nested objects.
std::string NestedJSON(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

// Outside text nests as deep as the limit and no deeper; brackets inside
// strings do not count, and a 50,000-deep text is refused without a crash.
TEST(JsonDepthTest, ParseRefusesTextNestedPastTheLimit) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  };
  // kMaxDepth levels parse and one more fails, for arrays and objects alike, with a fixed message
  // naming 1000. Brackets inside a string do not count, including those after an escaped quote
  // that keeps the string open.
  const std::vector<Case> cases = {
      {"arrays at the limit", NestedJSON(json::kMaxDepth), true},
      {"arrays one past", NestedJSON(json::kMaxDepth + 1), false},
      {"objects one past", NestedJSON(json::kMaxDepth + 1, R"({"a":)", "}"), false},
      {"50,000 arrays", NestedJSON(50000), false},
      {"brackets in a string", "[\"" + std::string(5000, '[') + "\"]", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(5000, '{') + "\"]", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::Parse(c.text);
    EXPECT_EQ(v.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.error().Message(), "JSON nests deeper than 1000 levels");
    }
  }
  // Records decoded from outside text get the same error.
  Inner in;
  EXPECT_EQ(json::Unmarshal(R"({"id":)" + NestedJSON(50000) + "}", in).Message(), "JSON nests deeper than 1000 levels");
}

}  // namespace
