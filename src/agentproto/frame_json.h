// A strict JSON reader for inbound frames, several times faster than the
// general parser on small frames (which dominate the websocket traffic). It
// builds the same value the general parser would, and remembers where the
// envelope's "payload" value sits so the envelope can keep its text. It
// refuses anything unusual (a byte-order mark, say); the caller then falls
// back to the general parser, which also writes the error messages.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/json.h"

namespace agentproto::internal {

struct FrameJSON {
  enum class Status { kOk, kRefused, kTooDeep };
  Status status = Status::kRefused;
  base::json::Value value;
  bool has_payload = false;
  std::string_view payload;  // text of the last top-level "payload" value
};

FrameJSON ReadFrameJSON(std::string_view text, size_t max_depth);

}  // namespace agentproto::internal
