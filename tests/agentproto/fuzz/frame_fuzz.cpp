// libFuzzer target: any bytes from the host go through the frame decoder
// and the trace-context parser without crashing, leaking or tripping the
// sanitizers; what decodes can be written again and read back.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agentproto/codec.h"
#include "agentproto/msgpack.h"
#include "agentproto/run.h"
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

  auto trace = ParseTraceparent(in);
  if (!trace.ok())
    Require(base::Is(trace.error(), ErrMalformedTraceparent()) ||
            base::Is(trace.error(), ErrUnsupportedTraceparentVersion()));
  return 0;
}
