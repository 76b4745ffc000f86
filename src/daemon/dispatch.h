// Dispatch of what the connection reader takes from the host: frames go to
// the frame table, each in a task of its own; device events go to the
// device-event table, inline ones on the reader itself (arrival order).
//
// The scaffold gate: invoke, delete, wake and scaffold frames of one agent
// wait (at most 30 s) for a scaffold of that agent that arrived before them,
// so an agent is never woken against a half-written definition.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "daemon/connection_ws.h"

namespace agentproto {
class Typed;
}

namespace corund::daemon {

class Daemon;

inline constexpr std::chrono::seconds kScaffoldWait{30};

// Hands a decoded frame to its handler in a task of its own; returns at once.
// False when the frame's task could not be started (no thread to be had);
// the reader then ends the connection.
bool dispatchFrame(Daemon& d, const HostConnPtr& conn, std::shared_ptr<const agentproto::Typed> payload);

// Hands a device event to its handler: inline ones run before this returns.
bool dispatchDeviceFrame(Daemon& d, const HostConnPtr& conn, const std::string& name, const std::string& data);

// The global agent id a frame is gated on, or "" when it takes no part.
std::string GateAgentID(const agentproto::Typed& payload, bool* opens_gate);

// Tests shorten the scaffold wait; zero restores the 30 s.
void SetScaffoldWaitForTesting(std::chrono::milliseconds wait);

}  // namespace corund::daemon
