// The desktop's structured logger: one process-wide logger made on first
// use from three settings of the environment table, writing text or JSON
// records to a file or to standard error.
//
//   KELVANE_LOG_LEVEL   debug | info | warn | error (any case); else info
//   KELVANE_LOG_FORMAT  json gives JSON records; pretty, anything else and
//                       unset give text records
//   KELVANE_LOG_FILE    records are appended to this file (created 0600);
//                       unset means standard error
//
// Text record: time=2006-01-02T15:04:05.000+01:00 level=INFO msg="..." k=v
// (local time in milliseconds; a value is quoted, with escapes, when it is
// empty or holds blanks, "=", quotes, control characters or bytes that are
// not UTF-8). JSON record: {"time":"<RFC 3339, up to nanoseconds>",
// "level":"INFO","msg":"...",<attributes in order>}.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "clientconfig/env.h"
#include "observability/attr.h"
#include "observability/level.h"

namespace clientconfig {

using observability::Attr;
using observability::Level;

enum class RecordFormat { kText, kJSON };

class Logger {
 public:
  // Writes whole records to fd; closes it at the end when owns_fd is set.
  Logger(Level level, RecordFormat format, int fd, bool owns_fd);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const { return level >= level_; }
  // Writes one record when level is enabled; records of concurrent callers
  // never mix.
  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs = {}) const;
  void Debug(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::kError, msg, attrs); }

  // The record line (newline included) for a record made at time t.
  std::string Record(const base::Time& t, Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

 private:
  const Level level_;
  const RecordFormat format_;
  const int fd_;
  const bool owns_fd_;
  mutable std::mutex write_mu_;  // one record at a time on fd_
};

// A logger built from env's settings. A log file that cannot be opened is
// reported once on stderr_fd ("log: cannot open %s: %v; falling back to
// stderr") and records go to stderr_fd instead.
std::shared_ptr<Logger> NewFromEnv(const Env& env, int stderr_fd = 2);

// The process-wide logger: built by the first call from a fresh snapshot of
// the environment; later calls return the same logger, so changed settings
// take effect only at the next start.
std::shared_ptr<Logger> Default();

}  // namespace clientconfig
