// The descriptor service's three connections to the world around it: the
// emitter that uploads changed descriptors to the host, the channel history
// that gives a pass the recent messages of a channel from the daemon's
// inbox, and the served-agent client through which the host is made to hold
// a served-agent record, with static texts, for every configured agent of a
// channel.
//
// None of these calls carries a session cookie: only the bearer and, for the
// served-agent calls, the project header.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agentproto/codec.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "descriptor/service.h"

namespace descriptor {

inline constexpr std::chrono::milliseconds kHostCallTimeout{5000};
inline constexpr const char* kProjectHeader = "X-Kelvane-Project";

// POST /api/internal/orchestrator/descriptors with the dirty entries, in
// the dirty list's order.
class CorundEmitter final : public DescriptorEmitter {
 public:
  CorundEmitter(std::string base_url, std::string bearer, std::chrono::milliseconds timeout = kHostCallTimeout);
  // Failures: "emitter: baseURL is empty", transport errors unchanged,
  // "emitter: status <code> body <up to 4096 bytes>".
  base::Error PushDirty(const base::Context& ctx, const std::map<std::string, Descriptors>& cache,
                        const std::vector<std::string>& dirty) override;

  std::string BaseURL;
  std::string Bearer;
  std::chrono::milliseconds Timeout;
};

std::shared_ptr<CorundEmitter> NewCorundEmitter(std::string base_url, std::string bearer,
                                                std::chrono::milliseconds timeout = kHostCallTimeout);

// The upload body for the dirty ids that have an entry (an empty list when
// none has).
std::string EncodeUpload(const std::map<std::string, Descriptors>& cache, const std::vector<std::string>& dirty);

// A channel's buffered frame envelopes, oldest first (the hub's inbox).
using InboxSource = std::function<std::vector<agentproto::Message>(const std::string& channel_id)>;

class CorundChannelHistory final : public ChannelHistory {
 public:
  explicit CorundChannelHistory(InboxSource inbox) : Inbox(std::move(inbox)) {}
  // Messages with content only (a payload that is not a JSON object reads
  // as empty); the last `count` when count is above 0.
  std::vector<Message> Recent(const std::string& channel_id, int count) override;

  InboxSource Inbox;
};

std::shared_ptr<CorundChannelHistory> NewCorundChannelHistory(InboxSource inbox);

// One channel's served-agent records on the host.
struct servedAgent {
  std::string ID;
  std::string ChannelID;
  std::string AgentID;
  std::optional<std::string> StaticNeed;
  std::optional<std::string> StaticOffer;
  std::string Source;
  static constexpr std::string_view kJsonName = "servedAgent";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = servedAgent;
    return std::tuple{F("id", &R::ID),
                      F("channel_id", &R::ChannelID),
                      F("agent_id", &R::AgentID),
                      F("static_need", &R::StaticNeed),
                      F("static_offer", &R::StaticOffer),
                      F("source", &R::Source)};
  }
};

class ServedAgentsClient {
 public:
  ServedAgentsClient(std::string base_url, std::string bearer, std::string channel_id, std::string project_id,
                     std::chrono::milliseconds timeout = kHostCallTimeout);

  // GET .../served-agents?channel_id=<escaped id>. "list served-agents:
  // status <code>" for a status of 300 or above.
  base::Result<std::vector<servedAgent>> List(const base::Context& ctx) const;
  // POST .../served-agents; a static text that is absent is sent as null.
  // "create served-agent: status <code> body <body>".
  base::Error Create(const base::Context& ctx, const std::string& agent_id, const std::optional<std::string>& need,
                     const std::optional<std::string>& offer, const std::string& source) const;
  // Creates every configured agent the host does not list, in order; the
  // first failure ends it: "auto-seed <agent>: <cause>".
  base::Error Reconcile(const base::Context& ctx, const std::vector<std::string>& configured,
                        const std::map<std::string, std::string>& needs,
                        const std::map<std::string, std::string>& offers) const;

 private:
  std::string base_url_;
  std::string bearer_;
  std::string channel_id_;
  std::string project_id_;
  std::chrono::milliseconds timeout_;
};

ServedAgentsClient NewServedAgentsClient(std::string base_url, std::string bearer, std::string channel_id,
                                         std::string project_id, std::chrono::milliseconds timeout = kHostCallTimeout);

// The served set's key: repeated ids dropped, sorted by bytes, joined by ",".
std::string joinServedSet(const std::vector<std::string>& ids);

}  // namespace descriptor
