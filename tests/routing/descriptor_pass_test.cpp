// Which woken messages start a descriptor pass: a wake of the responder
// path on a daemon hosting fewer than two agents does, with the frame; a
// no_wake does not, nor a wake on a daemon hosting several agents, nor any
// wake before the descriptor tasks run.
#include <gtest/gtest.h>

#include <mutex>

#include "global/descriptor_lifecycle.h"
#include "observability/log.h"
#include "routing/routing_fixture.h"

namespace routing {
namespace {

using namespace std::chrono_literals;
using routingtest::Hub;
using routingtest::HumanWake;

class RecordingDescriptor : public global::DescriptorService {
 public:
  base::Error Run(const base::Context& ctx) override {
    ctx.Wait();
    return ctx.Err();
  }
  std::shared_ptr<observability::Logger> Log() const override { return observability::Default(); }
  bool ClearDisabled() override { return false; }
  bool Disabled() const override { return false; }
  bool BudgetExceeded() const override { return false; }
  void UpdateConfig(const global::OrchestratorSettings&) override {}
  global::DescriptorHostSettings HostSettings() const override { return {}; }
  std::map<std::string, global::DescriptorTexts> Snapshot() const override { return {}; }
  void OnMessage(const base::Context& ctx, const agentproto::AgentWake& wake) override {
    std::lock_guard<std::mutex> lock(mu);
    passes.push_back(wake.MessageID);
    root_ctx_given = !ctx.IsDone();
  }
  std::vector<std::string> Passes() {
    std::lock_guard<std::mutex> lock(mu);
    return passes;
  }
  std::mutex mu;
  std::vector<std::string> passes;
  bool root_ctx_given = false;
};

// Passes run in tasks of their own: wait until the hub's tasks are done.
std::vector<std::string> PassesAfterTasks(Hub& hub, RecordingDescriptor& svc) {
  hub.d.tasks.Cancel();
  EXPECT_TRUE(hub.d.tasks.Join(10s));
  return svc.Passes();
}

TEST(DescriptorPassStart, OnlyWokenMessagesOfDaemonsHostingFewerThanTwoAgents) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> hosted;  // id, slug
    bool lifecycle_running;
    std::string addressee;
    std::vector<std::string> passes;
  } cases[] = {
      {"sole candidate wakes", {}, true, "a", {"m1"}},
      {"one hosted agent", {{"a", "alpha"}}, true, "a", {"m1"}},
      {"lifecycle not running", {}, false, "a", {}},
      {"several hosted agents", {{"a", "alpha"}, {"b", "bravo"}}, true, "a", {}},
      {"no wake for another addressee", {}, true, "z", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub;
    for (const auto& [id, slug] : c.hosted) hub.Host(id, slug, slug + " profile");
    auto svc = std::make_shared<RecordingDescriptor>();
    hub.d.Orchestration().Descriptor = svc;
    if (c.lifecycle_running) {
      auto [root, cancel] = base::WithCancel(base::Context::Background());
      hub.d.Orchestration().RootCtx = root;
      hub.d.Orchestration().RootCancel = cancel;
    }
    hub.Wake(HumanWake("m1", "who can help?", {{"a", "alpha"}}, c.addressee));
    EXPECT_EQ(PassesAfterTasks(hub, *svc), c.passes);
    if (!c.passes.empty()) {
      EXPECT_TRUE(svc->root_ctx_given);
    }
  }
}

}  // namespace
}  // namespace routing
