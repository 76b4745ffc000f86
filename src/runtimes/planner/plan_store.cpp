/*
 * Validates plan ids and stores orchestration plan states. Save writes each state as one JSON line
 * to a private temp file in the store's root and renames it over '<id>.jsonl'. Only after that
 * does it record the state in an in-memory map, which ListIDs reads. A shared mutex guards the
 * map; the file writes happen outside the lock.
 */
#include "runtimes/planner/plan_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "base/files.h"
#include "base/format.h"
#include "base/time.h"

namespace runtimes {

// Only ASCII letters and digits count, tested by explicit ranges rather than locale-dependent
// classification. Example: 'task-1' passes, while '-task' and 'a.b' fail.
bool ValidPlanID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  if (!alnum(id[0])) return false;
  for (char c : id)
    if (!alnum(c) && c != '_' && c != '-') return false;
  return true;
}

OrchestrationPlanStore::OrchestrationPlanStore(std::string root) : root_(std::move(root)) {
  if (root_.empty()) {
    std::string home = base::HomeDir();
    root_ = base::JoinPath(base::JoinPath(home.empty() ? base::TempDir() : home, ".kelvane"), "orchestration");
  }
}

base::Error OrchestrationPlanStore::Save(OrchestrationPlanState state) {
  const std::string id = state.Plan.ID;
  if (!ValidPlanID(id)) return base::Errorf("orchestration store: invalid plan id %q", id);
  if (state.UpdatedAt.empty()) state.UpdatedAt = base::Time::Now().Format();
  if (auto err = base::MkdirAll(root_, base::kPrivateDir)) return base::Errorf("orchestration store: create root: %w", err);
  std::string line = base::json::Marshal(state) + "\n";

  // mkstemps fills in the six X's and keeps the 4-character '.tmp' suffix. The id was validated
  // above, so it cannot hold a slash that would place the file outside root_.
  std::string tmpl = base::JoinPath(root_, id + "-XXXXXX.tmp");
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0)
    return base::Errorf("orchestration store: create temp: %w", base::ErrnoError("open", tmpl, errno));
  const std::string tmp = tmpl;
  bool renamed = false;
  // cleanup closes the descriptor if it is still open and removes the temp file unless the rename
  // has already moved it into place.
  auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    if (!renamed) ::unlink(tmp.c_str());
  };
  if (::fchmod(fd, base::kPrivateFile) != 0) {
    auto err = base::ErrnoError("chmod", tmp, errno);
    cleanup();
    return base::Errorf("orchestration store: chmod temp: %w", err);
  }
  // write may accept fewer bytes than asked, so the loop advances by n. EINTR retries, and a zero
  // return is treated as an error so the loop cannot spin.
  for (size_t off = 0; off < line.size();) {
    ssize_t n = ::write(fd, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto err = base::ErrnoError("write", tmp, errno);
      cleanup();
      return base::Errorf("orchestration store: write %q: %w", id, err);
    }
    off += static_cast<size_t>(n);
  }
  // The close result is checked because some write errors surface only at close. fd is cleared
  // first so that cleanup does not close it a second time.
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) {
    auto err = base::ErrnoError("close", tmp, errno);
    cleanup();
    return base::Errorf("orchestration store: close %q: %w", id, err);
  }
  std::string target = base::JoinPath(root_, id + ".jsonl");
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    auto err = base::ErrnoError("rename", tmp, errno);
    cleanup();
    return base::Errorf("orchestration store: replace %q: %w", id, err);
  }
  renamed = true;
  // The map is updated only after the file is in place, so ListIDs never reports a plan whose save
  // failed.
  std::unique_lock lock(mu_);
  plans_[id] = std::move(state);
  return {};
}

std::vector<std::string> OrchestrationPlanStore::ListIDs() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, _] : plans_) ids.push_back(id);
  return ids;
}

}  // namespace runtimes
