// The sentinel errors of the codec. Every decoding and trace-context error
// wraps exactly one of them, so callers classify errors with base::Is.
#pragma once

#include "base/error.h"

namespace agentproto {

const base::Error& ErrUnknownType();                    // "agentproto: unknown type"
const base::Error& ErrMalformedFrame();                 // "agentproto: malformed frame"
const base::Error& ErrMalformedTraceparent();           // "agentproto: malformed traceparent"
const base::Error& ErrUnsupportedTraceparentVersion();  // "agentproto: unsupported traceparent version"

}  // namespace agentproto
