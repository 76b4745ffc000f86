/*
 * Table-driven checks of the percent-encoding helpers and header lookup. Path segments keep the
 * characters $&+:=@ as they are, while queries escape them and turn a space into a plus. Header
 * lookup ignores case, returns the first match, and gives an empty string when nothing matches.
 */
#include <gtest/gtest.h>

#include "httpclient/httpclient.h"

namespace httpclient {
namespace {

TEST(Escape, PathSegmentsAndQueries) {
  struct Case {
    std::string in, path, query;
  };
  for (const Case& c : {
           Case{"plain-._~Az09", "plain-._~Az09", "plain-._~Az09"},
           Case{"a b", "a%20b", "a+b"},
           Case{"a/b?c#d", "a%2Fb%3Fc%23d", "a%2Fb%3Fc%23d"},
           Case{"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
           Case{",;%", "%2C%3B%25", "%2C%3B%25"},
           Case{"\xc3\xbc", "%C3%BC", "%C3%BC"},
           Case{"..", "%2E%2E", ".."},
           Case{".", "%2E", "."},
           Case{"...x", "...x", "...x"},
           Case{"", "", ""},
       }) {
    EXPECT_EQ(EscapePathSegment(c.in), c.path) << c.in;
    EXPECT_EQ(EscapeQuery(c.in), c.query) << c.in;
  }
  EXPECT_EQ(EncodeQuery({{"q", "a b"}, {"page token", "x&y"}}), "q=a+b&page+token=x%26y");
}

TEST(Headers, LookupIgnoresCaseAndTakesTheFirst) {
  Headers h = {{"Content-Type", "application/json"}, {"X-Id", "1"}, {"x-id", "2"}};
  EXPECT_EQ(HeaderValue(h, "content-type"), "application/json");
  EXPECT_EQ(HeaderValue(h, "X-ID"), "1");
  EXPECT_EQ(HeaderValue(h, "missing"), "");
}

}  // namespace
}  // namespace httpclient
