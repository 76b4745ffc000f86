#include "classifier/routing_state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"

namespace classifier {

void LoopGates::SetSelf(const std::string& agent_id, const std::string& slug) {
  std::lock_guard<std::mutex> lock(mu_);
  self_id_ = agent_id;
  self_slug_ = slug;
}

std::string LoopGates::SelfID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return self_id_;
}

std::string LoopGates::SelfSlug() const {
  std::lock_guard<std::mutex> lock(mu_);
  return self_slug_;
}

base::Error EvalLog::Append(std::string_view json_line) {
  std::lock_guard<std::mutex> lock(mu_);
  int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, base::kPrivateFile);
  if (fd < 0) return base::ErrnoError("open", path_, errno);
  std::string line(json_line);
  line += '\n';
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return base::ErrnoError("write", path_, err);
    }
    off += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

namespace {
constexpr size_t kDefaultResponderLimit = 512;
}

bool ResponderStore::Get(const std::string& message_id, std::string* decision) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(message_id);
  if (it == entries_.end()) return false;
  if (decision) *decision = it->second;
  return true;
}

void ResponderStore::Put(const std::string& message_id, std::string decision) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t limit = limit_ ? limit_ : kDefaultResponderLimit;
  if (entries_.count(message_id) == 0) recency_.push_back(message_id);
  entries_[message_id] = std::move(decision);
  while (recency_.size() > limit) {
    entries_.erase(recency_.front());
    recency_.pop_front();
  }
}

size_t ResponderStore::Size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

}  // namespace classifier
