// Per-round state that frame and run tasks share while a multi-agent round
// is open: the participants' held replies (posted when the host ends the
// round) and the round's roster and addressed agents (read by later wakes,
// invokes and runs of the round). Both live in memory for the life of the
// process, work from their zero value and lock themselves; a round id of 0
// or below is no round and every operation ignores it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/sync.h"

namespace agentproto {
struct GlobalAgentInvoke;
}
namespace runtimes {
class EditedFilesTracker;
}

namespace corund::daemon {

// One participant's answer, held until its round ends.
struct RoundReply {
  int Generation = 0;
  std::string AgentID;
  std::shared_ptr<const agentproto::GlobalAgentInvoke> Invoke;  // where the reply goes
  std::string Content;                                          // already the public text
  std::shared_ptr<runtimes::EditedFilesTracker> EditedFiles;    // may be none
};

class RoundReplyStore {
 public:
  // The round has reached `generation`: held replies of older generations
  // are dropped. A lower generation than the recorded one changes nothing.
  void ObserveGeneration(int64_t round_id, int generation);
  // The newest generation seen; 0 when none.
  int CurrentGeneration(int64_t round_id) const;
  // Holds the reply and returns false, or returns true when the caller must
  // post it itself: no round, no reply, or a round already taken. A reply
  // replaces the same agent's replies of its own or older generations.
  bool Hold(int64_t round_id, std::shared_ptr<RoundReply> reply);
  int Count(int64_t round_id) const;
  // Ends the round and hands over its held replies in holding order; every
  // later Hold for the round is answered "post it yourself".
  std::vector<std::shared_ptr<RoundReply>> Take(int64_t round_id);

 private:
  mutable std::mutex mu_;
  std::map<int64_t, std::vector<std::shared_ptr<RoundReply>>> byRound_;
  // Never removed: a reply arriving after its round ended must be posted at
  // once, not held for a Take that will not come.
  std::map<int64_t, int> generation_;
  std::map<int64_t, bool> ended_;
};

class RoundRosterStore {
 public:
  using AgentIDs = std::vector<std::string>;

  // The first recording of a round wins (an empty roster counts); it wakes
  // every Await of the round.
  void Record(int64_t round_id, const AgentIDs& agent_ids);
  // The first recording wins.
  void RecordAddressed(int64_t round_id, const AgentIDs& agent_ids);
  // A copy of the addressed agents; none when they were not recorded.
  std::optional<AgentIDs> Addressed(int64_t round_id) const;
  // A copy of the roster (possibly empty); none when it was not recorded.
  std::optional<AgentIDs> Get(int64_t round_id) const;
  // The roster, waiting at most `longest` for it to be recorded. None when
  // the time passes or the round is forgotten meanwhile. It does not watch
  // the daemon's stop signal: the bound is the caller's.
  std::optional<AgentIDs> Await(int64_t round_id, std::chrono::nanoseconds longest);
  // Drops the round's roster and addressed agents; waiters get none.
  void Forget(int64_t round_id);

 private:
  mutable std::mutex mu_;
  std::map<int64_t, AgentIDs> byRound_;
  // Created by the first waiter of a round without a roster; raised and
  // removed (under mu_) by Record or Forget, so it is raised at most once.
  std::map<int64_t, std::shared_ptr<base::Signal>> signalled_;
  std::map<int64_t, AgentIDs> addressedByRound_;
};

}  // namespace corund::daemon
