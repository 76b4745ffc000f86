// The round host's wake in process: the manager prepared, the roster
// settled (narrowed or not), the round opened in the supervisor and the
// narrowed roster reported, over a hub with fixed profile vectors.
#include <gtest/gtest.h>

#include <mutex>

#include "agentproto/global_agent.h"
#include "base/json.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/loop_gates.h"
#include "daemon/daemon.h"
#include "manager/log_lines.h"
#include "manager/manager.h"
#include "manager/round_host.h"
#include "manager/round_supervisor.h"
#include "routing/round_roster.h"
#include "routing/wake_handler.h"

namespace manager {
namespace {

using namespace std::chrono_literals;
using corund::daemon::Daemon;

// A manager client that gives every completion the same fixed not-yet verdict, whatever the
// prompt, so no test here depends on a model.
class Quiet : public manager::Client {
 public:
  base::Result<std::string> Complete(const base::Context&, const std::string&, const std::string&) override {
    return std::string(R"({"y":false,"reason":"not_yet"})");
  }
};

// A minimal daemon host whose only job is to forward Log() to the daemon, whose logger SetUp takes
// from the recorded log, so the manager's lines are counted with the rest.
class RoundHostHub : public manager::DaemonHost {
 public:
  explicit RoundHostHub(Daemon* d) : d_(d) {}
  std::shared_ptr<observability::Logger> Log() const override { return d_->Log(); }

 private:
  Daemon* d_;
};

class RoundHost : public ::testing::Test {
 protected:
  void SetUp() override {
    // This is set before Routing().Build so that every record from building onward reaches the
    // recorded log the tests count.
    d_.Logger = log_.Logger();
    // "ask A and C" meets A fully, C at 0.8 and B hardly at all; "only A"
    // meets A alone.
    auto encoder = std::make_shared<classifier::MockEncoder>(std::map<std::string, std::vector<float>>{
        {"ask A and C", {1, 0}},
        {"only A", {0.9f, -0.436f}},
        {"profile A", {1, 0}},
        {"profile B", {0.1f, 0.995f}},
        {"profile C", {0.8f, 0.6f}}});
    // For "only A" the dot products are 0.9 for A, about 0.46 for C and about -0.34 for B. The
    // 0.65 passed here lies between C's 0.8 and B's 0.1 for "ask A and C", and between A's 0.9 and
    // C's 0.46 for "only A", which is the split the narrowing tests expect.
    d_.Routing().Build(encoder, true, 0.65f, "", d_.Log());
  }

  // Each agent X gets profile text "profile X", which the encoder maps to the vectors above, and
  // slug "slug-X", which the roster report logs.
  void Profiles(std::initializer_list<const char*> agents) {
    for (const char* a : agents)
      ASSERT_FALSE(d_.Routing().Profiles->Upsert(a, std::string("profile ") + a, std::string("slug-") + a));
  }

  // Installs a manager over the Quiet client and the routing classifier, then a round supervisor
  // bound to that manager; a test that skips this call sees a daemon with no manager.
  void WithManager() {
    auto m = manager::NewManager(std::make_shared<Quiet>(), d_.Routing().Classifier, nullptr,
                                 std::make_shared<RoundHostHub>(&d_),
                                 manager::YAMLConfig{}.ToInternalConfig());
    ASSERT_TRUE(m.ok()) << m.error().Message();
    (*m)->Emitter = [this](const base::Context&, const agentproto::Typed& f) {
      std::lock_guard<std::mutex> lock(mu_);
      base::json::Writer w;
      f.EncodeJSON(w);
      frames_.push_back(f.Type() + " " + w.Take());
      return base::Error();
    };
    d_.Orchestration().Manager = *m;
    d_.Orchestration().RoundSupervisor = manager::newRoundSupervisor(&d_, d_.Orchestration().Manager);
  }

  // Builds a host wake for channel c1 with task "the task", expecting 3 emits unless told
  // otherwise; with narrow it carries a policy asking to narrow the roster, and without it there
  // is no policy at all.
  static agentproto::AgentWake HostWake(int64_t round, std::string text, bool narrow, int64_t expected = 3) {
    agentproto::AgentWake w;
    w.RoundHost = true;
    w.ChannelID = "c1";
    w.MessageID = "m1";
    w.RoundID = round;
    w.Text = std::move(text);
    w.CTask = "the task";
    w.ExpectedEmits = expected;
    if (narrow) {
      w.RoutingPolicy.emplace();
      w.RoutingPolicy->NarrowRoster = true;
    }
    return w;
  }

  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
  }

  roundtest::RecordedLog log_;
  Daemon d_;
  std::mutex mu_;
  std::vector<std::string> frames_;
};

// With no manager, the host wake is logged with has_manager false and dropped, so round 4 gets no
// roster even though the frame asks for narrowing.
TEST_F(RoundHost, WithoutAManagerTheFrameIsDropped) {
  Profiles({"A", "B"});
  handleRoundHost(d_, nullptr, HostWake(4, "ask A and C", true), routing::narrowRoundRoster);
  EXPECT_EQ(log_.Count("classifier.HandleAgentWake: manager role without Manager service; dropping wake"), 1u);
  EXPECT_FALSE(d_.Runs().RoundRosters.Get(4));
  auto start = log_.Records("classifier.HandleAgentWake: round host wake");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0]["has_manager"], false);
}

// A policy without NarrowRoster still records a roster for the round, but an empty one. The
// supervisor opens with the frame's 3 emits and generation 2 from the descriptor's "t", no roster
// frame is sent, and the manager takes the policy's GammaSuccess.
TEST_F(RoundHost, WithoutAPolicyAnEmptyRosterIsRecordedAndNothingReported) {
  Profiles({"A", "B", "C"});
  WithManager();
  auto wake = HostWake(5, "ask A and C", false);
  wake.RoutingPolicy.emplace();
  wake.RoutingPolicy->GammaSuccess = 0.5f;  // a policy without narrowing
  std::string descriptor = R"({"round_id":5,"t":2})";
  wake.RoundDescriptorJSON.data = descriptor;
  handleRoundHost(d_, nullptr, wake, routing::narrowRoundRoster);

  auto roster = d_.Runs().RoundRosters.Get(5);
  ASSERT_TRUE(roster);
  EXPECT_TRUE(roster->empty());  // known, and restricting nothing
  EXPECT_EQ(d_.Orchestration().RoundSupervisor->barrierHost().EmitCountExpected(5), 3);
  auto opened = log_.Records("round_supervisor.open");
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["generation"], 2);
  EXPECT_TRUE(Frames().empty());
  EXPECT_FLOAT_EQ(d_.Orchestration().Manager->Policy().GammaSuccess, 0.5f);
  EXPECT_EQ(d_.Orchestration().Manager->SnapshotRoundState("c1")->CTaskPrev, "the task");
}

// Narrowing keeps A and C (scores 1 and 0.8) and drops B (0.1). It lowers the expected emits from
// the frame's 3 to the roster's 2 and sends one roster frame whose addressed field is null.
TEST_F(RoundHost, NarrowingRecordsTheAddressedAgentsAndReportsThem) {
  Profiles({"A", "B", "C"});
  WithManager();
  handleRoundHost(d_, nullptr, HostWake(6, "ask A and C", true), routing::narrowRoundRoster);
  EXPECT_EQ(d_.Runs().RoundRosters.Get(6), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(d_.Orchestration().RoundSupervisor->barrierHost().EmitCountExpected(6), 2);
  auto frames = Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].rfind("global_agent.round_roster {\"channelId\":\"c1\",\"roundId\":6,"
                            "\"participants\":[\"A\",\"C\"],\"expectedEmits\":2,\"addressed\":null,",
                            0),
            0u)
      << frames[0];
  auto reported = log_.Records("round_roster.reported");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0]["slugs"], nlohmann::json({"slug-A", "slug-C"}));
  EXPECT_EQ(reported[0]["ambiguous"], false);

  // A second host frame of the round that would select A alone: the first
  // roster stays, and is what the frame reports.
  handleRoundHost(d_, nullptr, HostWake(6, "only A", true), routing::narrowRoundRoster);
  // "only A" would select A alone, yet the roster recorded first for round 6 is kept, and the
  // second frame reports it again.
  EXPECT_EQ(d_.Runs().RoundRosters.Get(6), (std::vector<std::string>{"A", "C"}));
  frames = Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_NE(frames[1].find("\"participants\":[\"A\",\"C\"]"), std::string::npos) << frames[1];

  // A participant frame of the round for B finds a roster without B.
  routing::WakeHandler h;
  h.Daemon = &d_;
  h.Log = d_.Log();
  agentproto::AgentWake participant = HostWake(6, "hello", true);
  participant.RoundHost = false;
  participant.GlobalAgentID = "B";
  // roundRoster hands back the round's roster as recorded; B's absence from it is not filtered
  // here.
  auto got = h.roundRoster(participant);
  EXPECT_EQ(got, (std::vector<std::string>{"A", "C"}));
}

// With a single profile no roster is recorded, the frame's own 4 stays as the expected count, and
// no roster frame goes out.
TEST_F(RoundHost, NarrowingWithOneProfileRecordsNothingAndParticipantsWait) {
  Profiles({"A"});
  WithManager();
  handleRoundHost(d_, nullptr, HostWake(7, "ask A and C", true, 4), routing::narrowRoundRoster);
  EXPECT_FALSE(d_.Runs().RoundRosters.Get(7));
  EXPECT_EQ(d_.Orchestration().RoundSupervisor->barrierHost().EmitCountExpected(7), 4);  // the frame's own count
  EXPECT_TRUE(Frames().empty());

  routing::WakeHandler h;
  h.Daemon = &d_;
  h.Log = d_.Log();
  agentproto::AgentWake participant = HostWake(7, "hello", true);
  participant.RoundHost = false;
  // The lookup waits for a roster that never arrives and returns empty only after at least 3
  // seconds, logging itself as late with length 0, so this test takes that long.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(h.roundRoster(participant).empty());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 3s);
  auto lookup = log_.Records("roster.lookup");
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0]["late"], true);
  EXPECT_EQ(lookup[0]["roster_len"], 0);
}

// Holding every encode slot makes the host skip narrowing, so there is no roster and the frame's 5
// emits stay expected.
TEST_F(RoundHost, BusyEncoderAndRoundZero) {
  Profiles({"A", "B", "C"});
  WithManager();
  // Every encode slot taken: the narrowing does not run.
  for (int i = 0; i < corund::daemon::kEncodeSlots; ++i) ASSERT_TRUE(d_.Routing().EncodeSem.try_acquire());
  handleRoundHost(d_, nullptr, HostWake(8, "ask A and C", true, 5), routing::narrowRoundRoster);
  d_.Routing().EncodeSem.release(corund::daemon::kEncodeSlots);
  EXPECT_FALSE(d_.Runs().RoundRosters.Get(8));
  EXPECT_EQ(d_.Orchestration().RoundSupervisor->barrierHost().EmitCountExpected(8), 5);

  // Round 0 is refused by the supervisor's Open, and the refusal shows up only as a logged error.
  handleRoundHost(d_, nullptr, HostWake(0, "ask A and C", false), routing::narrowRoundRoster);
  auto refused = log_.Records("classifier.HandleAgentWake: round_supervisor.Open error");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["err"], "daemon.RoundSupervisor.Open: roundID=0 (must be > 0)");
}

}  // namespace
}  // namespace manager
