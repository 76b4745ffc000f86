// Frames that set a global agent up on this computer, run it for a message,
// publish its routing vectors and carry multi-agent rounds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentproto/chat_context.h"
#include "agentproto/typed.h"

namespace agentproto {

// One sentence embedding.
using Vector = std::vector<float>;

// One secret that a connector needs. prefix, fromEnv and optional are marked omit-empty, so they
// are dropped from the output when empty; name and target are always written.
struct ConnectorSecretRef {
  std::string Name;
  std::string Target;  // "env" or "header"
  std::string Prefix;
  std::string FromEnv;
  bool Optional = false;
  static constexpr std::string_view kJsonName = "ConnectorSecretRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    // Each F pairs a wire key with its member. The msgpack packer walks this tuple in order, so
    // the tuple order is the order the keys are written there.
    return std::tuple{F("name", &ConnectorSecretRef::Name), F("target", &ConnectorSecretRef::Target),
                      F("prefix", &ConnectorSecretRef::Prefix, kOmitEmpty),
                      F("fromEnv", &ConnectorSecretRef::FromEnv, kOmitEmpty),
                      F("optional", &ConnectorSecretRef::Optional, kOmitEmpty)};
  }
  // The defaulted comparison compares all five members in declaration order.
  bool operator==(const ConnectorSecretRef&) const = default;
};

// Both keys carry no omit flag, so service and account are written even when empty.
struct GoogleConnectorRef {
  std::string Service;
  std::string Account;
  static constexpr std::string_view kJsonName = "GoogleConnectorRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("service", &GoogleConnectorRef::Service), F("account", &GoogleConnectorRef::Account)};
  }
  bool operator==(const GoogleConnectorRef&) const = default;
};

// One tool or service connector of an agent.
struct ScaffoldConnector {
  // The four keys before it are written unconditionally. Every other key from catalogId on is
  // marked omit-empty.
  std::string ID;
  std::string Key;
  std::string Name;
  std::string CatalogID;
  std::string Kind;  // "local_mcp", "remote_mcp" or "google"
  std::string URL;
  std::string Transport;
  std::string Command;
  std::vector<std::string> Args;
  // Env and Headers are std::map, so their entries stay ordered by key whatever order they arrived
  // in.
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Headers;
  std::vector<ConnectorSecretRef> Secrets;
  // std::nullopt is the absent case; with kOmitEmpty the google key is then left out.
  std::optional<GoogleConnectorRef> Google;
  static constexpr std::string_view kJsonName = "ScaffoldConnector";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("id", &ScaffoldConnector::ID),
                      F("key", &ScaffoldConnector::Key),
                      F("name", &ScaffoldConnector::Name),
                      F("catalogId", &ScaffoldConnector::CatalogID, kOmitEmpty),
                      F("kind", &ScaffoldConnector::Kind),
                      F("url", &ScaffoldConnector::URL, kOmitEmpty),
                      F("transport", &ScaffoldConnector::Transport, kOmitEmpty),
                      F("command", &ScaffoldConnector::Command, kOmitEmpty),
                      F("args", &ScaffoldConnector::Args, kOmitEmpty),
                      F("env", &ScaffoldConnector::Env, kOmitEmpty),
                      F("headers", &ScaffoldConnector::Headers, kOmitEmpty),
                      F("secrets", &ScaffoldConnector::Secrets, kOmitEmpty),
                      F("google", &ScaffoldConnector::Google, kOmitEmpty)};
  }
  // The defaulted comparison recurses into the nested Secrets vector and the optional Google ref.
  bool operator==(const ScaffoldConnector&) const = default;
};

// Runs one global agent for one chat message; kType is the frame's type string.
struct GlobalAgentInvoke : Record<GlobalAgentInvoke> {
  std::string RunID;
  std::string GlobalAgentID;
  std::string GlobalAgentName;
  std::string ChannelID;
  std::string MessageID;
  std::string UserContent;
  std::string ProviderID;
  std::string BaseURL;
  std::string ModelID;
  std::string APIKeyEnv;
  // runtime has no omit flag, so an empty Runtime still goes out as an empty value rather than
  // being dropped.
  std::string Runtime;  // empty means "opencode"
  std::string SystemPrompt;
  std::vector<std::string> Tools;
  std::string FixturePath;
  bool InOrvoLoop = false;
  std::string Effort;
  // Marked omit-empty below, so a zero RoundID is left out of the frame.
  int64_t RoundID = 0;
  ChatContext Context;
  std::string WorkspaceSessionID;
  std::string WorkspaceSessionName;
  std::string ContextEpoch;
  std::string MessageOrigin;
  std::string PeerAgentID;
  std::string PeerAgentName;
  std::string TaskID;
  static constexpr std::string_view kType = "global_agent.invoke";
  static constexpr std::string_view kJsonName = "GlobalAgentInvoke";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = GlobalAgentInvoke;
    // Keys without kOmitEmpty, from runId through context, are always written even when empty. The
    // rest appear only when set.
    return std::tuple{F("runId", &R::RunID),
                      F("globalAgentId", &R::GlobalAgentID),
                      F("globalAgentName", &R::GlobalAgentName, kOmitEmpty),
                      F("channelId", &R::ChannelID),
                      F("messageId", &R::MessageID),
                      F("userContent", &R::UserContent),
                      F("providerId", &R::ProviderID),
                      F("baseUrl", &R::BaseURL),
                      F("modelId", &R::ModelID),
                      F("apiKeyEnv", &R::APIKeyEnv),
                      F("runtime", &R::Runtime),
                      F("systemPrompt", &R::SystemPrompt),
                      F("tools", &R::Tools),
                      F("fixturePath", &R::FixturePath),
                      F("inOrvoLoop", &R::InOrvoLoop, kOmitEmpty),
                      F("effort", &R::Effort, kOmitEmpty),
                      F("roundId", &R::RoundID, kOmitEmpty),
                      F("context", &R::Context),
                      F("workspaceSessionId", &R::WorkspaceSessionID, kOmitEmpty),
                      F("workspaceSessionName", &R::WorkspaceSessionName, kOmitEmpty),
                      F("contextEpoch", &R::ContextEpoch, kOmitEmpty),
                      F("messageOrigin", &R::MessageOrigin, kOmitEmpty),
                      F("peerAgentId", &R::PeerAgentID, kOmitEmpty),
                      F("peerAgentName", &R::PeerAgentName, kOmitEmpty),
                      F("taskId", &R::TaskID, kOmitEmpty)};
  }
};

// Sets an agent up on this computer from its slug, model, provider, prompt, skills and connectors.
struct GlobalAgentScaffold : Record<GlobalAgentScaffold> {
  std::string RunID;
  std::string GlobalAgentID;
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string NeedText;
  std::string OfferText;
  std::string Runtime;
  std::string ModelID;
  std::string ModelName;
  // ModelVariants and ModelOptions are held as RawJSON and are omitted when empty.
  RawJSON ModelVariants;
  RawJSON ModelOptions;
  std::string ProviderID;
  std::string ProviderBaseURL;
  std::string ProviderAPIKeyEnv;
  std::string SystemPrompt;
  std::string Effort;
  std::string DeviceFingerprint;
  std::vector<std::string> Skills;
  ChatContext Context;
  // Each connector is encoded through ScaffoldConnector's own field table; an empty list drops the
  // key.
  std::vector<ScaffoldConnector> Connectors;
  static constexpr std::string_view kType = "global_agent.scaffold";
  static constexpr std::string_view kJsonName = "GlobalAgentScaffold";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = GlobalAgentScaffold;
    // runtime, modelId, providerId, providerBaseUrl and systemPrompt have no omit flag, so they
    // are sent even when empty.
    return std::tuple{F("runId", &R::RunID),
                      F("globalAgentId", &R::GlobalAgentID),
                      F("slug", &R::Slug),
                      F("name", &R::Name),
                      F("description", &R::Description, kOmitEmpty),
                      F("needText", &R::NeedText, kOmitEmpty),
                      F("offerText", &R::OfferText, kOmitEmpty),
                      F("runtime", &R::Runtime),
                      F("modelId", &R::ModelID),
                      F("modelName", &R::ModelName, kOmitEmpty),
                      F("modelVariants", &R::ModelVariants, kOmitEmpty),
                      F("modelOptions", &R::ModelOptions, kOmitEmpty),
                      F("providerId", &R::ProviderID),
                      F("providerBaseUrl", &R::ProviderBaseURL),
                      F("providerApiKeyEnv", &R::ProviderAPIKeyEnv, kOmitEmpty),
                      F("systemPrompt", &R::SystemPrompt),
                      F("effort", &R::Effort, kOmitEmpty),
                      F("deviceFingerprint", &R::DeviceFingerprint, kOmitEmpty),
                      F("skills", &R::Skills, kOmitEmpty),
                      F("context", &R::Context),
                      F("connectors", &R::Connectors, kOmitEmpty)};
  }
};

// Removes a global agent, identified by id and slug; skills is the only optional key.
struct GlobalAgentDelete : Record<GlobalAgentDelete> {
  std::string RunID;
  std::string GlobalAgentID;
  std::string Slug;
  std::vector<std::string> Skills;
  static constexpr std::string_view kType = "global_agent.delete";
  static constexpr std::string_view kJsonName = "GlobalAgentDelete";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = GlobalAgentDelete;
    return std::tuple{F("runId", &R::RunID), F("globalAgentId", &R::GlobalAgentID), F("slug", &R::Slug),
                      F("skills", &R::Skills, base::json::kOmitEmpty)};
  }
};

// GlobalAgentNeed, GlobalAgentOffer and GlobalAgentProfile share one shape: run id, agent id and
// one Vector. The vector key is omit-empty, so an empty embedding drops it.
struct GlobalAgentNeed : Record<GlobalAgentNeed> {
  std::string RunID;
  std::string GlobalAgentID;
  Vector NeedVec;
  static constexpr std::string_view kType = "global_agent.need";
  static constexpr std::string_view kJsonName = "GlobalAgentNeed";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = GlobalAgentNeed;
    // runId and globalAgentId are always written; needVec appears only when the vector has
    // elements.
    return std::tuple{F("runId", &R::RunID), F("globalAgentId", &R::GlobalAgentID),
                      F("needVec", &R::NeedVec, base::json::kOmitEmpty)};
  }
};

struct GlobalAgentOffer : Record<GlobalAgentOffer> {
  std::string RunID;
  std::string GlobalAgentID;
  Vector OfferVec;
  static constexpr std::string_view kType = "global_agent.offer";
  static constexpr std::string_view kJsonName = "GlobalAgentOffer";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = GlobalAgentOffer;
    // Same layout as the need frame, with offerVec as the only optional key.
    return std::tuple{F("runId", &R::RunID), F("globalAgentId", &R::GlobalAgentID),
                      F("offerVec", &R::OfferVec, base::json::kOmitEmpty)};
  }
};

struct GlobalAgentProfile : Record<GlobalAgentProfile> {
  std::string RunID;
  std::string GlobalAgentID;
  Vector ProfileVec;
  static constexpr std::string_view kType = "global_agent.profile";
  static constexpr std::string_view kJsonName = "GlobalAgentProfile";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = GlobalAgentProfile;
    // Same layout again, with profileVec as the only optional key.
    return std::tuple{F("runId", &R::RunID), F("globalAgentId", &R::GlobalAgentID),
                      F("profileVec", &R::ProfileVec, base::json::kOmitEmpty)};
  }
};

// An agent id paired with its slug; AgentWake lists these in Candidates.
struct WakeCandidate {
  std::string AgentID;
  std::string Slug;
  static constexpr std::string_view kJsonName = "WakeCandidate";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("agentId", &WakeCandidate::AgentID), F("slug", &WakeCandidate::Slug)};
  }
  bool operator==(const WakeCandidate&) const = default;
};

// Routing and round settings; a zero field leaves the daemon's own setting.
struct RoutingPolicy {
  // Every field here is marked omit-empty in JsonFields.
  int64_t TMax = 0;
  float GammaSuccess = 0;
  std::string SigmaStrategy;
  float TauEdge = 0;
  std::string ManagerPrompt;
  std::string WorkerPrompt;
  std::string ProviderID;
  std::string ModelID;
  int64_t TimeoutMs = 0;
  int64_t MaxConcurrentLLMCalls = 0;
  float CosineThreshold = 0;
  int64_t TurnWindowLimit = 0;
  bool NarrowRoster = false;
  bool NarrowAnswers = false;
  static constexpr std::string_view kJsonName = "RoutingPolicy";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = RoutingPolicy;
    return std::tuple{F("tMax", &R::TMax, kOmitEmpty),
                      F("gammaSuccess", &R::GammaSuccess, kOmitEmpty),
                      F("sigmaStrategy", &R::SigmaStrategy, kOmitEmpty),
                      F("tauEdge", &R::TauEdge, kOmitEmpty),
                      F("managerPrompt", &R::ManagerPrompt, kOmitEmpty),
                      F("workerPrompt", &R::WorkerPrompt, kOmitEmpty),
                      F("providerId", &R::ProviderID, kOmitEmpty),
                      F("modelId", &R::ModelID, kOmitEmpty),
                      F("timeoutMs", &R::TimeoutMs, kOmitEmpty),
                      F("maxConcurrentLlmCalls", &R::MaxConcurrentLLMCalls, kOmitEmpty),
                      F("cosineThreshold", &R::CosineThreshold, kOmitEmpty),
                      F("turnWindowLimit", &R::TurnWindowLimit, kOmitEmpty),
                      F("narrowRoster", &R::NarrowRoster, kOmitEmpty),
                      F("narrowAnswers", &R::NarrowAnswers, kOmitEmpty)};
  }
  // The defaulted comparison uses == on the float members, so a policy holding NaN in any float
  // field never compares equal, even to itself.
  bool operator==(const RoutingPolicy&) const = default;
};

// One candidate agent for one chat message.
struct AgentWake : Record<AgentWake> {
  // channelId, messageId, traceId, authorId, authorKind, text, messageCount, createdAt and context
  // have no omit flag; every other key is dropped when empty.
  std::string ChannelID;
  std::string MessageID;
  std::string TraceID;
  std::string AuthorID;
  std::string AuthorKind;
  std::string AuthorAgentID;
  std::string Text;
  std::string ThreadID;
  int64_t MessageCount = 0;
  int64_t CreatedAt = 0;
  bool InOrvoLoop = false;
  // NeedVecs, OfferVecs and ProfileVecs map a string key to one embedding each and are omitted
  // when the map is empty.
  std::map<std::string, Vector> NeedVecs;
  std::map<std::string, Vector> OfferVecs;
  bool RoundHost = false;
  int64_t ExpectedEmits = 0;
  std::string GlobalAgentID;
  std::vector<WakeCandidate> Candidates;
  std::map<std::string, Vector> ProfileVecs;
  std::vector<std::string> ChosenResponders;
  std::string CoordinatorAgentID;
  std::string CoordinatorSlug;
  std::map<std::string, std::string> CoordinatorNotes;
  int64_t RoundID = 0;
  std::string CTask;
  // MPrivPayloads maps a string key to raw Bytes; RoundDescriptorJSON is likewise carried as
  // Bytes.
  std::map<std::string, Bytes> MPrivPayloads;
  Bytes RoundDescriptorJSON;
  // The member shares the name of the RoutingPolicy type. The type is spelled
  // agentproto::RoutingPolicy so the declaration does not depend on the unqualified name, which
  // inside the class then means the member. In JsonFields, &R::RoutingPolicy names the member.
  std::optional<agentproto::RoutingPolicy> RoutingPolicy;
  ChatContext Context;
  std::string WorkspaceSessionID;
  std::string WorkspaceSessionName;
  std::string ContextEpoch;
  static constexpr std::string_view kType = "global_agent.wake";
  static constexpr std::string_view kJsonName = "AgentWake";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = AgentWake;
    // The tuple lists keys in the same order as the member declarations.
    return std::tuple{F("channelId", &R::ChannelID),
                      F("messageId", &R::MessageID),
                      F("traceId", &R::TraceID),
                      F("authorId", &R::AuthorID),
                      F("authorKind", &R::AuthorKind),
                      F("authorAgentId", &R::AuthorAgentID, kOmitEmpty),
                      F("text", &R::Text),
                      F("threadId", &R::ThreadID, kOmitEmpty),
                      F("messageCount", &R::MessageCount),
                      F("createdAt", &R::CreatedAt),
                      F("inOrvoLoop", &R::InOrvoLoop, kOmitEmpty),
                      F("needVecs", &R::NeedVecs, kOmitEmpty),
                      F("offerVecs", &R::OfferVecs, kOmitEmpty),
                      F("roundHost", &R::RoundHost, kOmitEmpty),
                      F("expectedEmits", &R::ExpectedEmits, kOmitEmpty),
                      F("globalAgentId", &R::GlobalAgentID, kOmitEmpty),
                      F("candidates", &R::Candidates, kOmitEmpty),
                      F("profileVecs", &R::ProfileVecs, kOmitEmpty),
                      F("chosenResponders", &R::ChosenResponders, kOmitEmpty),
                      F("coordinatorAgentId", &R::CoordinatorAgentID, kOmitEmpty),
                      F("coordinatorSlug", &R::CoordinatorSlug, kOmitEmpty),
                      F("coordinatorNotes", &R::CoordinatorNotes, kOmitEmpty),
                      F("roundId", &R::RoundID, kOmitEmpty),
                      F("cTask", &R::CTask, kOmitEmpty),
                      F("mPrivPayloads", &R::MPrivPayloads, kOmitEmpty),
                      F("roundDescriptorJson", &R::RoundDescriptorJSON, kOmitEmpty),
                      F("routingPolicy", &R::RoutingPolicy, kOmitEmpty),
                      F("context", &R::Context),
                      F("workspaceSessionId", &R::WorkspaceSessionID, kOmitEmpty),
                      F("workspaceSessionName", &R::WorkspaceSessionName, kOmitEmpty),
                      F("contextEpoch", &R::ContextEpoch, kOmitEmpty)};
  }
  // The agent that wrote the message when an agent did: authorAgentId, or
  // authorId standing in for it; empty for a person.
  std::string PeerAgentID() const;
};

// One participant's contribution to a round generation.
struct GlobalAgentDescriptorEmit : Record<GlobalAgentDescriptorEmit> {
  // agentId, roundId, sqText, skText, mPub, mPriv and emittedAt have no omit flag, so an empty
  // MPriv map is still written. Only generation is omit-empty.
  std::string AgentID;
  int64_t RoundID = 0;
  int64_t Generation = 0;
  std::string SQText;
  std::string SKText;
  Bytes MPub;
  std::map<std::string, Bytes> MPriv;
  // EmittedAt is a base::Time and always encoded.
  base::Time EmittedAt;
  static constexpr std::string_view kType = "global_agent.descriptor_emit";
  static constexpr std::string_view kJsonName = "GlobalAgentDescriptorEmit";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = GlobalAgentDescriptorEmit;
    return std::tuple{F("agentId", &R::AgentID),   F("roundId", &R::RoundID),
                      F("generation", &R::Generation, base::json::kOmitEmpty),
                      F("sqText", &R::SQText),     F("skText", &R::SKText),
                      F("mPub", &R::MPub),         F("mPriv", &R::MPriv),
                      F("emittedAt", &R::EmittedAt)};
  }
};

// Round state for one channel and round id: the task text, generation, expected emit count, public
// descriptors and Sigma.
struct GlobalAgentRoundContext : Record<GlobalAgentRoundContext> {
  std::string ChannelID;
  int64_t RoundID = 0;
  std::string CTask;
  int64_t Generation = 0;
  int64_t ExpectedEmits = 0;
  std::vector<Bytes> MPubs;
  std::vector<std::string> Sigma;
  base::Time EmittedAt;
  static constexpr std::string_view kType = "global_agent.round_context";
  static constexpr std::string_view kJsonName = "GlobalAgentRoundContext";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = GlobalAgentRoundContext;
    // sigma uses kEmptyAsArray, so an empty Sigma is written as []. mPubs carries no flag.
    return std::tuple{F("channelId", &R::ChannelID),  F("roundId", &R::RoundID),
                      F("cTask", &R::CTask),          F("generation", &R::Generation, kOmitEmpty),
                      F("expectedEmits", &R::ExpectedEmits, kOmitEmpty),
                      F("mPubs", &R::MPubs),          F("sigma", &R::Sigma, base::json::kEmptyAsArray),
                      F("emittedAt", &R::EmittedAt)};
  }
};

// y, confidence and tMaxHit have no omit flag, so false and zero are sent explicitly. reason and
// pending are dropped when empty.
struct GlobalAgentRoundDone : Record<GlobalAgentRoundDone> {
  std::string ChannelID;
  int64_t RoundID = 0;
  bool Y = false;
  float Confidence = 0;
  std::string Reason;
  std::string Pending;
  bool TMaxHit = false;
  base::Time EmittedAt;
  static constexpr std::string_view kType = "global_agent.round_done";
  static constexpr std::string_view kJsonName = "GlobalAgentRoundDone";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = GlobalAgentRoundDone;
    return std::tuple{F("channelId", &R::ChannelID),   F("roundId", &R::RoundID),
                      F("y", &R::Y),                   F("confidence", &R::Confidence),
                      F("reason", &R::Reason, kOmitEmpty), F("pending", &R::Pending, kOmitEmpty),
                      F("tMaxHit", &R::TMaxHit),       F("emittedAt", &R::EmittedAt)};
  }
};

// One scored edge between two agents of a round; all three keys are always written.
struct AdjacencyEdge {
  std::string From;
  std::string To;
  float Score = 0;
  static constexpr std::string_view kJsonName = "AdjacencyEdge";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("from", &AdjacencyEdge::From), F("to", &AdjacencyEdge::To),
                      F("score", &AdjacencyEdge::Score)};
  }
  // As in RoutingPolicy, Score is compared with float ==, so a NaN score never compares equal.
  bool operator==(const AdjacencyEdge&) const = default;
};

struct GlobalAgentRoundAdjacency : Record<GlobalAgentRoundAdjacency> {
  int64_t RoundID = 0;
  std::vector<AdjacencyEdge> Edges;  // written [] when there are none
  base::Time EmittedAt;
  static constexpr std::string_view kType = "global_agent.round_adjacency";
  static constexpr std::string_view kJsonName = "GlobalAgentRoundAdjacency";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = GlobalAgentRoundAdjacency;
    return std::tuple{F("roundId", &R::RoundID), F("edges", &R::Edges, base::json::kEmptyAsArray),
                      F("emittedAt", &R::EmittedAt)};
  }
};

// No key here carries a flag, so every field is written on every frame, empty vectors included.
struct GlobalAgentRoundRoster : Record<GlobalAgentRoundRoster> {
  std::string ChannelID;
  int64_t RoundID = 0;
  std::vector<std::string> Participants;
  int64_t ExpectedEmits = 0;
  std::vector<std::string> Addressed;
  base::Time EmittedAt;
  static constexpr std::string_view kType = "global_agent.round_roster";
  static constexpr std::string_view kJsonName = "GlobalAgentRoundRoster";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = GlobalAgentRoundRoster;
    return std::tuple{F("channelId", &R::ChannelID),         F("roundId", &R::RoundID),
                      F("participants", &R::Participants),   F("expectedEmits", &R::ExpectedEmits),
                      F("addressed", &R::Addressed),         F("emittedAt", &R::EmittedAt)};
  }
};

// Each extern template stops files that include this header from instantiating Record for these
// types themselves. The definitions come from the explicit instantiations in global_agent.cpp, so
// the two lists must stay in step.
extern template class Record<GlobalAgentInvoke>;
extern template class Record<GlobalAgentScaffold>;
extern template class Record<GlobalAgentDelete>;
extern template class Record<GlobalAgentNeed>;
extern template class Record<GlobalAgentOffer>;
extern template class Record<GlobalAgentProfile>;
extern template class Record<AgentWake>;
extern template class Record<GlobalAgentDescriptorEmit>;
extern template class Record<GlobalAgentRoundContext>;
extern template class Record<GlobalAgentRoundDone>;
extern template class Record<GlobalAgentRoundAdjacency>;
extern template class Record<GlobalAgentRoundRoster>;

}  // namespace agentproto
