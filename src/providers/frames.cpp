#include "providers/frames.h"

#include <chrono>

#include "agentproto/provider.h"
#include "base/format.h"
#include "providers/env_key.h"
#include "providers/models.h"
#include "providers/store.h"

namespace providers {

namespace {

using namespace agentproto;

// Fills the answer's error with err's text and hands the answer back.
template <class Resp>
std::unique_ptr<Typed> failWith(std::unique_ptr<Resp> resp, const base::Error& err) {
  resp->Error = err.Message();
  return resp;
}

// A saved key, or a key in the row's variable that may go to its base URL.
bool hasEnvKey(const Provider& p) { return !p.APIKey.empty() || !EnvKey(p.APIKeyEnv, p.BaseURL).empty(); }

// The first four bytes of a saved key, only when the key is saved in the
// record (not named by a variable) and longer than what is shown.
std::string apiKeyPreview(const Provider& p) {
  if (!p.APIKeyEnv.empty() || p.APIKey.size() <= 4) return "";
  return p.APIKey.substr(0, 4) + "…";
}

std::unique_ptr<Typed> handleProviderList(const ProviderList& req) {
  auto resp = std::make_unique<ProviderListResp>();
  resp->RequestID = req.RequestID;
  auto store = OpenStore();
  if (!store.ok()) return failWith(std::move(resp), store.error());
  auto rows = req.TemplateSlug.empty() ? (*store)->List() : (*store)->ListByTemplate(req.TemplateSlug);
  if (!rows.ok()) return failWith(std::move(resp), rows.error());
  for (const auto& r : *rows) {
    // Without a slug the host asks for the user's own providers, not the
    // rows that agent templates carry.
    if (req.TemplateSlug.empty() && !r.TemplateSlug.empty()) continue;
    resp->Providers.push_back({r.ID, r.Name, r.BaseURL, r.APIStyle, hasEnvKey(r), apiKeyPreview(r), r.ModelID,
                               r.Runtime});
  }
  return resp;
}

std::unique_ptr<Typed> handleProviderGet(const ProviderGet& req) {
  auto resp = std::make_unique<ProviderGetResp>();
  resp->RequestID = req.RequestID;
  auto store = OpenStore();
  if (!store.ok()) return failWith(std::move(resp), store.error());
  Provider row;
  if (!req.TemplateSlug.empty()) {
    auto rows = (*store)->List();
    if (!rows.ok()) return failWith(std::move(resp), rows.error());
    bool found = false;
    for (const auto& r : *rows) {
      if (r.ID == req.ProviderID && r.TemplateSlug == req.TemplateSlug) {
        row = r;
        found = true;
        break;
      }
    }
    if (!found) return failWith(std::move(resp), ErrProviderNotFound());
  } else {
    auto got = (*store)->Get(req.ProviderID);
    if (!got.ok()) return failWith(std::move(resp), got.error());
    row = std::move(*got);
  }
  // The model id stays out: the dashboard's form reads it from the agent.
  resp->ID = row.ID;
  resp->Name = row.Name;
  resp->BaseURL = row.BaseURL;
  resp->APIStyle = row.APIStyle;
  resp->APIKeyEnv = row.APIKeyEnv;
  resp->HasKey = hasEnvKey(row);
  return resp;
}

std::unique_ptr<Typed> handleProviderRemove(const ProviderRemove& req) {
  auto resp = std::make_unique<ProviderRemoveResp>();
  resp->RequestID = req.RequestID;
  auto store = OpenStore();
  if (!store.ok()) return failWith(std::move(resp), store.error());
  auto err = req.TemplateSlug.empty() ? (*store)->Remove(req.ProviderID)
                                      : (*store)->DeleteForTemplate(req.TemplateSlug, req.ProviderID);
  // Removing what is not there leaves the store as asked.
  if (err && !err.Is(ErrProviderNotFound())) return failWith(std::move(resp), err);
  resp->OK = true;
  return resp;
}

// Carries what the frame leaves out over from the stored row. A saved key
// is carried only to an address of the same origin: a frame that moves the
// provider elsewhere must bring its own key.
void mergeOnReplace(Provider& in, const Provider& stored) {
  const bool same_origin = Origin(in.BaseURL) == Origin(stored.BaseURL);
  if (in.APIKeyMode.empty()) {
    in.APIKeyMode = stored.APIKeyMode;
    in.APIKeyEnv = stored.APIKeyEnv;
    if (in.APIKey.empty() && same_origin) in.APIKey = stored.APIKey;
  } else if (in.APIKeyMode == "env") {
    in.APIKey.clear();
    if (in.APIKeyEnv.empty()) in.APIKeyEnv = stored.APIKeyEnv;
  } else if (in.APIKeyMode == "none") {
    in.APIKey.clear();
  } else if (in.APIKey.empty() && same_origin) {
    in.APIKey = stored.APIKey;
    in.APIKeyEnv = stored.APIKeyEnv;
  }
  if (in.Runtime.empty()) in.Runtime = stored.Runtime;
}

// Whether the merged record may be saved as it stands: a saved key never
// silently follows the provider to a new address, and a key variable may
// only be named for an address it is allowed to reach.
base::Error checkKey(const Provider& in, const Provider& stored) {
  const bool keyless_mode = in.APIKeyMode == "none" || in.APIKeyMode == "env";
  if (!stored.APIKey.empty() && in.APIKey.empty() && !keyless_mode && Origin(in.BaseURL) != Origin(stored.BaseURL))
    return base::Error::New(
        "provider: the saved API key is not moved to a new address; enter the key for the new address");
  if (!in.APIKey.empty() || in.APIKeyMode == "none") return {};
  return CheckEnvKey(in.APIKeyEnv, in.BaseURL);
}

std::unique_ptr<Typed> handleProviderAdd(const ProviderAdd& req) {
  auto resp = std::make_unique<ProviderAddResp>();
  resp->RequestID = req.RequestID;
  if (req.ID.empty() || req.Name.empty()) return failWith(std::move(resp), ErrInvalidProvider());
  auto store = OpenStore();
  if (!store.ok()) return failWith(std::move(resp), store.error());
  Provider in;
  in.ID = req.ID;
  in.Name = req.Name;
  in.BaseURL = req.BaseURL;
  in.APIStyle = req.APIStyle;
  in.APIKeyEnv = req.APIKeyEnv;
  in.APIKey = req.APIKey;
  in.APIKeyMode = req.APIKeyMode;
  in.ModelID = req.ModelID;
  in.Runtime = req.Runtime;
  base::Error err;
  if (req.Replace) {
    // The stored row is read, merged and replaced in one step under the
    // store's lock: a replace that fails leaves the old provider and its key
    // in place. Replacing a provider that is not there adds it.
    err = (*store)->Replace(req.TemplateSlug, req.ID, [&](const Provider* stored) -> base::Result<Provider> {
      if (stored) mergeOnReplace(in, *stored);
      if (auto key_err = checkKey(in, stored ? *stored : Provider{})) return key_err;
      return in;
    });
  } else {
    err = checkKey(in, Provider{});
    if (!err) err = req.TemplateSlug.empty() ? (*store)->Add(in) : (*store)->UpsertForTemplate(req.TemplateSlug, in);
  }
  if (err) return failWith(std::move(resp), err);
  resp->OK = true;
  return resp;
}

std::unique_ptr<Typed> handleProviderTest(const ProviderTest& req) {
  auto resp = std::make_unique<ProviderTestResp>();
  resp->RequestID = req.RequestID;
  Provider rec;
  if (req.Inline) {
    const auto& p = *req.Inline;
    rec.ID = p.ID;
    rec.Name = p.Name;
    rec.BaseURL = p.BaseURL;
    rec.APIStyle = p.APIStyle;
    rec.APIKeyEnv = p.APIKeyEnv;
    rec.APIKey = p.APIKey;
  } else {
    auto store = OpenStore();
    if (!store.ok()) return failWith(std::move(resp), store.error());
    auto got = (*store)->Get(req.ProviderID);
    if (!got.ok()) return failWith(std::move(resp), got.error());
    rec = std::move(*got);
  }
  // The API's own listing decides: a saved default model never stands in
  // for a listing that failed, or a broken provider would test as working.
  const auto started = std::chrono::steady_clock::now();
  auto listing = ListProviderModels(rec);
  resp->LatencyMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  resp->StatusCode = listing.Status;
  if (!listing.Models.ok()) return failWith(std::move(resp), listing.Models.error());
  resp->OK = true;
  resp->Models = std::move(*listing.Models);
  return resp;
}

std::unique_ptr<Typed> handleModelsList(const ModelsListRequest& req) {
  auto resp = std::make_unique<ModelsListResp>();
  resp->RequestID = req.RequestID;
  auto store = OpenStore();
  if (!store.ok()) return failWith(std::move(resp), store.error());
  auto got = (*store)->Get(req.ProviderID);
  if (!got.ok()) return failWith(std::move(resp), got.error());
  auto models = ModelsFor(*got);
  if (!models.ok()) return failWith(std::move(resp), models.error());
  resp->Models = std::move(*models);
  return resp;
}

}  // namespace

std::unique_ptr<Typed> HandleProvider(const base::Context&, const Typed& payload) {
  if (auto* p = As<ProviderList>(payload)) return handleProviderList(*p);
  if (auto* p = As<ProviderGet>(payload)) return handleProviderGet(*p);
  if (auto* p = As<ProviderAdd>(payload)) return handleProviderAdd(*p);
  if (auto* p = As<ProviderRemove>(payload)) return handleProviderRemove(*p);
  if (auto* p = As<ProviderTest>(payload)) return handleProviderTest(*p);
  if (auto* p = As<ModelsListRequest>(payload)) return handleModelsList(*p);
  // The request ids this service knows are all in the payloads above, so
  // an unknown payload is answered without one.
  auto resp = std::make_unique<ProviderListResp>();
  resp->Error = base::Sprintf("unsupported provider request type %T", base::TypeName{payload.RecordName()});
  return resp;
}

}  // namespace providers
