// The folders hidden from agent programs: the policy's folder, the desktop's
// configuration folder, the key folder and the data folder, but never one
// that holds the project (the agent could not work at all).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corund/agent_confinement.h"

namespace {

class HiddenFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    char t[] = "/tmp/corund-hidden-XXXXXX";
    root_ = ::mkdtemp(t);
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "KELVANE_CORUND_KEY_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("KELVANE_CORUND_KEY_DIR", (root_ + "/keys").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, v] : saved_) {
      if (v) ::setenv(name.c_str(), v->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::filesystem::remove_all(root_);
  }
  std::string root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(HiddenFolders, NameTheDaemonsFoldersButNeverOneHoldingTheProject) {
  struct Case {
    const char* name;
    std::string data, project;
    std::vector<std::string> want;
  } cases[] = {
      {"apart", root_ + "/data", root_ + "/project",
       {root_ + "/home/.kelvane", root_ + "/config/kelvane", root_ + "/keys", root_ + "/data"}},
      {"project inside the data folder", root_ + "/data", root_ + "/data/project",
       {root_ + "/home/.kelvane", root_ + "/config/kelvane", root_ + "/keys"}},
      {"data folder inside the project", root_ + "/project/.data", root_ + "/project",
       {root_ + "/home/.kelvane", root_ + "/config/kelvane", root_ + "/keys", root_ + "/project/.data"}},
  };
  for (const auto& c : cases) {
    corund::daemon::Daemon d;
    d.DataDir = c.data;
    d.ProjectRoot = c.project;
    EXPECT_EQ(corund::AgentHiddenFolders(d), c.want) << c.name;
  }
}

}  // namespace
