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
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "KELVANE_CORUND_KEY_DIR", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root_ + "/config").c_str(), 1);
    ::setenv("KELVANE_CORUND_KEY_DIR", (root_ + "/keys").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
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
  // What every daemon hides besides its own folders: the desktop's window
  // profile and caches, the encoder, the bus's service files, the
  // desktop's runtime pages, the state folder and cloudflared's cache.
  const std::vector<std::string> always = {
      root_ + "/home/.local/share/Kelvane", root_ + "/home/.local/share/kelvane",
      root_ + "/home/.local/share/dbus-1",  root_ + "/home/.cache/Kelvane",
      root_ + "/run/kelvane-window",        root_ + "/run/kelvane-corund",
      root_ + "/run/kelvane-cache"};
  auto with_always = [&](std::vector<std::string> own) {
    own.insert(own.end(), always.begin(), always.end());
    return own;
  };
  struct Case {
    const char* name;
    std::string data, project;
    std::vector<std::string> want;
  } cases[] = {
      {"apart", root_ + "/data", root_ + "/project",
       with_always({root_ + "/home/.kelvane", root_ + "/config/kelvane", root_ + "/keys", root_ + "/data"})},
      {"project inside the data folder", root_ + "/data", root_ + "/data/project",
       with_always({root_ + "/home/.kelvane", root_ + "/config/kelvane", root_ + "/keys"})},
      {"data folder inside the project", root_ + "/project/.data", root_ + "/project",
       with_always({root_ + "/home/.kelvane", root_ + "/config/kelvane", root_ + "/keys", root_ + "/project/.data"})},
  };
  for (const auto& c : cases) {
    corund::daemon::Daemon d;
    d.DataDir = c.data;
    d.ProjectRoot = c.project;
    EXPECT_EQ(corund::AgentHiddenFolders(d), c.want) << c.name;
  }
}

}  // namespace
