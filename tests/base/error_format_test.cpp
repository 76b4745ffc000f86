/*
 * Checks the error and formatting helpers in base. Errors made with %w keep the identity of each
 * error they wrap through any number of layers. Nil errors and Join behave as shown, and an error
 * can carry a typed value. The rest covers printf-style verbs in Sprintf, string quoting,
 * durations that format and parse back to the same count, and the shortest text for floats. Each
 * case compares exact output text, so any change of spacing, escaping or units in the helpers
 * fails here.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/format.h"

using namespace base;

TEST(Error, WrapKeepsIdentityAtAnyDepth) {
  Error sentinel = Error::New("agentproto: malformed frame");
  Error inner = Error::New("eof");
  // Two %w verbs in one format wrap both errors, so the result matches either one. Its message is
  // the two texts with the literal ": " from the format between them.
  Error once = Errorf("%w: %w", sentinel, inner);
  EXPECT_EQ(once.Message(), "agentproto: malformed frame: eof");
  EXPECT_TRUE(once.Is(sentinel));
  EXPECT_TRUE(once.Is(inner));
  // Identity passes through nested Errorf calls. The outer error still reaches sentinel two wraps
  // down, while %s only adds text.
  Error deep = Errorf("dial %s: %w", "host", Errorf("read: %w", once));
  EXPECT_EQ(deep.Message(), "dial host: read: agentproto: malformed frame: eof");
  EXPECT_TRUE(Is(deep, sentinel));
  EXPECT_TRUE(Is(deep, inner));
  EXPECT_FALSE(Is(deep, Error::New("agentproto: malformed frame")));  // same text, other identity
  EXPECT_FALSE(Errorf("plain %v", sentinel).Is(sentinel));              // %v does not wrap
}

TEST(Error, NilAndJoin) {
  // A default-constructed Error is nil: it tests false, and its message is the placeholder text
  // <nil>.
  Error nil;
  EXPECT_FALSE(nil);
  EXPECT_EQ(nil.Message(), "<nil>");
  // Join drops nil members, and when none is left the joined result is itself nil.
  EXPECT_FALSE(Join({nil, nil}));
  Error a = Error::New("a"), b = Error::New("b");
  // The nil between a and b is skipped, so the message is exactly two lines, one per error, and
  // the joined error matches each member.
  Error j = Join({a, nil, b});
  EXPECT_EQ(j.Message(), "a\nb");
  EXPECT_TRUE(j.Is(a));
  EXPECT_TRUE(j.Is(b));
  // ErrCanceled() gives an error that Is recognises across separate calls, so it can be wrapped
  // and tested like a sentinel.
  EXPECT_TRUE(Errorf("x: %w", ErrCanceled()).Is(ErrCanceled()));
}

TEST(Error, CarriesTypedValue) {
  struct Status { int code; };
  // WithValue attaches a Status to the error. As<Status> finds it through the %w wrap, and it
  // returns null for an error whose chain carries no value of that type.
  Error e = Errorf("call: %w", Error::WithValue("http 404", Status{404}));
  ASSERT_NE(e.As<Status>(), nullptr);
  EXPECT_EQ(e.As<Status>()->code, 404);
  EXPECT_EQ(Error::New("x").As<Status>(), nullptr);
}

TEST(Format, Verbs) {
  struct Case { std::string got, want; };
  // Each case is formatted when the array is built, and the loop compares it with the wanted text.
  // Width 5 right-aligns and "-" left-aligns, while "0" pads after the sign, so -42 becomes -0042.
  // %x on a string gives the hex of its bytes, and %% is a literal percent sign. A verb without an
  // argument becomes %!d(MISSING), and a duration given to %s prints in duration form (1500 ms
  // gives 1.5s).
  Case cases[] = {
      {Sprintf("%s=%d", "a", 5), "a=5"},
      {Sprintf("%q", "he said \"hi\"\n"), "\"he said \\\"hi\\\"\\n\""},
      {Sprintf("wire-version 0x%02x", 0x7b), "wire-version 0x7b"},
      {Sprintf("0x%02x", 5), "0x05"},
      {Sprintf("%v", Error::New("boom")), "boom"},
      {Sprintf("%T", TypeName{"*agentproto.RunToken"}), "*agentproto.RunToken"},
      {Sprintf("%5d|%-5s|%05d", 42, "ab", -42), "   42|ab   |-0042"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%v", 0.5), "0.5"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%x", std::string("\x01\xff")), "01ff"},
      {Sprintf("%d%%", 50), "50%"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s", std::chrono::milliseconds(1500)), "1.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, QuoteLikeGo) {
  struct Case { std::string in, want; };
  Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f", "\"\\x7f\""},
      {"\xff", "\"\\xff\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\x07\x08\x0c\x0b\r", "\"\\a\\b\\f\\v\\r\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Format, Durations) {
  using namespace std::chrono;
  struct Case { nanoseconds d; std::string text; };
  // Each case is checked both ways: FormatDuration gives the text, and ParseDuration of that text
  // returns the same nanosecond count. 90 s becomes 1m30s, and larger units keep zero lower parts,
  // as in 1h0m0s. A fraction stays on the smallest unit that needs it, so 26 h, 3 min and 4 ms
  // give 26h3m0.004s. The microsecond unit is a two-byte UTF-8 sequence.
  Case cases[] = {
      {nanoseconds(0), "0s"},
      {milliseconds(200), "200ms"},
      {seconds(3), "3s"},
      {seconds(90), "1m30s"},
      {seconds(60), "1m0s"},
      {hours(1), "1h0m0s"},
      {milliseconds(1500), "1.5s"},
      {microseconds(1), "1\xc2\xb5s"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {nanoseconds(7), "7ns"},
      {-seconds(2), "-2s"},
      {hours(26) + minutes(3) + milliseconds(4), "26h3m0.004s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.d), c.text);
    auto back = ParseDuration(c.text);
    ASSERT_TRUE(back.ok()) << c.text << ": " << back.error().Message();
    EXPECT_EQ(back->count(), c.d.count()) << c.text;
  }
  // ParseDuration also takes forms FormatDuration never writes: several units in one text, a
  // leading "+" sign, and a bare 0 with no unit.
  EXPECT_EQ(ParseDuration("2h45m")->count(), nanoseconds(hours(2) + minutes(45)).count());
  EXPECT_EQ(ParseDuration("+10s")->count(), nanoseconds(seconds(10)).count());
  EXPECT_EQ(ParseDuration("0")->count(), 0);
  // Any other number without a unit, an unknown unit, a lone unit and trailing junk are errors.
  // The messages quote the whole input text.
  EXPECT_EQ(ParseDuration("").error().Message(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("10").error().Message(), "time: missing unit in duration \"10\"");
  EXPECT_EQ(ParseDuration("10x").error().Message(), "time: unknown unit \"x\" in duration \"10x\"");
  EXPECT_FALSE(ParseDuration("s").ok());
  EXPECT_FALSE(ParseDuration("1.s.").ok());
}

// Each value is written in its shortest form at its own precision, so 0.1f gives 0.1 rather than
// widened double digits. Small magnitudes use the e-7 form, and 1e21 switches to an exponent with
// a "+" sign, while 123456789 stays plain.
TEST(Format, ShortestFloats) {
  EXPECT_EQ(FormatFloat32(0.1f), "0.1");
  EXPECT_EQ(FormatFloat32(-0.33333334f), "-0.33333334");
  EXPECT_EQ(FormatFloat32(1e-7f), "1e-7");
  EXPECT_EQ(FormatFloat32(3.0f), "3");
  EXPECT_EQ(FormatFloat64(0.1), "0.1");
  EXPECT_EQ(FormatFloat64(1e21), "1e+21");
  EXPECT_EQ(FormatFloat64(123456789.0), "123456789");
}
