// The host connection loop: connect, prove the device's identity, keep the
// connection alive with heartbeats and metrics reports while a reader task
// hands every inbound message to the frame or device-event table, and
// reconnect with a doubling wait until the daemon stops.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "daemon/connection_ws.h"

namespace agentproto {
class Typed;
}

namespace corund::daemon {

class Daemon;

// The loop's clocks. The defaults are the real ones; only tests shorten them,
// through the CORUND_TEST_* settings read by ConnectionTimingsFromEnv.
struct ConnectionTimings {
  std::chrono::nanoseconds dial = std::chrono::seconds(15);
  std::chrono::nanoseconds attest_read = std::chrono::seconds(30);
  std::chrono::nanoseconds metrics_every = std::chrono::seconds(60);
  std::chrono::nanoseconds metrics_tick = std::chrono::seconds(10);
  std::chrono::nanoseconds first_wait = std::chrono::seconds(1);
  std::chrono::nanoseconds double_below = std::chrono::seconds(30);  // waits double while below this
  std::chrono::nanoseconds close_write = std::chrono::seconds(1);
  // A connection that stayed attested this long sets the reconnect wait
  // back to first_wait: a later outage is not charged for earlier ones.
  std::chrono::nanoseconds reset_wait_after = std::chrono::minutes(1);
};

// Real timings; a test build (KELVANE_TEST_OVERRIDES) also reads these test
// settings from the environment, a shipped build none:
//   CORUND_TEST_RECONNECT_WAIT  first reconnect wait (the doubling bound
//                               scales with it: 30 times the first wait)
//   CORUND_TEST_ATTEST_TIMEOUT  limit of each attestation read
//   CORUND_TEST_METRICS_EVERY   period of the metrics report to the host
//   CORUND_TEST_METRICS_TICK    period of the metrics debug records
//   CORUND_TEST_RESET_WAIT_AFTER  how long a connection stays attested
//                               before the reconnect wait starts again
ConnectionTimings ConnectionTimingsFromEnv(const std::function<std::string(const std::string&)>& getenv);

// What the loop needs from the rest of the daemon; empty entries are skipped.
struct LoopHooks {
  // Background tasks that live as long as Run; each ends when its context does.
  // The metrics tick, every `every` (ConnectionTimings::metrics_tick).
  std::function<void(const base::Context&, std::chrono::nanoseconds every)> metrics_tick;
  std::function<void(const base::Context&)> silence_sweeper;
  // The project's name and channels, looked up before the first connection
  // (default: the hub's channel directory).
  std::function<void()> probe_project;
  // The Claude Code help warm-up and the OpenCode serve spawner.
  std::function<void()> start_runtime_tasks;
  // One metrics report over the connection (every 60 s).
  std::function<base::Error(const HostConnPtr&)> report_metrics;
  // Which runtimes this computer can run, sent with the attestation.
  std::function<std::map<std::string, bool>()> capabilities;
  // Rewrites session.json after attestation (default: a snapshot of the hub).
  std::function<base::Error()> write_session_state;
};

// "corund: shutdown requested": connectAndServe ended because Stop closed.
const base::Error& ErrShutdownRequested();

// The main loop; returns no error after Stop, or the stale-ticket error after five
// stale-ticket failures in a row. Raises d.Done when it returns.
base::Error Run(Daemon& d, const LoopHooks& hooks);
base::Error Run(Daemon& d, const LoopHooks& hooks, const ConnectionTimings& timings);

// One connection; always returns an error (the shut-down marker after Stop).
// When attested_at is given, it is set to the moment the connection attested.
base::Error connectAndServe(Daemon& d, const LoopHooks& hooks, const ConnectionTimings& timings,
                            std::optional<std::chrono::steady_clock::time_point>* attested_at = nullptr);

// Challenge, signature, registration on a fresh connection.
base::Error attestViaChallenge(Daemon& d, const HostConnPtr& conn, const LoopHooks& hooks,
                               const ConnectionTimings& timings);

// True for errors that carry the host's close with code 4401 or a reason
// naming "attest_failed": the ticket is spent or expired.
bool isStaleTicketError(const base::Error& err);

// The session's colour: FNV-1a of the session id over twelve colours.
std::string SessionColor(const std::string& session_id);

// A device event as the reader meets it: its name and the text of its
// "data" member as the host wrote it ("null" when it has none).
struct DeviceEvent {
  std::string name;
  std::string_view data;  // points into the message
};

// The message as a device event: a JSON object, blanks around it allowed,
// whose "event" is a text beginning with "device:". None for anything else,
// including text that is not valid JSON.
std::optional<DeviceEvent> ReadDeviceEvent(std::string_view message);

// What the reader makes of one message, reading it once: a device event
// when its first non-blank byte is "{" and it is one, else a decoded frame
// or the reason it did not decode.
struct InboundMessage {
  std::optional<DeviceEvent> device;
  std::shared_ptr<const agentproto::Typed> frame;
  base::Error err;
};
InboundMessage ReadInbound(std::string_view message);

// Reader side of one message: a device event goes to the device table,
// anything else is decoded as a frame and dispatched; a frame that does not
// decode is logged and dropped.
// False when the message's task could not be started.
bool HandleInbound(Daemon& d, const HostConnPtr& conn, const std::string& message);

}  // namespace corund::daemon
