/*
 * Tests the structured JSON logger by sending each record into an in-memory list through a sink
 * lambda, then parsing the lines back as JSON. The parsed records are checked for key order,
 * redaction, value encoding, level filtering, child loggers and concurrent writes. Captured builds
 * a Logger with the RedactKeys() word list, one fixed subsystem attribute and a chosen minimum
 * level. Its records therefore begin with time, level, msg and subsystem. ParseLevel and
 * LevelFromEnv are checked first, including spellings that fall back to info.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "base/json.h"
#include "base/time.h"
#include "observability/log.h"

namespace observability {
namespace {

// A logger whose records land in a list of lines.
struct Captured {
  // Each element is one sink call, and the tests expect every call to carry exactly one whole
  // record that ends in a newline.
  std::vector<std::string> lines;
  std::shared_ptr<Logger> logger;
  explicit Captured(Level level = Level::kInfo) {
    Logger::Options opts;
    opts.level = level;
    opts.redact_words = RedactKeys();
    // The sink captures this, so a copy or move of Captured leaves the logger writing into the
    // original object's lines. The sink takes no lock, so the concurrency test only passes if the
    // logger serializes its sink calls.
    opts.sinks = {[this](std::string_view line) { lines.emplace_back(line); }};
    // Fixed attributes are written after msg and before the attributes of the call, as the
    // key-order test shows.
    opts.fixed = {Attr("subsystem", "corund")};
    logger = std::make_shared<Logger>(std::move(opts));
  }
  base::json::Value Record(size_t i) const {
    // at() throws for an index past the captured lines, so reading a record that was never written
    // fails loudly instead of reading out of bounds.
    auto v = base::json::Parse(lines.at(i));
    EXPECT_TRUE(v.ok()) << lines.at(i);
    // The parse failure is already recorded, and a default Value is returned so the caller can
    // keep going.
    return v.ok() ? *v : base::json::Value();
  }
};

// Keys come back in iteration order, so the key-order assertions rely on the parsed Value keeping
// insertion order rather than sorting.
std::vector<std::string> Keys(const base::json::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

TEST(ParseLevel, NamesAndFallbacks) {
  struct Case {
    std::string text;
    Level want;
  };
  // Matching ignores case and surrounding whitespace, and the short forms warn and err are
  // accepted. Anything else, such as empty text, verbose or warnings, falls back to info.
  for (const Case& c : {Case{"debug", Level::kDebug}, Case{"DEBUG", Level::kDebug}, Case{" Warning \t", Level::kWarn},
                        Case{"warn", Level::kWarn}, Case{"err", Level::kError}, Case{"Error", Level::kError},
                        Case{"info", Level::kInfo}, Case{"", Level::kInfo}, Case{"verbose", Level::kInfo},
                        Case{"warnings", Level::kInfo}}) {
    EXPECT_EQ(ParseLevel(c.text), c.want) << base::Quote(c.text);
  }
  // The variable is removed again in the same test, so later tests see the default. The spaces
  // around the value show that LevelFromEnv trims the same way ParseLevel does.
  setenv("CORUND_LOG_LEVEL", " Warning ", 1);
  EXPECT_EQ(LevelFromEnv(), Level::kWarn);
  unsetenv("CORUND_LOG_LEVEL");
  EXPECT_EQ(LevelFromEnv(), Level::kInfo);
}

TEST(Logger, RecordHasFixedKeyOrderLocalTimeAndAttrsInCallOrder) {
  Captured c;
  c.logger->Info("hello", {{"zeta", 1}, {"alpha", "two"}, {"ok", true}});
  ASSERT_EQ(c.lines.size(), 1u);
  // The record is one line with exactly one newline, at the very end.
  EXPECT_EQ(c.lines[0].back(), '\n');
  EXPECT_EQ(std::count(c.lines[0].begin(), c.lines[0].end(), '\n'), 1);
  auto rec = c.Record(0);
  // Attributes of the call keep the order they were given in (zeta before alpha) and are not
  // sorted.
  EXPECT_EQ(Keys(rec), (std::vector<std::string>{"time", "level", "msg", "subsystem", "zeta", "alpha", "ok"}));
  EXPECT_EQ(rec["level"], "INFO");
  EXPECT_EQ(rec["msg"], "hello");
  EXPECT_EQ(rec["subsystem"], "corund");
  auto t = base::ParseRFC3339(rec["time"].get<std::string>());
  ASSERT_TRUE(t.ok()) << rec["time"];
  // abs allows the stamp to fall either before or after now, within 60 seconds.
  EXPECT_LT(std::abs(t->Sub(base::Time::Now()).count()), std::chrono::nanoseconds(std::chrono::seconds(60)).count());
}

TEST(Logger, RedactsSecretLookingKeysAtAnyDepthButNeverLooksAtValues) {
  Captured c;
  // Redaction is decided by key name alone. A matching key has its whole value replaced by
  // "[REDACTED]", even when that value is a group or raw JSON. A secret-looking value under a
  // plain key, like model, passes through unchanged.
  c.logger->Warn("call", {
                             {"X-Session-Cookie", "abc"},
                             {"apiKeyEnv", "ANTHROPIC_API_KEY"},
                             {"request_body", 42},
                             {"Authorization", "Bearer xyz"},
                             {"model", "secret-model"},
                             {"tokens", 12},
                             Attr::Group("http", {{"status", 200}, {"refresh_token", "r"}}),
                             Attr::Group("client_secret", {{"a", 1}}),
                             Attr::JSON("tool_payload", R"({"x":1})"),
                         });
  auto rec = c.Record(0);
  for (const char* k : {"X-Session-Cookie", "apiKeyEnv", "request_body", "Authorization", "client_secret", "tool_payload"})
    EXPECT_EQ(rec[k], "[REDACTED]") << k;
  EXPECT_EQ(rec["model"], "secret-model");
  EXPECT_EQ(rec["tokens"], 12);
  EXPECT_EQ(rec["http"]["status"], 200);
  // Keys nested inside a group are checked too: refresh_token under http is redacted while status
  // is kept.
  EXPECT_EQ(rec["http"]["refresh_token"], "[REDACTED]");
  // Searching the raw line makes sure the secret appears nowhere in the output, not just under its
  // own key.
  EXPECT_EQ(c.lines[0].find("Bearer xyz"), std::string::npos);
}

TEST(Logger, WritesEveryValueKindAsValidJSON) {
  Captured c;
  c.logger->Error("kinds", {
                               {"err", base::Error::New("dial x: refused")},
                               {"nil_err", base::Error()},
                               {"dur", std::chrono::milliseconds(1500)},
                               {"neg", -3},
                               {"big", uint64_t{18446744073709551615u}},
                               {"ratio", 0.25},
                               {"nan", std::nan("")},
                               Attr::JSON("obj", R"({"a":[1,2]})"),
                               Attr::JSON("not_json", "{oops"),
                               {"bad_utf8", std::string("a\xff") + "b"},
                               {"ch", 'x'},
                               Attr::Group("", {{"inlined", 1}}),
                               Attr::Group("empty", {}),
                               Attr(),
                           });
  auto rec = c.Record(0);
  EXPECT_EQ(rec["level"], "ERROR");
  EXPECT_EQ(rec["err"], "dial x: refused");
  EXPECT_TRUE(rec["nil_err"].is_null());
  // Durations are written as integer nanoseconds, so 1500 ms becomes 1500000000.
  EXPECT_EQ(rec["dur"], 1500000000);
  EXPECT_EQ(rec["neg"], -3);
  // The largest uint64 value stays exact instead of turning into a signed or floating-point
  // number.
  EXPECT_EQ(rec["big"], 18446744073709551615u);
  EXPECT_EQ(rec["ratio"], 0.25);
  // NaN is not a valid JSON number, so it is written as the string "NaN".
  EXPECT_EQ(rec["nan"], "NaN");
  EXPECT_EQ(rec["obj"]["a"][1], 2);
  // Attr::JSON embeds its text as JSON when the text parses, as obj does, and falls back to a
  // plain string when it does not.
  EXPECT_EQ(rec["not_json"], "{oops");
  // The invalid byte 0xff becomes U+FFFD, encoded as EF BF BD, so the line stays valid UTF-8 JSON.
  EXPECT_EQ(rec["bad_utf8"], "a\xef\xbf\xbd" "b");
  EXPECT_EQ(rec["ch"], "x");
  // A group with an empty name spreads its members into the top level, and a group with no members
  // is left out entirely.
  EXPECT_EQ(rec["inlined"], 1);
  EXPECT_FALSE(rec.contains("empty"));
}

TEST(Logger, FiltersByLevelButNeverFiltersPlainLines) {
  Captured c(Level::kWarn);
  c.logger->Info("dropped");
  c.logger->Debug("dropped");
  c.logger->Error("kept");
  // WritePlain returns the byte length of its input: 18 characters of text plus 2 newlines gives
  // 20. Trailing newlines are trimmed from the msg.
  EXPECT_EQ(c.logger->WritePlain("corund: plain line\n\n"), 20u);
  // Input made only of newlines, or empty input, still reports its length, but the size check
  // below shows that no record is written for it.
  EXPECT_EQ(c.logger->WritePlain("\n\n"), 2u);
  EXPECT_EQ(c.logger->WritePlain(""), 0u);
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(c.Record(0)["msg"], "kept");
  auto plain = c.Record(1);
  EXPECT_EQ(plain["msg"], "corund: plain line");
  // A plain line passes any level filter and is stamped with the logger's minimum level, which is
  // WARN here.
  EXPECT_EQ(plain["level"], "WARN") << "a bridged line carries the minimum level's name";
  EXPECT_EQ(Keys(plain), (std::vector<std::string>{"time", "level", "msg", "subsystem"}));
}

TEST(Logger, WithAddsAttributesAndSharesTheOutput) {
  Captured c;
  // With returns a new logger whose extra attributes follow the fixed ones and which writes to the
  // same sinks. The parent stays unchanged.
  auto child = c.logger->With({{"component", "bridge"}});
  child->Info("one", {{"n", 1}});
  c.logger->Info("two");
  ASSERT_EQ(c.lines.size(), 2u);
  EXPECT_EQ(Keys(c.Record(0)), (std::vector<std::string>{"time", "level", "msg", "subsystem", "component", "n"}));
  EXPECT_FALSE(c.Record(1).contains("component"));
}

TEST(Logger, ConcurrentRecordsStayWholeLines) {
  Captured c;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd iterations write structured records padded with 300 bytes to make lines long, and
        // even ones write plain lines: 8 threads × 200 gives 1600 lines.
        if (i % 2) c.logger->Info("structured", {{"t", t}, {"i", i}, {"pad", std::string(300, 'p')}});
        else c.logger->WritePlain(base::Sprintf("corund: plain t=%d i=%d\n", t, i));
      }
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(c.lines.size(), 1600u);
  // Each line parsing as JSON shows that no two writes interleaved within a line.
  for (size_t i = 0; i < c.lines.size(); ++i) ASSERT_TRUE(base::json::Parse(c.lines[i]).ok()) << c.lines[i];
}

}  // namespace
}  // namespace observability
