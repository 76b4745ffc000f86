/*
 * Keeps per-round state behind one mutex per store. RoundReplyStore holds participants' replies
 * until Take ends the round, and uses each round's newest generation to drop older replies.
 * RoundRosterStore records each round's roster and addressed agents; Await blocks on a shared
 * base::Signal until Record or Forget raises it. Every method ignores round ids below 1, and
 * nothing here erases generation_ or ended_ entries, so a taken round stays ended.
 */
#include "daemon/round_stores.h"

#include <algorithm>

namespace corund::daemon {

void RoundReplyStore::ObserveGeneration(int64_t round_id, int generation) {
  if (round_id < 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = generation_.find(round_id);
  // An equal generation passes and filters again. For example, with 3 recorded, observing 2
  // returns here, while observing 3 or 4 goes on.
  if (it != generation_.end() && generation < it->second) return;
  generation_[round_id] = generation;
  auto held = byRound_.find(round_id);
  if (held == byRound_.end()) return;
  // Only strictly older replies go. With generation 4, held replies of generations 2 and 3 are
  // erased and those of 4 stay.
  std::erase_if(held->second, [&](const auto& r) { return r->Generation < generation; });
}

int RoundReplyStore::CurrentGeneration(int64_t round_id) const {
  if (round_id < 1) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = generation_.find(round_id);
  return it == generation_.end() ? 0 : it->second;
}

bool RoundReplyStore::Hold(int64_t round_id, std::shared_ptr<RoundReply> reply) {
  if (round_id < 1 || !reply) return true;
  std::lock_guard<std::mutex> lock(mu_);
  // After Take, ended_ holds true for the round, so the reply comes back for the caller to post.
  if (auto e = ended_.find(round_id); e != ended_.end() && e->second) return true;
  auto& list = byRound_[round_id];
  // For example, A's held reply at generation 2 is replaced by a new A reply at generation 3. A
  // new A reply at generation 1 erases nothing, and both are then held.
  std::erase_if(list, [&](const auto& r) { return r->AgentID == reply->AgentID && r->Generation <= reply->Generation; });
  list.push_back(std::move(reply));
  return false;
}

int RoundReplyStore::Count(int64_t round_id) const {
  if (round_id < 1) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byRound_.find(round_id);
  return it == byRound_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::shared_ptr<RoundReply>> RoundReplyStore::Take(int64_t round_id) {
  if (round_id < 1) return {};
  std::lock_guard<std::mutex> lock(mu_);
  // The round is marked ended even when nothing was held, so a Take on an empty round still turns
  // away later Holds.
  ended_[round_id] = true;
  std::vector<std::shared_ptr<RoundReply>> out;
  // swap leaves an empty list under the round's key rather than erasing it.
  if (auto it = byRound_.find(round_id); it != byRound_.end()) out.swap(it->second);
  return out;
}

void RoundRosterStore::Record(int64_t round_id, const AgentIDs& agent_ids) {
  if (round_id < 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  // The first Record wins, an empty roster included. A later Record changes nothing and raises
  // nothing.
  if (byRound_.count(round_id)) return;
  byRound_[round_id] = agent_ids;
  // The signal is raised and removed under mu_, so it is raised once. Waiters then read the roster
  // again under the lock.
  if (auto it = signalled_.find(round_id); it != signalled_.end()) {
    it->second->Raise();
    signalled_.erase(it);
  }
}

void RoundRosterStore::RecordAddressed(int64_t round_id, const AgentIDs& agent_ids) {
  if (round_id < 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  // emplace leaves an existing entry as it is, so the first addressed list wins.
  addressedByRound_.emplace(round_id, agent_ids);
}

std::optional<RoundRosterStore::AgentIDs> RoundRosterStore::Addressed(int64_t round_id) const {
  if (round_id < 1) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = addressedByRound_.find(round_id);
  if (it == addressedByRound_.end()) return std::nullopt;
  return it->second;
}

std::optional<RoundRosterStore::AgentIDs> RoundRosterStore::Get(int64_t round_id) const {
  if (round_id < 1) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byRound_.find(round_id);
  if (it == byRound_.end()) return std::nullopt;
  return it->second;
}

std::optional<RoundRosterStore::AgentIDs> RoundRosterStore::Await(int64_t round_id,
                                                                  std::chrono::nanoseconds longest) {
  if (round_id < 1) return std::nullopt;
  std::shared_ptr<base::Signal> sig;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = byRound_.find(round_id); it != byRound_.end()) return it->second;
    // All waiters of a round share one signal, which the first waiter creates.
    auto& slot = signalled_[round_id];
    if (!slot) slot = std::make_shared<base::Signal>();
    sig = slot;
  }
  // Waits outside the lock so that Record and Forget can take mu_ and raise the signal. A false
  // result means the time ran out.
  if (!sig->WaitFor(longest)) return std::nullopt;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = byRound_.find(round_id);
  // A raised signal can come from Forget, which leaves no roster, so the waiter gets none.
  if (it == byRound_.end()) return std::nullopt;
  return it->second;
}

void RoundRosterStore::Forget(int64_t round_id) {
  if (round_id < 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  // Because the roster is erased here, a later Record for the round records afresh.
  byRound_.erase(round_id);
  addressedByRound_.erase(round_id);
  if (auto it = signalled_.find(round_id); it != signalled_.end()) {
    it->second->Raise();
    signalled_.erase(it);
  }
}

}  // namespace corund::daemon
