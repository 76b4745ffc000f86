// The round step: one generation of a round, from the workers' emits to the
// manager's verdict.
#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "manager/manager.h"
#include "manager/order.h"
#include "observability/logger.h"

namespace manager {

void ManagerResponse::Normalize() {
  if (CTask.empty() && !CTaskAlt.empty()) CTask = CTaskAlt;
  if (Reason.empty()) Reason = Y ? "converged" : "needs_more_rounds";
}

std::pair<bool, std::string> Halting::Predicate(const ManagerResponse& r) const {
  if (r.Y) return {true, r.Reason};
  if (r.Reason == "not_yet" || !r.Pending.empty()) return {false, r.Reason};
  if (GammaSuccess > 0 && r.Confidence >= GammaSuccess) return {true, "confidence_threshold"};
  return {false, ""};
}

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

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string stripCodeFence(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.starts_with("```json")) s.remove_prefix(7);
  else if (s.starts_with("```")) s.remove_prefix(3);
  if (s.ends_with("```")) s.remove_suffix(3);
  return std::string(TrimSpace(s));
}

base::Result<ManagerResponse> parseManagerResponse(std::string_view reply) {
  if (reply.empty()) return base::Error::New("manager.parseManagerResponse: empty input");
  std::string body = stripCodeFence(stripReasoning(std::string(reply)));
  ManagerResponse r;
  auto value = base::json::Parse(body);
  base::Error err = value.ok() ? (value->is_object() ? base::json::FromValue(*value, r)
                                                     : base::json::TypeError(*value, "object",
                                                                             base::json::Where{nullptr, "ManagerResponse"}))
                               : value.error();
  if (err) {
    std::string_view head(body);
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

base::Result<roundArtifacts> Manager::Round(const base::Context& ctx, const std::string& channel_id,
                                            int64_t round_id, const RoundState* snap) {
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

  // The workers' own texts win; the descriptor service fills in agents that
  // have not emitted any. A failed refresh only leaves those out.
  std::map<std::string, WorkerDescriptors> descs = snap->Descriptors;
  if (descriptor_) {
    auto refreshed = descriptor_->RefreshAll(ctx, channel_id, round_id);
    if (refreshed.ok()) {
      for (const auto& e : *refreshed) descs.emplace(e.AgentID, WorkerDescriptors{e.SQText, e.SKText});
    }
  }
  std::vector<emittedDescriptor> emitted;
  for (const auto& [agent, d] : descs) emitted.push_back({agent, d.NeedText, d.OfferText});

  RoundTopology topology = NewRoundTopology(round_id, std::move(emitted), tau);
  topology.EncodeVectors(ctx, EncodeWith(encoder_));
  topology.ComputeRelevance();
  topology.ComputeAdjacency();

  AggregationOrder order{strategy, &topology, std::nullopt};
  std::vector<std::string> sigma;
  if (auto o = order.Compute()) {
    sigma = std::move(*o);
  } else {
    sigma = topology.Agents;
    if (sigma.size() >= 2) std::sort(sigma.begin(), sigma.end());
  }

  const std::vector<std::string>& used = sigma.empty() ? snap->Sigma : sigma;
  std::vector<base::json::Bytes> mpubs;
  for (const auto& agent : used) {
    auto m = snap->MPubs.find(agent);
    mpubs.push_back(m == snap->MPubs.end() ? base::json::Bytes{} : m->second);
  }

  const std::string s_global = buildSGlobalPrompt(channel_id, snap->CTaskPrev, mpubs);

  std::shared_ptr<Client> client = client_;
  if (LLMResolver) {
    std::string provider, model;
    int timeout_ms;
    {
      std::lock_guard<std::mutex> lock(policyMu_);
      provider = policy_.ProviderID;
      model = policy_.ModelID;
      timeout_ms = policy_.TimeoutMs;
    }
    if (!provider.empty()) {
      auto resolved = LLMResolver(provider, model, timeout_ms);
      if (!resolved.ok())
        return base::Errorf("manager.Round: resolve provider %q for the meta-call: %w", provider, resolved.error());
      if (*resolved) {
        log->Info("manager.round.llm_provider", {{"channel_id", channel_id},
                                                 {"round_id", round_id},
                                                 {"provider_id", provider},
                                                 {"model_id", model}});
        client = *resolved;
      }
    }
  }

  auto reply = client->Complete(ctx, prompt, s_global);
  if (!reply.ok()) return base::Errorf("manager.Round: LLM call: %w", reply.error());
  auto answer = parseManagerResponse(*reply);
  if (!answer.ok()) return base::Errorf("manager.Round: parse LLM response: %w", answer.error());

  std::shared_ptr<const Halting> halting = CurrentHalting();
  auto [halt, reason] = (halting ? *halting : Halting{}).Predicate(*answer);
  if (!halt && snap->RosterExhausted) {
    halt = true;
    reason = "roster_exhausted";
  }

  const base::Time now = base::Time::Now();
  roundArtifacts a;
  a.Y = halt;
  a.CTask = answer->CTask;
  a.Confidence = answer->Confidence;
  a.Reason = reason;
  a.MPubs = mpubs;
  a.Sigma = sigma;
  a.ChannelID = channel_id;
  a.RoundID = round_id;
  a.EmittedAt = now;
  a.AdjacencyFrame = buildAdjacencyFrame(&topology, round_id, now);
  if (halt) {
    a.Mode = ModeEmitDone;
    agentproto::GlobalAgentRoundDone done;
    done.ChannelID = channel_id;
    done.RoundID = round_id;
    done.Y = true;
    done.Confidence = answer->Confidence;
    done.Reason = reason;
    done.Pending = answer->Pending;
    done.TMaxHit = false;
    done.EmittedAt = now;
    a.DoneFrame = std::move(done);
  } else {
    a.Mode = ModeEmitContext;
    agentproto::GlobalAgentRoundContext next;
    next.ChannelID = channel_id;
    next.RoundID = round_id;
    next.CTask = answer->CTask;
    next.MPubs = mpubs;
    next.Sigma = sigma;
    next.Generation = snap->Generation;
    next.EmittedAt = now;
    a.ContextFrame = std::move(next);
  }

  if (Emitter) {
    const std::string frame_type(agentproto::GlobalAgentRoundAdjacency::kJsonName);
    const size_t edge_count = a.AdjacencyFrame.Edges.size();
    std::vector<observability::Attr> attrs{{"channel_id", channel_id},
                                           {"round_id", round_id},
                                           {"frame_type", frame_type},
                                           {"edge_count", edge_count}};
    log->Debug("manager.emitter.send.start", attrs);
    if (base::Error err = Emitter(ctx, a.AdjacencyFrame)) {
      auto failed = attrs;
      failed.push_back({"err", err});
      log->Warn("manager.emitter.send.failed", failed);
    } else {
      log->Debug("manager.emitter.send.ok", attrs);
    }
  }

  log->Info("manager.round.finish", {{"channel_id", channel_id},
                                     {"round_id", round_id},
                                     {"y", halt},
                                     {"reason", reason},
                                     {"pending", answer->Pending},
                                     {"confidence", answer->Confidence},
                                     {"adjacency_edge_count", a.AdjacencyFrame.Edges.size()},
                                     {"sigma_len", sigma.size()},
                                     {"mpubs_count", mpubs.size()}});
  a.Topology = std::move(topology);
  return a;
}

}  // namespace manager
