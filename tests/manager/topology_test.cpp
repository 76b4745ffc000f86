// Round topology and aggregation order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>

#include "classifier/encoder.h"
#include "manager/order.h"
#include "manager/topology.h"
#include "observability/log.h"
#include "observability/logger.h"
#include "testutil/log_capture.h"

namespace manager {
namespace {

using Order = std::vector<std::string>;

// A topology over agents and edges as given, as ComputeAdjacency leaves it.
RoundTopology WithEdges(std::vector<std::string> agents, std::map<std::string, Order> edges) {
  RoundTopology t;
  t.Agents = std::move(agents);
  t.Edges = std::move(edges);
  return t;
}

Order Computed(const RoundTopology& t, const char* strategy) {
  AggregationOrder o{strategy, &t, std::nullopt};
  auto got = o.Compute();
  EXPECT_EQ(got, o.Order);
  return got.value_or(Order{"<no order>"});
}

TEST(AggregationOrder, StrategiesOverEdgeShapes) {
  struct Case {
    const char* name;
    std::vector<std::string> agents;
    std::map<std::string, Order> edges;
    Order topo, greedy, lexical;
  };
  const Case cases[] = {
      // a and c need each other; c also offers what b needs.
      {"cycle with a tail", {"a", "b", "c"}, {{"a", {"c"}}, {"c", {"a", "b"}}}, {"a", "b", "c"}, {"a", "c", "b"},
       {"a", "b", "c"}},
      {"chain c to b to a", {"a", "b", "c"}, {{"c", {"b"}}, {"b", {"a"}}}, {"c", "b", "a"}, {"c", "b", "a"},
       {"a", "b", "c"}},
      {"no edges", {"zed", "b", "a"}, {}, {"a", "b", "zed"}, {"a", "b", "zed"}, {"a", "b", "zed"}},
      {"byte order puts capitals first", {"b", "B", "a"}, {}, {"B", "a", "b"}, {"B", "a", "b"}, {"B", "a", "b"}},
      // The queue is sorted again after each release under topo_sort, not
      // under greedy_break: d releases z then c.
      {"release order", {"d", "z", "c"}, {{"d", {"z", "c"}}}, {"d", "c", "z"}, {"d", "z", "c"}, {"c", "d", "z"}},
      // A root feeding a cycle: x first, then the cycle y <-> w; topo_sort
      // leaves both cycle members for the sorted tail.
      {"root before a cycle", {"y", "w", "x"}, {{"x", {"y"}}, {"y", {"w"}}, {"w", {"y"}}}, {"x", "w", "y"},
       {"x", "w", "y"}, {"w", "x", "y"}},
      {"self edges ignored", {"b", "a"}, {{"a", {"a"}}, {"b", {"b", "a"}}}, {"b", "a"}, {"b", "a"}, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RoundTopology t = WithEdges(c.agents, c.edges);
    EXPECT_EQ(Computed(t, "topo_sort"), c.topo);
    EXPECT_EQ(Computed(t, ""), c.topo);
    EXPECT_EQ(Computed(t, "Lexical"), c.topo);  // an unknown name sorts topologically
    EXPECT_EQ(Computed(t, "greedy_break"), c.greedy);
    EXPECT_EQ(Computed(t, "lexical"), c.lexical);
  }
}

TEST(AggregationOrder, NoTopologyOrNoAgents) {
  AggregationOrder none{"topo_sort", nullptr, Order{"stale"}};
  EXPECT_FALSE(none.Compute());
  EXPECT_FALSE(none.Order);

  RoundTopology empty;
  EXPECT_EQ(TopoSort(empty), Order{});
  EXPECT_EQ(BreakCycle(empty), Order{});
  EXPECT_FALSE(Lexical(empty));
  AggregationOrder topo{"topo_sort", &empty, std::nullopt};
  ASSERT_TRUE(topo.Compute());
  EXPECT_TRUE(topo.Order->empty());
}

// Need and offer texts mapped to fixed vectors; any other text fails.
class TableEncoder {
 public:
  explicit TableEncoder(std::map<std::string, std::vector<float>> table) : table_(std::move(table)) {}
  EncodeFunc Func() {
    return [this](const base::Context&, const std::string& text) -> base::Result<std::vector<float>> {
      calls.push_back(text);
      auto it = table_.find(text);
      if (it == table_.end()) return base::Error::New("no vector for " + text);
      return it->second;
    };
  }
  std::vector<std::string> calls;

 private:
  std::map<std::string, std::vector<float>> table_;
};

TEST(RoundTopology, AgentsAreDistinctAndTauHasItsOwnDefault) {
  RoundTopology t = NewRoundTopology(7, {{"b", "need b", "offer b"}, {"", "x", "y"}, {"a", "", ""},
                                         {"b", "second need", "second offer"}},
                                     0);
  EXPECT_EQ(t.RoundID, 7);
  EXPECT_EQ(t.Agents, (Order{"b", "a"}));
  EXPECT_FLOAT_EQ(t.TauEdge, 0.6f);
  EXPECT_FLOAT_EQ(NewRoundTopology(1, {}, -2).TauEdge, 0.6f);
  EXPECT_FLOAT_EQ(NewRoundTopology(1, {}, 0.3f).TauEdge, 0.3f);

  // The first entry of a repeated agent gives its texts; empty texts are
  // not encoded.
  TableEncoder enc({{"need b", {1, 0}}, {"offer b", {0, 1}}});
  t.EncodeVectors(base::Context::Background(), enc.Func());
  EXPECT_EQ(enc.calls, (Order{"need b", "offer b"}));
  EXPECT_EQ(t.QVecs.size(), 1u);
  EXPECT_EQ(t.KVecs.size(), 1u);
}

TEST(RoundTopology, EdgesRunFromTheOfferToTheNeedStrictlyAboveTau) {
  testutil::LogCapture logs(observability::Level::kDebug);
  // cos((1,0), (3,4)) is 3/5, tau's own value: no edge.
  // cos((1,0), (4,3)) is 4/5: an edge.
  TableEncoder enc({{"a needs", {1, 0}},
                    {"b offers", {4, 3}},
                    {"c offers", {3, 4}},
                    {"c needs", {0, 1}},
                    {"a offers", {0, 1}}});
  RoundTopology t = NewRoundTopology(3,
                                     {{"a", "a needs", "a offers"},
                                      {"b", "", "b offers"},
                                      {"c", "c needs", "c offers"},
                                      {"d", "d needs", ""}},
                                     0.6f);
  t.EncodeVectors(base::Context::Background(), enc.Func());
  t.ComputeRelevance();
  t.ComputeAdjacency();

  EXPECT_FLOAT_EQ(t.Relevance("a", "b"), 0.8f);
  EXPECT_FLOAT_EQ(t.Relevance("a", "c"), 0.6f);
  EXPECT_FLOAT_EQ(t.Relevance("c", "a"), 1.0f);
  EXPECT_FLOAT_EQ(t.Relevance("c", "c"), 0.8f);  // a self-pair is computed ...
  EXPECT_EQ(t.Relevance("b", "a"), 0);           // b has no need vector
  EXPECT_EQ(t.Relevance("d", "a"), 0);           // d's need failed to encode
  std::map<std::string, Order> want{{"b", {"a"}}, {"a", {"c"}}};
  EXPECT_EQ(t.Edges, want);  // ... but never an edge; c's 0.6 offer to a is not above tau

  EXPECT_TRUE(logs.Has("round_topology: encode s_q failed for agent d: no vector for d needs")) << logs.Text();
  // Agents a and c have need vectors, a, b and c offer vectors: 2 x 3 pairs.
  EXPECT_TRUE(logs.Has("round_topology: relevance matrix agents=4 q_vecs=2 k_vecs=3 pairs=6 max=1.0000 tau=0.6000"))
      << logs.Text();

  AggregationOrder o{"topo_sort", &t, std::nullopt};
  EXPECT_EQ(o.Compute(), (Order{"b", "a", "c", "d"}));
}

TEST(RoundTopology, EncodingFailuresAreLoggedAndSkipped) {
  testutil::LogCapture logs(observability::Level::kDebug);
  EncodeFunc encode = [](const base::Context&, const std::string& text) -> base::Result<std::vector<float>> {
    if (text == "empty") return std::vector<float>{};
    if (text == "broken") return base::Error::New("model gone");
    return std::vector<float>{1, 1};
  };
  RoundTopology t = NewRoundTopology(1, {{"a", "broken", "empty"}, {"b", "empty", "fine"}}, 0.5f);
  t.EncodeVectors(base::Context::Background(), encode);
  EXPECT_TRUE(t.QVecs.empty());
  EXPECT_EQ(t.KVecs.count("b"), 1u);
  for (const char* line : {"round_topology: encode s_q failed for agent a: model gone",
                           "round_topology: encode s_k returned an empty vector for agent a",
                           "round_topology: encode s_q returned an empty vector for agent b"})
    EXPECT_TRUE(logs.Has(line)) << line << "\n" << logs.Text();

  t.ComputeRelevance();
  EXPECT_TRUE(logs.Has("pairs=0 max=-1.0000 tau=0.5000")) << logs.Text();

  // No encode function: nothing happens.
  RoundTopology u = NewRoundTopology(1, {{"a", "x", "y"}}, 0.5f);
  u.EncodeVectors(base::Context::Background(), EncodeFunc{});
  EXPECT_TRUE(u.QVecs.empty() && u.KVecs.empty());
}

TEST(RoundTopology, TheFallbackEncoderGivesNoEdgesAndByteOrder) {
  testutil::LogCapture logs(observability::Level::kDebug);
  RoundTopology t = NewRoundTopology(1, {{"c", "q", "k"}, {"a", "q2", "k2"}, {"b", "q3", "k3"}}, 0.6f);
  t.EncodeVectors(base::Context::Background(), EncodeWith(classifier::NewMockEncoder()));
  t.ComputeRelevance();
  t.ComputeAdjacency();
  EXPECT_EQ(t.RelevanceTable.size(), 9u);
  EXPECT_TRUE(t.Edges.empty());
  for (const char* s : {"topo_sort", "greedy_break", "lexical"}) EXPECT_EQ(Computed(t, s), (Order{"a", "b", "c"})) << s;
  EXPECT_FALSE(EncodeWith(nullptr));
}

TEST(RoundTopology, CosineOfDegenerateVectorsIsZero) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<float> u, v;
    float want;
  };
  const Case cases[] = {
      {"parallel", {1, 2}, {2, 4}, 1},
      {"opposite", {1, 0}, {-1, 0}, -1},
      {"empty", {}, {}, 0},
      {"lengths differ", {1, 0}, {1, 0, 0}, 0},
      {"zero vector", {0, 0}, {1, 1}, 0},
      {"NaN inside", {nan, 1}, {1, 1}, 0},
      {"infinite", {inf, 1}, {inf, 1}, 0},
  };
  for (const Case& c : cases) EXPECT_FLOAT_EQ(cosine(c.u, c.v), c.want) << c.name;
}

}  // namespace
}  // namespace manager
