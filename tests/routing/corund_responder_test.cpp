// The responder decision through the real corund against the test host:
// the frames of one human message share one decision, and every frame that
// does not wake closes its run.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::kWait;
using testhost::Json;

class CorundResponder : public conntest::CorundHostTest {};

// Lines of eval.jsonl once it holds n of them.
std::vector<Json> EvalLines(const std::string& path, size_t n) {
  std::vector<Json> out;
  for (int i = 0; i < 300; ++i) {
    out.clear();
    if (auto text = base::ReadFile(path); text.ok()) {
      std::istringstream in(*text);
      for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line, nullptr, false));
    }
    if (out.size() >= n) break;
    std::this_thread::sleep_for(100ms);
  }
  return out;
}

TEST_F(CorundResponder, FramesOfOneMessageShareOneDecision) {
  // Without the sentence model the daemon cannot score the candidates the
  // host sends vectors for, so none of them answers from here.
  auto d = StartDaemon({"--heartbeat", "10s"}, {{"KELVANE_ONNXRUNTIME_LIB", "/nonexistent/libonnxruntime.so"}});
  ASSERT_TRUE(AnyAttested()) << d->Log();
  const Json candidates = Json::array({{{"agentId", "a"}, {"slug", "alpha"}},
                                       {{"agentId", "b"}, {"slug", "bravo"}},
                                       {{"agentId", "c"}, {"slug", "charlie"}}});
  const Json vecs = {{"a", {1, 0}}, {"b", {0, 1}}, {"c", {1, 1}}};
  for (const char* to : {"a", "b", "c"}) {
    ASSERT_TRUE(host_->SendFrame("global_agent.wake", {{"channelId", "ch-1"},
                                                       {"messageId", "msg-1"},
                                                       {"traceId", std::string("trace-") + to},
                                                       {"authorId", "u-1"},
                                                       {"authorKind", "human"},
                                                       {"text", "who can fix the build?"},
                                                       {"messageCount", 1},
                                                       {"createdAt", 0},
                                                       {"globalAgentId", to},
                                                       {"candidates", candidates},
                                                       {"profileVecs", vecs}}));
  }
  std::set<std::string> closed;
  for (int i = 0; i < 3; ++i) {
    auto close = host_->WaitFrame(
        [&](const testhost::Frame& f) {
          return f.type == "run.close" && !closed.count(f.payload.value("runId", ""));
        },
        kWait);
    ASSERT_TRUE(close) << d->Log();
    EXPECT_EQ(close->payload["status"], "failed");
    closed.insert(close->payload["runId"].get<std::string>());
  }
  EXPECT_EQ(closed, (std::set<std::string>{"trace-a", "trace-b", "trace-c"}));

  auto lines = EvalLines(d->dir() + "/data/eval.jsonl", 3);
  ASSERT_EQ(lines.size(), 3u) << d->Log();
  for (const auto& l : lines) {
    EXPECT_EQ(l["decision"], "no_wake");
    EXPECT_EQ(l["reason"], "routed_to_other");
  }
  auto decided = conntest::LogRecords(d->Log(), "classifier.responder.decided");
  ASSERT_EQ(decided.size(), 1u) << d->Log();
  EXPECT_EQ(decided[0]["reason"], "routed_to_other");
  EXPECT_EQ(decided[0]["message_id"], "msg-1");
  EXPECT_EQ(decided[0]["candidates"], 3);
  EXPECT_EQ(decided[0]["in_running"], 3);
  EXPECT_EQ(decided[0]["winners"], Json::array());
  // No candidate is hosted here: the routing report has nothing to say.
  EXPECT_FALSE(host_->WaitFrame(testhost::TypeIs("activity.summary"), 500ms));
}

}  // namespace
