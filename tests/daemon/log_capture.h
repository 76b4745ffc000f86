// Records what the process logger writes while it lives: the daemon tests
// that check a log line install one around the code under test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "observability/log.h"
#include "observability/logger.h"

namespace corund::daemon::testing {

class LogCapture {
 public:
  LogCapture() : previous_(observability::Default()) {
    observability::Logger::Options o;
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
    observability::SetDefault(std::make_shared<observability::Logger>(o));
  }
  ~LogCapture() { observability::SetDefault(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::shared_ptr<observability::Logger> previous_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace corund::daemon::testing
