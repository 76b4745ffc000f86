/*
 * Computes σ, the order in which a round reads its agents' public messages, from a RoundTopology's
 * Agents list and its Edges map of agent to target agents. AggregationOrder::Compute picks one of
 * three functions by Strategy and caches the result in Order, and all three only read the
 * topology. TopoSort and BreakCycle both skip self-edges and fall back to byte order when edges
 * form a cycle. TopoSort appends the whole stuck remainder at once, while BreakCycle frees one
 * agent and resumes the topological pass.
 */
#include "manager/order.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>

namespace manager {

// A null Topology also clears the cached Order. Only Lexical returns no order for an empty agent
// list; TopoSort and BreakCycle return an empty one.
std::optional<std::vector<std::string>> AggregationOrder::Compute() {
  if (!Topology) {
    Order.reset();
    return Order;
  }
  if (Strategy == "lexical") Order = Lexical(*Topology);
  else if (Strategy == "greedy_break") Order = BreakCycle(*Topology);
  else Order = TopoSort(*Topology);
  return Order;
}

std::optional<std::vector<std::string>> Lexical(const RoundTopology& t) {
  if (t.Agents.empty()) return std::nullopt;
  std::vector<std::string> out = t.Agents;
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> TopoSort(const RoundTopology& t) {
  std::map<std::string, int> indeg;
  for (const auto& a : t.Agents) indeg[a] = 0;
  for (const auto& [from, targets] : t.Edges)
    for (const auto& to : targets)
      if (to != from) ++indeg[to];

  std::vector<std::string> queue;
  for (const auto& a : t.Agents)
    if (indeg[a] == 0) queue.push_back(a);
  std::sort(queue.begin(), queue.end());

  std::vector<std::string> order;
  std::set<std::string> placed;
  while (!queue.empty()) {
    std::string next = queue.front();
    queue.erase(queue.begin());
    order.push_back(next);
    placed.insert(next);
    auto edges = t.Edges.find(next);
    if (edges == t.Edges.end()) continue;
    for (const auto& to : edges->second) {
      if (to == next) continue;
      if (--indeg[to] == 0) {
        queue.push_back(to);
        std::sort(queue.begin(), queue.end());
      }
    }
  }
  // Example: agents a, b, c with edges a→b, b→a and c→a give indeg a=2, b=1, c=0. Only c is
  // placed, which drops a to 1, so a and b follow in byte order: [c, a, b].
  if (order.size() < t.Agents.size()) {
    // Cycles, and everything behind them, in byte order.
    std::vector<std::string> rest;
    for (const auto& a : t.Agents)
      if (indeg[a] > 0 && !placed.count(a)) rest.push_back(a);
    std::sort(rest.begin(), rest.end());
    order.insert(order.end(), rest.begin(), rest.end());
  }
  return order;
}

std::vector<std::string> BreakCycle(const RoundTopology& t) {
  std::vector<std::string> remaining = t.Agents;
  std::set<std::string> left(remaining.begin(), remaining.end());
  std::vector<std::string> order;
  auto take = [&](const std::string& a) {
    order.push_back(a);
    left.erase(a);
    remaining.erase(std::find(remaining.begin(), remaining.end(), a));
  };
  // indeg is rebuilt on each pass over the agents still left, counting only edges between two of
  // them.
  while (!remaining.empty()) {
    std::map<std::string, int> indeg;
    for (const auto& a : remaining) indeg[a] = 0;
    for (const auto& [from, targets] : t.Edges) {
      if (!left.count(from)) continue;
      for (const auto& to : targets)
        if (to != from && left.count(to)) ++indeg[to];
    }
    std::deque<std::string> queue;
    for (const auto& [a, d] : indeg)  // std::map: byte order
      if (d == 0) queue.push_back(a);
    if (!queue.empty()) {
      // Plain Kahn from here on: targets join the end of the queue.
      while (!queue.empty()) {
        std::string next = queue.front();
        queue.pop_front();
        take(next);
        auto edges = t.Edges.find(next);
        if (edges == t.Edges.end()) continue;
        for (const auto& to : edges->second) {
          if (to == next || !left.count(to)) continue;
          if (--indeg[to] == 0) queue.push_back(to);
        }
      }
      continue;
    }
    // Everything left lies on or behind a cycle.
    std::string pick;
    int best = 0;
    // Strict < over ascending map keys keeps the first id in byte order on ties. With the TopoSort
    // example, once c is taken a and b both have 1, so a is picked and b reaches 0 on the next
    // pass: [c, a, b].
    for (const auto& [a, d] : indeg) {
      if (pick.empty() || d < best) {
        pick = a;
        best = d;
      }
    }
    take(pick);
  }
  return order;
}

}  // namespace manager
