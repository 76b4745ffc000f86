// Operating-system notifications: one notification per call, and a
// response to any of them (the user clicked it) reported to the owner.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace platform {

class DesktopNotifier {
 public:
  virtual ~DesktopNotifier() = default;
  // id: the caller's name for the notification (a question id).
  virtual base::Error Notify(const std::string& id, const std::string& title, const std::string& body) = 0;
};

}  // namespace platform
