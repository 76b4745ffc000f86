// The structured logger: one JSON object a line,
//   {"time":"<RFC 3339 local>","level":"INFO","msg":"...","subsystem":"corund",<attrs in call order>}
// written whole under one lock to every output (standard error, then the
// log file), with secret-looking attributes redacted (redact.h).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "observability/attr.h"
#include "observability/level.h"

namespace observability {

// Receives one complete record line, newline included.
using Sink = std::function<void(std::string_view line)>;

// A sink that writes to a file descriptor (retrying short writes).
Sink FdSink(int fd);

class Logger {
 public:
  struct Options {
    Level level = Level::kInfo;
    std::vector<std::string> redact_words;  // RedactKeys() in the daemon
    std::vector<Sink> sinks;                // written in this order
    std::vector<Attr> fixed;                // after "msg", before the call's attrs
  };
  explicit Logger(Options opts);

  Level level() const { return level_; }
  bool Enabled(Level level) const { return level >= level_; }

  void Log(Level level, std::string_view msg, const std::vector<Attr>& attrs = {}) const;
  void Debug(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::kDebug, msg, attrs); }
  void Info(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::kInfo, msg, attrs); }
  void Warn(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::kWarn, msg, attrs); }
  void Error(std::string_view msg, const std::vector<Attr>& attrs = {}) const { Log(Level::kError, msg, attrs); }

  // A logger over the same outputs that adds attrs to every record.
  std::shared_ptr<Logger> With(std::vector<Attr> attrs) const;

  // One plain log line: trailing newlines dropped; what is left, if
  // anything, is logged as "msg" at the minimum level, so plain lines are
  // never filtered out. Always reports the whole input as written.
  size_t WritePlain(std::string_view bytes) const;

  // The record line Log would write (without writing it); for tests and benchmarks.
  std::string Format(Level level, std::string_view msg, const std::vector<Attr>& attrs) const;

 private:
  struct Output {
    std::mutex mu;
    std::vector<Sink> sinks;
  };
  Logger(const Logger& parent, std::vector<Attr> more);

  Level level_;
  std::shared_ptr<const std::vector<std::string>> redact_;
  std::shared_ptr<Output> out_;
  std::vector<Attr> fixed_;
};

}  // namespace observability
