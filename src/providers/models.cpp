#include "providers/models.h"

#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"
#include "providers/env_key.h"
#include "providers/store.h"

namespace providers {

namespace {

constexpr auto kListLimit = std::chrono::seconds(10);

struct ModelRow {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kJsonName = "model";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &ModelRow::ID), F("name", &ModelRow::Name)};
  }
};

struct ModelListing {
  std::vector<ModelRow> Data;
  static constexpr std::string_view kJsonName = "models";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("data", &ModelListing::Data)};
  }
};

}  // namespace

std::string ModelsURL(const std::string& base_url) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base::HasSuffix(base, "/v1")) base.resize(base.size() - 3);
  return base + "/v1/models";
}

base::Result<std::vector<std::string>> ListProviderModels(const Provider& p) {
  httpclient::Request req;
  req.method = "GET";
  req.url = ModelsURL(p.BaseURL);
  req.timeout = kListLimit;
  std::string key = p.APIKey;
  if (key.empty()) {
    if (auto err = CheckEnvKey(p.APIKeyEnv, p.BaseURL)) return err;
    key = EnvKey(p.APIKeyEnv, p.BaseURL);
  }
  std::string_view style = EffectiveStyle(p);
  if (style != kStyleOpenAI && style != kStyleAnthropic)
    return base::Errorf("provider: unknown api style %q", style);
  if (key.empty()) return base::Error::New("provider: API key is empty (set it on the provider, or set the env var)");
  if (style == kStyleOpenAI) {
    req.headers.push_back({"Authorization", "Bearer " + key});
  } else {
    req.headers.push_back({"x-api-key", key});
    req.headers.push_back({"anthropic-version", "2023-06-01"});
  }
  req.headers.push_back({"Accept", "application/json"});
  auto resp = httpclient::Do(base::Context::Background(), req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 400) return base::Errorf("provider: HTTP %d from %s", resp->status, req.url);
  ModelListing listing;
  if (auto err = base::json::Unmarshal(resp->body, listing)) return base::Errorf("provider: decode %s: %w", req.url, err);
  std::vector<std::string> ids;
  ids.reserve(listing.Data.size());
  for (auto& row : listing.Data) ids.push_back(row.ID.empty() ? std::move(row.Name) : std::move(row.ID));
  return ids;
}

base::Result<std::vector<std::string>> ModelsFor(const Provider& p) {
  auto listed = ListProviderModels(p);
  if (listed.ok() && !listed->empty()) return listed;
  if (!p.ModelID.empty()) return std::vector<std::string>{p.ModelID};
  return listed;
}

base::Result<Provider> Lookup(const std::string& id, const std::vector<Provider>& daemon_set) {
  if (id.empty()) return base::Errorf("provider id is empty: %w", ErrProviderNotFound());
  // Any failure of the store (open, lock, read) falls through to the
  // daemon's own set.
  if (auto store = OpenStore(); store.ok()) {
    if (auto row = (*store)->Get(id); row.ok()) return row;
  }
  for (const auto& p : daemon_set)
    if (p.ID == id) return p;
  return base::Errorf("provider %q is not in the local provider store or the daemon's provider set: %w", id,
                      ErrProviderNotFound());
}

}  // namespace providers
