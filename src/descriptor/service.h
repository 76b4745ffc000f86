// The descriptor service (the "orchestrator" of its logs, metrics and
// configuration): keeps, for every agent this daemon serves, a need text and
// an offer text with their embeddings. After a chat message has woken an
// agent, one pass asks a language model for fresh texts, encodes them, keeps
// them in a cache and uploads the changed ones to the host. When the model
// may not or cannot be used, static texts from the configuration stand in.
// A throttle, a sliding-window call budget and a cap on concurrent model
// calls bound the cost.
//
//   auto svc = descriptor::New(encoder, history, emitter, metrics, cfg);
//   svc->AddServedAgent("a1");
//   svc->OnMessage(root_ctx, wake);   // one pass, in a task of its own
//
// Lock order: mu_ is never held while servedAgentsMu_ or reconciledMu_ is
// taken.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agentproto/global_agent.h"
#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "classifier/encoder.h"
#include "descriptor/llm_client.h"
#include "descriptor/redact.h"
#include "descriptor/types.h"
#include "metrics/registry.h"

namespace observability {
class Logger;
}

namespace descriptor {

// The text encoder: one operation, a text into a vector.
using Classifier = classifier::Encoder;

// Recent messages of a channel, oldest first.
class ChannelHistory {
 public:
  virtual ~ChannelHistory() = default;
  virtual std::vector<Message> Recent(const std::string& channel_id, int count) = 0;
};

// Uploads changed descriptors. `cache` is a copy, never the live map.
class DescriptorEmitter {
 public:
  virtual ~DescriptorEmitter() = default;
  virtual base::Error PushDirty(const base::Context& ctx, const std::map<std::string, Descriptors>& cache,
                                const std::vector<std::string>& dirty) = 0;
};

class Budget {
 public:
  virtual ~Budget() = default;
  virtual bool Exceeded() = 0;
  virtual void Record() = 0;
};

// The clock of the throttle, the budget and the entries' times.
using Clock = std::function<base::Time()>;

// One throttle for every channel and agent: a pass is allowed when the last
// allowed one lies at least the window back, and only to the pass that wins
// the swap of the last time.
class Throttler {
 public:
  Throttler(int64_t window_ms, Clock now);
  bool Allow();
  void SetWindowMs(int64_t ms) { windowMs_.store(ms); }

 private:
  std::atomic<int64_t> lastCallNs_{0};
  std::atomic<int64_t> windowMs_;
  Clock now_;
};

// At most maxCalls model calls inside the sliding window; a cap of 0 is
// always exceeded.
class WindowedBudget final : public Budget {
 public:
  WindowedBudget(std::chrono::nanoseconds window, int max_calls, Clock now);
  bool Exceeded() override;
  void Record() override;
  // A negative cap becomes 0.
  void SetCap(int max_calls, std::chrono::nanoseconds window);

 private:
  std::mutex mu_;
  std::chrono::nanoseconds window_;
  int maxCalls_;
  std::vector<base::Time> log_;  // call times, oldest first
  Clock now_;
};

std::shared_ptr<WindowedBudget> NewWindowedBudget(std::chrono::nanoseconds window, int max_calls, Clock now = {});

// The seven corund_orchestrator_* instruments.
struct Metrics {
  metrics::Counter* LLMCallsTotal = nullptr;
  metrics::Histogram* LLMCallDurationSeconds = nullptr;
  metrics::CounterVec* FallbackTotal = nullptr;       // label "reason"
  metrics::CounterVec* EncoderErrorsTotal = nullptr;  // label "kind"
  metrics::Counter* EmissionTotal = nullptr;
  metrics::Counter* ThrottledTotal = nullptr;
  metrics::Counter* OrchestratorRestarts = nullptr;  // counted by the hub's supervisor
  std::shared_ptr<metrics::Registry> owned;          // the private registry when none was given
};

// Registers the instruments on `registry`, or on a registry of their own
// when it is null.
std::shared_ptr<Metrics> NewMetrics(metrics::Registry* registry);

// Where a pass's collaborators come from besides the configuration; the
// defaults are the real ones.
struct Options {
  Clock Now;                                 // base::Time::Now
  std::shared_ptr<observability::Logger> Log;  // the process logger
  // The model client; built from the configuration's provider when absent.
  std::shared_ptr<LLMClient> LLM;
  // Bounds of one served-agent call and of a whole reconciliation.
  std::chrono::milliseconds ServedAgentsTimeout{5000};
  std::chrono::milliseconds ReconcileTimeout{10000};
};

class Descriptor {
 public:
  Descriptor(std::shared_ptr<Classifier> classifier, std::shared_ptr<ChannelHistory> history,
             std::shared_ptr<DescriptorEmitter> emitter, std::shared_ptr<Metrics> metrics, Config cfg,
             Options opts);

  // One pass for one woken message; failures are counted and logged.
  void OnMessage(const base::Context& ctx, const agentproto::AgentWake& wake);

  // Applies a configuration fetched from the host: texts when not empty,
  // numbers when above 0, the served list when not empty, the stamp when
  // given.
  void UpdateConfig(const std::string& prompt, int throttle_ms, int max_calls, int window_seconds,
                    const std::string& action, const std::vector<std::string>& serve_agents,
                    const std::string& updated_at);

  std::vector<std::string> ServedAgents() const;
  void AddServedAgent(const std::string& agent_id);
  void RemoveServedAgent(const std::string& agent_id);

  // Makes sure the host holds a served-agent record for every configured
  // agent in the channel; once per channel and served set, again after a
  // failure.
  void ReconcileServedAgents(const base::Context& ctx, const std::string& channel_id);

  std::map<std::string, Descriptors> Snapshot() const;

  // Blocks until ctx ends and returns its error.
  base::Error Run(const base::Context& ctx);

  std::shared_ptr<observability::Logger> Log() const { return log_; }
  std::shared_ptr<descriptor::LLMClient> LLMClient() const { return llm_; }
  descriptor::Budget& Budget() { return *budget_; }
  Config HostConfig() const;
  bool DescriptorDisabled() const { return disabled_.load(); }
  void SetDescriptorDisabled(bool v) { disabled_.store(v); }
  const std::shared_ptr<Metrics>& metrics() const { return metrics_; }
  // The capacity of the model-call slot queue.
  int Slots() const { return slotCap_; }

 private:
  // Falls back to the static texts and applies the configured action.
  void onBudgetExceeded(const std::vector<std::string>& agents);
  // The model call of a pass and what follows from its answer: the static
  // texts after a failed call, the new texts stored and uploaded after a
  // good one.
  void askModel(const base::Context& ctx, const agentproto::AgentWake& wake, const std::vector<std::string>& agents,
                int64_t version);
  PromptInput promptInput(const agentproto::AgentWake& wake, const std::vector<std::string>& agents,
                          const Config& cfg) const;
  // Encodes and caches the answer's texts of the served agents, under mu_;
  // the ids whose texts changed.
  std::vector<std::string> storeAnswer(const base::Context& ctx, const std::map<std::string, Descriptors>& answer,
                                       int64_t version);
  // The text's vector; nothing (counted by kind and logged) when encoding
  // fails.
  std::optional<std::vector<float>> encodeAnswerText(const base::Context& ctx, const std::string& agent_id,
                                                     const std::string& text, const std::string& kind);
  void fallbackToStatic(const std::vector<std::string>& agents, const std::string& reason);
  void push(const base::Context& ctx, std::vector<std::string> dirty, bool log_failure);
  bool takeSlot(const base::Context& ctx);
  void giveSlot();

  std::shared_ptr<descriptor::LLMClient> llm_;
  std::shared_ptr<Classifier> classifier_;
  std::shared_ptr<ChannelHistory> history_;
  std::shared_ptr<DescriptorEmitter> emitter_;
  Options opts_;

  mutable std::mutex mu_;  // over cache_, config_ and unpushed_
  Config config_;
  std::map<std::string, Descriptors> cache_;
  // Ids whose last upload failed: the cache already holds their texts, so
  // they are pushed again at every pass until an upload succeeds.
  std::set<std::string> unpushed_;

  std::atomic<int64_t> emissionVersion_{0};
  std::shared_ptr<Metrics> metrics_;
  Throttler throttler_;

  // The model-call slots: a counter under its own lock, so a pass waiting
  // for one also watches its context.
  int slotCap_;
  std::mutex slotMu_;
  std::condition_variable slotFreed_;
  int slotsHeld_ = 0;

  std::shared_ptr<WindowedBudget> budget_;
  std::shared_ptr<Redactor> redactor_;
  std::shared_ptr<observability::Logger> log_;
  std::map<std::string, Descriptors> staticText_;
  std::atomic<bool> disabled_{false};

  mutable std::shared_mutex servedAgentsMu_;
  std::set<std::string> servedAgents_;

  std::mutex reconciledMu_;
  std::map<std::string, std::string> reconciledChannels_;  // channel -> served-set key
};

// Builds the service. A slot capacity of 0 or below would let no pass take
// a slot (or build no queue), so it is taken as 1, logged once here.
std::shared_ptr<Descriptor> New(std::shared_ptr<Classifier> classifier, std::shared_ptr<ChannelHistory> history,
                                std::shared_ptr<DescriptorEmitter> emitter, std::shared_ptr<Metrics> metrics,
                                const Config& cfg, Options opts = {});

// A model answer: one JSON object from agent id to {needText, offerText}.
// Failures: "parse: empty response", "parse: <why>" (text around the
// object, code fences and prose included).
base::Result<std::map<std::string, Descriptors>> parseDescriptorResponse(std::string_view text);

// Whether an error is a time-out: the deadline-exceeded error in its chain.
bool isTimeout(const base::Error& err);

}  // namespace descriptor
