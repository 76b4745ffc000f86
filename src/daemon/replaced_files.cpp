/*
 * Keeps a count of notes per path with the time of the latest, under one mutex; Note adds one,
 * Take removes one and tells whether it was recent.
 */
#include "daemon/replaced_files.h"

namespace corund::daemon {

void ReplacedFiles::Note(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  const auto now = Clock::now();
  // At the bound, notes older than kKeep go first; if all 1024 are still fresh, the whole map is
  // dropped.
  if (notes_.size() >= kMaxNotes) {
    std::erase_if(notes_, [&](const auto& n) { return now - n.second.last > kKeep; });
    if (notes_.size() >= kMaxNotes) notes_.clear();
  }
  Pending& p = notes_[path];
  ++p.count;
  p.last = now;
}

bool ReplacedFiles::Take(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = notes_.find(path);
  if (it == notes_.end()) return false;
  const bool fresh = Clock::now() - it->second.last <= kKeep;
  // A stale note is erased in full and reported as absent; a path noted twice needs two takes.
  if (--it->second.count == 0 || !fresh) notes_.erase(it);
  return fresh;
}

}  // namespace corund::daemon
