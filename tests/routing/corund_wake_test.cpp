// Wake routing through the real corund against the test host: a no_wake
// closes the host's run and is recorded in eval.jsonl; a threshold file out
// of range stops the start.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;
using conntest::DaemonProcess;
using testhost::Json;
using testhost::TestHost;

using conntest::kWait;

class CorundWake : public conntest::CorundHostTest {};

TEST_F(CorundWake, NoWakeClosesTheTracedRunAndIsRecorded) {
  DaemonProcess d(host_->URL(), "ticket-1", {"--heartbeat", "1s"});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();

  // A person's message that scores nothing against an agent without a
  // profile: below the threshold.
  ASSERT_TRUE(host_->SendFrame("global_agent.wake", {{"channelId", "ch-1"},
                                                     {"messageId", "msg-1"},
                                                     {"traceId", "trace-nw-1"},
                                                     {"authorId", "u-1"},
                                                     {"authorKind", "human"},
                                                     {"text", "anyone around?"},
                                                     {"messageCount", 1},
                                                     {"createdAt", 0}}));
  auto close = host_->WaitFrame(testhost::TypeIs("run.close"), kWait);
  ASSERT_TRUE(close) << d.Log();
  EXPECT_EQ(close->payload["runId"], "trace-nw-1");
  EXPECT_EQ(close->payload["status"], "failed");

  const std::string eval = d.dir() + "/data/eval.jsonl";
  std::string text;
  for (int i = 0; i < 300 && text.empty(); ++i) {
    if (auto t = base::ReadFile(eval); t.ok()) text = *t;
    else std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(text.empty()) << d.Log();
  auto line = base::json::Parse(text.substr(0, text.find('\n')));
  ASSERT_TRUE(line.ok()) << text;
  EXPECT_EQ((*line)["decision"], "no_wake");
  EXPECT_EQ((*line)["reason"], "below_threshold");
  EXPECT_EQ((*line)["threshold"].dump(), "0.65");
  EXPECT_EQ((*line)["cosine"], 0);
  EXPECT_EQ(text.find("anyone around"), std::string::npos);
  EXPECT_TRUE(d.WaitLog("\"msg\":\"classifier.wake\"", kWait));
  EXPECT_NE(d.Log().find("\"reason\":\"below_threshold\""), std::string::npos);
}

TEST_F(CorundWake, ThresholdOutOfRangeStopsTheStart) {
  char t[] = "/tmp/corund-threshold-XXXXXX";
  std::string data = ::mkdtemp(t);
  const std::string path = data + "/threshold.json";
  ASSERT_FALSE(base::WriteFileAtomic(path, R"({"cosine_threshold":1.5})"));
  DaemonProcess d(host_->URL(), "ticket-1", {}, {{"CORUND_DATA_DIR", data}});
  ASSERT_TRUE(d.started());
  auto code = d.WaitExit(kWait);
  ASSERT_TRUE(code) << d.Log();
  EXPECT_EQ(*code, 1);
  EXPECT_NE(d.Log().find("threshold load: daemon: " + path + ": daemon: CosineThreshold=1.5 out of [0,1]"),
            std::string::npos)
      << d.Log();
  EXPECT_TRUE(host_->Connections().empty());
  std::filesystem::remove_all(data);
}

// Ten messages of 20 MiB to one channel, each woken for an agent (the
// inbox) and each a turn of the channel (the turn buffer): routing keeps a
// bounded prefix of each, and what handling a frame needed goes back to the
// system, so the daemon ends far below what the whole texts would hold
// (400 MiB) or what the allocator kept of them (a quarter of a gigabyte).
TEST_F(CorundWake, HugeWakeTextsAreNotHeldWhole) {
  auto d = StartDaemon({"--heartbeat", "10s"});
  ASSERT_TRUE(AnyAttested()) << d->Log();
  const std::string text(20 << 20, 'w');
  const Json candidates = Json::array({{{"agentId", "x"}, {"slug", "xray"}}});
  for (int i = 0; i < 10; ++i) {
    const std::string trace = "trace-big-" + std::to_string(i);
    // One at a time, so what one frame needs while it is handled is freed
    // before the next arrives.
    ASSERT_TRUE(host_->SendFrame("global_agent.wake", {{"channelId", "ch-big"},
                                                       {"messageId", "msg-big-" + std::to_string(i)},
                                                       {"traceId", trace},
                                                       {"authorId", "u-1"},
                                                       {"authorKind", "human"},
                                                       {"text", text},
                                                       {"messageCount", 1},
                                                       {"createdAt", 0},
                                                       {"globalAgentId", "x"},
                                                       {"candidates", candidates}}));
    auto close = host_->WaitFrame(
        [&](const testhost::Frame& f) { return f.type == "run.close" && f.payload.value("runId", "") == trace; },
        kWait);
    ASSERT_TRUE(close) << d->Log().substr(0, 20000);
  }
  auto woken = conntest::LogRecords(d->Log(), "classifier.responder.decided");
  EXPECT_EQ(woken.size(), 10u);
  const size_t resident = conntest::ResidentBytes(d->pid());
  EXPECT_GT(resident, 0u);
  EXPECT_LT(resident, size_t{100} << 20);
}

}  // namespace
