// run.close frames that could not be sent (no attested connection, or the
// write failed), kept in the order the runs ended until the next
// attestation sends them, each once.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"

namespace corund::daemon {

class HostConn;
using HostConnPtr = std::shared_ptr<HostConn>;

class UnsentRunCloses {
 public:
  // Runs end at the pace of the agents, not of outsiders; the bound only
  // keeps a host that stays away for days from growing the list for ever.
  static constexpr size_t kMax = 10000;

  // Keeps one close; past kMax the oldest is dropped (and false returned).
  bool Keep(std::string run_id, std::string status);
  size_t Size() const;

  // Sends every kept close over conn, oldest first. Senders are taken one
  // at a time, so the order holds; on a failed write that close and the
  // ones after it are kept for the next connection and the error returned.
  base::Error SendOver(const HostConnPtr& conn);

 private:
  struct Close {
    std::string run_id;
    std::string status;
  };
  mutable std::mutex mu_;
  std::deque<Close> closes_;
  std::mutex send_mu_;  // one sender at a time, taken before mu_
};

}  // namespace corund::daemon
