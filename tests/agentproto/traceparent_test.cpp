/*
 * Checks ParseTraceparent on the 55-character version, trace-id, span-id and flags form. Accepted
 * values come back split into their fields unchanged. Each rejected value must give an exact
 * message and also an error that base::Is matches to the expected sentinel.
 */
#include <gtest/gtest.h>

#include "agentproto/errors.h"
#include "agentproto/traceparent.h"

namespace agentproto {
namespace {

TEST(Traceparent, Accepts) {
  struct Case {
    std::string value, trace, span, flags;
  } cases[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", "4bf92f3577b34da6a3ce929d0e0e4736",
       "00f067aa0ba902b7", "01"},
      // Upper case ids come back as given; flags are not checked.
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-0000000000000001-zz", "4BF92F3577B34DA6A3CE929D0E0E4736",
       "0000000000000001", "zz"},
  };
  for (const auto& c : cases) {
    auto got = ParseTraceparent(c.value);
    // ASSERT stops at the first failing case, so the field checks below never read from an error
    // result.
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->TraceID, c.trace);
    EXPECT_EQ(got->SpanID, c.span);
    EXPECT_EQ(got->Flags, c.flags);
  }
}

TEST(Traceparent, Rejects) {
  const std::string good = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
  // with overwrites s.size() characters of good starting at offset at, so the length stays 55. The
  // trace-id starts at 3 and the span-id at 36, so with(3 + 7, "g") puts a non-hex char at
  // trace-id index 7, and with(35, "_") replaces the dash between the two ids.
  auto with = [&](size_t at, const std::string& s) { return std::string(good).replace(at, s.size(), s); };
  struct Case {
    std::string value;
    // A reference to the object the accessor returned, which base::Is then matches against the
    // error the parser gave.
    const base::Error& sentinel;
    std::string want;
  } cases[] = {
      {good + "0", ErrMalformedTraceparent(), "agentproto: malformed traceparent: expected 55 chars, got 56"},
      {"", ErrMalformedTraceparent(), "agentproto: malformed traceparent: expected 55 chars, got 0"},
      {with(35, "_"), ErrMalformedTraceparent(), "agentproto: malformed traceparent: missing '-' separators"},
      {with(0, "01"), ErrUnsupportedTraceparentVersion(), R"(agentproto: unsupported traceparent version "01")"},
      {with(0, "ff"), ErrUnsupportedTraceparentVersion(), R"(agentproto: unsupported traceparent version "ff")"},
      {with(3 + 7, "g"), ErrMalformedTraceparent(),
       "agentproto: malformed traceparent: trace-id contains non-hex char at index 7"},
      {with(36 + 15, "-"), ErrMalformedTraceparent(),
       "agentproto: malformed traceparent: span-id contains non-hex char at index 15"},
      {with(3, std::string(32, '0')), ErrMalformedTraceparent(),
       "agentproto: malformed traceparent: trace-id is all-zero (invalid per W3C)"},
      {with(36, std::string(16, '0')), ErrMalformedTraceparent(),
       "agentproto: malformed traceparent: span-id is all-zero (invalid per W3C)"},
  };
  for (const auto& c : cases) {
    auto got = ParseTraceparent(c.value);
    ASSERT_FALSE(got.ok()) << c.value;
    EXPECT_EQ(got.error().Message(), c.want);
    // The text and the kind must both match; a correct message with the wrong sentinel still
    // fails.
    EXPECT_TRUE(base::Is(got.error(), c.sentinel)) << c.want;
  }
}

}  // namespace
}  // namespace agentproto
