/*
 * Tracks, per channel, the one round that is open and its current generation, and turns the host's
 * worker emits into one round step per generation. Open creates or advances a channel's chanState
 * and records which channel a round belongs to. OnEmit then runs admitEmit (routing and drop
 * checks), the manager's OnAgentEmit, countEmit (counting under the lock), an optional barrier
 * wait and a verdict claim, and ends in dispatchRound. dispatchRound snapshots the manager's state
 * and sends the frame the round step yields. chanMap_ and roundToChan_ are only touched under mu_,
 * which each step releases before calling into the manager, the barrier or the emitter.
 */
#include "manager/round_supervisor.h"

#include "agentproto/global_agent.h"
#include "base/format.h"
#include "daemon/daemon.h"
#include "manager/manager.h"
#include "observability/log.h"
#include "observability/logger.h"

namespace manager {

// Distinct agents seen in the round's current generation. A round that is no channel's current
// round (never opened, or replaced by a newer round) reads as 0, and so does its expected count
// below.
int supervisorBarrierHost::EmitCount(int64_t round_id) {
  std::lock_guard<std::mutex> lock(s_->mu_);
  auto* st = s_->stateOfRound(round_id);
  return st ? static_cast<int>(st->seenKeys.size()) : 0;
}

int supervisorBarrierHost::EmitCountExpected(int64_t round_id) {
  std::lock_guard<std::mutex> lock(s_->mu_);
  auto* st = s_->stateOfRound(round_id);
  return st ? st->expected : 0;
}

RoundSupervisor::RoundSupervisor(corund::daemon::Daemon* d, std::shared_ptr<manager::Manager> m)
    : d_(d), m_(std::move(m)) {}

std::shared_ptr<RoundSupervisor> newRoundSupervisor(corund::daemon::Daemon* d, std::shared_ptr<manager::Manager> m) {
  return std::make_shared<RoundSupervisor>(d, std::move(m));
}

std::shared_ptr<observability::Logger> RoundSupervisor::log() const {
  return d_ ? d_->Log() : observability::Default();
}

// Scans the channels rather than roundToChan_, so only a round that is still some channel's
// current round is found; an older round whose channel has moved on gives null.
RoundSupervisor::chanState* RoundSupervisor::stateOfRound(int64_t round_id) {
  for (auto& [channel, st] : chanMap_)
    if (st.roundID == round_id) return &st;
  return nullptr;
}

void RoundSupervisor::withLockForTest(const std::function<void()>& fn) {
  std::lock_guard<std::mutex> lock(mu_);
  fn();
}

base::Error RoundSupervisor::Open(const base::Context&, const std::string& channel_id, int64_t round_id,
                                  int expected, int64_t generation) {
  auto lg = log();
  lg->Debug("round_supervisor.open.start", {{"channel_id", channel_id},
                                            {"round_id", round_id},
                                            {"expected", expected},
                                            {"generation", generation},
                                            {"mgr_role", "manager"}});
  if (channel_id.empty()) return base::Error::New("daemon.RoundSupervisor.Open: empty channelID");
  if (round_id < 1) return base::Errorf("daemon.RoundSupervisor.Open: roundID=%d (must be > 0)", round_id);
  const base::Time now = base::Time::Now();
  std::unique_lock<std::mutex> lock(mu_);
  auto it = chanMap_.find(channel_id);
  // The same round is already open in this channel, so only the generation, expected count and
  // open time can change; the halted flag and the round mapping stay as they are.
  if (it != chanMap_.end() && it->second.roundID == round_id) {
    chanState& st = it->second;
    // A late Open for an older generation is ignored entirely, expected count included, so it
    // cannot move the current generation's barrier.
    if (generation < st.generation) return {};
    // A newer generation starts with nothing counted and its verdict unclaimed. Example:
    // generation 2 with seenKeys {a, b} and the verdict claimed, then Open with generation 3,
    // leaves seenKeys empty and the verdict false.
    if (generation > st.generation) {
      st.generation = generation;
      st.seenKeys.clear();
      st.generationVerdict = false;
    }
    // An equal generation still takes the new expected count, which the barrier counts and
    // claimGenerationVerdict read from here on.
    st.expected = expected;
    st.openedAt = now;
    lock.unlock();
    lg->Info("round_supervisor.open.generation", {{"channel_id", channel_id},
                                                  {"round_id", round_id},
                                                  {"expected", expected},
                                                  {"generation", generation}});
    return {};
  }
  // A new channel, or a channel moving to a different round, gets a fresh chanState, so the old
  // seen set, verdict and halted flag are gone.
  chanState st;
  st.channelID = channel_id;
  st.roundID = round_id;
  st.expected = expected;
  st.generation = generation;
  st.openedAt = now;
  chanMap_[channel_id] = std::move(st);
  // The previous round's roundToChan_ entry stays. Its emits still find this channel, and
  // admitEmit then drops them as stale because the channel's roundID differs.
  roundToChan_[round_id] = channel_id;
  lock.unlock();
  lg->Info("round_supervisor.open", {{"channel_id", channel_id},
                                     {"round_id", round_id},
                                     {"expected", expected},
                                     {"generation", generation},
                                     {"mgr_role", "manager"}});
  return {};
}

base::Error RoundSupervisor::OnEmit(const base::Context& ctx, int64_t round_id,
                                    const agentproto::GlobalAgentDescriptorEmit* emit) {
  if (!emit) return base::Error::New("daemon.RoundSupervisor.OnEmit: nil emit");
  if (emit->AgentID.empty()) return base::Error::New("daemon.RoundSupervisor.OnEmit: emit.AgentID is empty");
  if (round_id < 1) return base::Errorf("daemon.RoundSupervisor.OnEmit: roundID=%d", round_id);
  // An error for an unknown round, an empty optional when the emit is dropped (already logged),
  // otherwise the channel id.
  auto channel = admitEmit(round_id, *emit);
  if (!channel.ok()) return channel.error();
  if (!*channel) return {};

  // The manager records the emit with mu_ released, so other emits of the round can go ahead
  // meanwhile. A manager error stops this emit before it is counted.
  if (base::Error err = m_->OnAgentEmit(ctx, **channel, emit))
    return base::Errorf("daemon.RoundSupervisor.OnEmit: manager.OnAgentEmit: %w", err);

  // Each emit is counted only after the manager has it, so a generation that looks complete has
  // all its counted emits recorded. Nothing comes back when a newer generation or round took over
  // while the lock was released.
  auto count = countEmit(**channel, round_id, *emit);
  if (!count) return {};
  // Emits that do not complete the generation wait. The one that completes it already has wins
  // from countEmit and goes straight to the step. Example with expected 3: a and b wait, c makes
  // seen 3 and wins, and once a and b pass the barrier their claim finds the verdict taken. With
  // expected 0 no emit waits and only the first wins.
  if (count->expected > 0 && count->seen < count->expected) {
    // A failed wait ends this emit with no error returned to the caller.
    if (!waitForGeneration(ctx, *count)) return {};
    count->wins = claimGenerationVerdict(count->channel, round_id, count->generation);
  }
  // Losing emits end here. This includes a repeat emit from an already counted agent after the
  // generation completed, since countEmit then finds the verdict already set.
  if (!count->wins) {
    log()->Debug("round_supervisor.verdict.already_claimed", {{"channel_id", count->channel},
                                                              {"round_id", round_id},
                                                              {"generation", count->generation},
                                                              {"agent_id", emit->AgentID},
                                                              {"seen", count->seen},
                                                              {"expected", count->expected}});
    return {};
  }
  return runGenerationStep(ctx, *count);
}

base::Result<std::optional<std::string>> RoundSupervisor::admitEmit(
    int64_t round_id, const agentproto::GlobalAgentDescriptorEmit& emit) {
  auto lg = log();
  const std::string& agent = emit.AgentID;
  const int64_t gen = emit.Generation;
  std::unique_lock<std::mutex> lock(mu_);
  auto rc = roundToChan_.find(round_id);
  if (rc == roundToChan_.end()) return base::Errorf("daemon.RoundSupervisor.OnEmit: unknown roundID %d", round_id);
  // Copied out because the lock is released before the caller uses it.
  const std::string channel = rc->second;
  auto it = chanMap_.find(channel);
  if (it == chanMap_.end())
    return base::Errorf("daemon.RoundSupervisor.OnEmit: chanMap missing channelID=%s (roundID=%d)", channel,
                        round_id);
  chanState& st = it->second;
  if (st.halted) {
    lock.unlock();
    lg->Debug("round_supervisor.emit_on_halted_round",
              {{"channel_id", channel}, {"round_id", round_id}, {"agent_id", agent}});
    return std::optional<std::string>();
  }
  // A newer round opened in the channel since.
  if (st.roundID != round_id) {
    const int64_t current = st.roundID;
    lock.unlock();
    lg->Debug("round_supervisor.emit_stale_round", {{"channel_id", channel},
                                                    {"current_round_id", current},
                                                    {"emit_round_id", round_id},
                                                    {"agent_id", agent}});
    return std::optional<std::string>();
  }
  // An emit of a later generation opens it.
  if (gen > st.generation) {
    st.generation = gen;
    st.seenKeys.clear();
    st.generationVerdict = false;
  }
  // Example: a channel at generation 3 drops an emit of generation 2. An emit of generation 4 has
  // just moved the channel to 4 above, with seen cleared, and is accepted.
  if (gen < st.generation) {
    const int64_t current = st.generation;
    lock.unlock();
    lg->Debug("round_supervisor.emit_stale_generation", {{"channel_id", channel},
                                                         {"round_id", round_id},
                                                         {"current_generation", current},
                                                         {"emit_generation", gen},
                                                         {"agent_id", agent}});
    return std::optional<std::string>();
  }
  return std::optional<std::string>(channel);
}

std::optional<RoundSupervisor::emitCount> RoundSupervisor::countEmit(
    const std::string& channel, int64_t round_id, const agentproto::GlobalAgentDescriptorEmit& emit) {
  emitCount count{channel, round_id, emit.Generation};
  {
    // Checked again under a fresh lock because mu_ was released during OnAgentEmit. A later
    // generation may have reset the state meanwhile, and this emit must not be counted into it.
    std::unique_lock<std::mutex> lock(mu_);
    auto it = chanMap_.find(channel);
    if (it == chanMap_.end() || it->second.roundID != round_id || it->second.generation != emit.Generation) {
      lock.unlock();
      log()->Debug("round_supervisor.emit_superseded", {{"channel_id", channel},
                                                        {"round_id", round_id},
                                                        {"emit_generation", emit.Generation},
                                                        {"agent_id", emit.AgentID}});
      return std::nullopt;
    }
    chanState& st = it->second;
    // An agent counts once per generation.
    st.seenKeys.insert(emit.AgentID);
    count.seen = static_cast<int>(st.seenKeys.size());
    count.expected = st.expected;
    // The insert and the claim share one critical section. Only the first emit to find the
    // generation complete gets wins, and setting the flag makes every later one get false.
    if (count.expected == 0 || count.seen >= count.expected) {
      count.wins = !st.generationVerdict;
      st.generationVerdict = true;
    }
  }
  log()->Info("round_supervisor.emit.received", {{"channel_id", channel},
                                                 {"round_id", round_id},
                                                 {"generation", emit.Generation},
                                                 {"agent_id", emit.AgentID},
                                                 {"m_pub_bytes", emit.MPub.data.size()},
                                                 {"seen", count.seen},
                                                 {"expected", count.expected}});
  return count;
}

bool RoundSupervisor::waitForGeneration(const base::Context& ctx, const emitCount& count) {
  // The barrier reads its emit counts through barrier_, the supervisor's host, with this
  // supervisor's timeout and poll interval.
  manager::SyncBarrier barrier{count.channel, count.roundID, count.expected, BarrierTimeoutSeconds, BarrierPollMs};
  base::Error err = barrier.Wait(ctx, &barrier_);
  if (!err) return true;
  // The generation stays unclaimed: a later emit that finds it complete
  // still claims it.
  log()->Warn("round_supervisor.barrier_wait_failed", {{"channel_id", count.channel},
                                                       {"round_id", count.roundID},
                                                       {"generation", count.generation},
                                                       {"seen", count.seen},
                                                       {"expected", count.expected},
                                                       {"err", err.Message()}});
  return false;
}

base::Error RoundSupervisor::runGenerationStep(const base::Context& ctx, const emitCount& count) {
  auto lg = log();
  lg->Info("round_supervisor.barrier.fired", {{"channel_id", count.channel},
                                              {"round_id", count.roundID},
                                              {"generation", count.generation},
                                              {"expected", count.expected},
                                              {"seen", count.seen}});
  // The step's error is logged and returned to the winning emit's caller.
  if (base::Error err = dispatchRound(ctx, count.channel, count.roundID)) {
    lg->Warn("round_supervisor.dispatch_round_failed", {{"channel_id", count.channel},
                                                        {"round_id", count.roundID},
                                                        {"generation", count.generation},
                                                        {"err", err}});
    return err;
  }
  return {};
}

// Checked again under the lock. The channel must still be on this round and generation, the seen
// count must reach expected (unless expected is 0), and the verdict must be unclaimed; the first
// caller to pass sets it.
bool RoundSupervisor::claimGenerationVerdict(const std::string& channel_id, int64_t round_id, int64_t generation) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = chanMap_.find(channel_id);
  if (it == chanMap_.end()) return false;
  chanState& st = it->second;
  if (st.roundID != round_id || st.generation != generation) return false;
  if (st.expected != 0 && static_cast<int>(st.seenKeys.size()) < st.expected) return false;
  if (st.generationVerdict) return false;
  st.generationVerdict = true;
  return true;
}

// Example: roster {a, b} with MPubs holding only a gives false; MPubs holding a and b, with or
// without others, gives true. No daemon, no snapshot, and no or an empty roster all give false.
bool RoundSupervisor::rosterExhausted(int64_t round_id, const manager::RoundState* snapshot) const {
  if (!d_ || !snapshot) return false;
  auto roster = d_->Runs().RoundRosters.Get(round_id);
  if (!roster || roster->empty()) return false;
  for (const auto& agent : *roster)
    if (!snapshot->MPubs.count(agent)) return false;
  return true;
}

base::Error RoundSupervisor::dispatchRound(const base::Context& ctx, const std::string& channel_id,
                                           int64_t round_id) {
  // The snapshot is taken under mu_, together with the chanState check, so both describe the same
  // round. Manager.Round then works on this copy with the lock released.
  std::optional<manager::RoundState> snap;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chanMap_.find(channel_id);
    if (it == chanMap_.end() || it->second.roundID != round_id)
      return base::Errorf("dispatch_round: no chanState for channel=%s round=%d", channel_id, round_id);
    // Both calls take a lock of their own under ours: the supervisor comes
    // first in the lock order.
    snap = m_->SnapshotRoundState(channel_id);
    if (!snap) return base::Errorf("dispatch_round: Manager.RoundState[%s] missing", channel_id);
    snap->RosterExhausted = rosterExhausted(round_id, &*snap);
  }

  auto artifacts = m_->Round(ctx, channel_id, round_id, &*snap);
  if (!artifacts.ok()) return base::Errorf("dispatch_round: Manager.Round: %w", artifacts.error());

  auto lg = log();
  // Without an emitter the round step has still run; nothing is sent and the call succeeds.
  if (!m_->Emitter) {
    lg->Debug("round_supervisor.dispatch.no_emitter", {{"channel_id", channel_id}, {"round_id", round_id}});
    return {};
  }
  switch (artifacts->Mode) {
    case manager::ModeEmitContext:
      if (!artifacts->ContextFrame) return base::Error::New("dispatch_round: ModeEmitContext but ContextFrame is nil");
      // Send failures are only logged; the step counts as done either way.
      if (base::Error err = m_->Emitter(ctx, *artifacts->ContextFrame))
        lg->Warn("round_supervisor.dispatch.context_emit_failed",
                 {{"channel_id", channel_id}, {"round_id", round_id}, {"err", err}});
      return {};
    case manager::ModeEmitDone:
      if (!artifacts->DoneFrame) return base::Error::New("dispatch_round: ModeEmitDone but DoneFrame is nil");
      if (base::Error err = m_->Emitter(ctx, *artifacts->DoneFrame))
        lg->Warn("round_supervisor.dispatch.done_emit_failed",
                 {{"channel_id", channel_id}, {"round_id", round_id}, {"err", err}});
      return {};
  }
  // Reached only for a mode the switch does not list.
  return base::Errorf("dispatch_round: unknown emitMode %d", static_cast<int>(artifacts->Mode));
}

// round_id is not checked. The manager is signalled with Y set and reason "converged", and a
// failure there is logged without stopping the rest.
base::Error RoundSupervisor::OnHalt(const base::Context& ctx, const std::string& channel_id, int64_t round_id) {
  if (channel_id.empty()) return base::Error::New("daemon.RoundSupervisor.OnHalt: empty channelID");
  auto lg = log();
  agentproto::GlobalAgentRoundDone done;
  done.ChannelID = channel_id;
  done.RoundID = round_id;
  done.Y = true;
  done.Reason = "converged";
  if (base::Error err = m_->OnHaltSignal(ctx, &done))
    lg->Warn("round_supervisor.halt.manager_signal_failed",
             {{"channel_id", channel_id}, {"round_id", round_id}, {"err", err}});
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = chanMap_.find(channel_id);
    // Only the channel's current round is marked. If the channel has moved to another round the
    // flag is left alone, and emits of the older round are dropped as stale anyway.
    if (it != chanMap_.end() && it->second.roundID == round_id) it->second.halted = true;
  }
  // Also releases any wake frame still waiting for the roster.
  if (d_) d_->Runs().RoundRosters.Forget(round_id);
  lg->Info("round_supervisor.halt", {{"channel_id", channel_id}, {"round_id", round_id}});
  return {};
}

}  // namespace manager
