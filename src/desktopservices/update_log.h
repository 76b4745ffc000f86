// The update log: one line per step of the updater ("update.log" in the
// update folder, the previous generation kept as "update.log.1"). It never
// stops the program: without a usable folder its lines are dropped.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/time.h"

namespace desktopservices {

class UpdateLog {
 public:
  using Clock = std::function<base::Time()>;

  // A log that drops every line.
  UpdateLog() = default;
  ~UpdateLog();
  UpdateLog(const UpdateLog&) = delete;
  UpdateLog& operator=(const UpdateLog&) = delete;

  // Writes "yyyy/mm/dd hh:mm:ss " (local time) and the message as one line.
  void Line(std::string_view message);
  template <class... A>
  void Printf(std::string_view fmt, const A&... args) {
    Line(base::Sprintf(fmt, args...));
  }

 private:
  friend std::shared_ptr<UpdateLog> OpenUpdateLog(const std::string&, Clock);
  std::mutex mu_;
  int fd_ = -1;  // -1: lines are dropped
  Clock clock_;
};

// Above this many bytes the log starts a new generation when opened.
inline constexpr long long kUpdateLogRotateBytes = 262144;

// Creates the folder (owner-only), moves an "update.log" larger than the
// limit above to "update.log.1" (replacing an older one) and opens
// "update.log" for appending (0600). Any failure gives a log that drops
// every line. The clock stamps the lines (the system clock when absent).
std::shared_ptr<UpdateLog> OpenUpdateLog(const std::string& folder, UpdateLog::Clock clock = nullptr);

}  // namespace desktopservices
