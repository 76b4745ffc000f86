// The round step: one generation of a round, from the workers' emits to the
// manager's verdict.
#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "manager/manager.h"
#include "manager/order.h"
#include "observability/logger.h"

namespace manager {

// Runs after decoding. A reply that filled only CTaskAlt still yields CTask, and an empty reason
// becomes "converged" or "needs_more_rounds" according to y, so every parsed response carries a
// reason.
void ManagerResponse::Normalize() {
  if (CTask.empty() && !CTaskAlt.empty()) CTask = CTaskAlt;
  if (Reason.empty()) Reason = Y ? "converged" : "needs_more_rounds";
}

// Precedence: an explicit y halts with the model's reason; then "not_yet" or any pending text
// blocks the confidence rule; the threshold only counts when GammaSuccess is above zero. Example
// with GammaSuccess 0.8 and confidence 0.9: reason "needs_more_rounds" with empty pending gives
// {true, "confidence_threshold"}, while pending "reply to b" gives {false, "needs_more_rounds"}.
std::pair<bool, std::string> Halting::Predicate(const ManagerResponse& r) const {
  if (r.Y) return {true, r.Reason};
  if (r.Reason == "not_yet" || !r.Pending.empty()) return {false, r.Reason};
  if (GammaSuccess > 0 && r.Confidence >= GammaSuccess) return {true, "confidence_threshold"};
  return {false, ""};
}

// Removes every <think>…</think> span, tags included, and cuts the text at an unclosed <think>.
// Example: "a<think>x</think>b<think>y" becomes "ab<think>y" on the first pass and "ab" on the
// second.
std::string stripReasoning(std::string text) {
  for (;;) {
    size_t open = text.find("<think>");
    if (open == std::string::npos) return text;
    size_t close = text.find("</think>", open);
    if (close == std::string::npos) return text.substr(0, open);
    text.erase(open, close + std::string_view("</think>").size() - open);
  }
}

namespace {

// Trims only the six ASCII whitespace bytes listed. The result views the caller's buffer, so it
// must not outlive that buffer.
std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// "```json" is tested before "```" so that the language tag is not left in the body, and at most
// one fence is removed from each end. Example: "```json", a newline, {"y":true}, a newline and
// "```" become {"y":true}.
std::string stripCodeFence(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with("```json")) s.remove_prefix(7);
  else if (s.starts_with("```")) s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(TrimSpace(s));
}

base::Result<ManagerResponse> parseManagerResponse(std::string_view reply) {
  if (reply.empty()) return base::Error::New("manager.parseManagerResponse: empty input");
  // Reasoning is stripped before fences so that a reply opening with a <think> block still starts
  // with the fence.
  std::string body = stripCodeFence(stripReasoning(std::string(reply)));
  ManagerResponse r;
  auto value = base::json::Parse(body);
  // Three failures share one error path: invalid JSON, a top-level value that is not an object,
  // and a field that does not decode.
  base::Error err = value.ok() ? (value->is_object() ? base::json::FromValue(*value, r)
                                                     : base::json::TypeError(*value, "object",
                                                                             base::json::Where{nullptr, "ManagerResponse"}))
                               : value.error();
  if (err) {
    std::string_view head(body);
    // The quoted prefix comes from the cleaned body and is at most 160 bytes; substr also handles
    // shorter bodies.
    return base::Errorf("decode manager response: %w (body starts: %q)", err, head.substr(0, 160));
  }
  r.Normalize();
  return r;
}

std::string buildSGlobalPrompt(const std::string& channel_id, const std::string& c_task,
                               const std::vector<base::json::Bytes>& mpubs) {
  std::string out = "channel_id: " + channel_id + "\n";
  out += "c_task^(t):\n  ";
  out += c_task.empty() ? "<empty — first round>" : c_task;
  out += "\n\npublic messages (σ-ordered):\n";
  if (mpubs.empty()) return out + "  <none>";
  for (size_t i = 0; i < mpubs.size(); ++i)
    out += base::Sprintf("  [agent σ-index %d]\n    %s\n", i, std::string_view(mpubs[i].data));
  return out;
}

// Edges follow Agents order, then each agent's Edges list. Self-loops and agents without an Edges
// entry add nothing. Each edge is weighted by Relevance(to, from), the reverse of the edge's
// direction. A null topology yields a frame with only the round id and the time.
agentproto::GlobalAgentRoundAdjacency buildAdjacencyFrame(const RoundTopology* t, int64_t round_id, base::Time at) {
  agentproto::GlobalAgentRoundAdjacency f;
  f.RoundID = round_id;
  f.EmittedAt = at;
  if (!t) return f;
  for (const auto& from : t->Agents) {
    auto edges = t->Edges.find(from);
    if (edges == t->Edges.end()) continue;
    for (const auto& to : edges->second) {
      if (to == from) continue;
      f.Edges.push_back({from, to, t->Relevance(to, from)});
    }
  }
  return f;
}

namespace {

// The step's descriptors: the workers' own texts win; the descriptor
// service fills in agents that have not emitted any. A failed refresh only
// leaves those out.
std::map<std::string, WorkerDescriptors> stepDescriptors(const base::Context& ctx, DescriptorService* service,
                                                         const std::string& channel_id, int64_t round_id,
                                                         const RoundState& snap) {
  // emplace leaves an existing key untouched, which is how the snapshot's entries win. The refresh
  // error itself is dropped here.
  std::map<std::string, WorkerDescriptors> descs = snap.Descriptors;
  if (!service) return descs;
  auto refreshed = service->RefreshAll(ctx, channel_id, round_id);
  if (refreshed.ok()) {
    for (const auto& e : *refreshed) descs.emplace(e.AgentID, WorkerDescriptors{e.SQText, e.SKText});
  }
  return descs;
}

RoundTopology buildRoundTopology(const base::Context& ctx, int64_t round_id,
                                 const std::map<std::string, WorkerDescriptors>& descs, float tau,
                                 const std::shared_ptr<classifier::Encoder>& encoder) {
  std::vector<emittedDescriptor> emitted;
  // descs is a std::map, so emitted lists agents in byte order. Encoding, relevance and adjacency
  // then run on the topology in this order.
  for (const auto& [agent, d] : descs) emitted.push_back({agent, d.NeedText, d.OfferText});
  RoundTopology topology = NewRoundTopology(round_id, std::move(emitted), tau);
  topology.EncodeVectors(ctx, EncodeWith(encoder));
  topology.ComputeRelevance();
  topology.ComputeAdjacency();
  return topology;
}

// σ by the policy's strategy; without one, the topology's agents in byte
// order.
std::vector<std::string> aggregationOrder(const std::string& strategy, RoundTopology& topology) {
  // A fresh AggregationOrder is built on each step, so no cached Order carries over between
  // rounds.
  AggregationOrder order{strategy, &topology, std::nullopt};
  if (auto o = order.Compute()) return std::move(*o);
  std::vector<std::string> sigma = topology.Agents;
  if (sigma.size() >= 2) std::sort(sigma.begin(), sigma.end());
  return sigma;
}

// One entry per agent of the order, empty for an agent without a public
// message; a worker outside the order contributes nothing.
std::vector<base::json::Bytes> orderMPubsBySigma(const std::vector<std::string>& order,
                                                 const std::map<std::string, base::json::Bytes>& mpubs) {
  // out has one entry per agent of order, at the same position, which buildSGlobalPrompt's σ-index
  // relies on.
  std::vector<base::json::Bytes> out;
  for (const auto& agent : order) {
    auto m = mpubs.find(agent);
    out.push_back(m == mpubs.end() ? base::json::Bytes{} : m->second);
  }
  return out;
}

// The halting rule, then the roster: a round whose every roster member has
// spoken halts.
std::pair<bool, std::string> haltingVerdict(const Halting* halting, const ManagerResponse& answer,
                                            bool roster_exhausted) {
  // A missing policy uses a default-constructed Halting. Roster exhaustion only turns a non-halt
  // into a halt: {false, "not_yet"} with an exhausted roster becomes {true, "roster_exhausted"},
  // while a halt keeps its own reason.
  auto [halt, reason] = (halting ? *halting : Halting{}).Predicate(answer);
  if (!halt && roster_exhausted) return {true, "roster_exhausted"};
  return {halt, reason};
}

// What a step produced: the done frame when it halts, else the context
// frame of the next generation.
roundArtifacts buildArtifacts(const std::string& channel_id, int64_t round_id, const RoundState& snap,
                              const ManagerResponse& answer, bool halt, const std::string& reason,
                              std::vector<base::json::Bytes> mpubs, std::vector<std::string> sigma,
                              const RoundTopology& topology) {
  // One timestamp stamps the artifacts, the adjacency frame and whichever frame Mode selects. Only
  // that one of DoneFrame and ContextFrame is filled.
  const base::Time now = base::Time::Now();
  roundArtifacts a;
  a.Y = halt;
  a.CTask = answer.CTask;
  a.Confidence = answer.Confidence;
  a.Reason = reason;
  a.MPubs = std::move(mpubs);
  a.Sigma = std::move(sigma);
  a.ChannelID = channel_id;
  a.RoundID = round_id;
  a.EmittedAt = now;
  a.AdjacencyFrame = buildAdjacencyFrame(&topology, round_id, now);
  if (halt) {
    a.Mode = ModeEmitDone;
    agentproto::GlobalAgentRoundDone done;
    done.ChannelID = channel_id;
    done.RoundID = round_id;
    // Y is true whenever the step halts, even when the halt came from confidence or the roster and
    // the model answered y false.
    done.Y = true;
    done.Confidence = answer.Confidence;
    done.Reason = reason;
    done.Pending = answer.Pending;
    done.TMaxHit = false;
    done.EmittedAt = now;
    a.DoneFrame = std::move(done);
  } else {
    a.Mode = ModeEmitContext;
    agentproto::GlobalAgentRoundContext next;
    next.ChannelID = channel_id;
    next.RoundID = round_id;
    next.CTask = answer.CTask;
    next.MPubs = a.MPubs;
    next.Sigma = a.Sigma;
    // Generation is copied unchanged from the snapshot; this step does not advance it.
    next.Generation = snap.Generation;
    next.EmittedAt = now;
    a.ContextFrame = std::move(next);
  }
  return a;
}

}  // namespace

// The default client_ is used when no resolver is wired, when the policy names no provider, or
// when the resolver returns an empty client; only a resolver error fails the step. The policy
// fields are copied under policyMu_ so that the resolver runs without the lock.
base::Result<std::shared_ptr<Client>> Manager::metaCallClient(const std::string& channel_id, int64_t round_id,
                                                              observability::Logger& log) const {
  if (!LLMResolver) return client_;
  std::string provider, model;
  int timeout_ms;
  {
    std::lock_guard<std::mutex> lock(policyMu_);
    provider = policy_.ProviderID;
    model = policy_.ModelID;
    timeout_ms = policy_.TimeoutMs;
  }
  if (provider.empty()) return client_;
  auto resolved = LLMResolver(provider, model, timeout_ms);
  if (!resolved.ok())
    return base::Errorf("manager.Round: resolve provider %q for the meta-call: %w", provider, resolved.error());
  if (!*resolved) return client_;
  log.Info("manager.round.llm_provider",
           {{"channel_id", channel_id}, {"round_id", round_id}, {"provider_id", provider}, {"model_id", model}});
  return *resolved;
}

// Nothing is sent or logged when no Emitter is wired. The failure log reuses the start attributes
// plus the error.
void Manager::sendAdjacency(const base::Context& ctx, const roundArtifacts& a, observability::Logger& log) const {
  if (!Emitter) return;
  const std::string frame_type(agentproto::GlobalAgentRoundAdjacency::kJsonName);
  const size_t edge_count = a.AdjacencyFrame.Edges.size();
  std::vector<observability::Attr> attrs{
      {"channel_id", a.ChannelID}, {"round_id", a.RoundID}, {"frame_type", frame_type}, {"edge_count", edge_count}};
  log.Debug("manager.emitter.send.start", attrs);
  // A failed send is logged and does not fail the step.
  if (base::Error err = Emitter(ctx, a.AdjacencyFrame)) {
    auto failed = attrs;
    failed.push_back({"err", err});
    log.Warn("manager.emitter.send.failed", failed);
  } else {
    log.Debug("manager.emitter.send.ok", attrs);
  }
}

base::Result<roundArtifacts> Manager::Round(const base::Context& ctx, const std::string& channel_id,
                                            int64_t round_id, const RoundState* snap) {
  // A cancelled context and a null snapshot are rejected before any work. The policy is read once
  // under policyMu_, so a concurrent policy change cannot mix fields within one step.
  if (ctx.IsDone()) return ctx.Err();
  if (!snap) return base::Error::New("manager.Round: nil state");
  float tau;
  std::string strategy, prompt;
  {
    std::lock_guard<std::mutex> lock(policyMu_);
    tau = policy_.TauEdge;
    strategy = policy_.SigmaStrategy;
    prompt = policy_.ManagerPrompt;
  }
  if (!client_) return base::Error::New("manager.Round: nil LLMClient (manager not wired)");
  auto log = logger();
  log->Info("manager.round.start", {{"channel_id", channel_id},
                                    {"round_id", round_id},
                                    {"agent_count", snap->Descriptors.size()},
                                    {"c_task_bytes", snap->CTaskPrev.size()}});

  // Pipeline: descriptors, topology, σ, the σ-ordered public messages, then the S_global text for
  // the model.
  const auto descs = stepDescriptors(ctx, descriptor_.get(), channel_id, round_id, *snap);
  RoundTopology topology = buildRoundTopology(ctx, round_id, descs, tau, encoder_);
  std::vector<std::string> sigma = aggregationOrder(strategy, topology);
  // Without σ the public messages follow the workers' first-emit order.
  std::vector<base::json::Bytes> mpubs = orderMPubsBySigma(sigma.empty() ? snap->Sigma : sigma, snap->MPubs);
  const std::string s_global = buildSGlobalPrompt(channel_id, snap->CTaskPrev, mpubs);

  auto client = metaCallClient(channel_id, round_id, *log);
  // Errors from the client, the model call or the parse return before any artifact is built, so a
  // failed step sends no adjacency frame.
  if (!client.ok()) return client.error();
  auto reply = (*client)->Complete(ctx, prompt, s_global);
  if (!reply.ok()) return base::Errorf("manager.Round: LLM call: %w", reply.error());
  auto answer = parseManagerResponse(*reply);
  if (!answer.ok()) return base::Errorf("manager.Round: parse LLM response: %w", answer.error());
  std::shared_ptr<const Halting> halting = CurrentHalting();
  auto [halt, reason] = haltingVerdict(halting.get(), *answer, snap->RosterExhausted);

  roundArtifacts a = buildArtifacts(channel_id, round_id, *snap, *answer, halt, reason, std::move(mpubs),
                                    std::move(sigma), topology);
  // The adjacency frame goes out before the caller sends the context or
  // done frame.
  sendAdjacency(ctx, a, *log);
  log->Info("manager.round.finish", {{"channel_id", channel_id},
                                     {"round_id", round_id},
                                     {"y", halt},
                                     {"reason", reason},
                                     {"pending", answer->Pending},
                                     {"confidence", answer->Confidence},
                                     {"adjacency_edge_count", a.AdjacencyFrame.Edges.size()},
                                     {"sigma_len", a.Sigma.size()},
                                     {"mpubs_count", a.MPubs.size()}});
  // The topology is moved in only after buildArtifacts and sendAdjacency have read it.
  a.Topology = std::move(topology);
  return a;
}

}  // namespace manager
