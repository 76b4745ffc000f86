// The fixture of tests that run the real corund binary against a loopback
// test host: the host, starting the daemon, waiting for its attestation and
// reading its log records.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "connection/daemon_process.h"
#include "testhost/testhost.h"

namespace conntest {

// Generous: a loaded 2-core CI machine.
inline constexpr std::chrono::milliseconds kWait{30000};

class CorundHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (CorundBinary().empty()) GTEST_SKIP() << "corund binary not built (CORUND_BINARY_DIR)";
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok()) << h.error().Message();
    host_ = std::move(*h);
  }

  std::unique_ptr<DaemonProcess> StartDaemon(std::vector<std::string> args = {"--heartbeat", "10s"},
                                             std::map<std::string, std::string> env = {}) {
    auto d = std::make_unique<DaemonProcess>(host_->URL(), "ticket-1", std::move(args), std::move(env));
    EXPECT_TRUE(d->started());
    return d;
  }

  // The connection with this id once it has attested.
  std::optional<testhost::Connection> WaitAttested(int id) {
    return host_->WaitConnection([id](const testhost::Connection& c) { return c.id == id && c.attested; }, kWait);
  }
  // Whether any connection attests.
  bool AnyAttested() {
    return host_->WaitConnection([](const testhost::Connection& c) { return c.attested; }, kWait).has_value();
  }

  std::unique_ptr<testhost::TestHost> host_;
};

// The JSON records of a daemon log whose "msg" is msg, or begins with it
// when by_prefix is set.
inline std::vector<testhost::Json> LogRecords(const std::string& log, std::string_view msg, bool by_prefix = false) {
  std::vector<testhost::Json> out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    auto j = testhost::Json::parse(line, nullptr, false);
    if (!j.is_object()) continue;
    const std::string m = j.value("msg", "");
    if (by_prefix ? m.rfind(msg, 0) == 0 : m == msg) out.push_back(std::move(j));
  }
  return out;
}

// Whether the process has a library whose file name starts with `name`
// mapped.
inline bool MapsLibrary(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(in, line))
    if (line.find("/" + name) != std::string::npos) return true;
  return false;
}

}  // namespace conntest
