#include "agentproto/codec.h"

#include <cstdint>

#include "agentproto/envelope_scan.h"
#include "agentproto/frame_json.h"
#include "agentproto/msgpack.h"
#include "agentproto/registry.h"
#include "base/encoding.h"
#include "base/format.h"

namespace agentproto {
namespace {

// Deeper JSON than this is refused before anything walks it recursively
// (the host's limit too; frames nest a handful of levels).
constexpr size_t kMaxDepth = 10000;

std::function<base::Time()>& Clock() {
  static std::function<base::Time()> clock;
  return clock;
}

base::Result<std::unique_ptr<Typed>> DecodeJSONFrame(std::string_view text, Message& meta) {
  base::json::Value v;
  std::string_view payload_text;
  bool payload_text_known = false;
  auto fast = internal::ReadFrameJSON(text, kMaxDepth);
  if (fast.status == internal::FrameJSON::Status::kTooDeep)
    return base::Errorf("%w: exceeded max depth", ErrMalformedFrame());
  if (fast.status == internal::FrameJSON::Status::kOk) {
    v = std::move(fast.value);
    payload_text = fast.payload;
    payload_text_known = fast.has_payload;
  } else {
    // The general parser decides what the fast reader refused, and words
    // the error.
    auto parsed = base::json::Parse(text, kMaxDepth);
    if (!parsed.ok()) return base::Errorf("%w: %w", ErrMalformedFrame(), parsed.error());
    v = std::move(*parsed);
    const internal::EnvelopeScan scan = internal::ScanEnvelope(text);
    if (scan.max_depth > kMaxDepth) return base::Errorf("%w: exceeded max depth", ErrMalformedFrame());
    payload_text = scan.payload;
    payload_text_known = scan.payload_found;
  }

  // The payload is taken out before the envelope is read, so it is neither
  // copied nor written out again; the envelope keeps the sender's text.
  base::json::Value payload;
  bool has_payload = false;
  if (v.is_object()) {
    auto it = v.find("payload");
    if (it != v.end()) {
      payload = std::move(it.value());
      v.erase(it);
      has_payload = true;
    }
  }
  Message msg;
  if (base::Error err = base::json::FromValue(v, msg)) return base::Errorf("%w: %w", ErrMalformedFrame(), err);
  if (has_payload) msg.Payload.text = payload_text_known ? std::string(payload_text) : base::json::Dump(payload);

  if (msg.Type.empty()) return base::Errorf("%w: missing type discriminator", ErrMalformedFrame());
  std::unique_ptr<Typed> record = NewPayload(msg.Type);
  if (!record) return base::Errorf("%w: %q", ErrUnknownType(), msg.Type);
  if (!msg.Payload.empty()) {
    if (base::Error err = record->DecodeJSON(payload))
      return base::Errorf("%w: payload for %q: %w", ErrMalformedFrame(), msg.Type, err);
  }
  meta = std::move(msg);
  return record;
}

}  // namespace

std::string NewID() {
  // Bytes from the system's random source, fetched a block at a time: one
  // system call per frame was most of the cost of sending a small frame.
  constexpr size_t kBlock = 512;
  thread_local std::string block;
  thread_local size_t used = kBlock;
  if (used + 8 > block.size()) {
    block = base::RandomBytes(kBlock);
    used = 0;
    if (block.size() != kBlock) {
      block.clear();
      return "0000000000000000";
    }
  }
  std::string_view bytes(block.data() + used, 8);
  used += 8;
  return base::HexEncode(bytes);
}

base::Time Now() {
  const auto& clock = Clock();
  return clock ? clock().UTC() : base::Time::Now();
}

void SetClockForTesting(std::function<base::Time()> clock) { Clock() = std::move(clock); }

base::Result<std::string> MarshalFrame(const Typed& payload) {
  Message msg;
  msg.ID = NewID();
  msg.TS = Now();
  msg.Type = payload.Type();
  if (base::Error err = payload.CheckEncodable())
    return base::Errorf("agentproto: marshal %s: %w", msg.Type, err);
  // <, > and & are written as \u003c, \u003e, \u0026, as the host writes
  // them, so that a payload shown in a page cannot open markup.
  base::json::Writer body(/*escape_html=*/true);
  payload.EncodeJSON(body);
  msg.Payload.text = body.Take();

  base::json::Writer envelope(/*escape_html=*/true);
  base::json::Write(envelope, msg);
  std::string out;
  out.reserve(envelope.str().size() + 1);
  out.push_back(kWireJSON);
  out += envelope.str();
  return out;
}

base::Result<std::unique_ptr<Typed>> UnmarshalFrameWithMeta(std::string_view frame, Message& meta) {
  meta = Message{};
  if (frame.empty()) return base::Errorf("%w: empty frame", ErrMalformedFrame());
  switch (frame[0]) {
    case kWireJSON:
      return DecodeJSONFrame(frame.substr(1), meta);
    case kWireMsgpack:
      return UnmarshalMsgpack(frame.substr(1));
    default:
      return base::Errorf("%w: wire-version 0x%02x", ErrUnknownType(), static_cast<uint8_t>(frame[0]));
  }
}

base::Result<std::unique_ptr<Typed>> UnmarshalFrame(std::string_view frame) {
  Message meta;
  return UnmarshalFrameWithMeta(frame, meta);
}

}  // namespace agentproto
