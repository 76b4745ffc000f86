// Setting a hosted agent up on this computer: the global_agent.scaffold
// frame, and the self-scaffold an invoke runs when the agent's definition
// file has gone missing from the project. (Taking it down: delete.h.)
//
// The handlers take no lock of their own: the dispatcher's scaffold gate
// orders a scaffold before the later frames of the same agent (for thirty
// seconds at most), so a run or a delete sees what the scaffold wrote.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "daemon/daemon.h"

namespace agentproto {
struct GlobalAgentScaffold;
struct GlobalAgentInvoke;
}  // namespace agentproto
namespace providers {
class Store;
}

namespace global {

// What the scaffold and delete handlers reach outside the hub. The defaults
// are the daemon's own; tests replace single entries.
struct AgentSetupSeams {
  // The descriptor service's served agents: a scaffolded agent joins the
  // set and the channel's served-agent records are reconciled with the host;
  // a deleted one leaves it. Nothing happens without a descriptor service.
  std::function<void(corund::daemon::Daemon&, const std::string& agent_id, const std::string& channel_id)>
      ServeAgent;
  std::function<void(corund::daemon::Daemon&, const std::string& agent_id)> UnserveAgent;
  // The local provider store, whose rows saved for an agent's template go
  // with the agent.
  std::function<base::Result<std::shared_ptr<providers::Store>>()> OpenProviderStore;
  // Generation time of the files written.
  std::function<base::Time()> Now;
};
AgentSetupSeams DefaultAgentSetupSeams();

// global_agent.scaffold: writes the agent's files through the scaffolder,
// fills the agent caches and makes the agent this daemon's serving agent,
// sending its profile, need and offer vectors on conn (none without one).
// A frame for another computer (its device fingerprint differs from ours)
// changes nothing at all.
void HandleGlobalAgentScaffold(corund::daemon::Daemon& d, const corund::daemon::HostConnPtr& conn,
                               const agentproto::GlobalAgentScaffold& frame,
                               const AgentSetupSeams& seams = DefaultAgentSetupSeams());

// Before an invoke runs: writes the agent's files again when its definition
// file is missing from the project. Only the file's existence counts, so an
// invoke never rewrites a definition that is in place. `invoke.Runtime` must
// already be defaulted ("" means "opencode").
void EnsureScaffoldForInvoke(corund::daemon::Daemon& d, const agentproto::GlobalAgentInvoke& invoke,
                             const AgentSetupSeams& seams = DefaultAgentSetupSeams());

}  // namespace global
