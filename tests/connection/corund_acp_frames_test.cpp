// The real corund binary against the test host: the runtime capability map
// of session.attest, and the provider, connector and activity-detail
// requests answered on the connection they came on.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace {

using conntest::DaemonProcess;
using testhost::Frame;
using testhost::TestHost;

using conntest::kWait;

// Checks the corund daemon against the test host: what it reports in session.attest and how it
// answers request frames on the same connection. The fixture builds a temporary directory holding
// two executable shell scripts that exit at once, and the test starts corund with PATH set to that
// directory alone. Which agent programs count as installed therefore depends only on that
// directory. The test then sends activity, provider and connector frames and checks each reply by
// its type and requestId.
class CorundACPFrames : public conntest::CorundHostTest {
 protected:
  void SetUp() override {
    CorundHostTest::SetUp();
    // The daemon tests need the base fixture's host, so there is nothing to build when it skipped
    // or failed.
    if (IsSkipped() || HasFatalFailure()) return;
    char tmpl[] = "/tmp/corund-acp-bin-XXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place and returns the new directory's path, which
    // bin_ keeps for the scripts and for TearDown.
    bin_ = ::mkdtemp(tmpl);
    // Stand-ins for two installed agent programs: found on PATH, and
    // gone at once when started.
    for (const char* p : {"gemini", "opencode"}) {
      std::string path = bin_ + "/" + p;
      // The temporary stream closes at the end of this statement, so the script is fully written
      // before chmod makes it executable.
      std::ofstream(path) << "#!/bin/sh\nexit 0\n";
      ::chmod(path.c_str(), 0755);
    }
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps cleanup from throwing, for example when SetUp returned early
    // and bin_ is empty.
    std::filesystem::remove_all(bin_, ec);
  }

  std::string bin_;
};

TEST_F(CorundACPFrames, AttestationCarriesTheCapabilityMapAndRequestsAreAnswered) {
  // With PATH holding only bin_, gemini and opencode are the only programs the daemon can find;
  // the 10s heartbeat keeps heartbeat frames out of this short test.
  DaemonProcess d(host_->URL(), "ticket-1", {"--heartbeat", "10s"}, {{"PATH", bin_}});
  ASSERT_TRUE(d.started());
  auto attest = host_->WaitFrame(testhost::TypeIs("session.attest"), kWait);
  ASSERT_TRUE(attest) << d.Log();
  auto caps = attest->payload["capabilities"];
  // gemini_cli and opencode are true because of the scripts on PATH; builtin and http_generic are
  // true with no program at all; every other runtime is false.
  EXPECT_EQ(caps, testhost::Json::parse(R"({"antigravity_cli":false,"builtin":true,"claude_code":false,
      "codex_cli":false,"copilot_cli":false,"cursor_cli":false,"gemini_cli":true,"http_generic":true,
      "kimi_cli":false,"kimi_code":false,"opencode":true,"pi":false})"))
      << caps.dump();
  // Frames sent before attestation completes could arrive too early, so the test waits for it
  // first.
  ASSERT_TRUE(host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait)) << d.Log();

  // Activity details: one empty final chunk.
  ASSERT_TRUE(host_->SendFrame("activity.detail_request", {{"activityId", "act-1"}, {"requesterSessionId", "s-9"}}));
  auto chunk = host_->WaitFrame(testhost::TypeIs("activity.detail_chunk"), kWait);
  ASSERT_TRUE(chunk) << d.Log();
  EXPECT_EQ(chunk->payload, testhost::Json::parse(R"({"activityId":"act-1","offset":0,"data":null,"final":true})"));

  // Provider frames through the provider store.
  ASSERT_TRUE(host_->SendFrame("provider.add", {{"id", "p1"}, {"name", "Loop"}, {"baseUrl", "https://llm.test"},
                                                {"apiStyle", "openai"}, {"apiKey", "sk-12345678"},
                                                {"apiKeyEnv", ""}, {"modelId", "m-1"}, {"replace", false},
                                                {"requestId", "r-add"}}));
  auto added = host_->WaitFrame(testhost::TypeIs("provider.add_resp"), kWait);
  ASSERT_TRUE(added) << d.Log();
  EXPECT_EQ(added->payload["requestId"], "r-add");
  EXPECT_EQ(added->payload["ok"], true) << added->payload.dump();
  ASSERT_TRUE(host_->SendFrame("provider.list", {{"computerLabel", "pc"}, {"requestId", "r-list"}}));
  auto list = host_->WaitFrame(testhost::TypeIs("provider.list_resp"), kWait);
  ASSERT_TRUE(list) << d.Log();
  EXPECT_EQ(list->payload["requestId"], "r-list");
  ASSERT_EQ(list->payload["providers"].size(), 1u) << list->payload.dump();
  // The preview keeps the first four characters of "sk-12345678", giving "sk-1" followed by an
  // ellipsis.
  EXPECT_EQ(list->payload["providers"][0]["apiKeyPreview"], "sk-1…");
  EXPECT_EQ(list->payload["providers"][0]["hasKey"], true);
  ASSERT_TRUE(host_->SendFrame("provider.models_list",
                               {{"computerLabel", "pc"}, {"providerId", "p1"}, {"requestId", "r-models"}}));
  auto models = host_->WaitFrame(testhost::TypeIs("provider.models_list_resp"), kWait);
  ASSERT_TRUE(models) << d.Log();
  EXPECT_EQ(models->payload["models"], testhost::Json::parse(R"(["m-1"])"));

  // A model list for an ACP agent asks the agent program; this one is gone
  // before it answers.
  ASSERT_TRUE(host_->SendFrame("provider.models_list", {{"computerLabel", "pc"}, {"providerId", ""},
                                                        {"requestId", "r-gemini"}, {"runtime", "gemini_cli"}}));
  // The earlier r-models reply has the same type and is still recorded, so matching on type alone
  // could return it instead; the predicate also checks the requestId.
  auto probed = host_->WaitFrame(
      [](const Frame& f) { return f.type == "provider.models_list_resp" && f.payload["requestId"] == "r-gemini"; },
      kWait);
  ASSERT_TRUE(probed) << d.Log();
  // The gemini script exits 0 at once, so the probe ends before the program has answered.
  EXPECT_EQ(probed->payload["error"], "Gemini CLI exited before it answered") << probed->payload.dump();
  EXPECT_TRUE(d.WaitLog("runtime models probe failed", kWait)) << d.Log();
  ASSERT_TRUE(host_->SendFrame("provider.models_list", {{"computerLabel", "pc"}, {"providerId", ""},
                                                        {"requestId", "r-codex"}, {"runtime", "codex_cli"}}));
  auto missing = host_->WaitFrame(
      [](const Frame& f) { return f.type == "provider.models_list_resp" && f.payload["requestId"] == "r-codex"; },
      kWait);
  ASSERT_TRUE(missing) << d.Log();
  // No codex-acp exists in bin_, so the daemon reports the runtime as not installed.
  EXPECT_EQ(missing->payload["error"],
            "Codex isn't installed on this computer (\"codex-acp\" not found; install: npm install -g "
            "@agentclientprotocol/codex-acp)");

  // Connector frames: the secret store in the daemon's home, empty so far.
  ASSERT_TRUE(host_->SendFrame("connector.secret_status", {{"connectorIds", {"c1"}}, {"requestId", "r-sec"}}));
  auto status = host_->WaitFrame(testhost::TypeIs("connector.secret_status_resp"), kWait);
  ASSERT_TRUE(status) << d.Log();
  // c1 maps to an empty list because no secret has been stored in the daemon's home yet.
  EXPECT_EQ(status->payload, testhost::Json::parse(R"({"stored":{"c1":[]},"requestId":"r-sec"})"));
}

}  // namespace
