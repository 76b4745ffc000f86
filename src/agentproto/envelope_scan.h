// One pass over a JSON text that is already known to be valid: its nesting
// depth and where the top-level object's "payload" value sits, so the
// envelope can keep the payload's text verbatim without writing it again.
#pragma once

#include <cstddef>
#include <string_view>

namespace agentproto::internal {

struct EnvelopeScan {
  size_t max_depth = 0;
  bool payload_found = false;  // a key spelled "payload" without escapes
  std::string_view payload;    // its value's text
};

EnvelopeScan ScanEnvelope(std::string_view json);

}  // namespace agentproto::internal
