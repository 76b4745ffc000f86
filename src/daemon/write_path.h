// The write path: every message the process writes to the host websocket
// passes one process-wide lock and a 15 s write limit, so two frames are
// never interleaved on the socket and a stuck peer holds a writer back for
// at most that long.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "daemon/connection_ws.h"

namespace agentproto {
class Typed;
struct ActivityDetailChunk;
struct GlobalAgentNeed;
struct GlobalAgentOffer;
struct GlobalAgentDescriptorEmit;
}  // namespace agentproto

namespace corund::daemon {

class Daemon;

inline constexpr std::chrono::seconds kWriteLimit{15};

// The one lock for every websocket write of the process (not per connection).
std::mutex& WriteMu();

// "corund: not connected to host".
const base::Error& ErrNotConnected();

// Writes bytes as one text message within `limit`. Takes no lock: call it
// with WriteMu() held.
base::Error writeFrameWithDeadline(HostConn& conn, std::string_view bytes, std::chrono::nanoseconds limit);

// Takes the write lock and writes the bytes as they are, within 15 s.
base::Error WriteRaw(const HostConnPtr& conn, std::string_view bytes);

// Takes the write lock, encodes the frame in the wire form and writes it
// within 15 s. An encoding failure is returned before anything is written.
base::Error WriteFrame(const HostConnPtr& conn, const agentproto::Typed& frame);

// Takes the write lock and sends a websocket ping within 15 s.
base::Error WritePing(const HostConnPtr& conn);

base::Error writeChunk(const HostConnPtr& conn, const agentproto::ActivityDetailChunk& frame);
base::Error writeNeedFrame(const HostConnPtr& conn, const agentproto::GlobalAgentNeed& frame);
base::Error writeOfferFrame(const HostConnPtr& conn, const agentproto::GlobalAgentOffer& frame);
base::Error writeDescriptorFrame(const HostConnPtr& conn, const agentproto::GlobalAgentDescriptorEmit& frame);

// session.heartbeat with the daemon's DeviceFP and Server, stamped with tick.
base::Error sendHeartbeat(Daemon& d, const HostConnPtr& conn, base::Time tick);

// Writes {event, data} (data is JSON text; empty means null) to the live
// connection when it has passed attestation; ErrNotConnected otherwise.
base::Error SendDeviceEvent(Daemon* d, const std::string& event, const std::string& data_json);

// The live connection (attested or not), or null.
HostConnPtr LiveWSConn(Daemon* d);

// The live connection when it has passed attestation, else null.
HostConnPtr AttestedWSConn(Daemon* d);

// Encodes two texts with the daemon's encoder, for runtimes that score text
// pairs. With no daemon or no encoder: two empty vectors, dimension 0.
class EncoderAccessor {
 public:
  virtual ~EncoderAccessor() = default;
  struct Pair {
    std::vector<float> a, b;
    int dimension = 0;
  };
  virtual base::Result<Pair> EncodePair(const base::Context& ctx, const std::string& a, const std::string& b) = 0;
};

class encoderAccessor : public EncoderAccessor {
 public:
  explicit encoderAccessor(Daemon* d) : d_(d) {}
  base::Result<Pair> EncodePair(const base::Context& ctx, const std::string& a, const std::string& b) override;

 private:
  Daemon* d_;
};

}  // namespace corund::daemon
