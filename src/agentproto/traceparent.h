// W3C trace context: the "traceparent" value of version 00.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace agentproto {

struct TraceParent {
  std::string TraceID;  // 32 hex characters, as given (no case folding)
  std::string SpanID;   // 16 hex characters
  std::string Flags;    // 2 characters, not validated
};

base::Result<TraceParent> ParseTraceparent(std::string_view value);

}  // namespace agentproto
