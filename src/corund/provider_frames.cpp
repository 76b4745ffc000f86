/*
 * Answers the hub's provider, connector and activity-detail frames on the connection each arrived
 * on, and builds the runtime capability map. HandleProvider sends ACP model-list requests to the
 * model probe under a 45-second limit. It sends every other provider payload to the injected
 * Provider function, or the provider service, under a 15-second limit. Both paths end in
 * WriteAnswer, which marshals the reply and writes the raw frame. A handler that returns no answer
 * means nothing is written back.
 */
#include "corund/provider_frames.h"

#include <algorithm>

#include "agentproto/activity.h"
#include "agentproto/codec.h"
#include "agentproto/provider.h"
#include "base/format.h"
#include "connectors/frames.h"
#include "global/agent_directory_services.h"
#include "daemon/daemon.h"
#include "daemon/write_path.h"
#include "observability/logger.h"
#include "platform/lookpath.h"
#include "providers/frames.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/acp/acp_models.h"

namespace corund {

namespace {

using agentproto::As;

constexpr auto kProbeLimit = std::chrono::seconds(45);
constexpr auto kStoreLimit = std::chrono::seconds(15);

// A marshal failure is logged under the caller's message and the frame is dropped, so the
// requester gets no reply at all.
void WriteAnswer(Daemon& d, const HostConnPtr& conn, const agentproto::Typed& answer, const char* marshal_failed) {
  auto frame = agentproto::MarshalFrame(answer);
  if (!frame.ok()) {
    d.Log()->Error(marshal_failed, {{"err", frame.error()}});
    return;
  }
  WriteRaw(conn, *frame).IgnoreError();  // a broken connection is the loop's to notice
}

}  // namespace

std::map<std::string, bool> detectCapabilities() {
  std::map<std::string, bool> caps;
  for (const char* id : {"claude_code", "opencode"}) caps[id] = runtimes::RuntimeAvailable(id);
  for (const auto& id : runtimes::ACPRuntimeIDs()) caps[id] = runtimes::RuntimeAvailable(id);
  // Antigravity has no runtime registry entry; its availability is only whether platform::LookPath
  // finds the "antigravity" program.
  caps["antigravity_cli"] = platform::LookPath("antigravity").ok();
  caps["builtin"] = true;
  caps["http_generic"] = true;
  return caps;
}

ProviderFrames::ProviderFrames(std::shared_ptr<runtimes::ACPModelProbe> models, Options opts)
    : models_(std::move(models)), opts_(std::move(opts)) {}

void ProviderFrames::HandleProvider(Daemon& d, const HostConnPtr& conn, const agentproto::Typed& payload) {
  std::unique_ptr<agentproto::Typed> answer;
  auto* models = As<agentproto::ModelsListRequest>(payload);
  // The probe path needs all three: a ModelsListRequest, a configured probe and an ACP runtime.
  // Without a probe, even an ACP model list falls through to the provider handler below.
  if (models && models_ && runtimes::IsACPRuntime(models->Runtime)) {
    auto [ctx, cancel] = base::WithTimeout(d.Orchestration().RootCtx, kProbeLimit);
    auto resp = std::make_unique<agentproto::ModelsListResp>();
    resp->RequestID = models->RequestID;
    auto found = models_->Models(ctx, models->Runtime, global::DaemonStateDir(d.Host, d.Server), d.Launcher.get());
    // Cancelled right after the probe returns, so the timeout context is released whether the
    // probe succeeded or failed.
    cancel();
    if (found.ok()) {
      resp->Models = *found;
    } else {
      // A failed probe is still answered: the response carries the request id and the error text
      // with no models, so the dashboard is not left waiting.
      resp->Error = found.error().Message();
      d.Log()->Warn("runtime models probe failed", {{"runtime", models->Runtime}, {"err", found.error()}});
    }
    answer = std::move(resp);
  } else {
    auto [ctx, cancel] = base::WithTimeout(d.Orchestration().RootCtx, kStoreLimit);
    answer = opts_.Provider ? opts_.Provider(ctx, payload) : providers::HandleProvider(ctx, payload);
    cancel();
  }
  if (answer) WriteAnswer(d, conn, *answer, "provider response marshal failed");
}

void ProviderFrames::HandleConnector(Daemon& d, const HostConnPtr& conn, const agentproto::Typed& payload) {
  auto answer = opts_.Connector ? opts_.Connector(payload)
                                : connectors::HandleFrame(connectors::Default(), payload,
                                                          connectors::InstalledGoogleHooks());
  if (answer) WriteAnswer(d, conn, *answer, "connector response marshal failed");
}

void HandleDetailRequest(Daemon& d, const HostConnPtr& conn, const agentproto::ActivityDetailRequest& request) {
  agentproto::ActivityDetailChunk chunk;
  chunk.ActivityID = request.ActivityID;
  // Offset 0 with Final set tells the requester the detail is complete and empty.
  chunk.Offset = 0;
  chunk.Final = true;
  writeChunk(conn, chunk).IgnoreError();  // a broken connection is the loop's to notice
}

}  // namespace corund
