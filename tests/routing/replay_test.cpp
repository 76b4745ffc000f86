// The single-agent pipeline through routing_replay with fixed vectors: every
// reason of the pipeline, the threshold edge, the routing policy, full
// encode slots and the degraded warning.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/files.h"
#include "base/json.h"

namespace {

using JsonValue = base::json::Value;

// Builds the replay binary's path from the CORUND_BINARY_DIR environment variable, or returns an
// empty string when the variable is unset.
std::string ReplayBinary() {
  const char* dir = std::getenv("CORUND_BINARY_DIR");
  return dir ? std::string(dir) + "/tests/routing/routing_replay" : "";
}

// Wraps the text in single quotes for the shell, turning each embedded quote into '\'' (close,
// escaped quote, reopen). For example, it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Collects one run of the binary: its exit status, each decision line from stdout, the counters
// line, and everything written to stderr.
struct Replay {
  int exit_code = -1;
  // A repeated trace id keeps only its last decision here, while decisions keeps every one in
  // output order.
  std::map<std::string, JsonValue> by_trace;  // decisions by trace id
  std::vector<JsonValue> decisions;
  JsonValue counters;
  std::string err;

  // Counts the occurrences of text in stderr. Each search restarts one character after the
  // previous match, so overlapping matches all count: "aa" in "aaa" gives 2.
  size_t Count(const std::string& text) const {
    size_t n = 0;
    for (size_t p = err.find(text); p != std::string::npos; p = err.find(text, p + 1)) ++n;
    return n;
  }
};

// Each test gets a fresh temporary directory holding vectors.json. Run writes its input, output
// and stderr files into that same directory.
class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a built binary the whole test is skipped rather than failed.
    if (!base::FileExists(ReplayBinary())) GTEST_SKIP() << "routing_replay not built";
    // mkdtemp rewrites the XXXXXX in place, so the template has to be a writable array, not a
    // string literal.
    char t[] = "/tmp/routing-replay-XXXXXX";
    dir_ = ::mkdtemp(t);
    // The served agent's profile points along x.
    Vectors({{"profile", {1, 0, 0}},
             {"match", {2, 0, 0}},
             {"halfway", {1, 1, 0}},
             {"a hair below", {1, 0.001f, 0}},
             {"far", {0, 1, 0}},
             {"far\nfar", {1, 0, 0}},
             {"own need", {0, 0, 1}}},
            {"broken"});
  }
  // dir_ stays empty when SetUp skipped before creating the directory, so nothing is removed then.
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Writes the text-to-vector table the binary encodes with. Each text in failing maps to null,
  // which the tests treat as a failing encode (the "broken" frames). The assertion expects
  // WriteFileAtomic to return no error.
  void Vectors(std::map<std::string, std::vector<float>> table, std::vector<std::string> failing) {
    JsonValue j = JsonValue::object();
    for (auto& [k, v] : table) j[k] = v;
    for (auto& k : failing) j[k] = nullptr;
    ASSERT_FALSE(base::WriteFileAtomic(dir_ + "/vectors.json", base::json::Dump(j)));
  }

  // Writes the frames as one JSON object per line and runs the binary with stdin, stdout and
  // stderr redirected to files. It then parses stdout back into a Replay. The fixed flags serve
  // agent "me" with slug "builder", the profile text "profile" and threshold 0.8. The extra flags
  // come after them, and the threshold test passes a second --threshold and expects its value to
  // be used.
  Replay Run(const std::vector<JsonValue>& frames, std::vector<std::string> extra = {}) {
    std::string in = dir_ + "/in.jsonl", out = dir_ + "/out.jsonl", err = dir_ + "/err.log";
    std::string input;
    for (const auto& f : frames) input += base::json::Dump(f) + "\n";
    EXPECT_FALSE(base::WriteFileAtomic(in, input));
    std::vector<std::string> args = {ReplayBinary(), "--agent-id", "me",          "--slug",   "builder",
                                     "--profile",    "profile",    "--vectors",   dir_ + "/vectors.json",
                                     "--threshold",  "0.8",        "--counters"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string cmd;
    for (const auto& a : args) cmd += ShellQuote(a) + " ";
    cmd += "<" + ShellQuote(in) + " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    Replay r;
    int status = std::system(cmd.c_str());
    // A run that did not exit normally, such as one killed by a signal, reports -1 instead of an
    // exit code.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // If stderr cannot be read, err is left empty.
    r.err = base::ReadFile(err).ok() ? *base::ReadFile(err) : "";
    std::ifstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      auto j = base::json::Parse(line);
      EXPECT_TRUE(j.ok()) << line;
      if (!j.ok()) continue;
      // The line carrying "counters" is a summary, not a decision, so it stays out of decisions,
      // by_trace and the decision count.
      if (j->contains("counters")) {
        r.counters = (*j)["counters"];
        continue;
      }
      r.decisions.push_back(*j);
      r.by_trace[(*j)["trace_id"].get<std::string>()] = *j;
    }
    return r;
  }

  std::string dir_;
};

// Builds a human message in channel c1 with message id "m-<trace>" and messageCount 1. Any key in
// more overwrites the default of the same name.
JsonValue Frame(const std::string& trace, const std::string& text, JsonValue more = JsonValue::object()) {
  JsonValue f = {{"channelId", "c1"},  {"messageId", "m-" + trace}, {"traceId", trace}, {"authorId", "u1"},
            {"authorKind", "human"}, {"text", text},             {"messageCount", 1}, {"createdAt", 0}};
  for (auto it = more.begin(); it != more.end(); ++it) f[it.key()] = *it;
  return f;
}

TEST_F(ReplayTest, EveryReasonOfTheSingleAgentPipeline) {
  const JsonValue agent_a = {{"authorKind", "agent"}, {"authorAgentId", "A"}};
  // Adds agent A's authorship to the extra fields, so those frames count as A's messages.
  auto by_a = [&](JsonValue more) {
    for (auto it = agent_a.begin(); it != agent_a.end(); ++it) more[it.key()] = *it;
    return more;
  };
  std::vector<JsonValue> frames = {
      Frame("cos", "match"),
      Frame("below", "halfway"),
      Frame("policy", "halfway", {{"routingPolicy", {{"cosineThreshold", 0.3}}}}),
      Frame("policy0", "halfway", {{"routingPolicy", {{"cosineThreshold", 0}}}}),
      Frame("mention", "@builder can you look", {{"channelId", "c2"}}),
      Frame("self", "@builder", {{"authorKind", "agent"}, {"authorAgentId", "me"}}),
      Frame("cap", "@builder", {{"messageCount", 20}}),
      Frame("cap19", "match", {{"messageCount", 19}}),
      Frame("need", "far", by_a({{"needVecs", {{"A", {0, 1, 0}}}}, {"threadId", "t1"}})),
      Frame("edge", "match", by_a({{"threadId", "t1"}})),
      Frame("other-thread", "match", by_a({{"threadId", "t2"}})),
      Frame("need-tie", "match", by_a({{"needVecs", {{"A", {1, 0, 0}}}}, {"threadId", "t3"}})),
      Frame("error", "broken", {{"channelId", "c3"}}),
      Frame("round", " ", {{"roundId", 3}, {"globalAgentId", "me"}, {"messageId", ""}}),
      Frame("window-1", "far", {{"channelId", "w"}}),
      Frame("window-2", "far", {{"channelId", "w"}}),
      Frame("limit-1", "far", {{"channelId", "w2"}}),
      Frame("limit-2", "far", {{"channelId", "w2"}, {"routingPolicy", {{"turnWindowLimit", 1}}}}),
      // No decision at all: the round host, a branch not served here.
      Frame("host", "match", {{"roundHost", true}}),
      // A human message with candidates takes the responder path, even with
      // one profile hosted: it names its recipient, the pipeline never does.
      Frame("responder", "match", {{"candidates", {{{"agentId", "me"}, {"slug", "builder"}}}}}),
  };
  auto r = Run(frames);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  // Cosines are compared as the strings the binary prints. "halfway" (1,1,0) against the profile
  // (1,0,0) gives 1/√2, printed as 0.70710677.
  struct Want {
    std::string trace, decision, reason, cosine;
  } want[] = {
      {"cos", "wake", "cosine_match", "1"},
      {"below", "no_wake", "below_threshold", "0.70710677"},
      {"policy", "wake", "cosine_match", "0.70710677"},
      {"policy0", "no_wake", "below_threshold", "0.70710677"},
      {"mention", "wake", "mention_bypass_ok", "0"},
      {"self", "no_wake", "self_message", "0"},
      {"cap", "no_wake", "message_cap", "0"},
      {"cap19", "wake", "cosine_match", "1"},
      {"need", "wake", "need_match", "1"},
      {"edge", "no_wake", "edge_already_exists", "0"},
      {"other-thread", "wake", "cosine_match", "1"},
      {"need-tie", "wake", "cosine_match", "1"},
      {"error", "no_wake", "classifier_error", "0"},
      {"round", "wake", "round_addressed", "0"},
      {"window-1", "no_wake", "below_threshold", "0"},
      {"window-2", "wake", "turn_window", "1"},
      {"limit-1", "no_wake", "below_threshold", "0"},
      {"limit-2", "no_wake", "below_threshold", "0"},
      {"responder", "wake", "sole_agent", "0"},
  };
  for (const auto& w : want) {
    ASSERT_TRUE(r.by_trace.count(w.trace)) << w.trace << "\n" << r.err;
    const JsonValue& d = r.by_trace[w.trace];
    EXPECT_EQ(d["decision"], w.decision) << w.trace;
    EXPECT_EQ(d["reason"], w.reason) << w.trace;
    EXPECT_EQ(d["cosine"], w.cosine) << w.trace;
  }
  // The list has 20 frames and the round host yields no decision, so 19 decisions are expected,
  // one per entry of want.
  EXPECT_EQ(r.decisions.size(), std::size(want));  // the round host made none
  // The round host, without a round manager here, drops its frame.
  EXPECT_EQ(r.Count("classifier.HandleAgentWake: manager role without Manager service; dropping wake"), 1u) << r.err;
  // Only the responder path names a recipient; single-agent pipeline decisions leave it empty.
  EXPECT_EQ(r.by_trace["responder"]["recipient_agent_id"], "me");
  EXPECT_EQ(r.by_trace["cos"]["recipient_agent_id"], "");

  // The gate verdicts travel with every decision.
  EXPECT_EQ(r.by_trace["self"]["loop_gates"],
            (JsonValue{{"self_filter", "self_message"}, {"message_cap", "pass"}, {"mention_bypass", "n/a"},
                  {"edge_check", "pass"}}));
  EXPECT_EQ(r.by_trace["mention"]["loop_gates"]["mention_bypass"], "pass");
  EXPECT_EQ(r.by_trace["edge"]["loop_gates"]["edge_check"], "edge_already_exists");
  EXPECT_EQ(r.by_trace["cap"]["loop_gates"]["message_cap"], "message_cap");
  // A wake carries the channel's inbox with its own message; a no_wake none.
  EXPECT_EQ(r.by_trace["cos"]["messages"], 1);
  EXPECT_EQ(r.by_trace["policy"]["messages"], 2);
  EXPECT_EQ(r.by_trace["below"]["messages"], 0);
  // Only the "broken" frame fails to encode, so both the error counter and the encode_failed log
  // line appear exactly once.
  EXPECT_EQ(r.counters["corund_classifier_errors_total"], 1);
  EXPECT_EQ(r.Count("classifier.encode_failed"), 1u);
}

// With threshold 1, "match" scores exactly 1 and wakes, which shows equality passes. "a hair
// below" (1, 0.001, 0) scores just under 1 and is refused.
TEST_F(ReplayTest, EqualityWithTheThresholdWakes) {
  auto r = Run({Frame("equal", "match"), Frame("hair", "a hair below")}, {"--threshold", "1"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.by_trace["equal"]["decision"], "wake");
  EXPECT_EQ(r.by_trace["hair"]["reason"], "below_threshold");
  EXPECT_LT(std::stof(r.by_trace["hair"]["cosine"].get<std::string>()), 1.0f);
}

// Agent A offers (0,0,1), and the served agent's --need text "own need" maps to (0,0,1), so the
// offer matches with cosine 1. Without --need, the same frame falls back to the message cosine:
// "far" (0,1,0) against the profile gives 0, so it lands below_threshold.
TEST_F(ReplayTest, OfferAgainstTheServedAgentsNeed) {
  auto r = Run({Frame("offer", "far", {{"authorKind", "agent"}, {"authorAgentId", "A"}, {"offerVecs", {{"A", {0, 0, 1}}}}}),
                Frame("no-need", "far", {{"authorKind", "agent"}, {"authorAgentId", "B"}, {"offerVecs", {{"B", {0, 0, 1}}}}})},
               {"--need", "own need"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.by_trace["offer"]["reason"], "offer_match");
  auto without = Run({Frame("offer", "far", {{"authorKind", "agent"}, {"authorAgentId", "A"}, {"offerVecs", {{"A", {0, 0, 1}}}}})});
  EXPECT_EQ(without.by_trace["offer"]["reason"], "below_threshold");
}

// With 8 busy slots, the scored frame is refused at once with cosine "0" and the queue-full
// counter goes up. A mention needs no encode, so it still wakes.
TEST_F(ReplayTest, FullSlotsRefuseAtOnceButAMentionStillWakes) {
  auto r = Run({Frame("scored", "match"), Frame("mentioned", "hey @builder")}, {"--busy-slots", "8"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.by_trace["scored"]["reason"], "classifier_queue_full");
  EXPECT_EQ(r.by_trace["scored"]["cosine"], "0");
  EXPECT_EQ(r.by_trace["mentioned"]["reason"], "mention_bypass_ok");
  EXPECT_EQ(r.counters["corund_classifier_queue_full_total"], 1);
  // Seven taken leave one free.
  auto seven = Run({Frame("scored", "match")}, {"--busy-slots", "7"});
  EXPECT_EQ(seven.by_trace["scored"]["reason"], "cosine_match");
}

// Channel c1 fails seven times and warns only at the fifth failure. "ok" resets its count, and the
// four failures that follow never reach five again. Channel "other" warns once at its fifth
// failure. The error counter totals 7 + 4 + 5 = 16.
TEST_F(ReplayTest, DegradedOnceAtTheFifthFailureOfAChannel) {
  std::vector<JsonValue> frames;
  for (int i = 0; i < 7; ++i) frames.push_back(Frame("e" + std::to_string(i), "broken"));
  frames.push_back(Frame("ok", "match"));  // a success clears the channel
  for (int i = 0; i < 4; ++i) frames.push_back(Frame("f" + std::to_string(i), "broken"));
  for (int i = 0; i < 5; ++i) frames.push_back(Frame("g" + std::to_string(i), "broken", {{"channelId", "other"}}));
  auto r = Run(frames);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.Count("\"msg\":\"classifier.degraded\""), 2u) << r.err;  // c1 once, "other" once
  EXPECT_EQ(r.Count("\"consecutive_errors\":5"), 2u);
  EXPECT_EQ(r.counters["corund_classifier_errors_total"], 16);
}

TEST_F(ReplayTest, SeveralHostedAgentsLeaveTheSingleAgentPipeline) {
  // A second hosted agent moves the frame to multi-agent addressing. Only "me" accepts, and that
  // decision names its recipient and slug.
  auto r = Run({Frame("multi", "match")}, {"--host-agent", "other,writer,writes docs"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Multi-agent addressing decides: one decision per accepted agent, each
  // naming its recipient, which the single-agent pipeline never does.
  ASSERT_EQ(r.decisions.size(), 1u) << r.err;
  EXPECT_EQ(r.decisions[0]["decision"], "wake");
  EXPECT_EQ(r.decisions[0]["reason"], "cosine_match");
  EXPECT_EQ(r.decisions[0]["recipient_agent_id"], "me");
  EXPECT_EQ(r.decisions[0]["recipient_slug"], "builder");
}

TEST_F(ReplayTest, DecisionsReachTheEvalLog) {
  // --data-dir makes the binary write eval.jsonl into the test directory, one line per decision,
  // so the two frames give two lines.
  auto r = Run({Frame("a", "match"), Frame("b", "far")}, {"--data-dir", dir_});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto log = base::ReadFile(dir_ + "/eval.jsonl");
  ASSERT_TRUE(log.ok());
  auto nl = log->find('\n');
  auto first = base::json::Parse(log->substr(0, nl));
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["decision"], "wake");
  // The threshold must be written in its short form 0.8, not as a widened float.
  EXPECT_EQ((*first)["threshold"].dump(), "0.8");
  EXPECT_EQ(std::count(log->begin(), log->end(), '\n'), 2);
  // The message text "far" must not appear anywhere in the log.
  EXPECT_EQ(log->find("far"), std::string::npos);  // hashes, never texts
}

}  // namespace
