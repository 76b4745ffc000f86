/*
 * Gathers watcher events per path under a mutex, merging repeated events for one path, and hands
 * everything over in a single take. settle then checks the disk, so an unlink of a path that
 * exists again becomes add or change.
 */
#include "gitwatch/batch.h"

#include <sys/stat.h>

namespace gitwatch {

std::string_view ChangeText(Change c) {
  switch (c) {
    case Change::kAdd: return "add";
    case Change::kChange: return "change";
    case Change::kUnlink: return "unlink";
  }
  return "change";
}

void Batch::markFile(const std::string& path, Change change) {
  std::lock_guard<std::mutex> lock(mu_);
  // The new entry's index is files_.size(), the slot push_back fills. Example: add then change
  // stays add, add then unlink becomes unlink.
  auto [it, fresh] = seen_.try_emplace(path, files_.size());
  if (fresh) {
    files_.push_back({path, change, change});
    return;
  }
  Entry& e = files_[it->second];
  if (change == Change::kUnlink || e.change == Change::kChange) e.change = change;
}

void Batch::markGit() {
  std::lock_guard<std::mutex> lock(mu_);
  git_ = true;
}

Batch::Taken Batch::take() {
  std::lock_guard<std::mutex> lock(mu_);
  // clear after the move leaves files_ surely empty, and seen_ is cleared with it so no stale
  // index survives.
  Taken out{std::move(files_), git_};
  files_.clear();
  seen_.clear();
  git_ = false;
  return out;
}

std::vector<FileChange> settle(const std::string& root, const std::vector<Batch::Entry>& files) {
  std::vector<FileChange> out;
  out.reserve(files.size());
  for (const Batch::Entry& e : files) {
    Change c = e.change;
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    if (c == Change::kUnlink && ::lstat((root + "/" + e.path).c_str(), &st) == 0)
      c = e.first == Change::kAdd ? Change::kAdd : Change::kChange;
    out.push_back({std::string(ChangeText(c)), e.path});
  }
  return out;
}

}  // namespace gitwatch
