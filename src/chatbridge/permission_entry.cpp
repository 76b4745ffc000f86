/*
 * Connects the daemon to permguard and to the runtimes' worker hooks. CheckPermission builds a
 * fresh Guard for each call, looks up the run's invocation (or the current one when no run id is
 * given), fills in who is asking and hands the request to the guard. PermissionFuncFor and
 * NewWorkerEmitHook return closures holding a raw daemon pointer, so the daemon must outlive them;
 * the emit hook encodes texts and writes a descriptor frame on the live host connection.
 */
#include "chatbridge/permission_entry.h"

#include <mutex>
#include <shared_mutex>

#include "agentproto/global_agent.h"
#include "base/files.h"
#include "base/format.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"
#include "daemon/write_path.h"

namespace chatbridge {

using corund::daemon::HostConnPtr;
using corund::daemon::InvocationContext;
using corund::daemon::InvocationRegistry;
using corund::daemon::writeDescriptorFrame;

namespace {

permguard::Guard GuardFor(Daemon& d) {
  permguard::Guard g;
  g.Home = base::HomeDir();
  g.DataDir = d.DataDir;
  InvocationRegistry* reg = d.Runs().Invocations.get();
  g.Live = [reg](const std::string& run_id) {
    // A run counts as live only if the registry exists, the id is non-empty and the registry still
    // holds a context for it.
    return reg && !run_id.empty() && reg->InvocationContextFor(run_id).has_value();
  };
  // A zero or negative daemon timeout leaves the guard's own ask timeout in place.
  if (d.PermissionAskTimeout.count() > 0) g.AskTimeout = d.PermissionAskTimeout;
  return g;
}

}  // namespace

permguard::Verdict CheckPermission(Daemon& d, const base::Context& ctx, const std::string& run_id,
                                   permissions::Request request) {
  // An empty request directory defaults to the project root.
  if (request.Dir.empty()) request.Dir = d.ProjectRoot;
  permguard::Guard guard = GuardFor(d);
  std::optional<InvocationContext> inv;
  if (d.Runs().Invocations) {
    // An empty run id falls back to the registry's current invocation.
    if (!run_id.empty()) inv = d.Runs().Invocations->InvocationContextFor(run_id);
    else inv = d.Runs().Invocations->Current();
  }
  permguard::Who who;
  if (inv) {
    who.RunID = inv->RunID;
    who.ChannelID = inv->ChannelID;
    who.GlobalAgentID = inv->GlobalAgentID;
    who.AgentName = inv->GlobalAgentName;
    who.HostBaseURL = inv->HostBaseURL;
    who.Bearer = inv->Bearer;
  } else if (!run_id.empty()) {
    // The run has ended. The policy still decides: what it allows is
    // allowed and what it blocks is refused as blocked. Only a question is
    // impossible, since the current invocation belongs to another agent's
    // run, whose chat must not get it.
    who.RunID = run_id;
    // With an empty run id and no current invocation, who stays empty and Unaskable is not set.
    guard.Unaskable = permguard::UnaskedReason;
  }
  return guard.Check(ctx, who, std::move(request));
}

runtimes::PermissionFunc PermissionFuncFor(Daemon& d, const std::string& run_id) {
  Daemon* hub = &d;
  // run_id is captured by value; each call runs a full CheckPermission and keeps only allowed and
  // reason.
  return [hub, run_id](const base::Context& ctx, const permissions::Request& req) {
    permguard::Verdict v = CheckPermission(*hub, ctx, run_id, req);
    return runtimes::PermissionAnswer{v.allowed, v.reason};
  };
}

runtimes::WorkerEmitHook NewWorkerEmitHook(Daemon& d, std::shared_ptr<EncoderAccessor> enc) {
  Daemon* hub = &d;
  return [hub, enc](const base::Context& ctx, runtimes::WorkerEmitData& data,
                    const runtimes::WorkerEmitContext& emit) -> base::Error {
    // No encoder or no live connection ends the hook without error, and no frame is sent.
    if (!enc) return {};
    HostConnPtr conn = LiveWSConn(hub);
    if (!conn) return {};
    // Encoding runs only when there is query or key text; a failure is returned wrapped, and a
    // zero dimension skips the frame without error.
    if (!data.SQText.empty() || !data.SKText.empty()) {
      auto pair = enc->EncodePair(ctx, data.SQText, data.SKText);
      if (!pair.ok()) return base::Errorf("worker emit encode: %w", pair.error());
      if (pair->dimension == 0) return {};
    }
    agentproto::GlobalAgentDescriptorEmit frame;
    frame.AgentID = emit.AgentID;
    frame.RoundID = emit.RoundID;
    frame.Generation = emit.Generation;
    frame.SQText = data.SQText;
    frame.SKText = data.SKText;
    frame.MPub = data.MPub;
    frame.MPriv = data.MPriv;
    // EmittedAt is the time the frame is built.
    frame.EmittedAt = base::Time::Now();
    return writeDescriptorFrame(conn, frame);
  };
}

base::Error writeProfileFrame(const std::shared_ptr<HostConn>& conn, const agentproto::GlobalAgentProfile& frame) {
  return WriteFrame(conn, frame);
}

}  // namespace chatbridge
