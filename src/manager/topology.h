// The shape of one round: which agent offers what another needs.
//
// An agent's need text (s_q) and offer text (s_k) are encoded with the
// daemon's sentence encoder; the relevance of the ordered pair (a, b) is
// the cosine of a's need vector and b's offer vector, and an edge runs from
// b to a when it exceeds tau_edge: b offers what a needs. The round step
// calls NewRoundTopology, EncodeVectors, ComputeRelevance, ComputeAdjacency
// and AggregationOrder::Compute in that order. A topology belongs to one
// round step and needs no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace classifier {
class Encoder;
}

namespace manager {

// One agent's texts for a topology.
struct emittedDescriptor {
  std::string AgentID;
  std::string SQText;  // need
  std::string SKText;  // offer
};

using EncodeFunc = std::function<base::Result<std::vector<float>>(const base::Context&, const std::string&)>;

// Encodes through the daemon's text encoder (an empty function for none).
EncodeFunc EncodeWith(std::shared_ptr<classifier::Encoder> encoder);

inline constexpr float kDefaultTopologyTau = 0.6f;

struct RoundTopology {
  int64_t RoundID = 0;
  // The distinct non-empty agent ids of the descriptors, first place kept.
  std::vector<std::string> Agents;
  std::map<std::string, std::vector<float>> QVecs;  // need vectors
  std::map<std::string, std::vector<float>> KVecs;  // offer vectors
  // (a, b) -> cosine of a's need vector and b's offer vector.
  std::map<std::pair<std::string, std::string>, float> RelevanceTable;
  // agent -> the agents whose need its offer meets, in agent order. An agent
  // with no such agent has no entry.
  std::map<std::string, std::vector<std::string>> Edges;
  float TauEdge = kDefaultTopologyTau;
  std::vector<emittedDescriptor> Descriptors;

  // Encodes each agent's non-empty need and offer text (the first
  // descriptor of the agent counts). A failed or empty encoding is logged
  // and leaves that vector out; the others go on.
  void EncodeVectors(const base::Context& ctx, const EncodeFunc& encode);
  // Fills the relevance table for every pair with a need vector and an
  // offer vector (self-pairs included) and logs one summary line.
  void ComputeRelevance();
  // An edge j in i's list when Relevance(j, i) is strictly above TauEdge
  // (never a self-edge).
  void ComputeAdjacency();
  // Zero for a pair not in the table.
  float Relevance(const std::string& a, const std::string& b) const;
};

// Agents in first-seen order, empty ids skipped; a tau of 0 or below is 0.6.
RoundTopology NewRoundTopology(int64_t round_id, std::vector<emittedDescriptor> descriptors, float tau);

// The topology's cosine: the sentence encoder's, with a NaN (a vector
// holding NaN or infinities) read as 0 so it can never form an edge.
float cosine(const std::vector<float>& u, const std::vector<float>& v);

}  // namespace manager
