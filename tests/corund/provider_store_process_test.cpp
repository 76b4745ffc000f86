// The real corund against the test host: a provider store it cannot open
// (sealed on a computer with another name) is kept aside at start, never
// deleted, and the daemon goes on with an empty provider list.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "base/files.h"
#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "providers/sealed_store.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;

using conntest::kWait;

TEST(CorundProviderStore, StoreSealedUnderAnotherHostNameIsKeptAside) {
  if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok()) << host.error().Message();

  char tmpl[] = "/tmp/corund-providers.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string config = tmpl;
  std::string store_dir = config + "/kelvane";
  ASSERT_FALSE(base::MkdirAll(store_dir));
  std::string sealed = providers::testing::SealedUnderHost(
      "the-old-host-name", R"({"providers":[{"id":"own","name":"Own","apiKey":"sk-user-key"}]})");
  ASSERT_FALSE(base::WriteFileAtomic(store_dir + "/providers.json", sealed));

  conntest::DaemonProcess d((*host)->URL(), "ticket-1", {"--heartbeat", "10s"}, {{"XDG_CONFIG_HOME", config}});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE((*host)->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();
  ASSERT_TRUE(d.WaitLog("moved it to", kWait)) << d.Log();

  std::vector<std::string> aside;
  for (const auto& e : std::filesystem::directory_iterator(store_dir))
    if (e.path().filename().string().rfind("providers.json.unreadable-", 0) == 0) aside.push_back(e.path().string());
  ASSERT_EQ(aside.size(), 1u) << d.Log();
  EXPECT_EQ(*base::ReadFile(aside[0]), sealed);  // the user's keys, byte for byte
  EXPECT_FALSE(base::FileExists(store_dir + "/providers.json"));
  // The log says where the file went, and never what was in it.
  EXPECT_NE(d.Log().find(aside[0]), std::string::npos) << d.Log();
  EXPECT_EQ(d.Log().find("sk-user-key"), std::string::npos);

  d.Signal(SIGINT);
  EXPECT_EQ(d.WaitExit(kWait), 0) << d.Log();
  std::filesystem::remove_all(config);
}

}  // namespace
