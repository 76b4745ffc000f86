// The real corund with its optional services: an enabled orchestrator
// configuration starts the descriptor tasks, which follow the host's
// orchestrator settings and end with the daemon; the OpenCode serve
// spawner keeps trying until a serve process is up and caches it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/files.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;

// One minute, used for every wait on the daemon's log, the host, and the daemon's exit.
constexpr auto kServicesWait = std::chrono::milliseconds(60000);

// Uses CORUND_PEERS_DIR when it is set and non-empty, otherwise a fixed cache folder. Either way
// "/opencode/bin" is appended, so CORUND_PEERS_DIR=/x gives /x/opencode/bin.
std::string OpenCodeDir() {
  const char* peers = std::getenv("CORUND_PEERS_DIR");
  return std::string(peers && *peers ? peers : "/var/cache/corund-peers") + "/opencode/bin";
}

// The host scripts an enabled orchestrator config, and the daemon gets a YAML that enables the
// orchestrator. The test then checks the start log, the config request's headers, the
// applied-config log, the spawner's retry, and a SIGINT that ends with exit 0.
TEST(CorundOptionalServices, DescriptorTasksFollowTheHostAndEndWithTheDaemon) {
  if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok()) << host.error().Message();
  (*host)->Script("GET", "/api/chat/orchestrator/config",
                  testhost::Response::Json(200, {{"enabled", true},
                                                 {"throttle_ms", 1500},
                                                 {"serve_agents", {"agent-a"}},
                                                 {"updated_at", "2026-12-01T10:00:00Z"}}));
  // mkdtemp fills in the XXXXXX in place, so tmpl afterwards holds the created folder's name for
  // the cleanup at the end.
  char tmpl[] = "/tmp/corund-orch.XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string yaml = std::string(tmpl) + "/orchestrator.yaml";
  std::ofstream(yaml) << "orchestrator:\n  enabled: true\n";

  conntest::DaemonProcess d((*host)->URL(), "ticket-1", {"--bearer", "host-bearer"},
                            {{"CORUND_ORCHESTRATOR_CONFIG", yaml}, {"PATH", "/usr/bin:/bin"}});
  ASSERT_TRUE(d.started());
  ASSERT_TRUE(d.WaitLog("corund: descriptor started", kServicesWait)) << d.Log();
  auto req = (*host)->WaitRequest(testhost::PathIs("/api/chat/orchestrator/config"), kServicesWait);
  ASSERT_TRUE(req) << d.Log();
  // The config request must carry the bearer that was passed with --bearer.
  EXPECT_EQ(req->Header("authorization"), "Bearer host-bearer");
  EXPECT_EQ(req->Header("x-kelvane-project"), "srv-test");
  ASSERT_TRUE(d.WaitLog("orchestrator.config.applied", kServicesWait)) << d.Log();
  // The applied-config log record must carry updated_at exactly as the host sent it.
  EXPECT_NE(d.Log().find("\"updated_at\":\"2026-12-01T10:00:00Z\""), std::string::npos);

  // Without opencode on the PATH the spawner keeps trying.
  ASSERT_TRUE(d.WaitLog("opencode-serve spawn failed; retrying", kServicesWait)) << d.Log();
  EXPECT_NE(d.Log().find("\"retry_in\":1000000000"), std::string::npos) << d.Log();

  // Waits for an attested connection, so the shutdown is tested on a daemon that has reached the
  // host.
  ASSERT_TRUE((*host)->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kServicesWait)) << d.Log();
  d.Signal(SIGINT);
  // Exit code 0 after SIGINT, followed by the clean-shutdown log line, is the expected way for the
  // daemon to end.
  EXPECT_EQ(d.WaitExit(kServicesWait), 0) << d.Log();
  EXPECT_TRUE(d.WaitLog("corund: clean shutdown", 1s)) << d.Log();
  base::RemoveFile(yaml).IgnoreError();  // a leftover in /tmp harms nothing
  ::rmdir(tmpl);
}

// Skipped unless an executable serve binary is in OpenCodeDir. The orchestrator config points at a
// path that does not exist, so the descriptor service stays off while the spawner still runs.
TEST(CorundOptionalServices, RealOpenCodeServeIsSpawnedAndCached) {
  if (conntest::CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
  if (::access((OpenCodeDir() + "/opencode").c_str(), X_OK) != 0)
    GTEST_SKIP() << "OpenCode is not installed in " << OpenCodeDir();
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok()) << host.error().Message();
  conntest::DaemonProcess d((*host)->URL(), "ticket-1", {},
                            {{"PATH", OpenCodeDir() + ":/usr/bin:/bin"}, {"CORUND_ORCHESTRATOR_CONFIG", "/nonexistent"}});
  ASSERT_TRUE(d.started());
  // Allows twice the usual wait, since a real serve process has to start before the cached log
  // line appears.
  ASSERT_TRUE(d.WaitLog("opencode-serve spawned and cached for runtimeFor", std::chrono::milliseconds(120000)))
      << d.Log();
  EXPECT_EQ(d.Log().find("corund: descriptor started"), std::string::npos);  // no orchestrator configured
  d.Signal(SIGINT);
  EXPECT_EQ(d.WaitExit(kServicesWait), 0) << d.Log();
}

}  // namespace
