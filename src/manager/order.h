// The aggregation order sigma: the order in which a round reads its agents'
// public messages, so that an agent comes before the agents that need what
// it offers. "Byte order" below compares agent ids as byte strings.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "manager/topology.h"

namespace manager {

// The order in which the round reads the agents' public messages.
struct AggregationOrder {
  std::string Strategy;  // "topo_sort" (also any unknown value), "greedy_break", "lexical"
  const RoundTopology* Topology = nullptr;
  std::optional<std::vector<std::string>> Order;  // the last computed

  // No topology gives no order.
  std::optional<std::vector<std::string>> Compute();
};

// Kahn's algorithm over a queue kept in byte order; agents left on or behind
// a cycle follow in byte order.
std::vector<std::string> TopoSort(const RoundTopology& t);
// Topological while some agent has no incoming edge; otherwise the agent
// with the fewest incoming edges (byte order on ties) breaks the cycle.
std::vector<std::string> BreakCycle(const RoundTopology& t);
// The agents in byte order; no order when there are none.
std::optional<std::vector<std::string>> Lexical(const RoundTopology& t);

}  // namespace manager
