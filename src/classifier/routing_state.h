// Responder decisions: the wake frames of one human message (one frame per
// candidate agent) share one decision about who answers it.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "classifier/loop_gates.h"

namespace classifier {

// Who answers one human message, and how that was reached.
struct ResponderDecision {
  std::string Winner;                   // agent id of the first winner; empty when nobody wins
  std::string WinnerSlug;               // its slug as the frame lists it
  std::vector<std::string> Winners;     // best first, at most 3
  std::string Reason;                   // how the decision was reached
  std::string CoordinatorAgentID;       // set when a coordinator's pick decided
  std::string CoordinatorSlug;
  std::map<std::string, float> Scores;  // rounded score per scored candidate
  std::map<std::string, Decision> Gates;  // loop-gate result per candidate of the frame
};

// Most recently used message ids whose decision is kept.
inline constexpr size_t kResponderLimit = 256;

// Shares decisions between the frames of one message: the first frame of a
// message id computes, later frames wait for that computation and reuse its
// result. Works from its zero state; nothing expires by time, only the least
// recently used ids beyond the limit are forgotten.
class ResponderStore {
 public:
  using Compute = std::function<ResponderDecision()>;

  // limit 0 or below means kResponderLimit.
  explicit ResponderStore(long limit = 0) : limit_(limit) {}

  // The shared decision for the key. An empty key computes without sharing.
  // A computation that throws leaves {Reason "classifier_error"} for every
  // frame of the key, the computing one included.
  ResponderDecision Decide(const std::string& key, const Compute& compute);
  // Stored entries.
  size_t Len() const;

 private:
  struct Entry {
    std::string key;
    base::Signal done;  // raised once the decision is ready
    ResponderDecision dec;
  };
  using EntryPtr = std::shared_ptr<Entry>;

  mutable std::mutex mu_;  // guards entries_ and lru_; never held while computing
  long limit_;
  std::map<std::string, std::list<EntryPtr>::iterator> entries_;
  std::list<EntryPtr> lru_;  // most recently used first
};

// The decision of a computation that ended abnormally.
ResponderDecision FailedResponderDecision();

}  // namespace classifier
