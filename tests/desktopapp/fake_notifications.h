// A notification server for tests: owns org.freedesktop.Notifications on
// the bus at an address, records each Notify call and answers it with a
// new id, and emits ActionInvoked when the test plays a click.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace desktopapptest {

struct Notification {
  uint32_t id = 0;
  std::string app_name, title, body;
  std::vector<std::string> actions;
};

class FakeNotifications {
 public:
  static base::Result<std::unique_ptr<FakeNotifications>> Start(const std::string& bus_address);
  virtual ~FakeNotifications() = default;
  virtual std::vector<Notification> Received() const = 0;
  virtual void Click(uint32_t id, const std::string& action) = 0;
};

}  // namespace desktopapptest
