// The encoding of results, cards and bodies: sorted keys, escaped markup
// characters, numbers as doubles, and its indented twin.
#include <gtest/gtest.h>

#include <cmath>

#include "base/json_encode.h"

namespace base::json {
namespace {

TEST(Encode, SortsEscapesAndWritesNumbersAsDoubles) {
  struct Case {
    Value in;
    std::string want;
  };
  // Keys are inserted out of order, so the encoder has to sort them. The expected text orders by
  // byte value: upper-case B before lower-case a, "a" before "aa", and the non-ASCII key last.
  Value unordered = Value::object();
  unordered["b"] = 1;
  unordered["B"] = 2;
  unordered["aa"] = 3;
  unordered["a"] = Value::object({{"z", 1}, {"y", Value::array({2, Value::object()})}});
  unordered["é"] = 4;
  const Case cases[] = {
      {unordered, R"({"B":2,"a":{"y":[2,{}],"z":1},"aa":3,"b":1,"é":4})"},
      {Value("<a href='x'>&</a>"), R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {Value("line\u2028para\u2029\x01\xff"), R"("line\u2028para\u2029\u0001\ufffd")"},
      {Value::array({3, 3.0, 2.50, -0.0, 1e21, 1e-7, 123456789012345678LL, 0.1}),
       "[3,3,2.5,-0,1e+21,1e-7,123456789012345680,0.1]"},
      {Value::array(), "[]"},
      {Value(), "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto got = Encode(c.in);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }
  // NaN has no JSON form, so Encode returns an error with a fixed message instead of text.
  auto nan = Encode(Value{{"x", std::nan("")}});
  ASSERT_FALSE(nan.ok());
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

TEST(EncodeIndent, IndentsByTwoSpaces) {
  // EncodeIndent puts each member and element on its own line, indented two spaces per level, and
  // sorts keys like Encode, so $schema comes before e. Empty containers stay {} and [], and markup
  // is still escaped.
  Value v = Value::parse(R"({"mcp":{"b":[1,"<x>"],"a":{}},"$schema":"s","e":[]})");
  auto got = EncodeIndent(v);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got,
            "{\n"
            "  \"$schema\": \"s\",\n"
            "  \"e\": [],\n"
            "  \"mcp\": {\n"
            "    \"a\": {},\n"
            "    \"b\": [\n"
            "      1,\n"
            "      \"\\u003cx\\u003e\"\n"
            "    ]\n"
            "  }\n"
            "}");
}

}  // namespace
}  // namespace base::json
