/*
 * Appends time-stamped lines to the update log through the one descriptor OpenUpdateLog sets;
 * every Line call holds the log's mutex, and a log whose descriptor stayed -1 drops what it is
 * given.
 */
#include "desktopservices/update_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

#include "base/files.h"

namespace desktopservices {
namespace {

// struct tm counts years from 1900 and months from 0, hence the two corrections: tm_mon 0 prints
// as 01.
std::string Stamp(base::Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm local {};
  ::localtime_r(&secs, &local);
  char buf[96];  // room for any int the compiler can imagine
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace

UpdateLog::~UpdateLog() {
  if (fd_ >= 0) ::close(fd_);
}

void UpdateLog::Line(std::string_view message) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) return;
  // The clock given to OpenUpdateLog stamps the line; without one the system clock does.
  std::string line = Stamp(clock_ ? clock_() : base::Time::Now());
  line.append(message);
  line.push_back('\n');
  // One write per line, so lines of two writers never interleave.
  ssize_t ignored = ::write(fd_, line.data(), line.size());
  (void)ignored;
}

std::shared_ptr<UpdateLog> OpenUpdateLog(const std::string& folder, UpdateLog::Clock clock) {
  auto log = std::make_shared<UpdateLog>();
  log->clock_ = std::move(clock);
  // A folder that cannot be made leaves fd_ at -1, so the log still exists but drops every line.
  if (base::MkdirAll(folder, base::kPrivateDir)) return log;
  const std::string path = base::JoinPath(folder, "update.log");
  struct stat st {};
  // Rotation happens only here, when the log is opened: a 300000-byte log exceeds 262144 and is
  // renamed over any earlier generation, so writing starts in an empty file.
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kUpdateLogRotateBytes)
    (void)::rename(path.c_str(), (path + ".1").c_str());
  log->fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  return log;
}

}  // namespace desktopservices
