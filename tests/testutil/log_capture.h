// Records what the process logger writes while it lives: a test that checks
// a log line installs one around the code under test.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "observability/log.h"
#include "observability/logger.h"

namespace testutil {

class LogCapture {
 public:
  explicit LogCapture(observability::Level level = observability::Level::kInfo)
      : previous_(observability::Default()) {
    observability::Logger::Options o;
    o.level = level;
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
  bool Has(const std::string& s) { return Text().find(s) != std::string::npos; }

 private:
  std::shared_ptr<observability::Logger> previous_;
  std::mutex mu_;
  std::string text_;
};

}  // namespace testutil
