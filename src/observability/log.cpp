/*
 * Holds the process-wide default logger behind a mutex and builds replacements that write to
 * standard error and, optionally, an append-only file. The free logging functions fetch the
 * current default on each call, so a logger installed by SetupWith or SetDefault takes effect for
 * later calls.
 */
#include "observability/log.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "base/files.h"

namespace observability {
namespace {

// Guards only the slot's shared_ptr; each logger locks its own outputs.
std::mutex default_mu;

std::shared_ptr<Logger> MakeLogger(Level level, std::vector<Sink> sinks, std::vector<std::string> redact) {
  Logger::Options opts;
  opts.level = level;
  opts.redact_words = std::move(redact);
  opts.sinks = std::move(sinks);
  // Every record from these loggers carries subsystem "corund" right after "msg".
  opts.fixed = {Attr("subsystem", "corund")};
  return std::make_shared<Logger>(std::move(opts));
}

std::shared_ptr<Logger>& DefaultSlot() {
  // Never destroyed: tasks may still log while the process exits.
  static auto* slot = new std::shared_ptr<Logger>(MakeLogger(Level::kInfo, {FdSink(STDERR_FILENO)}, RedactKeys()));
  return *slot;
}

// Keeps the log file open for as long as a logger writes to it.
struct OwnedFd {
  int fd;
  explicit OwnedFd(int f) : fd(f) {}
  ~OwnedFd() { ::close(fd); }
};

}  // namespace

base::Result<std::shared_ptr<Logger>> SetupWith(Level level, const std::string& log_file,
                                                std::vector<std::string> redact_words) {
  // Standard error is always the first sink, so a record reaches it before the file.
  std::vector<Sink> sinks{FdSink(STDERR_FILENO)};
  if (!log_file.empty()) {
    // The file is opened before anything is replaced, so an open failure returns with the previous
    // default still installed.
    int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, base::kPrivateFile);
    if (fd < 0) return base::ErrnoError("open", log_file, errno);
    auto owned = std::make_shared<OwnedFd>(fd);
    Sink to_fd = FdSink(fd);
    // The lambda shares ownership of the descriptor, so it stays open while any logger or With
    // child holding this sink exists, and it closes when the last one goes.
    sinks.push_back([owned, to_fd](std::string_view line) { to_fd(line); });
  }
  auto logger = MakeLogger(level, std::move(sinks), std::move(redact_words));
  SetDefault(logger);
  return logger;
}

// Without a file nothing can fail.
void Setup(Level level) { SetupWith(level, "", RedactKeys()).IgnoreError(); }

std::shared_ptr<Logger> Default() {
  // Returns a copy of the shared_ptr, so a caller keeps its logger alive even if SetDefault
  // replaces it meanwhile.
  std::lock_guard<std::mutex> lock(default_mu);
  return DefaultSlot();
}

void SetDefault(std::shared_ptr<Logger> logger) {
  // A null logger is ignored, so Default never returns null.
  if (!logger) return;
  std::lock_guard<std::mutex> lock(default_mu);
  DefaultSlot() = std::move(logger);
}

void Debug(std::string_view msg, const std::vector<Attr>& attrs) { Default()->Debug(msg, attrs); }
void Info(std::string_view msg, const std::vector<Attr>& attrs) { Default()->Info(msg, attrs); }
void Warn(std::string_view msg, const std::vector<Attr>& attrs) { Default()->Warn(msg, attrs); }
void Error(std::string_view msg, const std::vector<Attr>& attrs) { Default()->Error(msg, attrs); }

void Print(std::string_view line) { Default()->WritePlain(line); }

void Fatal(std::string_view line) {
  Print(line);
  // _exit skips stdio cleanup, so buffered stdio output elsewhere in the process is flushed first.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace observability
