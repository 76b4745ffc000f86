/*
 * Renders a ConfigError as its message plus any hint, and wraps text and record in an error.
 */
#include "clientconfig/config_error.h"

namespace clientconfig {

std::string ConfigError::Text() const {
  if (Hint.empty()) return Message;
  return Message + "\n  hint: " + Hint;
}

base::Error ConfigError::AsError() const { return base::Error::WithValue(Text(), *this); }

}  // namespace clientconfig
