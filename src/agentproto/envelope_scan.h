// One pass over a JSON text that is already known to be valid: its nesting
// depth and where the top-level object's "payload" value sits, so the
// envelope can keep the payload's text verbatim without writing it again.
#pragma once

#include <cstddef>
#include <string_view>

namespace agentproto::internal {

struct EnvelopeScan {
  size_t max_depth = 0;
  // The value of the last top-level key "payload". Not set when any
  // top-level key is written with escapes: that key might spell "payload"
  // too, so only a real parser can tell which value counts.
  bool payload_found = false;
  std::string_view payload;
};

EnvelopeScan ScanEnvelope(std::string_view json);

}  // namespace agentproto::internal
