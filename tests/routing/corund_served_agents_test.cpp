// Agents served by the real corund against the test host: scaffold frames
// make two Claude Code agents ("writer" and "reviewer") served on this
// computer, once with the generated MiniLM-shaped model and ONNX Runtime
// and once without a model, and the wake frames that follow are routed
// among them: their profile, need and offer frames, a mention answered by
// the real Claude Code, one responder decision for a person's message, an
// agent writing to both in one thread, and the routing activity lines of a
// message. A table then walks the routing reasons a served agent meets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "global/real_claude.h"
#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using conntest::LogRecords;
using globaltest::kLiveWait;
using testhost::Json;

constexpr auto kWait = conntest::kWait;
const std::string kWriter = "ag-1";
const std::string kReviewer = "ag-2";
const std::string kWriterText = "Writes release notes and changelogs for each version.";
const std::string kReviewerText = "Reviews code changes and diffs for bugs before they merge.";

std::string Model() { return std::string(CORUND_TEST_MODELS_DIR) + "/minilm-shaped.onnx"; }
bool HaveModel() { return base::FileExists(CORUND_TEST_ONNXRUNTIME_LIB) && base::FileExists(Model()); }

class ServedAgents : public ::testing::Test {
 protected:
  void SetUp() override {
    if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    host_->ScriptAgentReplies();
    char t[] = "/tmp/corund-served-XXXXXX";
    root_ = ::mkdtemp(t);
    std::filesystem::create_directories(root_ + "/data");
    std::filesystem::create_directories(root_ + "/share");
  }
  void TearDown() override {
    daemon_.reset();
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  // The daemon with the generated model and ONNX Runtime, or with neither;
  // `path` is where it finds agent programs.
  void Start(bool model, const std::string& path = "/usr/bin:/bin") {
    daemon_ = std::make_unique<DaemonProcess>(
        host_->URL(), "ticket-1", std::vector<std::string>{"--heartbeat", "10s"},
        std::map<std::string, std::string>{
            {"CORUND_DATA_DIR", root_ + "/data"},
            {"XDG_DATA_HOME", root_ + "/share"},
            {"KELVANE_ONNXRUNTIME_LIB", model ? CORUND_TEST_ONNXRUNTIME_LIB : "/nonexistent/libonnxruntime.so"},
            {"KELVANE_ENCODER_MODEL", model ? Model() : ""},
            {"PATH", path},
            {"ANTHROPIC_API_KEY", "dummy"}});
    ASSERT_TRUE(daemon_->started());
    ASSERT_TRUE(daemon_->WaitLog(model ? "semantic routing ready" : "semantic routing disabled", kWait))
        << daemon_->Log();
    ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait))
        << daemon_->Log();
  }
  void Threshold(const std::string& value) {
    ASSERT_FALSE(base::WriteFileAtomic(root_ + "/data/threshold.json", "{\"cosine_threshold\":" + value + "}"));
  }

  // Serves a Claude Code agent here, answered by the host's Messages API.
  void Scaffold(const std::string& id, const std::string& slug, const std::string& text) {
    std::string name = slug;
    name[0] = static_cast<char>(name[0] - 'a' + 'A');
    host_->Script("GET", "/api/chat/global-agents/" + id,
                  testhost::Response::Json(200, {{"slug", slug},
                                                 {"name", name},
                                                 {"runtime", "claude_code"},
                                                 {"providerBaseUrl", host_->URL()}}));
    ASSERT_TRUE(host_->SendFrame("global_agent.scaffold", {{"runId", "run-" + slug},
                                                           {"globalAgentId", id},
                                                           {"slug", slug},
                                                           {"name", name},
                                                           {"description", text},
                                                           {"needText", "Needs facts about " + slug + " work."},
                                                           {"runtime", "claude_code"},
                                                           {"providerBaseUrl", host_->URL()},
                                                           {"systemPrompt", "Answer in one short sentence."}}));
    ASSERT_TRUE(host_->WaitFrame(
        [&](const testhost::Frame& f) {
          return f.type == "global_agent.profile" && f.payload.value("globalAgentId", "") == id;
        },
        kWait))
        << daemon_->Log();
  }

  // A wake frame of one message for one agent.
  Json Wake(const std::string& trace, const std::string& message, const std::string& to, const std::string& text,
            const std::string& author_kind, const std::string& author_agent, const std::string& thread) {
    Json w = {{"channelId", "ch-1"}, {"messageId", message}, {"traceId", trace},
              {"authorId", author_kind == "human" ? "u-1" : author_agent},
              {"authorKind", author_kind}, {"text", text},       {"messageCount", 1},
              {"createdAt", 0},        {"threadId", thread}};
    if (!author_agent.empty()) w["authorAgentId"] = author_agent;
    if (!to.empty()) w["globalAgentId"] = to;
    return w;
  }
  void Send(const Json& wake) { ASSERT_TRUE(host_->SendFrame("global_agent.wake", wake)); }

  // The "classifier.wake" record of a frame, once logged.
  Json Decision(const std::string& trace) {
    for (int i = 0; i < 600; ++i) {
      for (auto& r : LogRecords(daemon_->Log(), "classifier.wake"))
        if (r.value("trace_id", "") == trace) return r;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "no decision for " << trace << "\n" << daemon_->Log();
    return Json::object();
  }
  std::optional<testhost::Request> PostOf(const std::string& run) {
    return host_->WaitRequest(
        [run](const testhost::Request& r) {
          return r.path == "/api/chat/channels/ch-1/messages/agent" &&
                 Json::parse(r.body, nullptr, false).value("agent_run_id", "") == run;
        },
        kLiveWait);
  }
  size_t FramesOf(const std::string& type, const std::string& agent) {
    size_t n = 0;
    for (const auto& f : host_->Frames())
      if (f.type == type && f.payload.value("globalAgentId", "") == agent) ++n;
    return n;
  }
  std::vector<testhost::Frame> RoutingLines(const std::string& trace_prefix) {
    std::vector<testhost::Frame> out;
    for (const auto& f : host_->Frames())
      if (f.type == "activity.summary" && f.payload.value("kind", "") == "routing" &&
          f.payload.value("runId", "").rfind(trace_prefix, 0) == 0)
        out.push_back(f);
    return out;
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string root_;
};

// The acceptance path, with the sentence model and without it.
class ServedAgentsAnswer : public ServedAgents, public ::testing::WithParamInterface<bool> {};

TEST_P(ServedAgentsAnswer, TwoScaffoldedAgentsAreServedAndAnswer) {
  const bool model = GetParam();
  if (model && !HaveModel()) GTEST_SKIP() << "no ONNX Runtime or generated model (run scripts/setup)";
  const std::string claude = globaltest::RealClaude();
  if (::access(claude.c_str(), X_OK) != 0) GTEST_SKIP() << "Claude Code is not installed at " << claude;
  testhost::MessagesAPI api(*host_);
  for (int i = 0; i < 8; ++i) api.Push(testhost::MessagesAPI::TextTurn("On it."));
  Threshold("0");
  Start(model, std::filesystem::path(claude).parent_path().string() + ":/usr/bin:/bin");
  if (HasFatalFailure()) return;

  // Both agents are served: a profile frame each, with its vector only when
  // the model is there, and the need and offer vectors only then.
  Scaffold(kWriter, "writer", kWriterText);
  Scaffold(kReviewer, "reviewer", kReviewerText);
  if (HasFatalFailure()) return;
  for (const std::string& id : {kWriter, kReviewer}) {
    for (const char* type : {"global_agent.need", "global_agent.offer"}) {
      if (model) {
        auto f = host_->WaitFrame(
            [&](const testhost::Frame& f) { return f.type == type && f.payload.value("globalAgentId", "") == id; },
            kWait);
        ASSERT_TRUE(f) << type << " " << id << "\n" << daemon_->Log();
        const char* key = std::string(type) == "global_agent.need" ? "needVec" : "offerVec";
        EXPECT_EQ(f->payload[key].size(), 384u) << type;
      }
    }
  }
  std::this_thread::sleep_for(300ms);
  for (const std::string& id : {kWriter, kReviewer}) {
    EXPECT_EQ(FramesOf("global_agent.profile", id), 1u);
    for (const auto& f : host_->Frames()) {
      if (f.type == "global_agent.profile" && f.payload.value("globalAgentId", "") == id) {
        EXPECT_EQ(f.payload.contains("profileVec"), model) << f.payload.dump();
      }
    }
    EXPECT_EQ(FramesOf("global_agent.need", id), model ? 1u : 0u);
    EXPECT_EQ(FramesOf("global_agent.offer", id), model ? 1u : 0u);
  }

  // Another agent mentions reviewer: reviewer wakes past the threshold and
  // Claude Code's answer reaches the host; writer's frame wakes nobody.
  Send(Wake("t-m-w", "m-mention", kWriter, "@reviewer please check the diff", "agent", "ag-9", "th-1"));
  Send(Wake("t-m-r", "m-mention", kReviewer, "@reviewer please check the diff", "agent", "ag-9", "th-1"));
  Json woke = Decision("t-m-r");
  EXPECT_EQ(woke["decision"], "wake");
  EXPECT_EQ(woke["reason"], "mention_bypass_ok");
  EXPECT_EQ(woke["agent_slug"], "reviewer");
  Json other = Decision("t-m-w");
  EXPECT_EQ(other["decision"], "no_wake");
  EXPECT_EQ(other["reason"], "routed_to_other");
  auto post = PostOf("t-m-r");
  ASSERT_TRUE(post) << daemon_->Log();
  EXPECT_EQ(Json::parse(post->body)["content"], "On it.");
  EXPECT_EQ(Json::parse(post->body)["global_agent_id"], kReviewer);

  // A person's message with both as candidates: one decision for both
  // frames; the best match answers, or the first candidate without a model.
  const Json candidates = Json::array({{{"agentId", kWriter}, {"slug", "writer"}}, {{"agentId", kReviewer}, {"slug", "reviewer"}}});
  const Json vecs = {{kWriter, {1, 0}}, {kReviewer, {0, 1}}};
  for (const auto& [trace, to] : {std::pair{"t-p-w", kWriter}, std::pair{"t-p-r", kReviewer}}) {
    Json w = Wake(trace, "m-person", to, "Could someone look at my code changes?", "human", "", "th-p");
    w["candidates"] = candidates;
    w["profileVecs"] = vecs;
    Send(w);
  }
  Json first = Decision("t-p-w"), second = Decision("t-p-r");
  ASSERT_TRUE(daemon_->WaitLog("\"msg\":\"classifier.responder.decided\"", kWait));
  auto decided = LogRecords(daemon_->Log(), "classifier.responder.decided");
  ASSERT_EQ(decided.size(), 1u) << daemon_->Log();
  std::string winner_trace = "t-p-w";
  if (model) {
    EXPECT_EQ(decided[0]["reason"], "best_match") << decided[0].dump();
    const auto& scores = decided[0]["scores"];
    ASSERT_EQ(scores.size(), 2u) << decided[0].dump();
    const bool reviewer_best = scores[kReviewer].get<double>() > scores[kWriter].get<double>();
    EXPECT_EQ(decided[0]["winner"], reviewer_best ? "reviewer" : "writer");
    winner_trace = reviewer_best ? "t-p-r" : "t-p-w";
    EXPECT_EQ((reviewer_best ? second : first)["reason"], "best_match");
  } else {
    EXPECT_EQ(decided[0]["reason"], "order_fallback") << decided[0].dump();
    EXPECT_EQ(decided[0]["winner"], "writer");
    EXPECT_EQ(first["decision"], "wake");
    EXPECT_EQ(first["reason"], "order_fallback");
    EXPECT_EQ(second["decision"], "no_wake");
    auto fallback = LogRecords(daemon_->Log(), "classifier.responder.order_fallback");
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_EQ(fallback[0]["why"], "semantic routing disabled on this corund");
  }
  ASSERT_TRUE(PostOf(winner_trace)) << daemon_->Log();
  // Each message's routing was reported once: a check line and a verdict
  // line per agent, although two frames carried it.
  EXPECT_EQ(RoutingLines("t-m-").size(), 3u);
  EXPECT_EQ(RoutingLines("t-p-").size(), 3u);

  // One agent writes to writer and then to reviewer in one thread: each
  // edge is its own, so both wake.
  // Neither message names either agent, so no mention skips the edge check.
  Send(Wake("t-e-w", "m-e1", kWriter, "Here is the plan for the next version.", "agent", "ag-9", "th-2"));
  EXPECT_EQ(Decision("t-e-w")["decision"], "wake") << daemon_->Log();
  Send(Wake("t-e-r", "m-e2", kReviewer, "Please go over the plan again.", "agent", "ag-9", "th-2"));
  EXPECT_EQ(Decision("t-e-r")["decision"], "wake") << daemon_->Log();
}

INSTANTIATE_TEST_SUITE_P(Model, ServedAgentsAnswer, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithModel" : "WithoutModel"; });

// With both served, a message is checked against both: the host gets the
// check line naming them and one verdict line each, once for the message
// although two frames carry it.
TEST_P(ServedAgentsAnswer, RoutingLinesReachTheHostOncePerMessage) {
  const bool model = GetParam();
  if (model && !HaveModel()) GTEST_SKIP() << "no ONNX Runtime or generated model (run scripts/setup)";
  Threshold("0.99");
  Start(model);
  if (HasFatalFailure()) return;
  Scaffold(kWriter, "writer", kWriterText);
  Scaffold(kReviewer, "reviewer", kReviewerText);
  if (HasFatalFailure()) return;

  const std::string text = "Is the office closed on Friday?";
  Send(Wake("t-r-w", "m-route", kWriter, text, "agent", "ag-9", "th-r"));
  Send(Wake("t-r-r", "m-route", kReviewer, text, "agent", "ag-9", "th-r"));
  Decision("t-r-w");
  Decision("t-r-r");
  ASSERT_TRUE(host_->WaitFrame(
      [](const testhost::Frame& f) { return f.type == "activity.summary" && f.payload.value("phase", "") == "idle"; },
      kWait));
  std::this_thread::sleep_for(500ms);
  auto lines = RoutingLines("t-r-");
  ASSERT_EQ(lines.size(), 3u) << daemon_->Log();
  const std::string check = lines[0].payload["summary"];
  EXPECT_EQ(lines[0].payload["phase"], "working");
  EXPECT_TRUE(check == "Writer, Reviewer: check if the message is meant for it" ||
              (model && check == "Reviewer, Writer: check if the message is meant for it"))
      << check;
  std::set<std::string> verdicts;
  for (size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].payload["phase"], "idle");
    EXPECT_EQ(lines[i].payload["runId"], lines[0].payload["runId"]);
    verdicts.insert(lines[i].payload["summary"].get<std::string>());
  }
  if (!model) {
    // Both score 0: too close to tell apart, so neither takes it.
    EXPECT_EQ(verdicts, (std::set<std::string>{"Writer: declined the message", "Reviewer: declined the message"}));
  } else {
    EXPECT_EQ(verdicts.size(), 2u);
  }
}

// The reasons a served agent meets, in order on one daemon without a model
// (threshold 0): first with no agent served, then with writer alone, then
// with both. Runs start for the wakes and fail, as no agent program is on
// the path; only the decisions are read.
TEST_F(ServedAgents, RoutingReasonsOfServedAgents) {
  Threshold("0");
  Start(false);
  if (HasFatalFailure()) return;
  const Json above_all = {{"cosineThreshold", 0.5}};
  struct Row {
    std::string name;
    std::function<void()> before;  // serves an agent, or nothing
    Json wake;
    std::string decision, reason;
  };
  auto human = [&](const std::string& trace, const std::string& message, const std::string& to, Json candidates) {
    Json w = Wake(trace, message, to, "Who can help?", "human", "", "");
    w["candidates"] = std::move(candidates);
    return w;
  };
  const Json writer_only = Json::array({{{"agentId", kWriter}, {"slug", "writer"}}});
  const Json both = Json::array({{{"agentId", kWriter}, {"slug", "writer"}}, {{"agentId", kReviewer}, {"slug", "reviewer"}}});
  const std::vector<Row> rows = {
      {"an agent author without an id is not the served agent", nullptr,
       Wake("t-1", "m-1", "ag-5", "status?", "agent", "", "th-0"), "wake", "cosine_match"},
      {"nothing served: one agent to ag-5", nullptr, Wake("t-2", "m-2", "ag-5", "status?", "agent", "ag-9", "th-0"),
       "wake", "cosine_match"},
      {"nothing served: the same agent to ag-6 in the same thread", nullptr,
       Wake("t-3", "m-3", "ag-6", "and you?", "agent", "ag-9", "th-0"), "wake", "cosine_match"},
      {"self message", [&] { Scaffold(kWriter, "writer", kWriterText); },
       Wake("t-4", "m-4", kWriter, "done", "agent", kWriter, "th-1"), "no_wake", "self_message"},
      {"mention", nullptr, Wake("t-5", "m-5", kWriter, "@writer please draft it", "agent", "ag-9", "th-1"), "wake",
       "mention_bypass_ok"},
      {"edge already exists for the same pair", nullptr,
       Wake("t-6", "m-6", kWriter, "one more thing", "agent", "ag-9", "th-1"), "no_wake", "edge_already_exists"},
      {"name", nullptr, Wake("t-7", "m-7", kWriter, "Writer could you draft it", "agent", "ag-7", "th-2"), "wake",
       "mention_bypass_ok"},
      {"an agent author without an id mentions writer", nullptr,
       Wake("t-7a", "m-7a", kWriter, "@writer please draft it", "agent", "", "th-5"), "wake", "mention_bypass_ok"},
      {"and writes again in that thread: no edge leads from nobody", nullptr,
       Wake("t-7b", "m-7b", kWriter, "one more thing", "agent", "", "th-5"), "wake", "cosine_match"},
      {"below threshold", nullptr,
       [&] {
         Json w = Wake("t-8", "m-8", kWriter, "lunch?", "agent", "ag-8", "th-3");
         w["routingPolicy"] = above_all;
         return w;
       }(),
       "no_wake", "below_threshold"},
      {"sole candidate", nullptr, human("t-9", "m-9", kWriter, writer_only), "wake", "sole_agent"},
      {"order fallback", [&] { Scaffold(kReviewer, "reviewer", kReviewerText); }, human("t-10", "m-10", kWriter, both),
       "wake", "order_fallback"},
      {"order fallback: the other candidate's frame", nullptr, human("t-11", "m-10", kReviewer, both), "no_wake",
       "routed_to_other"},
      {"several served: a person's message without candidates is addressed among them", nullptr,
       Wake("t-12", "m-12", kWriter, "@reviewer can you check this", "human", "", ""), "no_wake", "routed_to_other"},
      {"several served: the mentioned agent's frame", nullptr,
       Wake("t-13", "m-12", kReviewer, "@reviewer can you check this", "human", "", ""), "wake", "mention_bypass_ok"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.before) row.before();
    if (HasFatalFailure()) return;
    Send(row.wake);
    Json d = Decision(row.wake["traceId"]);
    EXPECT_EQ(d["decision"], row.decision) << d.dump();
    EXPECT_EQ(d["reason"], row.reason) << d.dump();
  }
}

}  // namespace
