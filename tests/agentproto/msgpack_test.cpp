// The MessagePack short form, checked against itself and against an
// independent encoder and decoder (Debian's python3-msgpack).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include <unistd.h>

#include "agentproto/codec.h"
#include "agentproto/msgpack.h"
#include "agentproto/run.h"
#include "base/encoding.h"
#include "base/files.h"

namespace agentproto {
namespace {

using namespace std::string_literals;

// The Python script's tag 1 sample carries the same values, so both must change together;
// 8589934592 needs more than 32 bits.
RunToken SampleToken() {
  RunToken t;
  t.TaskID = "t1";
  t.Delta = "h\xc3\xa9llo";
  t.Index = 8589934592;  // needs 64 bits
  return t;
}

// Matches the script's tag 2 sample; the second window leaves Status and ResetsAt empty, and the
// expected Python output shows those keys absent while utilization 0.0 is still written.
RunFinish SampleFinish() {
  RunFinish f;
  f.TaskID = "t2";
  f.TokensIn = 70000;
  f.TokensOut = 3;
  f.Summary = "done";
  f.Status = "end_turn";
  f.EditedPaths = {"src/a.go", "b.txt"};
  f.RateLimits = {RateLimitWindow{.Window = "5h", .Status = "allowed", .Utilization = 0.1, .ResetsAt = 1700000000},
                  RateLimitWindow{.Window = "7d", .Utilization = 0.0}};
  return f;
}

// Matches the script's tag 3 sample; Input and Output are JSON text that the short form carries as
// binary, which the script shows as {"bin": ...}.
RunToolCall SampleToolCall() {
  RunToolCall c;
  c.TaskID = "t3";
  c.Name = "bash";
  c.Input.text = R"({"cmd":"ls -la"})";
  c.Output.text = R"("ok")";
  c.Status = "ok";
  return c;
}

// A frame is a leading 0x01 byte followed by the MarshalMsgpack output, whose own first byte is
// the record tag (1, 2 or 3 in the Python samples).
TEST(Msgpack, RoundTripDropsRunIDAndPartID) {
  RunToken token = SampleToken();
  token.PartID = "m:0";
  RunFinish finish = SampleFinish();
  finish.RunID = "r";
  finish.Err = "warn";
  RunToolCall call = SampleToolCall();
  call.RunID = "r";
  // After the round trip both fields must still compare equal to those of a default RunToolCall.
  RunToolCall bare_call;  // no input or output: both absent again

  const Typed* records[] = {&token, &finish, &call, &bare_call};
  for (const Typed* rec : records) {
    SCOPED_TRACE(rec->RecordName());
    auto packed = MarshalMsgpack(*rec);
    ASSERT_TRUE(packed.ok()) << packed.error().Message();
    // The ID starts non-empty so the check below shows the decoder resets meta rather than leaving
    // it alone.
    Message meta{.ID = "stale"};
    auto back = UnmarshalFrameWithMeta("\x01"s + *packed, meta);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(meta, Message{}) << "the short form carries no envelope";

    // The expected record is the original with the fields the short form drops cleared; finish.Err
    // is set above but not cleared, so it must survive.
    std::unique_ptr<Typed> want = rec->Clone();
    if (auto* t = As<RunToken>(*want)) t->PartID.clear();
    if (auto* f = As<RunFinish>(*want)) f->RunID.clear();
    if (auto* c = As<RunToolCall>(*want)) c->RunID.clear();
    EXPECT_TRUE((*back)->Equals(*want));
  }
}

// Any record other than RunToken, RunFinish and RunToolCall is rejected with ErrUnknownType and a
// message that points to JSON.
TEST(Msgpack, OnlyTheThreeRunEvents) {
  RunClose close;
  auto packed = MarshalMsgpack(close);
  ASSERT_FALSE(packed.ok());
  EXPECT_TRUE(base::Is(packed.error(), ErrUnknownType()));
  EXPECT_EQ(packed.error().Message(),
            "agentproto: unknown type: RunClose (msgpack codec covers RunToken, RunFinish, RunToolCall only; fall "
            "back to JSON)");
}

// Each value follows the prefix 0x01 (RunToken tag), 0x81 (MessagePack map of one entry) and 0xa5
// (five-byte string "index"); for example "\xcd\x01\x00" is uint16 big-endian 0x0100, giving 256.
TEST(Msgpack, AnyIntegerWidthDecodes) {
  // {"index": <n>} in every integer encoding MessagePack has.
  struct Case {
    std::string encoded;
    int64_t want;
  } cases[] = {
      {"\x05", 5},
      {"\xff", -1},
      {"\xcc\xc8", 200},
      {"\xcd\x01\x00"s, 256},
      {"\xce\x00\x01\x00\x00"s, 65536},
      {"\xcf\x00\x00\x00\x02\x00\x00\x00\x00"s, 8589934592},
      {"\xd0\x80", -128},
      {"\xd1\x80\x00"s, -32768},
      {"\xd2\x80\x00\x00\x00"s, INT32_MIN},
      {"\xd3\x80\x00\x00\x00\x00\x00\x00\x00"s, INT64_MIN},
  };
  for (const auto& c : cases) {
    auto back = UnmarshalMsgpack("\x01\x81\xa5index"s + c.encoded);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(As<RunToken>(**back)->Index, c.want);
  }
  // Above int64 and floats are refused for an integer field.
  for (std::string bad : {"\xcf\xff\xff\xff\xff\xff\xff\xff\xff"s, "\xcb\x3f\xf0\x00\x00\x00\x00\x00\x00"s}) {
    // The first bad value is a uint64 with all bits set, above INT64_MAX; the second is a float64;
    // both fail with a message naming the record being decoded.
    auto back = UnmarshalMsgpack("\x01\x81\xa5index"s + bad);
    ASSERT_FALSE(back.ok());
    EXPECT_TRUE(base::Is(back.error(), ErrMalformedFrame()));
    EXPECT_TRUE(back.error().Message().starts_with("agentproto: malformed frame: decode RunToken payload: "))
        << back.error().Message();
  }
}

// Every hostile input must fail with ErrMalformedFrame and a message naming the record type, not
// crash or read past the data.
TEST(Msgpack, HostileInputFailsCleanly) {
  // Tag 2 (RunFinish), a one-entry map with key "rateLimits", then 100000 one-element array
  // headers ending in nil; the decoder must stop at its maximum depth.
  std::string deep = "\x02\x81\xaarateLimits"s + std::string(100000, '\x91') + "\xc0";
  struct Case {
    std::string name;
    std::string data;
    std::string want_prefix;
  } cases[] = {
      {"nesting bomb", deep, "agentproto: malformed frame: decode RunFinish payload: msgpack: exceeded max depth"},
      {"string longer than the data", "\x03\x81\xa6taskId\xdb\xff\xff\xff\xff", "agentproto: malformed frame: decode RunToolCall payload: msgpack: "},
      {"map longer than the data", "\x01\xdf\xff\xff\xff\xff", "agentproto: malformed frame: decode RunToken payload: msgpack: "},
      {"trailing bytes", "\x01\x80\x80", "agentproto: malformed frame: decode RunToken payload: msgpack: "},
      {"integer key", "\x01\x81\x01\x02", "agentproto: malformed frame: decode RunToken payload: msgpack: "},
      {"wrong field type", "\x03\x81\xa5input\x05",
       "agentproto: malformed frame: decode RunToolCall payload: json: cannot unmarshal number into field "
       "RunToolCall.input of type []byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto back = UnmarshalMsgpack(c.data);
    ASSERT_FALSE(back.ok());
    EXPECT_TRUE(base::Is(back.error(), ErrMalformedFrame()));
    EXPECT_TRUE(back.error().Message().starts_with(c.want_prefix)) << back.error().Message();
  }
}

// --- cross-check with python3-msgpack ------------------------------------

constexpr const char* kPython = "/usr/bin/python3";

// In "pack" mode the script prints one hex line per sample: the tag byte followed by packb output;
// otherwise it reads hex lines from stdin, unpacks everything after the tag byte and prints the
// tag and the object as compact JSON with sorted keys.
constexpr const char* kScript = R"py(
import json, sys, msgpack

def show(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"),
                      default=lambda b: {"bin": b.decode("utf-8")})

if sys.argv[1] == "pack":
    samples = [
        (1, {"taskId": "t1", "delta": "h\u00e9llo", "index": 8589934592}),
        (2, {"taskId": "t2", "tokensIn": 70000, "tokensOut": 3, "summary": "done", "status": "end_turn",
             "editedPaths": ["src/a.go", "b.txt"],
             "rateLimits": [{"window": "5h", "status": "allowed", "utilization": 0.1, "resetsAt": 1700000000},
                            {"window": "7d", "utilization": 0.0}]}),
        (3, {"taskId": "t3", "name": "bash", "input": b'{"cmd":"ls -la"}', "output": b'"ok"', "status": "ok"}),
    ]
    for tag, m in samples:
        print((bytes([tag]) + msgpack.packb(m, use_bin_type=True)).hex())
else:
    for line in sys.stdin.read().split():
        data = bytes.fromhex(line)
        obj = msgpack.unpackb(data[1:], raw=False, strict_map_key=True)
        print(data[0], show(obj))
)py";

// Probes through the shell; true only when the import exits with status 0, with all output
// discarded.
bool PythonMsgpackAvailable() {
  return std::system((std::string(kPython) + " -c 'import msgpack' >/dev/null 2>&1").c_str()) == 0;
}

// Runs the script with one argument and the given input; its output.
std::string RunPython(const std::string& mode, const std::string& input) {
  // Test cases run as parallel processes: each gets files of its own.
  std::string base_name = base::TempDir() + "/agentproto_msgpack_" + std::to_string(getpid()) + "_" + mode;
  // The script and its input go to temporary files named by process ID and mode, and both are
  // removed after the run.
  std::string script = base_name + ".py", in = base_name + ".in";
  std::ofstream(script) << kScript;
  std::ofstream(in) << input;
  // stderr is merged into stdout so a Python traceback shows up in the returned text and in the
  // failed expectation.
  std::string cmd = std::string(kPython) + " " + script + " " + mode + " < " + in + " 2>&1";
  std::string out;
  {
    // pclose waits for the child process, and the enclosing block ends before the files are
    // removed, so the script is never deleted while Python still runs.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
  }
  std::remove(script.c_str());
  std::remove(in.c_str());
  return out;
}

class MsgpackPython : public ::testing::Test {
 protected:
  // A missing interpreter or module skips these tests rather than failing them.
  void SetUp() override {
    if (!PythonMsgpackAvailable())
      GTEST_SKIP() << kPython << " with the msgpack module is missing (Debian package python3-msgpack); "
                   << "the cross-check against an independent encoder did not run";
  }
};

// Python's lines are taken in tag order 1, 2, 3; a fourth line fails at once, and the final check
// requires exactly three.
TEST_F(MsgpackPython, DecodesWhatPythonEncodes) {
  std::istringstream lines(RunPython("pack", ""));
  const Typed* want[] = {nullptr, nullptr, nullptr};
  RunToken token = SampleToken();
  RunFinish finish = SampleFinish();
  RunToolCall call = SampleToolCall();
  want[0] = &token, want[1] = &finish, want[2] = &call;
  std::string hex;
  int i = 0;
  while (lines >> hex) {
    ASSERT_LT(i, 3) << hex;
    auto bytes = base::HexDecode(hex);
    ASSERT_TRUE(bytes.ok()) << hex;
    auto back = UnmarshalFrame("\x01"s + *bytes);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE((*back)->Equals(*want[i])) << want[i]->RecordName();
    ++i;
  }
  EXPECT_EQ(i, 3);
}

// The expected text follows the script's sorted-key output: empty fields are absent, and binary
// fields show as {"bin": text}.
TEST_F(MsgpackPython, PythonDecodesWhatWeEncode) {
  RunToken token = SampleToken();
  RunFinish finish = SampleFinish();
  RunToolCall call = SampleToolCall();
  std::string input;
  for (const Typed* rec : std::initializer_list<const Typed*>{&token, &finish, &call}) {
    auto packed = MarshalMsgpack(*rec);
    ASSERT_TRUE(packed.ok());
    input += base::HexEncode(*packed) + "\n";
  }
  EXPECT_EQ(RunPython("unpack", input),
            "1 {\"delta\":\"h\\u00e9llo\",\"index\":8589934592,\"taskId\":\"t1\"}\n"
            "2 {\"editedPaths\":[\"src/a.go\",\"b.txt\"],\"rateLimits\":[{\"resetsAt\":1700000000,\"status\":"
            "\"allowed\",\"utilization\":0.1,\"window\":\"5h\"},{\"utilization\":0.0,\"window\":\"7d\"}],"
            "\"status\":\"end_turn\",\"summary\":\"done\",\"taskId\":\"t2\",\"tokensIn\":70000,\"tokensOut\":3}\n"
            "3 {\"input\":{\"bin\":\"{\\\"cmd\\\":\\\"ls -la\\\"}\"},\"name\":\"bash\",\"output\":{\"bin\":"
            "\"\\\"ok\\\"\"},\"status\":\"ok\",\"taskId\":\"t3\"}\n");
}

}  // namespace
}  // namespace agentproto
