// What the session service asks of the program around it: start at login
// and opening a page in the user's browser. The desktop program supplies
// the real one; desktop-dev supplies one for tests.
#pragma once

#include <string>

#include "base/error.h"

namespace desktopservices {

class Platform {
 public:
  virtual ~Platform() = default;
  virtual bool AutostartEnabled() = 0;
  virtual base::Error OpenURL(const std::string& url) = 0;
  virtual base::Error SetAutostart(bool on) = 0;
};

}  // namespace desktopservices
