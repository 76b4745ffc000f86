// The agent directory's services over the hub: the serving-agent hooks
// reaching the hub's routing state, and the coordinator's answer frame
// written whole under the write lock.
#include <gtest/gtest.h>

#include <algorithm>

#include "agentproto/codec.h"
#include "agentproto/coordinator.h"
#include "classifier/caches.h"
#include "classifier/encoder.h"
#include "classifier/loop_gates.h"
#include "classifier/routing_state.h"
#include "daemon/agent_directory.h"
#include "daemon/daemon.h"
#include "daemon/write_path.h"
#include "global/agent_directory_services.h"

namespace global {
namespace {

using corund::daemon::AgentDirectory;
using corund::daemon::CurlHostGet;
using corund::daemon::Daemon;
using corund::daemon::HostView;
using corund::daemon::WriteMu;

// An encoder that fails every text, as a missing model does.
class FailingEncoder : public classifier::Encoder {
 public:
  // The override returns an error for any text, so nothing built on this encoder can embed
  // anything.
  base::Result<std::vector<float>> Encode(const base::Context&, const std::string&) override {
    return base::Error::New("encoder unavailable");
  }
};

TEST(ServingAgentHubTest, HooksReachTheHubsRoutingState) {
  Daemon d;
  AgentDirectory dir([] { return HostView{}; }, CurlHostGet());
  dir.SetServingAgentHooks(ServingAgentHooksFor(d));
  // Before any gates or profiles are installed on the daemon's routing state, setting the serving
  // agent yields no error.
  EXPECT_FALSE(dir.SetServingAgent("a7", "gus", "profile"));  // nothing installed yet

  auto failing = std::make_shared<FailingEncoder>();
  d.Routing().Gates = std::make_shared<classifier::LoopGates>();
  d.Routing().Profiles = std::make_shared<classifier::ProfileSet>(failing);
  d.Routing().Profile = std::make_shared<classifier::ProfileCache>(failing);
  // The agent ID and slug still reach the gates even though both profile structures share the
  // failing encoder and the call returns an error.
  base::Error err = dir.SetServingAgent("a7", "gus", "profile");
  EXPECT_EQ(d.Routing().Gates->SelfAgentID(), "a7");
  EXPECT_EQ(d.Routing().Gates->SelfSlug(), "gus");
  ASSERT_TRUE(err);
  // The returned message must hold exactly one line break.
  EXPECT_EQ(std::count(err.Message().begin(), err.Message().end(), '\n'), 1) << err.Message();

  // Swapping in mock encoders lets the same call succeed, after which the cache holds the slug and
  // the set can look up the agent ID.
  d.Routing().Profiles = std::make_shared<classifier::ProfileSet>(std::make_shared<classifier::MockEncoder>());
  d.Routing().Profile = std::make_shared<classifier::ProfileCache>(std::make_shared<classifier::MockEncoder>());
  EXPECT_FALSE(dir.SetServingAgent("a7", "gus", "profile"));
  EXPECT_EQ(d.Routing().Profile->Slug(), "gus");
  EXPECT_TRUE(d.Routing().Profiles->Lookup("a7", nullptr, nullptr));
}

TEST(CoordinatorRespTest, WrittenWholeUnderTheWriteLock) {
  agentproto::CoordinatorSelectResp resp;
  resp.RequestID = "req-1";
  resp.Chosen = {"a1", "a2"};
  resp.Reason = "best fit";
  std::string written;
  bool lock_was_held = false;
  base::Error err = SendCoordinatorResp(
      [&](std::string_view bytes) {
        // A failed try_lock is taken as the lock being held; a successful one is released at once
        // so the lock is left as it was found.
        lock_was_held = !WriteMu().try_lock();
        if (!lock_was_held) WriteMu().unlock();
        written = std::string(bytes);
        return base::Error();
      },
      resp);
  EXPECT_FALSE(err) << err.Message();
  EXPECT_TRUE(lock_was_held);
  // Decoding the captured bytes as one frame checks that the whole response went out in a single
  // call to the writer.
  auto decoded = agentproto::UnmarshalFrame(written);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ((*decoded)->Type(), "coordinator.select_resp");
  EXPECT_TRUE((*decoded)->Equals(resp));

  // A write failure reaches the caller.
  err = SendCoordinatorResp([](std::string_view) { return base::Error::New("socket closed"); }, resp);
  EXPECT_EQ(err.Message(), "socket closed");
}

}  // namespace
}  // namespace global
