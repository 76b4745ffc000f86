/*
 * Each sentinel error is built once, on first call, in a function-local static and returned by
 * reference, so every call for one sentinel returns the same instance.
 */
#include "agentproto/errors.h"

namespace agentproto {

const base::Error& ErrUnknownType() {
  static const base::Error err = base::Error::New("agentproto: unknown type");
  return err;
}

const base::Error& ErrMalformedFrame() {
  static const base::Error err = base::Error::New("agentproto: malformed frame");
  return err;
}

const base::Error& ErrMalformedTraceparent() {
  static const base::Error err = base::Error::New("agentproto: malformed traceparent");
  return err;
}

const base::Error& ErrUnsupportedTraceparentVersion() {
  static const base::Error err = base::Error::New("agentproto: unsupported traceparent version");
  return err;
}

}  // namespace agentproto
