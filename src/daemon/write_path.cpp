/*
 * Funnels websocket writes through WriteMu: WriteRaw, WriteFrame and WritePing take it and call
 * the unlocked writer, and the typed helpers and sendHeartbeat pass through them. SendDeviceEvent
 * builds a plain JSON message for the attested connection only. EncodePair reaches the daemon's
 * classifier to encode a text pair.
 */
#include "daemon/write_path.h"

#include <shared_mutex>

#include "agentproto/activity.h"
#include "agentproto/codec.h"
#include "agentproto/global_agent.h"
#include "agentproto/session.h"
#include "base/format.h"
#include "base/json.h"
#include "classifier/encoder.h"
#include "daemon/daemon.h"

namespace corund::daemon {

std::mutex& WriteMu() {
  static std::mutex mu;
  return mu;
}

const base::Error& ErrNotConnected() {
  // Built once on first use and returned by every not-connected path.
  static const base::Error err = base::Error::New("corund: not connected to host");
  return err;
}

base::Error writeFrameWithDeadline(HostConn& conn, std::string_view bytes, std::chrono::nanoseconds limit) {
  return conn.WriteText(bytes, limit);
}

base::Error WriteRaw(const HostConnPtr& conn, std::string_view bytes) {
  if (!conn) return ErrNotConnected();
  std::lock_guard<std::mutex> lock(WriteMu());
  return writeFrameWithDeadline(*conn, bytes, kWriteLimit);
}

base::Error WriteFrame(const HostConnPtr& conn, const agentproto::Typed& frame) {
  if (!conn) return ErrNotConnected();
  std::lock_guard<std::mutex> lock(WriteMu());
  // Encoding runs inside the lock; a failed encode returns before the connection is touched.
  auto bytes = agentproto::MarshalFrame(frame);
  if (!bytes.ok()) return bytes.error();
  return writeFrameWithDeadline(*conn, *bytes, kWriteLimit);
}

base::Error WritePing(const HostConnPtr& conn) {
  if (!conn) return ErrNotConnected();
  std::lock_guard<std::mutex> lock(WriteMu());
  return conn->WritePing(kWriteLimit);
}

base::Error writeChunk(const HostConnPtr& conn, const agentproto::ActivityDetailChunk& frame) {
  return WriteFrame(conn, frame);
}
base::Error writeNeedFrame(const HostConnPtr& conn, const agentproto::GlobalAgentNeed& frame) {
  return WriteFrame(conn, frame);
}
base::Error writeOfferFrame(const HostConnPtr& conn, const agentproto::GlobalAgentOffer& frame) {
  return WriteFrame(conn, frame);
}
base::Error writeDescriptorFrame(const HostConnPtr& conn, const agentproto::GlobalAgentDescriptorEmit& frame) {
  return WriteFrame(conn, frame);
}

base::Error sendHeartbeat(Daemon& d, const HostConnPtr& conn, base::Time tick) {
  agentproto::Heartbeat hb;
  hb.DeviceFP = d.DeviceFP;
  hb.ServerID = d.Server;
  hb.SentAt = tick.Unix();
  // Encoded before WriteRaw takes the lock, so the lock covers only the write.
  auto bytes = agentproto::MarshalFrame(hb);
  if (!bytes.ok()) return bytes.error();
  return WriteRaw(conn, *bytes);
}

HostConnPtr LiveWSConn(Daemon* d) {
  if (!d) return nullptr;
  return d->LiveConn();
}

HostConnPtr AttestedWSConn(Daemon* d) {
  if (!d) return nullptr;
  return d->AttestedConn();
}

base::Error SendDeviceEvent(Daemon* d, const std::string& event, const std::string& data_json) {
  HostConnPtr conn = AttestedWSConn(d);
  // Checked first, so an unattested connection costs no JSON work.
  if (!conn) return ErrNotConnected();
  base::json::Writer w;
  w.BeginObject();
  w.Key("event");
  w.String(event);
  w.Key("data");
  if (data_json.empty()) {
    w.Null();
  } else {
    // Data that is not JSON would corrupt the message; refuse it here.
    auto parsed = base::json::Parse(data_json);
    if (!parsed.ok()) return base::Errorf("device event %s: %w", event, parsed.error());
    // The caller's text goes in verbatim; the parse above only validates it.
    w.Raw(data_json);
  }
  w.EndObject();
  return WriteRaw(conn, w.str());
}

base::Result<EncoderAccessor::Pair> encoderAccessor::EncodePair(const base::Context& ctx, const std::string& a,
                                                                const std::string& b) {
  Pair out;
  // No daemon or no classifier is not an error: the empty pair with dimension 0 comes back.
  if (!d_ || !d_->Routing().Classifier) return out;
  auto va = d_->Routing().Classifier->Encode(ctx, a);
  // A failure on a returns before b is encoded.
  if (!va.ok()) return va.error();
  auto vb = d_->Routing().Classifier->Encode(ctx, b);
  if (!vb.ok()) return vb.error();
  out.a = std::move(*va);
  out.b = std::move(*vb);
  // The dimension comes from a's vector alone; b's length is not compared.
  out.dimension = static_cast<int>(out.a.size());
  return out;
}

}  // namespace corund::daemon
