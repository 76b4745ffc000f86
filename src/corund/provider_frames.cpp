#include "corund/provider_frames.h"

#include <algorithm>

#include "agentproto/activity.h"
#include "agentproto/codec.h"
#include "agentproto/connector.h"
#include "agentproto/provider.h"
#include "base/format.h"
#include "global/agent_directory_services.h"
#include "daemon/daemon.h"
#include "daemon/write_path.h"
#include "observability/logger.h"
#include "platform/lookpath.h"
#include "providers/env_key.h"
#include "providers/store.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/acp/acp_models.h"

namespace corund {

namespace {

using agentproto::As;

constexpr auto kProbeLimit = std::chrono::seconds(45);
constexpr auto kStoreLimit = std::chrono::seconds(15);

// Until the full provider service lands, the store's own operations answer
// list, get, add and remove; a test or model list falls back to the
// record's model id, as the service does when the provider's API cannot
// be reached.
std::unique_ptr<agentproto::Typed> StoreAnswer(const base::Context&, const agentproto::Typed& payload) {
  using namespace agentproto;
  auto store = providers::OpenStore();
  auto fail = [&](auto resp, const base::Error& err) {
    resp->Error = err.Message();
    return std::unique_ptr<Typed>(std::move(resp));
  };
  if (auto* p = As<ProviderList>(payload)) {
    auto resp = std::make_unique<ProviderListResp>();
    resp->RequestID = p->RequestID;
    if (!store.ok()) return fail(std::move(resp), store.error());
    auto rows = (*store)->List();
    if (!rows.ok()) return fail(std::move(resp), rows.error());
    for (const auto& r : *rows) {
      if (p->TemplateSlug.empty() ? !r.TemplateSlug.empty() : r.TemplateSlug != p->TemplateSlug) continue;
      ProviderSummary s{r.ID, r.Name, r.BaseURL, r.APIStyle, false, "", r.ModelID, r.Runtime};
      s.HasKey = !r.APIKey.empty() || !providers::EnvKey(r.APIKeyEnv, r.BaseURL).empty();
      if (r.APIKeyEnv.empty() && r.APIKey.size() > 4) s.APIKeyPreview = r.APIKey.substr(0, 4) + "…";
      resp->Providers.push_back(std::move(s));
    }
    return resp;
  }
  if (auto* p = As<ProviderGet>(payload)) {
    auto resp = std::make_unique<ProviderGetResp>();
    resp->RequestID = p->RequestID;
    if (!store.ok()) return fail(std::move(resp), store.error());
    auto r = (*store)->Get(p->ProviderID);
    if (!r.ok()) return fail(std::move(resp), r.error());
    resp->ID = r->ID;
    resp->Name = r->Name;
    resp->BaseURL = r->BaseURL;
    resp->APIStyle = r->APIStyle;
    resp->APIKeyEnv = r->APIKeyEnv;
    resp->HasKey = !r->APIKey.empty() || !providers::EnvKey(r->APIKeyEnv, r->BaseURL).empty();
    resp->ModelID = r->ModelID;
    return resp;
  }
  if (auto* p = As<ProviderAdd>(payload)) {
    auto resp = std::make_unique<ProviderAddResp>();
    resp->RequestID = p->RequestID;
    if (!store.ok()) return fail(std::move(resp), store.error());
    providers::Provider rec{p->ID, p->Name, p->BaseURL, p->APIStyle, p->APIKeyEnv, p->APIKey, p->APIKeyMode,
                            p->ModelID, "", "", p->Runtime};
    if (p->Replace) (void)(*store)->Remove(p->ID);  // a missing row is fine
    if (auto err = (*store)->Add(rec)) return fail(std::move(resp), err);
    resp->OK = true;
    return resp;
  }
  if (auto* p = As<ProviderRemove>(payload)) {
    auto resp = std::make_unique<ProviderRemoveResp>();
    resp->RequestID = p->RequestID;
    if (!store.ok()) return fail(std::move(resp), store.error());
    auto err = (*store)->Remove(p->ProviderID);
    if (err && !err.Is(providers::ErrProviderNotFound())) return fail(std::move(resp), err);
    resp->OK = true;
    return resp;
  }
  if (auto* p = As<ProviderTest>(payload)) {
    auto resp = std::make_unique<ProviderTestResp>();
    resp->RequestID = p->RequestID;
    if (!store.ok()) return fail(std::move(resp), store.error());
    auto r = (*store)->Get(p->ProviderID);
    if (!r.ok()) return fail(std::move(resp), r.error());
    if (r->ModelID.empty()) return fail(std::move(resp), base::Error::New("provider has no model to test"));
    resp->OK = true;
    resp->StatusCode = 200;
    resp->Models = {r->ModelID};
    return resp;
  }
  if (auto* p = As<ModelsListRequest>(payload)) {
    auto resp = std::make_unique<ModelsListResp>();
    resp->RequestID = p->RequestID;
    if (!store.ok()) return fail(std::move(resp), store.error());
    auto r = (*store)->Get(p->ProviderID);
    if (!r.ok()) return fail(std::move(resp), r.error());
    if (!r->ModelID.empty()) resp->Models = {r->ModelID};
    return resp;
  }
  auto resp = std::make_unique<ProviderListResp>();
  resp->Error = base::Sprintf("unsupported provider request type %T", base::TypeName{payload.RecordName()});
  return resp;
}

// Without the connector secret store on this computer both requests are
// answered with the store's own failure text.
std::unique_ptr<agentproto::Typed> NoSecretStore(const agentproto::Typed& payload) {
  using namespace agentproto;
  constexpr const char* kUnavailable = "secret store unavailable on this computer";
  if (auto* p = As<ConnectorSecretSet>(payload)) {
    auto resp = std::make_unique<ConnectorSecretSetResp>();
    resp->Error = kUnavailable;
    resp->RequestID = p->RequestID;
    return resp;
  }
  if (auto* p = As<ConnectorSecretStatus>(payload)) {
    auto resp = std::make_unique<ConnectorSecretStatusResp>();
    resp->Error = kUnavailable;
    resp->RequestID = p->RequestID;
    return resp;
  }
  return nullptr;
}

void WriteAnswer(Daemon& d, const HostConnPtr& conn, const agentproto::Typed& answer, const char* marshal_failed) {
  auto frame = agentproto::MarshalFrame(answer);
  if (!frame.ok()) {
    d.Log()->Error(marshal_failed, {{"err", frame.error()}});
    return;
  }
  (void)WriteRaw(conn, *frame);  // a broken connection is the loop's to notice
}

}  // namespace

std::map<std::string, bool> detectCapabilities() {
  std::map<std::string, bool> caps;
  for (const char* id : {"claude_code", "opencode"}) caps[id] = runtimes::RuntimeAvailable(id);
  for (const auto& id : runtimes::ACPRuntimeIDs()) caps[id] = runtimes::RuntimeAvailable(id);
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
  if (models && models_ && runtimes::IsACPRuntime(models->Runtime)) {
    auto [ctx, cancel] = base::WithTimeout(d.Orchestration().RootCtx, kProbeLimit);
    auto resp = std::make_unique<agentproto::ModelsListResp>();
    resp->RequestID = models->RequestID;
    auto found = models_->Models(ctx, models->Runtime, global::DaemonStateDir(d.Host, d.Server));
    cancel();
    if (found.ok()) {
      resp->Models = *found;
    } else {
      resp->Error = found.error().Message();
      d.Log()->Warn("runtime models probe failed", {{"runtime", models->Runtime}, {"err", found.error()}});
    }
    answer = std::move(resp);
  } else {
    auto [ctx, cancel] = base::WithTimeout(d.Orchestration().RootCtx, kStoreLimit);
    answer = opts_.Provider ? opts_.Provider(ctx, payload) : StoreAnswer(ctx, payload);
    cancel();
  }
  if (answer) WriteAnswer(d, conn, *answer, "provider response marshal failed");
}

void ProviderFrames::HandleConnector(Daemon& d, const HostConnPtr& conn, const agentproto::Typed& payload) {
  auto answer = opts_.Connector ? opts_.Connector(payload) : NoSecretStore(payload);
  if (answer) WriteAnswer(d, conn, *answer, "connector response marshal failed");
}

void HandleDetailRequest(Daemon& d, const HostConnPtr& conn, const agentproto::ActivityDetailRequest& request) {
  agentproto::ActivityDetailChunk chunk;
  chunk.ActivityID = request.ActivityID;
  chunk.Offset = 0;
  chunk.Final = true;
  (void)writeChunk(conn, chunk);
}

}  // namespace corund
