// libFuzzer target: any bytes from the host go through the frame decoder
// and the trace-context parser without crashing, leaking or tripping the
// sanitizers; what decodes can be written again and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agentproto/codec.h"
#include "agentproto/frame_json.h"
#include "agentproto/msgpack.h"
#include "agentproto/run.h"
#include "agentproto/same_value.h"
#include "agentproto/traceparent.h"

namespace {

void Require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace agentproto;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Message meta;
  auto decoded = UnmarshalFrameWithMeta(in, meta);
  if (!decoded.ok()) {
    Require(base::Is(decoded.error(), ErrMalformedFrame()) || base::Is(decoded.error(), ErrUnknownType()));
    Require(meta == Message{});
  } else {
    const Typed& record = **decoded;
    if (auto frame = MarshalFrame(record); frame.ok()) Require(UnmarshalFrame(*frame).ok());
    if (As<RunToken>(record) || As<RunFinish>(record) || As<RunToolCall>(record)) {
      auto packed = MarshalMsgpack(record);
      Require(packed.ok());
      Require(UnmarshalMsgpack(*packed).ok());
    }
  }

  // The fast frame reader accepts nothing the general parser refuses, reads
  // the same value, and finds the payload's text where it really is.
  const std::string_view text = in.empty() ? in : in.substr(1);
  internal::FrameJSON fast = internal::ReadFrameJSON(text, 10000);
  if (fast.status == internal::FrameJSON::Status::kOk) {
    auto general = base::json::Parse(text);
    Require(general.ok() && testing::SameValue(fast.value, *general));
    if (fast.has_payload) {
      auto payload = base::json::Parse(fast.payload);
      Require(payload.ok() && testing::SameValue(*payload, fast.value["payload"]));
    }
  }

  auto trace = ParseTraceparent(in);
  if (!trace.ok())
    Require(base::Is(trace.error(), ErrMalformedTraceparent()) ||
            base::Is(trace.error(), ErrUnsupportedTraceparentVersion()));
  return 0;
}
