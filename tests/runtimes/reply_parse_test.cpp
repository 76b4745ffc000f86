// Worker records in replies, and usage-limit errors.
#include <gtest/gtest.h>

#include "runtimes/reply_parse.h"

namespace runtimes {
namespace {

TEST(ParseWorkerEmit, FirstObjectWithContent) {
  auto r = ParseWorkerEmit("Done.\n{\"s_q\":\"x\",\"m_priv\":{\"a2\":\"hi\"}}\n");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->SQText, "x");
  EXPECT_EQ(r->MPriv.at("a2").data, "hi");

  // The outer object has no record members: the inner one is tried next.
  r = ParseWorkerEmit(R"({"wrap":{"m_pub":"public"}})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->MPub.data, "public");

  // A brace inside a string does not end the object; a bad object before a
  // good one is skipped.
  r = ParseWorkerEmit(R"({not json} {"s_k":"k}{","s_q":""})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->SKText, "k}{");
  // A member of another type makes that object no record.
  r = ParseWorkerEmit(R"({"s_q":1} {"s_q":"y"})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->SQText, "y");
}

TEST(ParseWorkerEmit, Failures) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"", "worker emit: empty text"},
      {"no braces", "worker emit: no JSON object in reply (len=9)"},
      {"   ", "worker emit: no JSON object in reply (len=3)"},
      {"{ unclosed", "worker emit: no JSON object in reply (len=10)"},
      {R"(x {"s_q":""})", R"(worker emit: parsed JSON is all-empty (s_q="" s_k="" m_pub="" m_priv={}))"},
  };
  for (const auto& c : cases) {
    auto r = ParseWorkerEmit(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST(UsageLimitText, Phrases) {
  for (const char* yes : {"Rate Limit exceeded", "HTTP 429", "insufficient_quota", "RESOURCE_EXHAUSTED",
                          "Your credit balance is too low", "You exceeded your current quota", "usage limit reached|9"})
    EXPECT_TRUE(UsageLimitText(yes)) << yes;
  for (const char* no : {"", "401 unauthorized", "model not found", "limit of 42"}) EXPECT_FALSE(UsageLimitText(no)) << no;
}

}  // namespace
}  // namespace runtimes
