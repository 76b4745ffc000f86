/*
 * Fetches a provider's model list over HTTP and finds provider records by id. ListProviderModels
 * sends one GET to ModelsURL and takes the key from the record, or else from an environment
 * variable that CheckEnvKey allows. It sets headers by API style and turns the answer into ids, or
 * into an error paired with the HTTP status. ModelsFor falls back to the record's default model,
 * and Lookup tries the on-disk store before the daemon's own set.
 */
#include "providers/models.h"

#include <chrono>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "httpclient/httpclient.h"
#include "providers/env_key.h"
#include "providers/store.h"

namespace providers {

namespace {

// Per-request timeout. The request goes out with a background context, so no caller deadline can
// shorten it.
constexpr auto kListLimit = std::chrono::seconds(10);

// One member of the listing's "data" array; only its id and name are read.
struct ModelRow {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kJsonName = "model";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &ModelRow::ID), F("name", &ModelRow::Name)};
  }
};

struct ModelRows {
  std::vector<ModelRow> Data;
  static constexpr std::string_view kJsonName = "models";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("data", &ModelRows::Data)};
  }
};

// How much of an error answer's text is quoted back.
constexpr size_t kErrorTextLimit = 300;

// The start of an error answer's text, on one line.
std::string ErrorText(std::string_view body) {
  // Trims, cuts to at most kErrorTextLimit bytes, turns control bytes such as newlines into
  // spaces, and marks a cut with an ellipsis so the text stays on one line.
  std::string_view text = base::TrimSpace(body);
  const bool cut = text.size() > kErrorTextLimit;
  std::string out(base::Utf8TruncateBytes(text, kErrorTextLimit));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return cut ? out + "…" : out;
}

// The ids of a listing's "data" members, each its id or else its name.
base::Result<std::vector<std::string>> DecodeListing(const std::string& body) {
  auto doc = base::json::Parse(body);
  if (!doc.ok()) return doc.error();
  // The shape is checked on the raw parse first, so a body without a "data" array gets this
  // message rather than whatever Unmarshal would report.
  auto data = doc->is_object() ? doc->find("data") : doc->end();
  if (!doc->is_object() || data == doc->end() || !data->is_array())
    return base::Error::New("not a model list (no \"data\" list)");
  ModelRows rows;
  if (auto err = base::json::Unmarshal(body, rows)) return err;
  std::vector<std::string> ids;
  ids.reserve(rows.Data.size());
  // A row with an empty id contributes its name, which may itself be empty.
  for (auto& row : rows.Data) ids.push_back(row.ID.empty() ? std::move(row.Name) : std::move(row.ID));
  return ids;
}

}  // namespace

std::string ModelsURL(const std::string& base_url) {
  std::string base = base_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base::HasSuffix(base, "/v1")) base.resize(base.size() - 3);
  return base + "/v1/models";
}

ModelListing ListProviderModels(const Provider& p) {
  httpclient::Request req;
  req.method = "GET";
  req.url = ModelsURL(p.BaseURL);
  req.timeout = kListLimit;
  std::string key = p.APIKey;
  // A saved key wins. The variable is consulted only when no key is saved, and a CheckEnvKey
  // refusal is reported with status 0.
  if (key.empty()) {
    if (auto err = CheckEnvKey(p.APIKeyEnv, p.BaseURL)) return {0, err};
    key = EnvKey(p.APIKeyEnv, p.BaseURL);
  }
  std::string_view style = EffectiveStyle(p);
  // This is checked before the empty-key case, so an unknown style is reported even when no key
  // exists.
  if (style != kStyleOpenAI && style != kStyleAnthropic) return {0, base::Errorf("provider: unknown api style %q", style)};
  if (key.empty())
    return {0, base::Error::New("provider: API key is empty (set it on the provider, or set the env var)")};
  // The "openai" style sends the key as a bearer token; the "anthropic" style sends it in its own
  // header, plus a fixed version header.
  if (style == kStyleOpenAI) {
    req.headers.push_back({"Authorization", "Bearer " + key});
  } else {
    req.headers.push_back({"x-api-key", key});
    req.headers.push_back({"anthropic-version", "2023-06-01"});
  }
  req.headers.push_back({"Accept", "application/json"});
  auto resp = httpclient::Do(base::Context::Background(), req);
  if (!resp.ok()) return {0, resp.error()};
  // Any status of 400 or above is an error that keeps the status, as is a lower status whose body
  // fails to decode; transport failures report 0.
  if (resp->status >= 400) {
    std::string text = ErrorText(resp->body);
    return {resp->status, text.empty() ? base::Errorf("provider: HTTP %d from %s", resp->status, req.url)
                                       : base::Errorf("provider: HTTP %d from %s: %s", resp->status, req.url, text)};
  }
  auto ids = DecodeListing(resp->body);
  if (!ids.ok()) return {resp->status, base::Errorf("provider: decode %s: %w", req.url, ids.error())};
  return {resp->status, std::move(*ids)};
}

base::Result<std::vector<std::string>> ModelsFor(const Provider& p) {
  auto listed = ListProviderModels(p).Models;
  // A successful but empty listing also falls back to ModelID. Without a ModelID, the empty list
  // or the error is returned as it came.
  if (listed.ok() && !listed->empty()) return listed;
  if (!p.ModelID.empty()) return std::vector<std::string>{p.ModelID};
  return listed;
}

base::Result<Provider> Lookup(const std::string& id, const std::vector<Provider>& daemon_set) {
  // An empty id is refused before the store is opened.
  if (id.empty()) return base::Errorf("provider id is empty: %w", ErrProviderNotFound());
  // Any failure of the store (open, lock, read) falls through to the
  // daemon's own set.
  if (auto store = OpenStore(); store.ok()) {
    // A store row wins over a daemon_set entry with the same id. A store failure and a missing row
    // both fall through to daemon_set.
    if (auto row = (*store)->Get(id); row.ok()) return row;
  }
  for (const auto& p : daemon_set)
    if (p.ID == id) return p;
  return base::Errorf("provider %q is not in the local provider store or the daemon's provider set: %w", id,
                      ErrProviderNotFound());
}

}  // namespace providers
