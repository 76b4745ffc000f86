// A logger that keeps its JSON records, for the round tests that check
// what was logged.
#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "manager/manager.h"
#include "observability/logger.h"

namespace roundtest {

class RecordedLog {
 public:
  RecordedLog() {
    observability::Logger::Options o;
    o.level = observability::Level::kDebug;
    o.sinks.push_back([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
    logger_ = std::make_shared<observability::Logger>(o);
  }
  std::shared_ptr<observability::Logger> Logger() const { return logger_; }

  // The records whose msg is `msg`, in order.
  std::vector<nlohmann::json> Records(const std::string& msg) const {
    std::vector<nlohmann::json> out;
    std::istringstream in(Text());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }
  size_t Count(const std::string& msg) const { return Records(msg).size(); }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  std::shared_ptr<observability::Logger> logger_;
};

// The daemon side of a manager under test: only its logger.
class RecordingHost : public manager::DaemonHost {
 public:
  std::shared_ptr<observability::Logger> Log() const override { return log.Logger(); }
  RecordedLog log;
};

}  // namespace roundtest
