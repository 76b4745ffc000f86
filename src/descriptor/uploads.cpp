/*
 * Talks to the host and the daemon's inbox for the descriptor service. The emitter encodes the
 * cached entries named in a dirty list and POSTs them in one request. The channel history turns
 * inbox envelopes into messages that have content. Descriptor::ReconcileServedAgents builds a
 * ServedAgentsClient for one channel from the host settings in the current configuration. Its
 * Reconcile lists the host's records and creates each configured agent that is missing.
 * reconciledChannels_, guarded by reconciledMu_, records the served-set key last tried per
 * channel, so repeated passes skip channels whose set has not changed.
 */
#include "descriptor/uploads.h"

#include <algorithm>
#include <set>

#include "base/format.h"
#include "httpclient/httpclient.h"
#include "observability/logger.h"

namespace descriptor {

namespace {

// Only this many bytes of a failing upload response go into the error text, however long the body
// is.
constexpr size_t kUploadErrorBodyLimit = 4096;
constexpr const char* kServedAgentsPath = "/api/chat/orchestrator/served-agents";

struct uploadEntry {
  std::string AgentID;
  std::string NeedText;
  std::string OfferText;
  std::vector<float> NeedVec;  // null when empty
  std::vector<float> OfferVec;
  int64_t EmissionVersion = 0;
  base::Time EmittedAt;
  std::string Source;
  static constexpr std::string_view kJsonName = "entry";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = uploadEntry;
    // The upload keys are camelCase, unlike the snake_case keys of the served-agent calls below.
    return std::tuple{F("agentId", &R::AgentID),          F("needText", &R::NeedText),
                      F("offerText", &R::OfferText),      F("needVec", &R::NeedVec),
                      F("offerVec", &R::OfferVec),        F("emissionVersion", &R::EmissionVersion),
                      F("emittedAt", &R::EmittedAt),      F("source", &R::Source)};
  }
};

struct uploadBody {
  std::vector<uploadEntry> Entries;
  static constexpr std::string_view kJsonName = "uploadBody";
  static constexpr auto JsonFields() {
    using base::json::F;
    // kEmptyAsArray writes an empty entry list as [] rather than null, so the host always gets an
    // array.
    return std::tuple{F("entries", &uploadBody::Entries, base::json::kEmptyAsArray)};
  }
};

struct inboxPayload {
  std::string AuthorAgentID;
  std::string Content;
  static constexpr std::string_view kJsonName = "inboxPayload";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("authorAgentId", &inboxPayload::AuthorAgentID), F("content", &inboxPayload::Content)};
  }
};

struct servedAgentList {
  std::vector<servedAgent> ServedAgents;
  static constexpr std::string_view kJsonName = "servedAgentList";
  static constexpr auto JsonFields() {
    using base::json::F;
    // The host's list response carries its records under the snake_case key served_agents.
    return std::tuple{F("served_agents", &servedAgentList::ServedAgents)};
  }
};

// Keys in alphabetical order, static texts null when absent.
struct createBody {
  std::string AgentID;
  std::string ChannelID;
  std::string Source;
  std::optional<std::string> StaticNeed;
  std::optional<std::string> StaticOffer;
  static constexpr std::string_view kJsonName = "createBody";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = createBody;
    return std::tuple{F("agent_id", &R::AgentID), F("channel_id", &R::ChannelID), F("source", &R::Source),
                      F("static_need", &R::StaticNeed), F("static_offer", &R::StaticOffer)};
  }
};

std::string TrimSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Each header is added only when its value is non-empty, so an empty bearer sends no Authorization
// header at all.
void setAuth(httpclient::Request& req, const std::string& bearer, const std::string& project_id) {
  if (!bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + bearer});
  if (!project_id.empty()) req.headers.push_back({kProjectHeader, project_id});
}

// An absent id and an empty text both give nullopt, which createBody serialises as null instead of
// "".
std::optional<std::string> NonEmpty(const std::map<std::string, std::string>& texts, const std::string& id) {
  auto it = texts.find(id);
  if (it == texts.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

}  // namespace

// --- uploads -----------------------------------------------------------------------------

CorundEmitter::CorundEmitter(std::string base_url, std::string bearer, std::chrono::milliseconds timeout)
    : BaseURL(std::move(base_url)), Bearer(std::move(bearer)), Timeout(timeout) {}

std::shared_ptr<CorundEmitter> NewCorundEmitter(std::string base_url, std::string bearer,
                                                std::chrono::milliseconds timeout) {
  return std::make_shared<CorundEmitter>(std::move(base_url), std::move(bearer), timeout);
}

// Walks the dirty list, not the cache, so entries keep dirty-list order; ids with no cache entry
// are dropped, and an id listed twice is encoded twice.
std::string EncodeUpload(const std::map<std::string, Descriptors>& cache, const std::vector<std::string>& dirty) {
  uploadBody body;
  for (const auto& id : dirty) {
    auto it = cache.find(id);
    if (it == cache.end()) continue;
    const Descriptors& d = it->second;
    body.Entries.push_back({id, d.NeedText, d.OfferText, d.NeedVec, d.OfferVec, d.EmissionVersion, d.EmittedAt,
                            d.Source});
  }
  return base::json::Marshal(body);
}

base::Error CorundEmitter::PushDirty(const base::Context& ctx, const std::map<std::string, Descriptors>& cache,
                                     const std::vector<std::string>& dirty) {
  // The empty base URL is checked before the empty dirty list, so an unconfigured emitter reports
  // an error even when it has nothing to send.
  if (BaseURL.empty()) return base::Error::New("emitter: baseURL is empty");
  if (dirty.empty()) return {};
  httpclient::Request req;
  req.method = "POST";
  req.url = TrimSlashes(BaseURL) + "/api/internal/orchestrator/descriptors";
  req.body = EncodeUpload(cache, dirty);
  req.headers.push_back({"Content-Type", "application/json"});
  if (!Bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + Bearer});
  req.timeout = Timeout;
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // Any status of 300 or above counts as failure, redirects included. substr is safe on a body
  // shorter than the limit.
  if (resp->status >= 300)
    return base::Errorf("emitter: status %d body %s", resp->status,
                        std::string_view(resp->body).substr(0, kUploadErrorBodyLimit));
  return {};
}

// --- channel history -------------------------------------------------------------------

std::vector<Message> CorundChannelHistory::Recent(const std::string& channel_id, int count) {
  std::vector<Message> out;
  if (!Inbox) return out;
  // Inbox envelopes come oldest first, so out stays oldest first, which PromptInput expects.
  for (const auto& envelope : Inbox(channel_id)) {
    inboxPayload p;
    if (base::json::Unmarshal(envelope.Payload.text, p)) p = {};  // a payload that does not decode reads as empty
    // Messages with empty content are skipped before counting, so count applies to messages that
    // have content only.
    if (p.Content.empty()) continue;
    out.push_back({p.AuthorAgentID, p.Content, envelope.TS});
  }
  // Keeps the newest count messages from the end: with 5 messages and count 3, the first 2 are
  // erased. A count of zero or below, or one of at least the size, keeps everything.
  if (count > 0 && static_cast<size_t>(count) < out.size()) out.erase(out.begin(), out.end() - count);
  return out;
}

std::shared_ptr<CorundChannelHistory> NewCorundChannelHistory(InboxSource inbox) {
  return std::make_shared<CorundChannelHistory>(std::move(inbox));
}

// --- served agents ---------------------------------------------------------------------

ServedAgentsClient::ServedAgentsClient(std::string base_url, std::string bearer, std::string channel_id,
                                       std::string project_id, std::chrono::milliseconds timeout)
    : base_url_(std::move(base_url)), bearer_(std::move(bearer)), channel_id_(std::move(channel_id)),
      project_id_(std::move(project_id)), timeout_(timeout) {}

ServedAgentsClient NewServedAgentsClient(std::string base_url, std::string bearer, std::string channel_id,
                                         std::string project_id, std::chrono::milliseconds timeout) {
  return ServedAgentsClient(std::move(base_url), std::move(bearer), std::move(channel_id), std::move(project_id),
                            timeout);
}

base::Result<std::vector<servedAgent>> ServedAgentsClient::List(const base::Context& ctx) const {
  httpclient::Request req;
  req.method = "GET";
  // The channel id is a query value: "&" or "#" in it must not change the
  // request.
  req.url = base_url_ + kServedAgentsPath + "?channel_id=" + httpclient::EscapeQuery(channel_id_);
  req.timeout = timeout_;
  setAuth(req, bearer_, project_id_);
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) return base::Errorf("list served-agents: status %d", resp->status);
  servedAgentList list;
  if (base::Error err = base::json::Unmarshal(resp->body, list)) return err;
  return std::move(list.ServedAgents);
}

base::Error ServedAgentsClient::Create(const base::Context& ctx, const std::string& agent_id,
                                       const std::optional<std::string>& need,
                                       const std::optional<std::string>& offer, const std::string& source) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url_ + kServedAgentsPath;
  req.body = base::json::Marshal(createBody{agent_id, channel_id_, source, need, offer});
  req.timeout = timeout_;
  setAuth(req, bearer_, project_id_);
  req.headers.push_back({"Content-Type", "application/json"});
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status >= 300) return base::Errorf("create served-agent: status %d body %s", resp->status, resp->body);
  return {};
}

base::Error ServedAgentsClient::Reconcile(const base::Context& ctx, const std::vector<std::string>& configured,
                                          const std::map<std::string, std::string>& needs,
                                          const std::map<std::string, std::string>& offers) const {
  // A failed list ends the reconcile before anything is created, since missing agents cannot be
  // told from listed ones.
  auto listed = List(ctx);
  if (!listed.ok()) return listed.error();
  std::set<std::string> have;
  for (const auto& r : *listed) have.insert(r.AgentID);
  for (const auto& id : configured) {
    if (have.count(id)) continue;
    // Every created record gets source "auto_seed". On a failure, records created earlier in this
    // loop stay on the host.
    if (base::Error err = Create(ctx, id, NonEmpty(needs, id), NonEmpty(offers, id), "auto_seed"))
      return base::Errorf("auto-seed %s: %w", id, err);
    have.insert(id);  // a repeated id in the configuration is created once
  }
  return {};
}

// Deduplicates while keeping first occurrences, then sorts, so the key depends only on the set of
// ids. For example, ["b","a","b"] gives "a,b".
std::string joinServedSet(const std::vector<std::string>& ids) {
  std::vector<std::string> unique;
  for (const auto& id : ids)
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(id);
  std::sort(unique.begin(), unique.end());
  std::string out;
  for (size_t i = 0; i < unique.size(); ++i) out += (i ? "," : "") + unique[i];
  return out;
}

// --- reconciliation (a method of the service) -------------------------------------------

void Descriptor::ReconcileServedAgents(const base::Context& ctx, const std::string& channel_id) {
  // Without a channel id there is nothing to query on the host.
  if (channel_id.empty()) return;
  const std::string key = joinServedSet(ServedAgents());
  {
    std::lock_guard<std::mutex> lock(reconciledMu_);
    auto it = reconciledChannels_.find(channel_id);
    // The key is stored before the host calls, under the lock. A concurrent call for the same
    // channel and set therefore returns here instead of reconciling twice.
    if (it != reconciledChannels_.end() && it->second == key) return;
    reconciledChannels_[channel_id] = key;
  }
  Config cfg = HostConfig();
  if (cfg.HostBaseURL.empty() || cfg.HostBearer.empty()) {
    // The stored key stays: the channel is not tried again until the served
    // set changes.
    log_->Warn("orchestrator.reconcile.skipped",
               {{"channel_id", channel_id}, {"reason", "host_base_url or host_bearer empty"}});
    return;
  }
  // Only served agents with a static entry get texts. NonEmpty later turns missing or empty texts
  // into null.
  std::map<std::string, std::string> needs, offers;
  for (const auto& id : cfg.ServeAgents) {
    auto it = cfg.StaticText.find(id);
    if (it == cfg.StaticText.end()) continue;
    needs[id] = it->second.NeedText;
    offers[id] = it->second.OfferText;
  }
  auto client = NewServedAgentsClient(cfg.HostBaseURL, cfg.HostBearer, channel_id, cfg.ProjectID,
                                      opts_.ServedAgentsTimeout);
  // ReconcileTimeout bounds the whole list-plus-creates sequence, while ServedAgentsTimeout bounds
  // each single HTTP call.
  auto [call_ctx, cancel] = base::WithTimeout(ctx, opts_.ReconcileTimeout);
  base::Error err = client.Reconcile(call_ctx, cfg.ServeAgents, needs, offers);
  cancel();
  if (!err) return;
  log_->Warn("orchestrator.reconcile.failed", {{"channel_id", channel_id}, {"err", err}});
  std::lock_guard<std::mutex> lock(reconciledMu_);
  // Forgetting the key lets the next call for this channel retry, even though the served set is
  // unchanged.
  reconciledChannels_.erase(channel_id);
}

}  // namespace descriptor
