// The round supervisor: the rounds this daemon hosts, generation by
// generation.
//
// Each participant's finished run comes back from the host as a worker emit
// (global_agent.descriptor_emit), each in a task of its own. The supervisor
// hands every accepted emit to the round manager, waits at the round barrier
// until the generation's expected emits are in, and then runs the manager's
// round step exactly once for that generation, sending the frame it yields:
// global_agent.round_context (go on) or global_agent.round_done (halt). The
// host's own global_agent.round_done marks the round halted here and
// forgets its roster.
//
// Lock order: the supervisor's mutex may be held while the manager's state
// lock or the roster store's mutex is taken (SnapshotRoundState, Get), never
// the other way round. It is released before the manager records an emit,
// before the barrier, before the round step and before any frame is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "manager/barrier.h"

namespace agentproto {
struct GlobalAgentDescriptorEmit;
}
namespace corund::daemon {
class Daemon;
}
namespace observability {
class Logger;
}

namespace manager {

class Manager;
struct RoundState;
class RoundSupervisor;

// The supervisor as the round barrier sees it: emit counts of a round's
// current generation, each read under the supervisor's mutex.
class supervisorBarrierHost final : public manager::BarrierHost {
 public:
  explicit supervisorBarrierHost(RoundSupervisor* s) : s_(s) {}
  int EmitCount(int64_t round_id) override;
  int EmitCountExpected(int64_t round_id) override;
  base::Error Wait(const base::Context&) override { return {}; }

 private:
  RoundSupervisor* s_;
};

class RoundSupervisor {
 public:
  // The daemon gives the logger and the roster store; it may be null (the
  // process logger, no rosters).
  RoundSupervisor(corund::daemon::Daemon* d, std::shared_ptr<manager::Manager> m);

  // Opens the channel's round, or a newer generation of the open one; a
  // lower generation of the open round changes nothing.
  base::Error Open(const base::Context& ctx, const std::string& channel_id, int64_t round_id, int expected,
                   int64_t generation);
  // One worker emit. Blocks at the round barrier (600 s, polled every tenth
  // of a second) until the generation is complete; the emit that completes it
  // runs the round step in its own task.
  base::Error OnEmit(const base::Context& ctx, int64_t round_id, const agentproto::GlobalAgentDescriptorEmit* emit);
  // The host ended the round.
  base::Error OnHalt(const base::Context& ctx, const std::string& channel_id, int64_t round_id);

  // True for exactly one caller per (channel, round, generation), once the
  // generation's expected emits are in.
  bool claimGenerationVerdict(const std::string& channel_id, int64_t round_id, int64_t generation);
  base::Error dispatchRound(const base::Context& ctx, const std::string& channel_id, int64_t round_id);
  // Every member of the round's recorded roster has a public message.
  bool rosterExhausted(int64_t round_id, const manager::RoundState* snapshot) const;

  manager::BarrierHost& barrierHost() { return barrier_; }

  // Barrier settings of each wait (tests shorten them).
  int BarrierTimeoutSeconds = 600;
  int BarrierPollMs = 100;

  // Runs fn while holding the supervisor's mutex (lock-order tests).
  void withLockForTest(const std::function<void()>& fn);

 private:
  friend class supervisorBarrierHost;
  struct chanState {
    std::string channelID;
    int64_t roundID = 0;
    int expected = 0;
    int64_t generation = 0;
    std::set<std::string> seenKeys;
    bool generationVerdict = false;
    bool halted = false;
    base::Time openedAt;
  };
  // One emit as counted in its generation; the values every later log line
  // of the emit reports.
  struct emitCount {
    std::string channel;
    int64_t roundID = 0;
    int64_t generation = 0;
    int seen = 0;
    int expected = 0;
    bool wins = false;  // this emit claimed the generation's verdict
  };
  // The state whose round is round_id; null when none. Under mu_.
  chanState* stateOfRound(int64_t round_id);
  // The emit's channel; nothing when the emit is dropped (halted or newer
  // round, older generation; logged). An emit of a later generation opens
  // that generation here.
  base::Result<std::optional<std::string>> admitEmit(int64_t round_id,
                                                     const agentproto::GlobalAgentDescriptorEmit& emit);
  // Counts the emit in its generation and claims the verdict when the
  // generation is complete; nothing when a newer generation or round
  // superseded it meanwhile (logged).
  std::optional<emitCount> countEmit(const std::string& channel, int64_t round_id,
                                     const agentproto::GlobalAgentDescriptorEmit& emit);
  // Waits at the round barrier until the generation is complete; false
  // (logged) when the wait fails.
  bool waitForGeneration(const base::Context& ctx, const emitCount& count);
  // The winning emit runs the round step and sends its frame.
  base::Error runGenerationStep(const base::Context& ctx, const emitCount& count);
  std::shared_ptr<observability::Logger> log() const;

  corund::daemon::Daemon* d_;
  std::shared_ptr<manager::Manager> m_;
  std::mutex mu_;
  std::map<std::string, chanState> chanMap_;
  std::map<int64_t, std::string> roundToChan_;
  supervisorBarrierHost barrier_{this};
};

std::shared_ptr<RoundSupervisor> newRoundSupervisor(corund::daemon::Daemon* d, std::shared_ptr<manager::Manager> m);

}  // namespace manager
