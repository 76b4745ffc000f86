// The round manager: construction, round policies and the per-channel
// round state.
#include <gtest/gtest.h>

#include "classifier/encoder.h"
#include "descriptor/llm_client.h"
#include "manager/log_lines.h"
#include "manager/manager.h"

namespace manager {
namespace {

using Host = roundtest::RecordingHost;

class EchoClient : public Client {
 public:
  // Answers every request with an empty JSON object. It is enough for construction and the state
  // tests, which never look at replies.
  base::Result<std::string> Complete(const base::Context&, const std::string&, const std::string&) override {
    return std::string("{}");
  }
};

Config ValidConfig() { return YAMLConfig{}.ToInternalConfig(); }

// Returns nullptr after a failed expectation when construction fails. Callers assert on the
// pointer before using it.
std::shared_ptr<Manager> Build() {
  auto m = NewManager(std::make_shared<EchoClient>(), classifier::NewMockEncoder(), nullptr, std::make_shared<Host>(),
                      ValidConfig());
  EXPECT_TRUE(m.ok()) << m.error().Message();
  return m.ok() ? *m : nullptr;
}

agentproto::GlobalAgentDescriptorEmit Emit(std::string agent, int64_t round, int64_t gen, std::string mpub,
                                           std::string sq = "", std::string sk = "") {
  agentproto::GlobalAgentDescriptorEmit e;
  e.AgentID = std::move(agent);
  e.RoundID = round;
  e.Generation = gen;
  e.MPub.data = std::move(mpub);
  e.SQText = std::move(sq);
  e.SKText = std::move(sk);
  return e;
}

// Builds a wake for the round host with the given channel, round and C_task.
agentproto::AgentWake RoundWake(std::string channel, int64_t round, std::string c_task) {
  agentproto::AgentWake w;
  w.ChannelID = std::move(channel);
  w.RoundID = round;
  w.CTask = std::move(c_task);
  w.RoundHost = true;
  return w;
}

TEST(NewManager, ValidationComesFirstThenEachMissingPart) {
  Config t_max = ValidConfig();
  t_max.TMax = 1001;
  Config lexical = ValidConfig();
  lexical.SigmaStrategy = "Lexical";
  auto client = std::make_shared<EchoClient>();
  auto encoder = classifier::NewMockEncoder();
  auto host = std::make_shared<Host>();
  struct Case {
    const char* name;
    std::shared_ptr<Client> client;
    std::shared_ptr<classifier::Encoder> encoder;
    std::shared_ptr<DaemonHost> host;
    Config cfg;
    std::string want;
  };
  // Config validation runs before any null check, so a bad TMax is reported even with every part
  // missing. After that, the client, encoder and daemon host are checked in that order.
  const Case cases[] = {
      {"bad t_max beats a missing client", nullptr, nullptr, nullptr, t_max,
       "manager.NewManager: manager.Config: TMax=1001 out of range [1,1000]"},
      {"strategy names are case-sensitive", client, encoder, host, lexical,
       "manager.NewManager: manager.Config: SigmaStrategy=\"Lexical\" not in {topo_sort, greedy_break, lexical}"},
      {"no client", nullptr, nullptr, nullptr, ValidConfig(), "manager.NewManager: nil LLMClient"},
      {"no encoder", client, nullptr, nullptr, ValidConfig(), "manager.NewManager: nil Encoder"},
      {"no daemon", client, encoder, nullptr, ValidConfig(), "manager.NewManager: nil Daemon"},
  };
  for (const auto& c : cases) {
    auto m = NewManager(c.client, c.encoder, nullptr, c.host, c.cfg);
    ASSERT_FALSE(m.ok()) << c.name;
    EXPECT_EQ(m.error().Message(), c.want) << c.name;
  }

  auto m = NewManager(client, encoder, nullptr, host, ValidConfig());
  ASSERT_TRUE(m.ok());
  // With no descriptor source given, RefreshAll succeeds and returns nothing.
  auto none = (*m)->Descriptor()->RefreshAll(base::Context(), "c1", 1);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());  // the no-op source stands in
  EXPECT_FALSE((*m)->Emitter);
  EXPECT_FALSE((*m)->LLMResolver);
  // With no round policy applied yet, the policy mirrors the config: gamma 0.8, topo_sort, tau
  // 0.6, no provider and a zero timeout.
  roundPolicy p = (*m)->Policy();
  EXPECT_FLOAT_EQ(p.GammaSuccess, 0.8f);
  EXPECT_EQ(p.SigmaStrategy, "topo_sort");
  EXPECT_FLOAT_EQ(p.TauEdge, 0.6f);
  EXPECT_TRUE(p.ProviderID.empty());
  EXPECT_EQ(p.TimeoutMs, 0);
  EXPECT_FLOAT_EQ((*m)->CurrentHalting()->GammaSuccess, 0.8f);
}

TEST(Manager, RoundPoliciesReplaceOnlyTheFieldsTheySet) {
  auto m = Build();
  ASSERT_TRUE(m);
  auto before = m->CurrentHalting();
  // A null policy is a no-op. The same Halting object stays in place.
  m->ApplyRoundPolicy(nullptr);
  EXPECT_EQ(m->CurrentHalting(), before);  // nothing changed, not even the Halting

  agentproto::RoutingPolicy p;
  p.GammaSuccess = 1.5f;  // not validated
  p.SigmaStrategy = "spiral";
  p.ProviderID = "prov";
  p.TimeoutMs = 2500;
  p.TMax = 3;  // not the manager's
  // Applying a policy stores values without validating them and ignores TMax. Setting GammaSuccess
  // builds a new Halting object, so the pointer changes.
  m->ApplyRoundPolicy(&p);
  roundPolicy got = m->Policy();
  EXPECT_FLOAT_EQ(got.GammaSuccess, 1.5f);
  EXPECT_EQ(got.SigmaStrategy, "spiral");
  EXPECT_FLOAT_EQ(got.TauEdge, 0.6f);
  EXPECT_EQ(got.ProviderID, "prov");
  EXPECT_TRUE(got.ModelID.empty());
  EXPECT_EQ(got.TimeoutMs, 2500);
  EXPECT_NE(m->CurrentHalting(), before);
  EXPECT_FLOAT_EQ(m->CurrentHalting()->GammaSuccess, 1.5f);

  // A later policy with zero values leaves the earlier one in force.
  agentproto::RoutingPolicy later;
  later.TauEdge = 0.3f;
  later.ModelID = "m2";
  // The later policy sets only TauEdge and ModelID. Every other field keeps the value the first
  // policy gave it.
  m->ApplyRoundPolicy(&later);
  got = m->Policy();
  EXPECT_FLOAT_EQ(got.GammaSuccess, 1.5f);
  EXPECT_EQ(got.SigmaStrategy, "spiral");
  EXPECT_FLOAT_EQ(got.TauEdge, 0.3f);
  EXPECT_EQ(got.ProviderID, "prov");
  EXPECT_EQ(got.ModelID, "m2");
  EXPECT_EQ(got.TimeoutMs, 2500);
}

TEST(Manager, RoundStateFollowsWakesEmitsAndHalts) {
  auto m = Build();
  ASSERT_TRUE(m);
  const base::Context ctx;

  // An emit before any wake opens the channel's state with its round.
  auto early = Emit("A", 7, 1, "a1", "needs x", "offers y");
  // An emit for a channel with no state creates it at the emit's round. Sigma records agents in
  // the order they first emit.
  ASSERT_FALSE(m->OnAgentEmit(ctx, "c1", &early));
  auto s = m->SnapshotRoundState("c1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RoundID, 7);
  EXPECT_EQ(s->CTaskPrev, "");
  EXPECT_EQ(s->Sigma, (std::vector<std::string>{"A"}));

  // The wake of the same round only sets C_task.
  auto wake = RoundWake("c1", 7, "build it");
  ASSERT_FALSE(m->OnWake(ctx, &wake));
  s = m->SnapshotRoundState("c1");
  EXPECT_EQ(s->CTaskPrev, "build it");
  EXPECT_EQ(s->MPubs.at("A").data, "a1");

  // B without texts, A again at a lower generation with new texts.
  auto b = Emit("B", 7, 3, "b1");
  auto again = Emit("A", 7, 2, "a2", "needs z", "");
  ASSERT_FALSE(m->OnAgentEmit(ctx, "c1", &b));
  ASSERT_FALSE(m->OnAgentEmit(ctx, "c1", &again));
  s = m->SnapshotRoundState("c1");
  // Generation keeps the highest value seen. B's 3 stays even though A's later emit carries 2.
  EXPECT_EQ(s->Generation, 3);  // a lower generation never lowers it
  EXPECT_EQ(s->Sigma, (std::vector<std::string>{"A", "B"}));  // A keeps its place
  EXPECT_EQ(s->MPubs.at("A").data, "a2");
  EXPECT_EQ(s->Descriptors.at("A"), (WorkerDescriptors{"needs z", ""}));
  EXPECT_EQ(s->Descriptors.count("B"), 0u);  // empty texts leave descriptors alone

  // A snapshot is the caller's own.
  s->MPubs["A"].data = "changed";
  s->Sigma.push_back("Z");
  EXPECT_EQ(m->SnapshotRoundState("c1")->MPubs.at("A").data, "a2");
  EXPECT_EQ(m->SnapshotRoundState("c1")->Sigma.size(), 2u);

  // A halt marks the state whatever round it names; a channel without a
  // state is left alone.
  agentproto::GlobalAgentRoundDone done;
  done.ChannelID = "c1";
  done.RoundID = 99;
  // A halt marks the channel halted even when its round id (99) differs from the current round 7.
  // A halt for a channel with no state returns nil and creates no state.
  ASSERT_FALSE(m->OnHaltSignal(ctx, &done));
  EXPECT_TRUE(m->SnapshotRoundState("c1")->Halted);
  done.ChannelID = "nowhere";
  EXPECT_FALSE(m->OnHaltSignal(ctx, &done));
  EXPECT_FALSE(m->SnapshotRoundState("nowhere"));

  // A new round id drops everything the channel had gathered.
  auto next = RoundWake("c1", 8, "next");
  // A wake with a different round id resets the channel: it clears halted, MPubs, Sigma and
  // Generation.
  ASSERT_FALSE(m->OnWake(ctx, &next));
  s = m->SnapshotRoundState("c1");
  EXPECT_EQ(s->RoundID, 8);
  EXPECT_FALSE(s->Halted);
  EXPECT_TRUE(s->MPubs.empty());
  EXPECT_TRUE(s->Sigma.empty());
  EXPECT_EQ(s->Generation, 0);
}

TEST(Manager, StateOperationsRefuseBadInputInOrder) {
  auto m = Build();
  ASSERT_TRUE(m);
  const base::Context ctx;
  auto no_agent = Emit("", 1, 1, "x");
  auto ok = Emit("A", 1, 1, "x");
  // Null input is checked first, then an empty channel, then an empty agent id. None of these
  // failures creates channel state.
  EXPECT_EQ(m->OnAgentEmit(ctx, "c1", nullptr).Message(), "manager.OnAgentEmit: nil emit");
  EXPECT_EQ(m->OnAgentEmit(ctx, "", &no_agent).Message(), "manager.OnAgentEmit: empty channelID");
  EXPECT_EQ(m->OnAgentEmit(ctx, "c1", &no_agent).Message(), "manager.OnAgentEmit: emit.AgentID is empty");
  EXPECT_EQ(m->OnWake(ctx, nullptr).Message(), "manager.OnWake: nil wake");
  EXPECT_EQ(m->OnHaltSignal(ctx, nullptr).Message(), "manager.OnHaltSignal: nil done");
  EXPECT_FALSE(m->SnapshotRoundState("c1"));  // the failures changed nothing

  // With the state map removed, each operation reports that RoundState is not initialized.
  m->dropStateMapForTest();
  auto wake = RoundWake("c1", 1, "");
  agentproto::GlobalAgentRoundDone done;
  EXPECT_EQ(m->OnAgentEmit(ctx, "c1", &ok).Message(), "manager.OnAgentEmit: RoundState not initialized");
  EXPECT_EQ(m->OnWake(ctx, &wake).Message(), "manager.OnWake: RoundState not initialized");
  EXPECT_EQ(m->OnHaltSignal(ctx, &done).Message(), "manager.OnHaltSignal: RoundState not initialized");
}

// Records what the descriptor client was asked.
class RecordingLLM : public descriptor::LLMClient {
 public:
  // Keeps the system text and prompt input from the last call so the adapter test can inspect what
  // was forwarded.
  base::Result<std::string> Complete(const base::Context&, const std::string& system,
                                     const descriptor::PromptInput& input) override {
    this->system = system;
    this->input = input;
    return std::string("answer");
  }
  std::string system;
  descriptor::PromptInput input;
};

TEST(DescriptorLLMAdapter, TheUserTextIsTheOneMessage) {
  auto inner = std::make_shared<RecordingLLM>();
  auto adapter = NewDescriptorLLMAdapter(inner);
  // The adapter passes the system text through and wraps the user text as the single Message, with
  // no recent messages or current descriptors. A null inner client is reported as an error on
  // Complete rather than at construction.
  auto got = adapter->Complete(base::Context(), "sys", "S_global text");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, "answer");
  EXPECT_EQ(inner->system, "sys");
  ASSERT_TRUE(inner->input.Message);
  EXPECT_EQ(inner->input.Message->Text, "S_global text");
  EXPECT_TRUE(inner->input.RecentMessages.empty());
  EXPECT_TRUE(inner->input.CurrentDescs.empty());

  auto empty = NewDescriptorLLMAdapter(nullptr)->Complete(base::Context(), "s", "u");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "descriptorLLMAdapter: nil inner LLMClient");
}

}  // namespace
}  // namespace manager
