// The desktop portal's file chooser for tests: owns
// org.freedesktop.portal.Desktop on a bus and answers every OpenFile with
// the response and folder the test set, recording the options it got.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace desktopapptest {

class FakePortal {
 public:
  static base::Result<std::unique_ptr<FakePortal>> Start(const std::string& bus_address);
  virtual ~FakePortal() = default;
  // response: 0 chosen, 1 cancelled; uri: the folder chosen.
  virtual void Answer(uint32_t response, const std::string& uri) = 0;
  // "title directory=true|false" of the last OpenFile; empty before one.
  virtual std::string LastRequest() const = 0;
};

}  // namespace desktopapptest
