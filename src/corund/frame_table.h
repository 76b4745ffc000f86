// The frame table: every frame kind the daemon answers and the dashboard's
// device events, registered in one call in a fixed order. Each line names the
// function or handler object that serves its kind, so a kind can be followed
// from here straight to its code; a kind that is not listed is logged as
// unhandled and dropped.
#pragma once

#include <cstdint>
#include <string>

#include "daemon/daemon.h"

namespace agentproto {
struct GlobalAgentDescriptorEmit;
struct GlobalAgentRoundDone;
}  // namespace agentproto

namespace corund {

using daemon::Daemon;

// Fills the frame and device-event tables. Called once on the start-up task,
// after the bridge has started and before the connection loop.
void RegisterFrameHandlers(Daemon& d);

// The entries with logic of their own.
void HandleRunCancel(Daemon& d, const std::string& run_id);
// A worker's emit goes to the round supervisor, when a round manager is
// configured.
void HandleDescriptorEmit(Daemon& d, const agentproto::GlobalAgentDescriptorEmit& p);
// The host ended a round: its held replies are posted, and the supervisor,
// when there is one, marks it halted.
void HandleRoundDone(Daemon& d, const agentproto::GlobalAgentRoundDone& p);

}  // namespace corund
