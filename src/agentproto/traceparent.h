// W3C trace context: the "traceparent" value of version 00.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace agentproto {

struct TraceParent {
  std::string TraceID;  // hex, 32 characters, as given (no case folding)
  std::string SpanID;   // hex, 16 characters
  std::string Flags;    // two characters, not validated
};

base::Result<TraceParent> ParseTraceparent(std::string_view value);

}  // namespace agentproto
