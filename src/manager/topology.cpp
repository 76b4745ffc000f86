/*
 * Builds one round's agent graph. NewRoundTopology collects distinct agent ids, EncodeVectors
 * turns each agent's first need and offer texts into vectors, and ComputeRelevance scores every
 * need-offer pair by cosine. ComputeAdjacency keeps the pairs above TauEdge as edges. Each step
 * reads the maps the one before it filled.
 */
#include "manager/topology.h"

#include <cmath>
#include <set>

#include "classifier/encoder.h"
#include "observability/log.h"

namespace manager {

EncodeFunc EncodeWith(std::shared_ptr<classifier::Encoder> encoder) {
  if (!encoder) return {};
  // The lambda holds the shared_ptr, so the encoder lives as long as the function. A null encoder
  // gives an empty function, which EncodeVectors treats as nothing to encode.
  return [encoder](const base::Context& ctx, const std::string& text) { return encoder->Encode(ctx, text); };
}

RoundTopology NewRoundTopology(int64_t round_id, std::vector<emittedDescriptor> descriptors, float tau) {
  RoundTopology t;
  t.RoundID = round_id;
  std::set<std::string> seen;
  for (const auto& d : descriptors) {
    if (d.AgentID.empty() || !seen.insert(d.AgentID).second) continue;
    t.Agents.push_back(d.AgentID);
  }
  // The edge threshold has its own default, not the routing threshold's.
  t.TauEdge = tau <= 0 ? kDefaultTopologyTau : tau;
  // All descriptors are kept, duplicates and empty ids included; EncodeVectors uses the first one
  // per agent.
  t.Descriptors = std::move(descriptors);
  return t;
}

namespace {

// One text of one agent into `into`; failures go to the plain log, which
// the daemon's logging turns into records.
void EncodeInto(const base::Context& ctx, const EncodeFunc& encode, const std::string& agent, const std::string& text,
                const char* which, std::map<std::string, std::vector<float>>& into) {
  if (text.empty()) return;
  auto vec = encode(ctx, text);
  if (!vec.ok()) {
    observability::Logf("round_topology: encode %s failed for agent %s: %v", which, agent, vec.error());
    return;
  }
  if (vec->empty()) {
    observability::Logf("round_topology: encode %s returned an empty vector for agent %s", which, agent);
    return;
  }
  into[agent] = std::move(*vec);
}

}  // namespace

void RoundTopology::EncodeVectors(const base::Context& ctx, const EncodeFunc& encode) {
  if (!encode) return;
  for (const auto& agent : Agents) {
    const emittedDescriptor* first = nullptr;
    for (const auto& d : Descriptors) {
      if (d.AgentID == agent) {
        first = &d;
        break;
      }
    }
    if (!first) continue;
    EncodeInto(ctx, encode, agent, first->SQText, "s_q", QVecs);
    EncodeInto(ctx, encode, agent, first->SKText, "s_k", KVecs);
  }
}

float cosine(const std::vector<float>& u, const std::vector<float>& v) {
  float c = classifier::Cosine(u, v);
  return std::isnan(c) ? 0 : c;
}

void RoundTopology::ComputeRelevance() {
  RelevanceTable.clear();
  // Starts at -1, the lowest cosine, so a round with no scored pair logs max=-1.0000.
  float max = -1;
  for (const auto& a : Agents) {
    auto q = QVecs.find(a);
    if (q == QVecs.end()) continue;
    for (const auto& b : Agents) {
      auto k = KVecs.find(b);
      if (k == KVecs.end()) continue;
      float r = cosine(q->second, k->second);
      RelevanceTable[{a, b}] = r;
      if (r > max) max = r;
    }
  }
  observability::Logf("round_topology: relevance matrix agents=%d q_vecs=%d k_vecs=%d pairs=%d max=%.4f tau=%.4f",
                      Agents.size(), QVecs.size(), KVecs.size(), RelevanceTable.size(), max, TauEdge);
}

void RoundTopology::ComputeAdjacency() {
  Edges.clear();
  for (const auto& i : Agents) {
    for (const auto& j : Agents) {
      // Relevance(j, i) is j's need against i's offer, so i's list holds the agents its offer
      // serves. Example with tau 0.6: 0.61 adds j, exactly 0.6 does not, and a pair missing from
      // the table reads 0.
      if (j != i && Relevance(j, i) > TauEdge) Edges[i].push_back(j);
    }
  }
}

float RoundTopology::Relevance(const std::string& a, const std::string& b) const {
  auto it = RelevanceTable.find({a, b});
  return it == RelevanceTable.end() ? 0 : it->second;
}

}  // namespace manager
