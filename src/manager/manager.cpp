/*
 * Builds the round manager and keeps its state. NewManager validates the configuration and wires
 * in the dependencies. ApplyRoundPolicy merges host-sent policy into the working values under
 * policyMu_. OnWake, OnAgentEmit and OnHaltSignal update the per-channel RoundState map under
 * noMu_, and SnapshotRoundState copies entries out of it. A channel holds one round at a time: a
 * wake for another round id replaces it, while emits and halts act on whatever round the channel
 * holds.
 */
#include "manager/manager.h"

#include <algorithm>

#include "descriptor/llm_client.h"
#include "observability/log.h"
#include "observability/logger.h"

namespace manager {

base::Result<std::string> descriptorLLMAdapter::Complete(const base::Context& ctx, const std::string& system,
                                                         const std::string& user) {
  if (!inner_) return base::Error::New("descriptorLLMAdapter: nil inner LLMClient");
  descriptor::PromptInput in;
  agentproto::AgentWake message;
  // The user text becomes the text of a single AgentWake message in the prompt input. The system
  // text passes through unchanged.
  message.Text = user;
  in.Message = std::move(message);
  return inner_->Complete(ctx, system, in);
}

std::shared_ptr<Client> NewDescriptorLLMAdapter(std::shared_ptr<descriptor::LLMClient> inner) {
  return std::make_shared<descriptorLLMAdapter>(std::move(inner));
}

std::shared_ptr<const Halting> NewHalting(float gamma_success) {
  auto h = std::make_shared<Halting>();
  h->GammaSuccess = gamma_success;
  return h;
}

base::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<Client> client,
                                                  std::shared_ptr<classifier::Encoder> encoder,
                                                  std::shared_ptr<DescriptorService> descriptor,
                                                  std::shared_ptr<DaemonHost> daemon, const Config& cfg) {
  if (base::Error err = cfg.Validate()) return base::Errorf("manager.NewManager: %w", err);
  if (!client) return base::Error::New("manager.NewManager: nil LLMClient");
  if (!encoder) return base::Error::New("manager.NewManager: nil Encoder");
  if (!daemon) return base::Error::New("manager.NewManager: nil Daemon");
  // The constructor is private and reachable only through this friend, which is why new is used
  // rather than make_shared.
  std::shared_ptr<Manager> m(new Manager());
  m->client_ = std::move(client);
  m->encoder_ = std::move(encoder);
  m->daemon_ = std::move(daemon);
  m->descriptor_ = descriptor ? std::move(descriptor) : std::make_shared<NoOpDescriptorService>();
  m->halting_ = NewHalting(cfg.GammaSuccess);
  // Policy and halting both start from the validated gamma. Provider, model and time-out stay
  // empty or zero until a round policy sets them.
  m->policy_.GammaSuccess = cfg.GammaSuccess;
  m->policy_.SigmaStrategy = cfg.SigmaStrategy;
  m->policy_.TauEdge = cfg.TauEdge;
  m->policy_.ManagerPrompt = cfg.ManagerPrompt;
  m->states_.emplace();
  return m;
}

std::shared_ptr<observability::Logger> Manager::logger() const {
  if (daemon_) {
    // A host that returns no logger falls back to the process default.
    if (auto l = daemon_->Log()) return l;
  }
  return observability::Default();
}

void Manager::ApplyRoundPolicy(const agentproto::RoutingPolicy* p) {
  if (!p) return;
  std::lock_guard<std::mutex> lock(policyMu_);
  // Only set fields overwrite, so a policy carrying gamma 0 keeps the current gamma.
  if (p->GammaSuccess > 0) policy_.GammaSuccess = p->GammaSuccess;
  if (!p->SigmaStrategy.empty()) policy_.SigmaStrategy = p->SigmaStrategy;
  if (p->TauEdge > 0) policy_.TauEdge = p->TauEdge;
  if (!p->ManagerPrompt.empty()) policy_.ManagerPrompt = p->ManagerPrompt;
  if (!p->ProviderID.empty()) policy_.ProviderID = p->ProviderID;
  if (!p->ModelID.empty()) policy_.ModelID = p->ModelID;
  // The 64-bit time-out is capped before narrowing to int, so 5000000000 ms becomes 2147483647.
  if (p->TimeoutMs > 0) policy_.TimeoutMs = static_cast<int>(std::min<int64_t>(p->TimeoutMs, INT32_MAX));
  // A new Halting is built instead of mutating the old one. A caller still holding the previous
  // pointer from CurrentHalting therefore keeps a consistent gamma.
  halting_ = NewHalting(policy_.GammaSuccess);
}

roundPolicy Manager::Policy() const {
  std::lock_guard<std::mutex> lock(policyMu_);
  return policy_;
}

std::shared_ptr<const Halting> Manager::CurrentHalting() const {
  std::lock_guard<std::mutex> lock(policyMu_);
  return halting_;
}

namespace {

RoundState FreshState(const std::string& channel_id, int64_t round_id, std::string c_task, base::Time now) {
  RoundState s;
  s.ChannelID = channel_id;
  s.RoundID = round_id;
  s.CTaskPrev = std::move(c_task);
  s.OpenedAt = now;
  s.UpdatedAt = now;
  return s;
}

bool containsString(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

base::Error Manager::OnWake(const base::Context&, const agentproto::AgentWake* wake) {
  if (!wake) return base::Error::New("manager.OnWake: nil wake");
  const base::Time now = base::Time::Now();
  std::lock_guard<std::mutex> lock(noMu_);
  if (!states_) return base::Error::New("manager.OnWake: RoundState not initialized");
  auto it = states_->find(wake->ChannelID);
  // For the same round id, only CTaskPrev and the timestamp change, and collected emits,
  // descriptors and the halted flag are kept. A different round id discards all of them through
  // FreshState.
  if (it != states_->end() && it->second.RoundID == wake->RoundID) {
    it->second.CTaskPrev = wake->CTask;
    it->second.UpdatedAt = now;
    return {};
  }
  (*states_)[wake->ChannelID] = FreshState(wake->ChannelID, wake->RoundID, wake->CTask, now);
  return {};
}

base::Error Manager::OnAgentEmit(const base::Context&, const std::string& channel_id,
                                 const agentproto::GlobalAgentDescriptorEmit* emit) {
  if (!emit) return base::Error::New("manager.OnAgentEmit: nil emit");
  if (channel_id.empty()) return base::Error::New("manager.OnAgentEmit: empty channelID");
  if (emit->AgentID.empty()) return base::Error::New("manager.OnAgentEmit: emit.AgentID is empty");
  const base::Time now = base::Time::Now();
  std::lock_guard<std::mutex> lock(noMu_);
  if (!states_) return base::Error::New("manager.OnAgentEmit: RoundState not initialized");
  auto it = states_->find(channel_id);
  // An emit that arrives before any wake creates the round from the emit's round id with an empty
  // C_task. An existing state is used even when its round id differs from the emit's.
  if (it == states_->end()) it = states_->emplace(channel_id, FreshState(channel_id, emit->RoundID, "", now)).first;
  RoundState& s = it->second;
  s.MPubs[emit->AgentID] = emit->MPub;
  // Generation only moves forward. An emit from an older generation does not lower it, but its
  // public message still replaces the agent's.
  s.Generation = std::max(s.Generation, emit->Generation);
  // Descriptors are replaced only when at least one text is present, so an emit with both texts
  // empty keeps the agent's earlier texts.
  if (!emit->SQText.empty() || !emit->SKText.empty())
    s.Descriptors[emit->AgentID] = WorkerDescriptors{emit->SQText, emit->SKText};
  // Sigma keeps first-emit order: an agent that emits again is found by a linear search and is not
  // appended twice.
  if (!containsString(s.Sigma, emit->AgentID)) s.Sigma.push_back(emit->AgentID);
  s.UpdatedAt = now;
  return {};
}

std::optional<RoundState> Manager::SnapshotRoundState(const std::string& channel_id) const {
  std::lock_guard<std::mutex> lock(noMu_);
  if (!states_) return std::nullopt;
  auto it = states_->find(channel_id);
  if (it == states_->end()) return std::nullopt;
  return it->second;  // a copy: the maps and the list are the snapshot's own
}

base::Error Manager::OnHaltSignal(const base::Context&, const agentproto::GlobalAgentRoundDone* done) {
  if (!done) return base::Error::New("manager.OnHaltSignal: nil done");
  const base::Time now = base::Time::Now();
  std::lock_guard<std::mutex> lock(noMu_);
  if (!states_) return base::Error::New("manager.OnHaltSignal: RoundState not initialized");
  auto it = states_->find(done->ChannelID);
  // A halt for a channel with no state is ignored without an error, and the round id in done is
  // never compared.
  if (it == states_->end()) return {};
  it->second.Halted = true;
  it->second.UpdatedAt = now;
  return {};
}

void Manager::dropStateMapForTest() {
  std::lock_guard<std::mutex> lock(noMu_);
  // Resetting the optional makes each handler return its "not initialized" error and makes
  // snapshots return none.
  states_.reset();
}

}  // namespace manager
