// The round manager: hosts the multi-agent rounds of this daemon.
//
// The host opens a round in a channel with a round-host wake; the agents of
// the round run as workers, and each finished worker run comes back as a
// worker emit (need text, offer text, public message, generation). The
// manager keeps the current round of every channel, takes the round policy
// each round-host wake carries, and runs the round step (Round) that the
// round supervisor calls once the emits of a generation are in: one model
// call, the meta-call, decides whether the round halts or goes on with a new
// C_task.
//
// Two locks, never held together and never held while calling out: the
// state lock guards the per-channel round states, the policy lock the
// working values of the round step and the halting rule.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agentproto/global_agent.h"
#include "agentproto/typed.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "manager/config.h"
#include "manager/topology.h"

namespace classifier {
class Encoder;
}
namespace descriptor {
class LLMClient;
}
namespace observability {
class Logger;
}

namespace manager {

// One chat-completion call: a system text and one user text.
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Result<std::string> Complete(const base::Context& ctx, const std::string& system,
                                             const std::string& user) = 0;
};

// What the manager needs of the daemon: its logger.
class DaemonHost {
 public:
  virtual ~DaemonHost() = default;
  virtual std::shared_ptr<observability::Logger> Log() const = 0;
};

// The agents' current need and offer texts, as emit records.
class DescriptorService {
 public:
  virtual ~DescriptorService() = default;
  virtual base::Result<std::vector<agentproto::GlobalAgentDescriptorEmit>> RefreshAll(const base::Context& ctx,
                                                                                      const std::string& channel_id,
                                                                                      int64_t round_id) = 0;
};

// The source used when the daemon has no descriptor service: nothing, and
// never an error.
class NoOpDescriptorService final : public DescriptorService {
 public:
  base::Result<std::vector<agentproto::GlobalAgentDescriptorEmit>> RefreshAll(const base::Context&,
                                                                              const std::string&, int64_t) override {
    return std::vector<agentproto::GlobalAgentDescriptorEmit>{};
  }
};

// Writes one frame to the host.
using FrameEmitter = std::function<base::Error(const base::Context& ctx, const agentproto::Typed& frame)>;
// A client for a named provider and model (a time-out of 0: the client's own).
using Resolver =
    std::function<base::Result<std::shared_ptr<Client>>(const std::string& provider_id, const std::string& model_id,
                                                         int timeout_ms)>;

// The descriptor service's model client seen as the manager's Client: the
// user text reaches the provider as the one user message.
class descriptorLLMAdapter final : public Client {
 public:
  explicit descriptorLLMAdapter(std::shared_ptr<descriptor::LLMClient> inner) : inner_(std::move(inner)) {}
  base::Result<std::string> Complete(const base::Context& ctx, const std::string& system,
                                     const std::string& user) override;

 private:
  std::shared_ptr<descriptor::LLMClient> inner_;
};
std::shared_ptr<Client> NewDescriptorLLMAdapter(std::shared_ptr<descriptor::LLMClient> inner);

// Which frame a round step produced.
enum EmitMode { ModeEmitContext = 1, ModeEmitDone = 2 };

// The manager's JSON answer to the meta-call.
struct ManagerResponse {
  bool Y = false;
  std::string CTask;     // "cTask"
  std::string CTaskAlt;  // "c_task", the key the manager prompt asks for
  float Confidence = 0;
  std::string Reason;
  std::string Pending;
  static constexpr std::string_view kJsonName = "ManagerResponse";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = ManagerResponse;
    return std::tuple{F("y", &R::Y),           F("cTask", &R::CTask),   F("c_task", &R::CTaskAlt),
                      F("confidence", &R::Confidence), F("reason", &R::Reason), F("pending", &R::Pending)};
  }
  // cTask falls back to c_task; an empty reason is "converged" for y true
  // and "needs_more_rounds" otherwise.
  void Normalize();
};

// The halting rule's parameter. A fresh one replaces the old whenever the
// policy changes.
struct Halting {
  float GammaSuccess = 0;
  // y true halts with the answer's reason; y false with reason "not_yet" or
  // a pending text goes on; otherwise the reason is dropped and a confidence
  // at or above a positive gamma halts with "confidence_threshold".
  std::pair<bool, std::string> Predicate(const ManagerResponse& r) const;
};
std::shared_ptr<const Halting> NewHalting(float gamma_success);

// The working values of the round step.
struct roundPolicy {
  float GammaSuccess = 0;
  std::string SigmaStrategy;
  float TauEdge = 0;
  std::string ManagerPrompt;
  std::string ProviderID;
  std::string ModelID;
  int TimeoutMs = 0;
};

// The need and offer text of one worker.
struct WorkerDescriptors {
  std::string NeedText;
  std::string OfferText;
  bool operator==(const WorkerDescriptors&) const = default;
};

// The round a channel currently hosts.
struct RoundState {
  std::string ChannelID;
  int64_t RoundID = 0;
  std::map<std::string, base::json::Bytes> MPubs;  // agent -> latest public message
  std::vector<std::string> Sigma;                  // agents in first-emit order
  bool Halted = false;
  int64_t Generation = 0;
  // Only ever set on a snapshot: every roster member has a public message.
  bool RosterExhausted = false;
  base::Time OpenedAt;
  base::Time UpdatedAt;
  std::string CTaskPrev;
  std::map<std::string, WorkerDescriptors> Descriptors;
};

// What one round step produced.
struct roundArtifacts {
  EmitMode Mode = ModeEmitContext;
  bool Y = false;
  std::string CTask;
  float Confidence = 0;
  std::string Reason;
  std::vector<base::json::Bytes> MPubs;
  std::vector<std::string> Sigma;
  std::string ChannelID;
  int64_t RoundID = 0;
  base::Time EmittedAt;
  std::optional<agentproto::GlobalAgentRoundContext> ContextFrame;  // mode 1 only
  std::optional<agentproto::GlobalAgentRoundDone> DoneFrame;        // mode 2 only
  agentproto::GlobalAgentRoundAdjacency AdjacencyFrame;
  RoundTopology Topology;
};

class Manager {
 public:
  // Set by the daemon after construction, before any frame is handled.
  Resolver LLMResolver;
  FrameEmitter Emitter;  // may stay empty: no frame is sent

  std::shared_ptr<Client> LLMClient() const { return client_; }
  std::shared_ptr<classifier::Encoder> Encoder() const { return encoder_; }
  std::shared_ptr<DescriptorService> Descriptor() const { return descriptor_; }

  // A policy's set fields (numbers above 0, texts not empty) replace the
  // working values for every channel; a new Halting follows. Unvalidated.
  void ApplyRoundPolicy(const agentproto::RoutingPolicy* policy);
  roundPolicy Policy() const;
  std::shared_ptr<const Halting> CurrentHalting() const;

  // The same round again only refreshes C_task; another round replaces the
  // channel's state.
  base::Error OnWake(const base::Context& ctx, const agentproto::AgentWake* wake);
  // Records one worker emit in the channel's round (created from the emit
  // when no wake came first).
  base::Error OnAgentEmit(const base::Context& ctx, const std::string& channel_id,
                          const agentproto::GlobalAgentDescriptorEmit* emit);
  // A copy of the channel's round; none without one.
  std::optional<RoundState> SnapshotRoundState(const std::string& channel_id) const;
  // Marks the channel's round halted, whatever its round id.
  base::Error OnHaltSignal(const base::Context& ctx, const agentproto::GlobalAgentRoundDone* done);

  // The round step over a snapshot: sends the adjacency frame itself and
  // returns the context (go on) or done (halt) frame to send.
  base::Result<roundArtifacts> Round(const base::Context& ctx, const std::string& channel_id, int64_t round_id,
                                     const RoundState* snapshot);

  // A test seam: the state map absent, as before construction.
  void dropStateMapForTest();

 private:
  friend base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<Client>,
                                                           std::shared_ptr<classifier::Encoder>,
                                                           std::shared_ptr<DescriptorService>,
                                                           std::shared_ptr<DaemonHost>, const Config&);
  Manager() = default;
  std::shared_ptr<observability::Logger> logger() const;
  // The client of the round's meta-call: the policy's provider when a
  // resolver is installed and resolves one, else LLMClient.
  base::Result<std::shared_ptr<Client>> metaCallClient(const std::string& channel_id, int64_t round_id,
                                                       observability::Logger& log) const;
  // Sends the step's adjacency frame through Emitter, when one is installed.
  void sendAdjacency(const base::Context& ctx, const roundArtifacts& artifacts, observability::Logger& log) const;

  std::shared_ptr<Client> client_;
  std::shared_ptr<classifier::Encoder> encoder_;
  std::shared_ptr<DaemonHost> daemon_;
  std::shared_ptr<DescriptorService> descriptor_;

  mutable std::mutex policyMu_;
  roundPolicy policy_;
  std::shared_ptr<const Halting> halting_;

  mutable std::mutex noMu_;
  std::optional<std::map<std::string, RoundState>> states_;
};

// Validates the configuration first, then needs a client, an encoder and a
// daemon host; an absent descriptor source becomes NoOpDescriptorService.
base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<Client> client,
                                                  std::shared_ptr<classifier::Encoder> encoder,
                                                  std::shared_ptr<DescriptorService> descriptor,
                                                  std::shared_ptr<DaemonHost> daemon, const Config& cfg);

// Round step pieces.
std::string buildSGlobalPrompt(const std::string& channel_id, const std::string& c_task,
                               const std::vector<base::json::Bytes>& mpubs);
base::Result<ManagerResponse> parseManagerResponse(std::string_view reply);
std::string stripReasoning(std::string text);
std::string stripCodeFence(std::string_view text);
agentproto::GlobalAgentRoundAdjacency buildAdjacencyFrame(const RoundTopology* topology, int64_t round_id,
                                                          base::Time at);

}  // namespace manager
