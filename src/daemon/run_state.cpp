/*
 * Implements the hub's run bookkeeping. RunStopRegistry maps run ids to stop functions and tags
 * each registration with a token, so a stale unregister leaves a newer registration in place.
 * RunCounter keeps the active count in a shared State and rewrites runs.json atomically on every
 * change. SessionPhase guards one string with a mutex.
 */
#include "daemon/run_state.h"

#include <atomic>

#include "base/files.h"

namespace corund::daemon {

std::function<void()> RunStopRegistry::Register(const std::string& run_id, std::function<void()> stop) {
  // With an empty id or no stop function, nothing is registered and the returned unregister does
  // nothing.
  if (run_id.empty() || !stop) return [] {};
  uint64_t token;
  {
    std::unique_lock lock(mu_);
    // After StopAll, a new run is stopped at once, outside the lock, and never registered.
    if (stopping_) {
      // Too late to run: stopped like the runs that were live at the stop.
      lock.unlock();
      stop();
      return [] {};
    }
    // For example, run r registered with token 1 and then token 2: the unregister holding token 1
    // finds token 2 and leaves it in place.
    token = ++next_;
    m_[run_id] = Entry{token, std::move(stop)};
  }
  return [this, run_id, token] {
    std::lock_guard lock(mu_);
    auto it = m_.find(run_id);
    if (it != m_.end() && it->second.token == token) m_.erase(it);
  };
}

bool RunStopRegistry::Stop(const std::string& run_id) {
  if (run_id.empty()) return false;
  std::function<void()> stop;
  {
    std::lock_guard lock(mu_);
    auto it = m_.find(run_id);
    if (it == m_.end()) return false;
    // Erased before the call, so a second Stop for the same run returns false.
    stop = std::move(it->second.stop);
    m_.erase(it);
  }
  // Outside the lock: a stop that registers or unregisters cannot deadlock.
  stop();
  return true;
}

size_t RunStopRegistry::StopAll() {
  std::unordered_map<std::string, Entry> live;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // The swap empties m_ under the lock, and the stops then run outside it.
    live.swap(m_);
  }
  for (auto& [run_id, entry] : live) entry.stop();
  return live.size();
}

std::shared_ptr<RunCounter> RunCounter::New(std::string dir, Clock now, WriteFailureLog on_write_failure) {
  auto s = std::make_shared<State>();
  s->dir = std::move(dir);
  // Without a clock, the wall clock is used.
  s->now = now ? std::move(now) : Clock([] { return base::Time::Now(); });
  s->on_write_failure = std::move(on_write_failure);
  {
    std::lock_guard lock(s->mu);
    s->WriteLocked();
  }
  return std::shared_ptr<RunCounter>(new RunCounter(std::move(s)));
}

void RunCounter::State::WriteLocked() {
  // With an empty dir no file is written, and last_write_error keeps its value.
  if (dir.empty()) return;
  RunsFile file{active, now().UTC()};
  base::Error err = base::WriteFileAtomic(base::JoinPath(dir, kRunsFileName), base::json::Marshal(file));
  // The desktop decides from this file whether the daemon is idle, so a
  // failure is logged; the next change writes the file again.
  if (err && on_write_failure) on_write_failure(err);
  // Overwritten on every write, so a successful write clears the earlier error.
  last_write_error = err;
}

std::function<void()> RunCounter::Begin() {
  {
    std::lock_guard lock(s_->mu);
    ++s_->active;
    s_->WriteLocked();
  }
  // The flag is shared by copies of the end function, so the run is counted out only once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  // Captures the State by shared_ptr, so the end function stays usable after the RunCounter itself
  // is gone.
  return [s = s_, done] {
    if (done->exchange(true)) return;
    std::lock_guard lock(s->mu);
    // The count never drops below 0.
    if (s->active > 0) --s->active;
    s->WriteLocked();
    if (s->active == 0) s->idle.notify_all();
  };
}

bool RunCounter::WaitIdle(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(s_->mu);
  // The predicate is checked again after each wake, so a spurious wake does not end the wait
  // early.
  return s_->idle.wait_for(lock, limit, [&] { return s_->active == 0; });
}

int64_t RunCounter::Active() const {
  std::lock_guard lock(s_->mu);
  return s_->active;
}

base::Error RunCounter::LastWriteError() const {
  std::lock_guard lock(s_->mu);
  return s_->last_write_error;
}

std::function<void()> BeginRun(RunCounter* counter) {
  if (!counter) return [] {};
  return counter->Begin();
}

void SessionPhase::Set(std::string phase) {
  std::lock_guard lock(mu_);
  phase_ = std::move(phase);
}

std::string SessionPhase::Get() const {
  std::lock_guard lock(mu_);
  return phase_;
}

}  // namespace corund::daemon
