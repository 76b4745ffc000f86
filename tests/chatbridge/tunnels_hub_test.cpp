/*
 * Tests the registry of active tunnel processes kept on a Daemon, and the writing of a spawned
 * tunnel as a row in the hub's tunnels.json. FakeProcess stands in for a TunnelProcess with a
 * fixed URL and PID and counts its Stop calls, so a test can check that replacing a process never
 * stops it. The first test drives register, take and drop-if-current on one daemon. The second
 * persists a spawn under a temporary home with a fixed clock and reads it back through
 * HubTunnelsState.
 */
#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/daemon.h"
#include "chatbridge/tunnels_hub.h"
#include "daemon/session_state_testutil.h"

namespace chatbridge {
namespace {

class FakeProcess : public TunnelProcess {
 public:
  explicit FakeProcess(std::string url) : url_(std::move(url)) {}
  std::string URL() const override { return url_; }
  int PID() const override { return 42; }
  // Counted so the replacement case can assert that the displaced process was never stopped.
  void Stop() override { ++stops; }
  bool WaitEnded(std::chrono::nanoseconds) override { return true; }
  void Kill() override {}
  std::atomic<int> stops{0};

 private:
  std::string url_;
};

TEST(ActiveTunnels, RegisterTakeAndDrop) {
  Daemon d;
  auto a = std::make_shared<FakeProcess>("https://a");
  auto b = std::make_shared<FakeProcess>("https://b");
  // Only this registration is kept: the three after it, with an empty id, a null process and a
  // null daemon, are each ignored, which is why the size below is 1.
  RegisterActiveTunnel(&d, "t1", a);
  RegisterActiveTunnel(&d, "", a);
  RegisterActiveTunnel(&d, "t2", nullptr);
  RegisterActiveTunnel(nullptr, "t3", a);
  EXPECT_EQ(d.Tunnels().Size(), 1u);
  // Taking removes the entry, so a second take of the same id yields null.
  EXPECT_EQ(TakeActiveTunnel(&d, "t1"), a);
  EXPECT_EQ(TakeActiveTunnel(&d, "t1"), nullptr);
  EXPECT_EQ(TakeActiveTunnel(&d, ""), nullptr);

  RegisterActiveTunnel(&d, "t1", a);
  RegisterActiveTunnel(&d, "t1", b);  // replaced, not stopped
  EXPECT_EQ(a->stops, 0);
  DropActiveTunnelIfCurrent(&d, "t1", a.get());  // the old process's exit keeps its successor
  EXPECT_EQ(TakeActiveTunnel(&d, "t1"), b);
  RegisterActiveTunnel(&d, "t1", b);
  // Dropping with the process that is still current removes the entry and leaves the registry
  // empty.
  DropActiveTunnelIfCurrent(&d, "t1", b.get());
  EXPECT_TRUE(d.Tunnels().Size() == 0);
}

TEST(HubTunnelsState, RowFromSpawnInTheHubsSessionFolder) {
  testutil::TempDir home;
  testutil::ScopedHome scoped(home.path());
  Daemon d;
  d.Host = "wss://h.example/api/internal/corund/connect";
  d.Server = "srv";
  // A fixed clock, so CreatedAt can be compared exactly below.
  d.Now = [] { return base::Time::FromUnix(1700000000); };
  FakeProcess proc("https://x.trycloudflare.com");
  // The empty strings leave the optional fields unset, which the text checks at the end expect to
  // be absent from the file.
  ASSERT_FALSE(PersistTunnelFromSpawn(d, "t1", proc, 8080, "", "sess", ""));
  auto state = HubTunnelsState(d);
  EXPECT_EQ(*state.Path(), home.path() + "/.kelvane/corunds/wss___h.example_api_internal_corund_connect_srv/tunnels.json");
  auto rows = state.Load();
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].PublicURL, "https://x.trycloudflare.com");
  EXPECT_EQ((*rows)[0].Status, "active");
  EXPECT_EQ((*rows)[0].CreatedAt, base::Time::FromUnix(1700000000));
  auto text = base::ReadFile(*state.Path());
  EXPECT_EQ(text->find("expiresAt"), std::string::npos);  // empty: left out
  EXPECT_EQ(text->find("label"), std::string::npos);
}

}  // namespace
}  // namespace chatbridge
