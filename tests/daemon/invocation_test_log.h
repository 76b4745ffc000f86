// A log sink for the invocation, channel and agent directory tests that
// keeps every record so a test can ask whether one was written.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "daemon/invocation_seams.h"

namespace corund::daemon::testing {

struct LoggedRecord {
  LogLevel level;
  std::string message;
  std::vector<LogAttr> attrs;

  const base::json::Value* Attr(const std::string& key) const {
    for (const auto& a : attrs)
      if (a.key == key) return &a.value;
    return nullptr;
  }
};

class LogRecorder {
 public:
  LogFunc Sink() {
    return [this](LogLevel level, std::string_view message, std::vector<LogAttr> attrs) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back({level, std::string(message), std::move(attrs)});
    };
  }
  std::vector<LoggedRecord> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }
  // The last record with this message, or none.
  std::optional<LoggedRecord> Find(const std::string& message) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto it = records_.rbegin(); it != records_.rend(); ++it)
      if (it->message == message) return *it;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::vector<LoggedRecord> records_;
};

}  // namespace corund::daemon::testing
