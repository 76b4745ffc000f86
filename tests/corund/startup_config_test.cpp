// The optional orchestrator and manager YAML files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "base/files.h"
#include "corund/startup_config.h"

namespace corund {
namespace {

// LoadOrchestratorConfig copies these host, bearer and server values into a loaded config, as the
// first test checks.
daemon::StartFlags Flags() {
  daemon::StartFlags f;
  f.Host = "http://h";
  f.Bearer = "tok";
  f.Server = "srv-1";
  return f;
}

// Same role as TempDir in the process test: one unique folder per test, removed with its contents.
class Dir {
 public:
  Dir() {
    char t[] = "/tmp/yaml-cfg-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(StartupConfig, MissingMalformedAndPresentFiles) {
  Dir dir;
  std::string good = base::JoinPath(dir.path, "o.yaml");
  ASSERT_FALSE(base::WriteFileAtomic(good, "orchestrator:\n  enabled: true\n  llm:\n    provider_id: minimax\n"));
  std::string bad = base::JoinPath(dir.path, "bad.yaml");
  ASSERT_FALSE(base::WriteFileAtomic(bad, "orchestrator: {enabled: [\n"));
  std::map<std::string, std::string> vars;
  // Stands in for the process environment. Each step sets the config path in the map, and an unset
  // key reads as an empty string.
  Getenv env = [&](const std::string& k) { return vars.count(k) ? vars[k] : std::string(); };

  vars["CORUND_ORCHESTRATOR_CONFIG"] = base::JoinPath(dir.path, "absent.yaml");
  // A configured path that does not exist is not an error: the result is ok and holds no config.
  auto none = LoadOrchestratorConfig(Flags(), env);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  vars["CORUND_ORCHESTRATOR_CONFIG"] = bad;
  auto broken = LoadOrchestratorConfig(Flags(), env);
  ASSERT_FALSE(broken.ok());
  // The message must start with "parse yaml config <path>: ". A read failure uses the "read yaml
  // config" prefix instead, so the two failures can be told apart.
  EXPECT_EQ(broken.error().Message().rfind("parse yaml config " + bad + ": ", 0), 0u) << broken.error().Message();

  vars["CORUND_ORCHESTRATOR_CONFIG"] = dir.path;  // a folder cannot be read
  auto unreadable = LoadOrchestratorConfig(Flags(), env);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message().rfind("read yaml config " + dir.path + ": ", 0), 0u);

  vars["CORUND_ORCHESTRATOR_CONFIG"] = good;
  auto cfg = LoadOrchestratorConfig(Flags(), env);
  ASSERT_TRUE(cfg.ok() && *cfg);
  EXPECT_TRUE((*cfg)->Enabled);
  EXPECT_EQ((*cfg)->LLM.ProviderID, "minimax");
  EXPECT_EQ((*cfg)->HostBaseURL, "http://h");
  EXPECT_EQ((*cfg)->HostBearer, "tok");
  EXPECT_EQ((*cfg)->ProjectID, "srv-1");
  // The provider stays empty here, since the start-up looks it up later.
  EXPECT_FALSE((*cfg)->LLM.Provider);  // looked up by the start-up
}

TEST(StartupConfig, DefaultPathIsInTheHomeKelvaneFolder) {
  Dir home;
  std::string old = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", home.path.c_str(), 1);
  // With no override in the environment, the path is taken from HOME, which was just set to the
  // test folder.
  Getenv env = [](const std::string&) { return std::string(); };
  auto none = LoadOrchestratorConfig(Flags(), env);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);
  ASSERT_FALSE(base::MkdirAll(base::JoinPath(home.path, ".kelvane")));
  ASSERT_FALSE(base::WriteFileAtomic(base::JoinPath(home.path, ".kelvane/orchestrator.yaml"), "orchestrator: {}\n"));
  // HOME is restored right after this call and before any assertion can return early, so later
  // tests never see the removed folder.
  auto found = LoadOrchestratorConfig(Flags(), env);
  ::setenv("HOME", old.c_str(), 1);
  ASSERT_TRUE(found.ok() && *found);
  // An empty orchestrator mapping still loads, and Enabled defaults to false.
  EXPECT_FALSE((*found)->Enabled);
}

}  // namespace
}  // namespace corund
