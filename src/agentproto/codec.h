// Frames on the host websocket: byte 0 names the wire form (0x00 JSON
// envelope, 0x01 MessagePack short form of three run events), the rest
// carries one payload record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "agentproto/errors.h"
#include "agentproto/typed.h"
#include "base/result.h"

namespace agentproto {

inline constexpr char kWireJSON = 0x00;
inline constexpr char kWireMsgpack = 0x01;

// The JSON envelope. Also one element of a channel's chat history, where
// Type and Payload describe one chat message.
struct Message {
  std::string ID;    // lowercase hex, 16 characters, on frames the daemon sends
  std::string Type;  // selects the payload record through the registry
  base::Time TS;     // time of encoding, UTC
  RawJSON Payload;   // the payload object, verbatim
  std::string Traceparent;
  std::string Tracestate;
  static constexpr std::string_view kJsonName = "Message";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("id", &Message::ID),
                      F("type", &Message::Type),
                      F("ts", &Message::TS),
                      F("payload", &Message::Payload, kOmitEmpty),
                      F("traceparent", &Message::Traceparent, kOmitEmpty),
                      F("tracestate", &Message::Tracestate, kOmitEmpty)};
  }
  bool operator==(const Message&) const = default;
};

// Eight random bytes as 16 lowercase hex characters; "0000000000000000"
// when the random source fails.
std::string NewID();

// The package clock: now, in UTC. Frames read the time only through it.
base::Time Now();
// Replaces the clock (tests); an empty function restores the real one.
// Not safe while frames are being encoded on other threads.
void SetClockForTesting(std::function<base::Time()> clock);

// The JSON frame of a payload: 0x00, then the envelope with a new id, the
// current time and the payload's type name. Never the short form.
base::Result<std::string> MarshalFrame(const Typed& payload);

// Decodes one frame into a new record of the registered kind. With the
// JSON form, meta receives the envelope (Payload holding the payload's JSON
// text); with the MessagePack form and on every error it is left empty.
base::Result<std::unique_ptr<Typed>> UnmarshalFrameWithMeta(std::string_view frame, Message& meta);
base::Result<std::unique_ptr<Typed>> UnmarshalFrame(std::string_view frame);

}  // namespace agentproto
