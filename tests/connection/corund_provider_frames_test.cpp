// The real corund against the test host: the six provider frames and the
// two connector frames answered on the connection they came on, with the
// test host as the provider's API; what a frame saves is what another
// process reads; a store locked by another process is reported (the
// provider store at once, the connector store after its wait) and a replace
// it refuses keeps the old provider; a broken provider tests as broken; and
// no key or secret is kept in the clear.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "connection/corund_host_test.h"
#include "connection/daemon_process.h"
#include "testhost/model_api.h"
#include "testhost/testhost.h"

extern char** environ;

namespace {

using conntest::kWait;
using testhost::Frame;
using testhost::Json;

class CorundProviderFrames : public conntest::CorundHostTest {
 protected:
  void SetUp() override {
    CorundHostTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    char t[] = "/tmp/corund-provider-frames-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    root_ = t;
    std::filesystem::create_directories(root_ + "/home");
  }
  void TearDown() override {
    if (!root_.empty()) std::filesystem::remove_all(root_);
  }

  std::map<std::string, std::string> Env() const {
    return {{"HOME", root_ + "/home"}, {"XDG_CONFIG_HOME", root_ + "/config"}};
  }
  std::string DataDir() const { return root_ + "/config/kelvane"; }

  // Sends a frame and waits for the answer of that type with that request id.
  Json Ask(conntest::DaemonProcess& d, const std::string& type, Json payload, const std::string& answer_type) {
    const std::string id = payload["requestId"];
    EXPECT_TRUE(host_->SendFrame(type, payload));
    auto answer = host_->WaitFrame(
        [&](const Frame& f) { return f.type == answer_type && f.payload.value("requestId", "") == id; }, kWait);
    EXPECT_TRUE(answer) << type << " " << id << "\n" << d.Log();
    return answer ? answer->payload : Json();
  }

  // `corund <args>` as a second process over the same data folder; its
  // standard output.
  std::string RunCorund(std::vector<std::string> args) {
    std::string out_path = root_ + "/cmd.stdout";
    args.insert(args.begin(), conntest::CorundBinary());
    std::vector<std::string> envs = {"PATH=/usr/bin:/bin"};
    for (const auto& [k, v] : Env()) envs.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    EXPECT_EQ(rc, 0);
    int status = 0;
    if (rc == 0) ::waitpid(pid, &status, 0);
    std::ifstream in(out_path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Holds `path` with flock(1) in a process group of its own until the
  // returned group id is ended.
  pid_t HoldLock(const std::string& path) {
    std::vector<std::string> args = {"flock", "-o", path, "sleep", "60"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = -1;
    EXPECT_EQ(::posix_spawnp(&pid, "flock", nullptr, &attr, argv.data(), environ), 0);
    posix_spawnattr_destroy(&attr);
    for (int i = 0; i < 500; ++i) {
      int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      bool held = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0;
      if (fd >= 0) ::close(fd);  // closing drops a lock this test took
      if (held) return pid;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "flock never took " << path;
    return pid;
  }
  static void EndGroup(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }

  static std::string ReadAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::string root_;
};

TEST_F(CorundProviderFrames, SixFramesOnTheStoreAndTheProviderAPI) {
  testhost::ModelAPI models(*host_);
  models.SetModels(testhost::ModelAPI::ModelList({"m-1", "m-2"}));
  models.RequireKey("sk-frame-secret-1");
  auto d = StartDaemon({"--heartbeat", "10s"}, Env());
  ASSERT_TRUE(AnyAttested()) << d->Log();
  const std::string h = host_->URL();

  auto added = Ask(*d, "provider.add",
                   {{"id", "p1"}, {"name", "Loop"}, {"baseUrl", h + "/v1"}, {"apiStyle", "openai"},
                    {"apiKey", "sk-frame-secret-1"}, {"apiKeyEnv", ""}, {"modelId", "m-own"}, {"requestId", "add"}},
                   "provider.add_resp");
  EXPECT_EQ(added, Json::parse(R"({"ok":true,"requestId":"add"})"));

  auto listed = Ask(*d, "provider.list", {{"computerLabel", "pc"}, {"requestId", "list"}}, "provider.list_resp");
  EXPECT_EQ(listed["providers"], Json::parse(R"([{"id":"p1","name":"Loop","baseUrl":")" + h +
                                             R"(/v1","apiStyle":"openai","hasKey":true,"apiKeyPreview":"sk-f…",
                                               "modelId":"m-own"}])"));

  auto got = Ask(*d, "provider.get", {{"computerLabel", "pc"}, {"providerId", "p1"}, {"requestId", "get"}},
                 "provider.get_resp");
  EXPECT_FALSE(got.contains("modelId")) << got.dump();
  EXPECT_EQ(got["hasKey"], true);

  auto listing = Ask(*d, "provider.models_list", {{"computerLabel", "pc"}, {"providerId", "p1"}, {"requestId", "ml"}},
                     "provider.models_list_resp");
  EXPECT_EQ(listing, Json::parse(R"({"models":["m-1","m-2"],"requestId":"ml"})"));
  auto req = host_->WaitRequest(testhost::PathIs("/v1/models"), kWait);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Header("authorization"), "Bearer sk-frame-secret-1");

  auto tested = Ask(*d, "provider.test", {{"computerLabel", "pc"}, {"providerId", "p1"}, {"requestId", "test"}},
                    "provider.test_resp");
  EXPECT_EQ(tested["ok"], true) << tested.dump();
  EXPECT_EQ(tested["statusCode"], 200);
  EXPECT_EQ(tested["models"], Json::parse(R"(["m-1","m-2"])"));

  // An anthropic-style inline provider with the wrong key: the API's 401.
  auto refused = Ask(*d, "provider.test",
                     {{"computerLabel", "pc"},
                      {"providerId", ""},
                      {"inline",
                       {{"id", "i"}, {"name", "I"}, {"baseUrl", h}, {"apiStyle", "anthropic"}, {"apiKey", "wrong"},
                        {"apiKeyEnv", ""}}},
                      {"requestId", "test-inline"}},
                     "provider.test_resp");
  EXPECT_EQ(refused["error"], "provider: HTTP 401 from " + h + "/v1/models: {\"error\":\"unauthorized\"}")
      << refused.dump();
  EXPECT_EQ(refused["statusCode"], 401);

  // What the frame saved is what the provider command of another process reads.
  auto out = RunCorund({"providers", "list", "--json"});
  auto printed = Json::parse(out, nullptr, false);
  ASSERT_TRUE(printed.is_object()) << out;
  ASSERT_EQ(printed["providers"].size(), 1u) << out;
  EXPECT_EQ(printed["providers"][0]["id"], "p1");

  // The key is sealed: neither the store nor anything beside it holds it.
  for (const auto& entry : std::filesystem::directory_iterator(DataDir()))
    EXPECT_EQ(ReadAll(entry.path()).find("sk-frame-secret-1"), std::string::npos) << entry.path();

  // Another process holding the store's lock: the frame is answered at once
  // with the lock error.
  pid_t holder = HoldLock(DataDir() + "/providers.json.lock");
  auto started = std::chrono::steady_clock::now();
  auto locked = Ask(*d, "provider.list", {{"computerLabel", "pc"}, {"requestId", "locked"}}, "provider.list_resp");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(locked.value("error", "").rfind("lock " + DataDir() + "/providers.json.lock", 0), 0u) << locked.dump();
  EndGroup(holder);

  auto removed = Ask(*d, "provider.remove", {{"providerId", "p1"}, {"requestId", "rm"}}, "provider.remove_resp");
  EXPECT_EQ(removed, Json::parse(R"({"ok":true,"requestId":"rm"})"));
  auto empty = Ask(*d, "provider.list", {{"computerLabel", "pc"}, {"requestId", "list2"}}, "provider.list_resp");
  EXPECT_TRUE(empty["providers"].empty()) << empty.dump();
}

// A stored provider with a default model whose API cannot be reached or
// refuses its key tests as broken, with the API's status and text.
TEST_F(CorundProviderFrames, BrokenProvidersTestAsBroken) {
  testhost::ModelAPI models(*host_);
  models.SetModels(testhost::ModelAPI::ModelList({"m-1"}));
  models.RequireKey("sk-right");
  auto d = StartDaemon({"--heartbeat", "10s"}, Env());
  ASSERT_TRUE(AnyAttested()) << d->Log();
  const std::string h = host_->URL();
  struct Case {
    std::string id, base_url, key;
    int status;
    std::string error;  // the whole error, or its start when it ends in "*"
  };
  const Case cases[] = {
      {"down", "http://127.0.0.1:1", "sk-right", 0, "GET http://127.0.0.1:1/v1/models: *"},
      {"refused", h, "sk-wrong", 401, "provider: HTTP 401 from " + h + "/v1/models: {\"error\":\"unauthorized\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto added = Ask(*d, "provider.add",
                     {{"id", c.id}, {"name", c.id}, {"baseUrl", c.base_url}, {"apiStyle", "openai"},
                      {"apiKey", c.key}, {"apiKeyEnv", ""}, {"modelId", "m-own"}, {"requestId", "add-" + c.id}},
                     "provider.add_resp");
    ASSERT_EQ(added["ok"], true) << added.dump();
    auto tested = Ask(*d, "provider.test", {{"computerLabel", "pc"}, {"providerId", c.id}, {"requestId", "t-" + c.id}},
                      "provider.test_resp");
    EXPECT_EQ(tested["ok"], false) << tested.dump();
    EXPECT_EQ(tested["statusCode"], c.status) << tested.dump();
    EXPECT_FALSE(tested.contains("models")) << tested.dump();
    const std::string error = tested.value("error", "");
    if (c.error.back() == '*')
      EXPECT_EQ(error.rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << error;
    else
      EXPECT_EQ(error, c.error);
  }
}

// A replace refused because another process holds the store's lock leaves
// the old provider, and its key, in place.
TEST_F(CorundProviderFrames, ALockedReplaceKeepsTheOldProvider) {
  testhost::ModelAPI models(*host_);
  models.SetModels(testhost::ModelAPI::ModelList({"m-1"}));
  models.RequireKey("sk-old-secret");
  auto d = StartDaemon({"--heartbeat", "10s"}, Env());
  ASSERT_TRUE(AnyAttested()) << d->Log();
  const std::string h = host_->URL();
  auto added = Ask(*d, "provider.add",
                   {{"id", "p1"}, {"name", "Old"}, {"baseUrl", h}, {"apiStyle", "openai"},
                    {"apiKey", "sk-old-secret"}, {"apiKeyEnv", ""}, {"requestId", "add"}},
                   "provider.add_resp");
  ASSERT_EQ(added["ok"], true) << added.dump();

  pid_t holder = HoldLock(DataDir() + "/providers.json.lock");
  auto replaced = Ask(*d, "provider.add",
                      {{"id", "p1"}, {"name", "New"}, {"baseUrl", h}, {"apiStyle", "openai"},
                       {"apiKey", "sk-new-secret"}, {"apiKeyEnv", ""}, {"replace", true}, {"requestId", "replace"}},
                      "provider.add_resp");
  EndGroup(holder);
  EXPECT_EQ(replaced["ok"], false) << replaced.dump();
  EXPECT_EQ(replaced.value("error", "").rfind("lock " + DataDir() + "/providers.json.lock", 0), 0u)
      << replaced.dump();

  auto listed = Ask(*d, "provider.list", {{"computerLabel", "pc"}, {"requestId", "list"}}, "provider.list_resp");
  EXPECT_EQ(listed["providers"], Json::parse(R"([{"id":"p1","name":"Old","baseUrl":")" + h +
                                             R"(","apiStyle":"openai","hasKey":true,"apiKeyPreview":"sk-o…"}])"));
  // The old key still reaches the API.
  auto tested = Ask(*d, "provider.test", {{"computerLabel", "pc"}, {"providerId", "p1"}, {"requestId", "test"}},
                    "provider.test_resp");
  EXPECT_EQ(tested["ok"], true) << tested.dump();
}

TEST_F(CorundProviderFrames, ConnectorSecretsAreStoredSealedAndReportedByName) {
  // The data folder cannot be made while a file stands where it belongs.
  { std::ofstream(root_ + "/config") << "not a folder"; }
  auto d = StartDaemon({"--heartbeat", "10s"}, Env());
  ASSERT_TRUE(AnyAttested()) << d->Log();
  auto unavailable = Ask(*d, "connector.secret_status", {{"connectorIds", {"c1"}}, {"requestId", "s0"}},
                         "connector.secret_status_resp");
  EXPECT_EQ(unavailable, Json::parse(R"({"stored":{},"error":"secret store unavailable on this computer",
                                         "requestId":"s0"})"));
  EXPECT_TRUE(d->WaitLog("connectors: open secret store: ", kWait)) << d->Log();
  std::filesystem::remove(root_ + "/config");

  // Once it can be made, the next frame opens the store.
  auto set = Ask(*d, "connector.secret_set",
                 {{"connectorId", "c1"},
                  {"values", {{"API_TOKEN", "tok-very-secret"}, {"refresh_token", "rt-very-secret"}}},
                  {"requestId", "s1"}},
                 "connector.secret_set_resp");
  EXPECT_EQ(set, Json::parse(R"({"ok":true,"stored":["API_TOKEN","refresh_token"],"requestId":"s1"})"));
  auto removed = Ask(*d, "connector.secret_set",
                     {{"connectorId", "c1"}, {"remove", {"API_TOKEN"}}, {"requestId", "s2"}},
                     "connector.secret_set_resp");
  EXPECT_EQ(removed, Json::parse(R"({"ok":true,"stored":["refresh_token"],"requestId":"s2"})"));
  auto status = Ask(*d, "connector.secret_status", {{"connectorIds", {"c1", "c2"}}, {"requestId", "s3"}},
                    "connector.secret_status_resp");
  EXPECT_EQ(status, Json::parse(R"({"stored":{"c1":["refresh_token"],"c2":[]},"requestId":"s3"})"));

  // Sealed: no secret text in any file of the data folder.
  ASSERT_TRUE(std::filesystem::exists(DataDir() + "/connector-secrets.json"));
  for (const auto& entry : std::filesystem::directory_iterator(DataDir())) {
    std::string text = ReadAll(entry.path());
    EXPECT_EQ(text.find("very-secret"), std::string::npos) << entry.path();
  }

  // Another process holding the store's lock: the frame waits its 5 s and
  // then answers with the lock error, and the secrets are still there after.
  pid_t holder = HoldLock(DataDir() + "/connector-secrets.json.lock");
  auto locked = Ask(*d, "connector.secret_status", {{"requestId", "s4"}}, "connector.secret_status_resp");
  EXPECT_EQ(locked["stored"], Json::object());
  EXPECT_EQ(locked.value("error", "").rfind("lock " + DataDir() + "/connector-secrets.json.lock", 0), 0u)
      << locked.dump();
  EndGroup(holder);
  auto after = Ask(*d, "connector.secret_status", {{"requestId", "s5"}}, "connector.secret_status_resp");
  EXPECT_EQ(after, Json::parse(R"({"stored":{"c1":["refresh_token"]},"requestId":"s5"})"));
}

}  // namespace
