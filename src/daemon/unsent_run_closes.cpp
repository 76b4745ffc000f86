/*
 * Queues run closes in a deque guarded by mu_ and drains them oldest first through WriteFrame,
 * holding send_mu_ for the whole drain so that two drains never run side by side.
 */
#include "daemon/unsent_run_closes.h"

#include "agentproto/run.h"
#include "daemon/write_path.h"

namespace corund::daemon {

bool UnsentRunCloses::Keep(std::string run_id, std::string status) {
  std::lock_guard<std::mutex> lock(mu_);
  closes_.push_back({std::move(run_id), std::move(status)});
  // E.g. with 10000 kept, the next push drops the oldest and returns false.
  if (closes_.size() <= kMax) return true;
  closes_.pop_front();
  return false;
}

size_t UnsentRunCloses::Size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closes_.size();
}

base::Error UnsentRunCloses::SendOver(const HostConnPtr& conn) {
  std::lock_guard<std::mutex> sending(send_mu_);
  for (;;) {
    Close next;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closes_.empty()) return {};
      next = closes_.front();
    }
    agentproto::RunClose frame;
    frame.RunID = next.run_id;
    frame.Status = next.status;
    if (base::Error err = WriteFrame(conn, frame)) return err;
    // Taken off only once written: a failed write leaves it first in line.
    std::lock_guard<std::mutex> lock(mu_);
    // mu_ is released during the write, so Keep may have dropped this close past kMax; the front
    // is taken off only if it is still the one written.
    if (!closes_.empty() && closes_.front().run_id == next.run_id) closes_.pop_front();
  }
}

}  // namespace corund::daemon
