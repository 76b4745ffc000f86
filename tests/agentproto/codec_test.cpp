// The frame envelope: what decodes, what fails and with which error.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "agentproto/codec.h"
#include "agentproto/records.h"

namespace agentproto {
namespace {

using namespace std::string_literals;

// Prefixes the zero byte that these cases use to mark a JSON frame. The "s" suffix makes the
// literal a std::string, so the embedded zero does not end it.
std::string JSONFrame(const std::string& text) { return "\x00"s + text; }

// Every case must fail with one of two sentinels. The first byte chooses the wire form, so JSON
// text without the marker fails on its opening brace.
TEST(Codec, DecodeFailures) {
  // 20,000 nested brackets, so decoding must stop with a depth error.
  std::string deep = R"({"type":"run.tool_call","payload":{"input":)" + std::string(20000, '[') +
                     std::string(20000, ']') + "}}";
  struct Case {
    std::string name;
    std::string frame;
    // The error each case must match under base::Is. When want is not empty, it is the exact
    // message.
    const base::Error& sentinel;
    std::string want;
  } cases[] = {
      {"empty", "", ErrMalformedFrame(), "agentproto: malformed frame: empty frame"},
      {"json marker only", "\x00"s, ErrMalformedFrame(), "agentproto: malformed frame: unexpected end of JSON input"},
      {"plain json text", R"({"type":"run.close"})", ErrUnknownType(), "agentproto: unknown type: wire-version 0x7b"},
      {"unknown wire form", "\x02{}", ErrUnknownType(), "agentproto: unknown type: wire-version 0x02"},
      {"high wire byte", "\xff", ErrUnknownType(), "agentproto: unknown type: wire-version 0xff"},
      {"msgpack marker only", "\x01", ErrMalformedFrame(),
       "agentproto: malformed frame: msgpack frame too short (0 bytes; need ≥2 for tag + payload)"},
      {"msgpack tag only", "\x01\x01", ErrMalformedFrame(),
       "agentproto: malformed frame: msgpack frame too short (1 bytes; need ≥2 for tag + payload)"},
      {"msgpack reserved tag", "\x01\x00\x80"s, ErrMalformedFrame(),
       "agentproto: malformed frame: type tag 0x00 (reserved/sentinel; never produced)"},
      {"msgpack unknown tag", "\x01\x04\x80", ErrUnknownType(), "agentproto: unknown type: msgpack type tag 0x04"},
      {"msgpack high tag", "\x01\xfe\x80", ErrUnknownType(), "agentproto: unknown type: msgpack type tag 0xfe"},
      {"missing type", JSONFrame(R"({"id":"x","payload":{}})"), ErrMalformedFrame(),
       "agentproto: malformed frame: missing type discriminator"},
      {"empty type", JSONFrame(R"({"type":""})"), ErrMalformedFrame(),
       "agentproto: malformed frame: missing type discriminator"},
      {"unregistered type", JSONFrame(R"({"type":"orchestrator.plan_unknown"})"), ErrUnknownType(),
       R"(agentproto: unknown type: "orchestrator.plan_unknown")"},
      {"payload field of wrong type", JSONFrame(R"({"type":"run.close","payload":{"runId":5}})"), ErrMalformedFrame(),
       R"(agentproto: malformed frame: payload for "run.close": json: cannot unmarshal number into field )"
       R"(RunClose.runId of type string)"},
      {"payload not an object", JSONFrame(R"({"type":"run.close","payload":"x"})"), ErrMalformedFrame(),
       R"(agentproto: malformed frame: payload for "run.close": json: cannot unmarshal string into field )"
       R"(RunClose of type object)"},
      {"ts not RFC 3339", JSONFrame(R"({"type":"run.close","ts":"yesterday"})"), ErrMalformedFrame(), ""},
      {"ts a number", JSONFrame(R"({"type":"run.close","ts":17})"), ErrMalformedFrame(), ""},
      {"type a number", JSONFrame(R"({"type":7})"), ErrMalformedFrame(), ""},
      {"envelope an array", JSONFrame(R"([{"type":"run.close"}])"), ErrMalformedFrame(), ""},
      {"trailing garbage", JSONFrame(R"({"type":"run.close"}x)"), ErrMalformedFrame(), ""},
      {"nested too deep", JSONFrame(deep), ErrMalformedFrame(), "agentproto: malformed frame: exceeded max depth"},
      {"msgpack not a map", "\x01\x01\x93\x01\x02\x03", ErrMalformedFrame(), ""},
      {"msgpack truncated", "\x01\x02\x82\xa6taskId", ErrMalformedFrame(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // meta starts filled with stale values, so the check at the end proves the decoder clears it
    // on failure instead of leaving it untouched.
    Message meta{.ID = "stale", .Type = "run.close"};
    auto got = UnmarshalFrameWithMeta(c.frame, meta);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(base::Is(got.error(), c.sentinel)) << got.error().Message();
    if (!c.want.empty()) {
      EXPECT_EQ(got.error().Message(), c.want);
    }
    EXPECT_EQ(meta, Message{}) << "the envelope is emptied on error";
  }
}

// These cases pin how the payload key is found: escaped spellings count, the last occurrence wins,
// and occurrences inside strings or nested objects are ignored.
TEST(Codec, DecodeSuccesses) {
  struct Case {
    std::string name;
    std::string text;
    std::string want_payload_text;  // what the envelope keeps
    // check inspects the decoded record. want_payload_text is the payload's raw JSON text, and it
    // is empty when the frame has no payload key.
    std::function<void(const Typed&)> check;
  } cases[] = {
      {"no payload gives a zero record", R"({"id":"a1","type":"run.close","ts":"2024-05-01T10:00:00.5Z"})", "",
       [](const Typed& t) { EXPECT_TRUE(t.Equals(RunClose{})); }},
      {"null payload gives a zero record", R"({"type":"run.close","payload":null})", "null",
       [](const Typed& t) { EXPECT_TRUE(t.Equals(RunClose{})); }},
      {"unknown keys are ignored",
       R"({"type":"agent.run_cancel","extra":{"a":[1]},"payload":{"runId":"r9","future":true}})", R"({"runId":"r9","future":true})",
       [](const Typed& t) { EXPECT_EQ(As<AgentRunCancel>(t)->RunID, "r9"); }},
      {"payload text kept verbatim", "{ \"payload\" : { \"runId\" : \"r\" } ,\n \"type\" : \"run.close\" }",
       R"({ "runId" : "r" })", [](const Typed& t) { EXPECT_EQ(As<RunClose>(t)->RunID, "r"); }},
      {"escaped key still found", R"({"type":"run.close","pay\u006coad":{"runId":"r"}})", R"({"runId":"r"})",
       [](const Typed& t) { EXPECT_EQ(As<RunClose>(t)->RunID, "r"); }},
      {"escaped spelling after the plain one wins",
       R"({"type":"run.close","payload":{"runId":"a"},"pay\u006coad":{"runId":"b"}})", R"({"runId":"b"})",
       [](const Typed& t) { EXPECT_EQ(As<RunClose>(t)->RunID, "b"); }},
      {"last payload key wins", R"({"type":"run.close","payload":{"runId":"a"},"payload":{"runId":"b"}})",
       R"({"runId":"b"})", [](const Typed& t) { EXPECT_EQ(As<RunClose>(t)->RunID, "b"); }},
      {"payload key inside a string or nested object is not the payload",
       R"({"type":"run.close","x":{"payload":1},"y":"\"payload\":2","payload":{"runId":"c"}})", R"({"runId":"c"})",
       [](const Typed& t) { EXPECT_EQ(As<RunClose>(t)->RunID, "c"); }},
      {"shared record name", R"({"type":"orchestrator.task_failed","payload":{"planId":"p","status":"failed"}})",
       R"({"planId":"p","status":"failed"})", [](const Typed& t) { EXPECT_EQ(As<TaskStatusUpdate>(t)->Status, "failed"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message meta;
    auto got = UnmarshalFrameWithMeta(JSONFrame(c.text), meta);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    c.check(**got);
    // The payload text is the exact source text, spaces included, as the verbatim case shows.
    EXPECT_EQ(meta.Payload.text, c.want_payload_text);
    // The record shared by task_failed and task_started reports task_started as its type, while
    // the envelope keeps the type the frame carried.
    EXPECT_EQ(meta.Type, (*got)->Type() == "orchestrator.task_started" ? "orchestrator.task_failed" : (*got)->Type());
  }
}

TEST(Codec, EnvelopeFieldsAreReturned) {
  Message meta;
  auto got = UnmarshalFrameWithMeta(
      JSONFrame(R"({"id":"0123456789abcdef","type":"run.close","ts":"2024-05-01T12:00:00.25+02:00",)"
                R"("traceparent":"00-aa-bb-01","tracestate":"k=v"})"),
      meta);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(meta.ID, "0123456789abcdef");
  // 12:00:00.25 at +02:00 is 10:00:00.25 UTC, which is Unix second 1714557600 plus 250,000,000
  // nanoseconds.
  EXPECT_EQ(meta.TS, base::Time::FromUnix(1714557600, 250000000));
  EXPECT_EQ(meta.Traceparent, "00-aa-bb-01");
  EXPECT_EQ(meta.Tracestate, "k=v");
  EXPECT_TRUE(meta.Payload.empty());

  // meta is reused from the decode above, so this shows a frame with no ts resets TS to zero
  // instead of keeping the earlier time.
  auto no_ts = UnmarshalFrameWithMeta(JSONFrame(R"({"type":"run.close"})"), meta);
  ASSERT_TRUE(no_ts.ok());
  EXPECT_TRUE(meta.TS.IsZero());
}

TEST(Codec, MarshalFrameWritesTheJSONEnvelope) {
  // The fixed clock is in a +1h zone. The expected ts below is the same instant in UTC with two
  // fraction digits, so the writer converts to UTC and drops trailing zeros.
  SetClockForTesting([] { return base::Time::FromUnix(1714557600, 120000000).InZone(3600); });
  RunToken token;
  token.TaskID = "run1";
  token.Delta = "Hi <b>";
  token.Index = 4;
  token.PartID = "m1:0";
  auto frame = MarshalFrame(token);
  // The clock is restored before any assertion can end the test early, so a failure here does not
  // leave the fixed clock for later tests.
  SetClockForTesting(nullptr);
  ASSERT_TRUE(frame.ok());
  ASSERT_EQ((*frame)[0], kWireJSON) << "a run.token frame is never the short form";
  std::smatch m;
  std::string text = frame->substr(1);
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex(R"re(\{"id":"([0-9a-f]{16})","type":"run.token","ts":"2024-05-01T10:00:00.12Z",)re"
                 R"re("payload":\{"taskId":"run1","delta":"Hi \\u003cb\\u003e","index":4,"partId":"m1:0"\}\})re")))
      << text;

  Message meta;
  auto back = UnmarshalFrameWithMeta(*frame, meta);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE((*back)->Equals(token));
  // Reading the frame back gives an equal record and the same id that was written.
  EXPECT_EQ(meta.ID, m[1].str());
}

TEST(Codec, NewIDIsSixteenLowercaseHexAndFresh) {
  std::set<std::string> seen;
  // All 1000 ids must match the pattern and all must differ, since a repeat would shrink the set
  // below 1000.
  for (int i = 0; i < 1000; ++i) {
    std::string id = NewID();
    ASSERT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Codec, ActivityDetailChunkWithoutDataWritesNull) {
  ActivityDetailChunk chunk;
  chunk.ActivityID = "act1";
  chunk.Final = true;
  auto frame = MarshalFrame(chunk);
  ASSERT_TRUE(frame.ok());
  // An unset data field is written as null, and the payload keys appear in fixed order with offset
  // 0 and final true.
  EXPECT_NE(frame->find(R"("payload":{"activityId":"act1","offset":0,"data":null,"final":true})"), std::string::npos)
      << *frame;
}

}  // namespace
}  // namespace agentproto
