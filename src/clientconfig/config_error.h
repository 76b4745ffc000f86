// Configuration failures: a message for the user and a hint on how to fix
// it, carried inside a base::Error (find it again with As<ConfigError>()).
#pragma once

#include <string>

#include "base/error.h"

namespace clientconfig {

struct ConfigError {
  std::string Kind = "config";
  std::string Message;
  std::string Hint;

  // The message, then "\n  hint: " and the hint when there is one.
  std::string Text() const;
  // An error whose text is Text() and which carries this record.
  base::Error AsError() const;
};

}  // namespace clientconfig
