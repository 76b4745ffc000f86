// The fixture of tests that run the real corund with stand-in agent
// programs: skipped without the corund binary or python3 (the stand-ins'
// interpreter); the test host started with its agent-reply routes
// scripted, and a private temporary folder, removed after the daemon
// stopped. A test's own SetUp calls this one's first and returns when it
// skipped or failed.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace conntest {

class StandInDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is not available";
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
    host_->ScriptAgentReplies();
    char t[] = "/tmp/corund-standin-XXXXXX";
    const char* made = ::mkdtemp(t);
    ASSERT_NE(made, nullptr);
    dir_ = made;
  }
  void TearDown() override {
    daemon_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<testhost::TestHost> host_;
  std::unique_ptr<DaemonProcess> daemon_;
  std::string dir_;
};

}  // namespace conntest
