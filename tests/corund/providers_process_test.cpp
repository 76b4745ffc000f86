// The real corund's provider and model commands: each run is a process of
// its own over a provider store in a temporary home, so what one command
// writes is what the next one reads, and `providers test` / `models list`
// reach the test host's loopback model endpoints.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "corund/built_program.h"
#include "corund/help.h"
#include "corund/providers_cmd.h"
#include "providers/store.h"
#include "testhost/model_api.h"
#include "testhost/testhost.h"

namespace {

using namespace std::chrono_literals;

// code stays -1 when no process ran. For a process killed by a signal it is 128 plus the signal
// number. out and err hold the whole standard output and standard error.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh temporary home that is deleted afterwards. Every corund run is its own
// process whose config folder lies inside that home, so the provider store carries over from one
// run to the next within a test.
class ProviderCommands : public ::testing::Test {
 protected:
  // An assertion failing in SetUp stops the test before any command runs against a missing home.
  void SetUp() override {
    char t[] = "/tmp/corund-providers-cmd-XXXXXX";
    ASSERT_NE(::mkdtemp(t), nullptr);
    home_ = t;
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  // The XDG_CONFIG_HOME that Start sets, plus the store's subfolder. StoreWithKey writes here, and
  // the commands read from here.
  std::string StoreDir() const { return home_ + "/config/kelvane"; }

  // corund with args, in a clean environment whose home is the test's own.
  Outcome Run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    // Blocks until the process ends; use Start and Finish instead to run several commands at once.
    return Finish(Start(std::move(args), env));
  }

  struct Started {
    pid_t pid = -1;
    std::string out_path, err_path;
  };

  // Starts corund with args; each start has its own output files, so
  // several may run at once.
  Started Start(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    // Each start bumps the counter, so the first writes stdout-1 and stderr-1, the second stdout-2
    // and stderr-2. Concurrent runs therefore never share output files.
    const std::string tag = std::to_string(++starts_);
    std::string out_path = home_ + "/stdout-" + tag, err_path = home_ + "/stderr-" + tag;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Standard input is /dev/null, so a command that reads input gets end-of-file instead of
    // waiting on the test's terminal.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The environment is built from scratch and nothing is inherited from the test process. Only
    // these three variables and the caller's extras are set, so a key variable set outside the
    // test cannot reach the command.
    std::map<std::string, std::string> vars = {
        {"PATH", "/usr/bin:/bin"}, {"HOME", home_}, {"XDG_CONFIG_HOME", home_ + "/config"}};
    // Caller's variables override the base ones of the same name or add new ones.
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> envs;
    for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
    std::string bin = corundtest::BuiltProgram();
    // argv and envp point into bin, args and envs, which all outlive the posix_spawn call below
    // because they are locals of this function.
    std::vector<char*> argv{bin.data()}, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    Started started{-1, out_path, err_path};
    int rc = ::posix_spawn(&started.pid, bin.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // A failed spawn leaves pid at -1, which Finish turns into an Outcome with code -1 and empty
    // output.
    if (rc != 0) started.pid = -1;
    return started;
  }

  Outcome Finish(const Started& started) {
    Outcome o;
    // No process was started, so there is nothing to wait for.
    if (started.pid <= 0) return o;
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    // A normal exit reports its status. A kill by a signal reports 128 plus that signal, so
    // SIGKILL (9) gives 137.
    o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // An output file that cannot be read counts as empty output.
    o.out = base::ReadFile(started.out_path).value_or("");
    o.err = base::ReadFile(started.err_path).value_or("");
    return o;
  }
  int starts_ = 0;

  // A record with a saved key, written straight into the store.
  void StoreWithKey(const providers::Provider& p) {
    ASSERT_FALSE(base::MkdirAll(StoreDir()));
    auto store = providers::Store::OpenAt(StoreDir());
    ASSERT_TRUE(store.ok()) << store.error().Message();
    ASSERT_FALSE((*store)->Add(p));
  }

  std::string home_;
};

// A bare group or a missing required argument exits 2 with the usage page on standard error. An
// explicit help request exits 0 with the page. Standard output stays empty in every case, and the
// store is never created.
TEST_F(ProviderCommands, UsageAndHelpPages) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole standard error
  };
  std::vector<Case> cases = {
      {{"providers"}, 2, corund::UsageProviders()},
      {{"providers", "--help"}, 0, corund::UsageProviders()},
      {{"providers", "get"}, 2, corund::UsageProvidersGet()},
      {{"providers", "remove"}, 2, corund::UsageProvidersRemove()},
      {{"providers", "test"}, 2, corund::UsageProvidersTest()},
      {{"providers", "list", "--json", "-h"}, 0, corund::UsageProvidersList()},
      // A help word anywhere wins, and nothing is added.
      {{"providers", "add", "--id", "x", "help"}, 0, corund::UsageProvidersAdd()},
      {{"providers", "frob"}, 2, "unknown providers subcommand \"frob\"\n\n" + corund::UsageProviders()},
      {{"providers", "add", "--id", "x"},
       2,
       "error: --id, --name, --base-url, and --api-style are required\n\n" + corund::UsageProvidersAdd()},
      {{"models"}, 2, corund::UsageModels()},
      {{"models", "help"}, 0, corund::UsageModels()},
      {{"models", "list", "--help"}, 0, corund::UsageModelsList()},
      {{"models", "list"}, 2, "error: --provider is required\n\n" + corund::UsageModelsList()},
      {{"models", "count"}, 2, "unknown models subcommand \"count\"\n\n" + corund::UsageModels()},
  };
  for (const auto& c : cases) {
    std::string name;
    // Joins the arguments into a label used only in failure messages.
    for (const auto& a : c.args) name += a + " ";
    auto o = Run(c.args);
    EXPECT_EQ(o.code, c.code) << name << o.err;
    EXPECT_EQ(o.err, c.err) << name;
    EXPECT_EQ(o.out, "") << name;
  }
  // None of these runs wrote the store, including "add ... help", which had an ID.
  EXPECT_FALSE(base::FileExists(StoreDir() + "/providers.json"));
  EXPECT_NE(corund::UsageProvidersTest().find("Smoke-test a provider (counts its models)."), std::string::npos);
  EXPECT_NE(corund::UsageModelsList().find("  kelvane-corund models list --provider my-anthropic"), std::string::npos);
}

// Bad values and unknown options all exit 2. The expected texts contain \\\" because the message
// sits inside a log record, where quotes appear escaped.
TEST_F(ProviderCommands, OptionAndValueErrorsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string logged;  // in the log record on standard error
  };
  // Each case adds its own --id and --api-style to these shared arguments.
  const std::vector<std::string> base_args = {"providers", "add", "--name", "N", "--base-url", "https://x.example"};
  auto add = [&](std::vector<std::string> extra) {
    auto a = base_args;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  std::vector<Case> cases = {
      {add({"--id", "My-Provider", "--api-style", "openai"}), "--id \\\"My-Provider\\\" must match"},
      {add({"--id", std::string(33, 'a'), "--api-style", "openai"}), "must match ^[a-z0-9][a-z0-9_-]{0,31}$"},
      {add({"--id", "ok", "--api-style", "Anthropic"}), "--api-style \\\"Anthropic\\\" must be anthropic or openai"},
      {{"providers", "add", "--id", "ok", "--name", "N", "--base-url", "://nohost", "--api-style", "openai"},
       "--base-url invalid: "},
      {{"providers", "add", "--bogus", "1"}, "flag provided but not defined: -bogus"},
      {{"providers", "list", "--json=maybe"}, "invalid boolean value"},
      {{"models", "list", "--provider"}, "flag needs an argument: -provider"},
  };
  for (const auto& c : cases) {
    auto o = Run(c.args);
    // The third argument serves only as a label for a failing case.
    EXPECT_EQ(o.code, 2) << c.args[2] << o.err;
    EXPECT_NE(o.err.find(c.logged), std::string::npos) << o.err;
  }
  EXPECT_FALSE(base::FileExists(StoreDir() + "/providers.json"));
}

TEST_F(ProviderCommands, AddListGetRemoveAcrossProcesses) {
  auto added = Run({"providers", "add", "--id", "my-anthropic", "--name", "Mine", "--base-url",
                    "https://api.anthropic.com", "--api-style", "anthropic"});
  ASSERT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "added provider \"my-anthropic\"\n");
  // "--id=oai" and the single-dash "-name" are accepted as other spellings of the same options.
  ASSERT_EQ(Run({"providers", "add", "--id=oai", "-name", "Other", "--base-url", "http://127.0.0.1:9/v1",
                 "--api-style", "openai", "--api-key-env", "OTHER_API_KEY"})
                .code,
            0);

  // A duplicate ID is a runtime failure with exit 1, not a usage error with exit 2.
  auto again = Run({"providers", "add", "--id", "oai", "--name", "Dup", "--base-url", "http://x", "--api-style",
                    "openai"});
  EXPECT_EQ(again.code, 1);
  EXPECT_NE(again.err.find("providers: provider already exists"), std::string::npos) << again.err;

  // The table: padded columns in store order, HAS_KEY from this command's
  // own environment.
  auto table = Run({"providers", "list"}, {{"OTHER_API_KEY", "sk-from-env"}});
  ASSERT_EQ(table.code, 0) << table.err;
  char row[512];
  std::string want;
  // Left-justified columns 24, 24, 40, 10 and 7 wide, with the header first and then the rows in
  // the order they were added.
  std::snprintf(row, sizeof row, "%-24s %-24s %-40s %-10s %-7s\n", "ID", "NAME", "BASE_URL", "API_STYLE", "HAS_KEY");
  want += row;
  // HAS_KEY reads "no" here because this provider's default key variable, shown in the JSON below,
  // is not set in this run's environment.
  std::snprintf(row, sizeof row, "%-24s %-24s %-40s %-10s %-7s\n", "my-anthropic", "Mine",
                "https://api.anthropic.com", "anthropic", "no");
  want += row;
  // "yes" comes from OTHER_API_KEY, which is passed to this run only.
  std::snprintf(row, sizeof row, "%-24s %-24s %-40s %-10s %-7s\n", "oai", "Other", "http://127.0.0.1:9/v1", "openai",
                "yes");
  want += row;
  EXPECT_EQ(table.out, want);

  // "extra" ends the options: --json after it is not read.
  EXPECT_EQ(Run({"providers", "list", "extra", "--json"}).out, Run({"providers", "list"}).out);

  auto json = Run({"providers", "list", "--json"});
  ASSERT_EQ(json.code, 0);
  auto doc = nlohmann::json::parse(json.out);
  EXPECT_EQ(doc["ok"], true);
  ASSERT_EQ(doc["providers"].size(), 2u);
  EXPECT_EQ(doc["providers"][0]["apiKeyEnv"], "ANTHROPIC_API_KEY");  // the style's default
  EXPECT_EQ(doc["providers"][1]["apiKeyEnv"], "OTHER_API_KEY");

  // The extra argument after the ID is ignored. get prints indented JSON with no key field.
  auto got = Run({"providers", "get", "oai", "ignored"});
  ASSERT_EQ(got.code, 0) << got.err;
  EXPECT_EQ(got.out,
            "{\n  \"id\": \"oai\",\n  \"name\": \"Other\",\n  \"baseUrl\": \"http://127.0.0.1:9/v1\",\n"
            "  \"apiStyle\": \"openai\",\n  \"apiKeyEnv\": \"OTHER_API_KEY\"\n}\n");

  // get, remove and test take their second argument as the id, whatever it is.
  auto help_id = Run({"providers", "get", "--help"});
  EXPECT_EQ(help_id.code, 1);
  EXPECT_NE(help_id.err.find("providers: provider not found"), std::string::npos) << help_id.err;

  // Removing twice: the second attempt finds nothing and exits 1.
  auto removed = Run({"providers", "remove", "oai"});
  EXPECT_EQ(removed.code, 0);
  EXPECT_EQ(removed.out, "removed provider \"oai\"\n");
  auto gone = Run({"providers", "remove", "oai"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_NE(gone.err.find("providers: provider not found"), std::string::npos) << gone.err;
  EXPECT_EQ(Run({"providers", "list", "--json"}).out.find("\"oai\""), std::string::npos);
}

// Two first writers of a fresh store: the salt is made once and every
// envelope carries the salt its key came from, so a provider reported added
// is listed and nothing is moved aside as unreadable. The store's lock
// refuses a writer that meets it at once; that one is told so and added
// again afterwards.
TEST_F(ProviderCommands, ParallelFirstAddsOnAFreshFolderKeepBoth) {
  // Ten rounds give the timing-dependent race several chances to show itself. Each round deletes
  // the config folder, so both adds meet a store that does not exist yet.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::filesystem::remove_all(home_ + "/config");
    const std::vector<std::string> ids = {"first", "second"};
    std::vector<Started> running;
    for (const auto& id : ids)
      running.push_back(Start({"providers", "add", "--id", id, "--name", id, "--base-url", "http://127.0.0.1:9/v1",
                               "--api-style", "openai"}));
    // Both end before a refused one is added again: retried while the
    // other still held the lock, it would be refused once more.
    std::vector<Outcome> outcomes;
    // Both outcomes are collected before any retry, as the comment above explains.
    for (auto& r : running) outcomes.push_back(Finish(r));
    for (size_t i = 0; i < ids.size(); ++i) {
      const Outcome& o = outcomes[i];
      if (o.code == 0) continue;
      // The only acceptable failure is the lock refusal, which is recognised by the lock file's
      // name in the error.
      EXPECT_NE(o.err.find("providers.json.lock"), std::string::npos) << o.err;
      ASSERT_EQ(Run({"providers", "add", "--id", ids[i], "--name", ids[i], "--base-url", "http://127.0.0.1:9/v1",
                     "--api-style", "openai"})
                    .code,
                0);
    }
    auto json = Run({"providers", "list", "--json"});
    ASSERT_EQ(json.code, 0) << json.err;
    // Parsing without exceptions returns a discarded value on bad output. is_object then rejects
    // it, and the output is printed instead of the test throwing.
    auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << json.out;
    std::set<std::string> listed;
    for (const auto& p : doc["providers"]) listed.insert(p.value("id", ""));
    EXPECT_EQ(listed, std::set<std::string>(ids.begin(), ids.end())) << json.out << json.err;
    // A file name containing "unreadable" would mean a store was moved aside during the race.
    for (const auto& entry : std::filesystem::directory_iterator(StoreDir()))
      EXPECT_EQ(entry.path().filename().string().find("unreadable"), std::string::npos) << entry.path();
  }
}

// A store that was never written lists providers as null, not as an empty array. The output is
// compact JSON on one line, unlike get's indented form.
TEST_F(ProviderCommands, EmptyStoreListsNull) {
  auto json = Run({"providers", "list", "--json"});
  EXPECT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.out, "{\"ok\":true,\"providers\":null}\n");
}

TEST_F(ProviderCommands, SavedKeysAreNeverPrinted) {
  // The record carries a saved key that must not appear in any output of get or list.
  StoreWithKey({"keyed", "Keyed", "http://127.0.0.1:9", "openai", "", "sk-saved-secret-123", "", "m-1", "", "", ""});
  for (std::vector<std::string> args : {std::vector<std::string>{"providers", "get", "keyed"},
                                        std::vector<std::string>{"providers", "list", "--json"},
                                        std::vector<std::string>{"providers", "list"}}) {
    auto o = Run(args);
    EXPECT_EQ(o.code, 0) << args[1] << o.err;
    EXPECT_NE(o.out.find("keyed"), std::string::npos);
    EXPECT_EQ(o.out.find("sk-saved"), std::string::npos) << o.out;
    EXPECT_EQ(o.err.find("sk-saved"), std::string::npos) << o.err;
  }
  // A key kept in the store is not a key in the table's sense.
  EXPECT_NE(Run({"providers", "list"}).out.find("no     \n"), std::string::npos);
}

// Two providers point at the test host in different styles. The first has a base URL ending in
// "/v1/", the second has the bare host URL. Both reach /v1/models, and the key comes only from
// LOOP_API_KEY in each run's environment.
TEST_F(ProviderCommands, TestAndModelsAgainstLoopbackEndpoints) {
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok()) << host.error().Message();
  testhost::ModelAPI api(**host);
  std::string url = (*host)->URL();
  ASSERT_EQ(Run({"providers", "add", "--id", "loop", "--name", "Loop", "--base-url", url + "/v1/", "--api-style",
                 "openai", "--api-key-env", "LOOP_API_KEY"})
                .code,
            0);
  ASSERT_EQ(Run({"providers", "add", "--id", "loop-anth", "--name", "LoopA", "--base-url", url, "--api-style",
                 "anthropic", "--api-key-env", "LOOP_API_KEY"})
                .code,
            0);
  std::map<std::string, std::string> key = {{"LOOP_API_KEY", "sk-loop-secret"}};

  // Refused: the endpoint answers 401 until a listing is set.
  auto refused = Run({"providers", "test", "loop"}, key);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "FAIL  provider: HTTP 401 from " + url + "/v1/models: {\"error\":\"unauthorized\"}\n");

  // With a listing set, test counts its entries, and models list prints one name per line in
  // listing order.
  api.SetModels(testhost::ModelAPI::ModelList({"m-small", "m-large"}));
  auto ok = Run({"providers", "test", "loop"}, key);
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.out, "OK  2 models\n");
  auto models = Run({"models", "list", "--provider", "loop-anth"}, key);
  EXPECT_EQ(models.code, 0) << models.err;
  EXPECT_EQ(models.out, "m-small\nm-large\n");

  // Each style sends the key its own way, and the key shows in no output.
  auto reqs = (*host)->Requests();
  // Expected counts: the Bearer header comes from the two test runs, and the x-api-key header from
  // the single models list run.
  int bearer = 0, x_api_key = 0;
  for (const auto& r : reqs) {
    if (r.path != "/v1/models") continue;
    if (r.Header("authorization") == "Bearer sk-loop-secret") ++bearer;
    if (r.Header("x-api-key") == "sk-loop-secret" && r.Header("anthropic-version") == "2023-06-01") ++x_api_key;
  }
  EXPECT_EQ(bearer, 2);
  EXPECT_EQ(x_api_key, 1);
  for (const auto& o : {refused, ok, models}) EXPECT_EQ((o.out + o.err).find("sk-loop-secret"), std::string::npos);

  // Without the variable set there is no key to send.
  auto no_key = Run({"providers", "test", "loop"});
  // The message names both ways to supply a key: on the provider record or through the environment
  // variable.
  EXPECT_EQ(no_key.out, "FAIL  provider: API key is empty (set it on the provider, or set the env var)\n");

  // A refused connection.
  ASSERT_EQ(Run({"providers", "add", "--id", "down", "--name", "Down", "--base-url", "http://127.0.0.1:9",
                 "--api-style", "openai", "--api-key-env", "LOOP_API_KEY"})
                .code,
            0);
  auto down = Run({"providers", "test", "down"}, key);
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.out.rfind("FAIL  GET http://127.0.0.1:9/v1/models: ", 0), 0u) << down.out;
  auto down_models = Run({"models", "list", "--provider", "down"}, key);
  EXPECT_EQ(down_models.code, 1);
  EXPECT_NE(down_models.err.find("providers: GET http://127.0.0.1:9/v1/models"), std::string::npos);

  // An unknown provider is a runtime failure with exit 1, not a usage error.
  auto unknown = Run({"models", "list", "--provider", "nope"});
  EXPECT_EQ(unknown.code, 1);
  EXPECT_NE(unknown.err.find("providers: provider not found"), std::string::npos);
}

// `providers test` passes only on the API's own listing, even for a record
// with a default model; `models list` still offers that model when the
// listing fails.
TEST_F(ProviderCommands, TestNeedsTheListingWhileModelsFallBackToTheDefault) {
  // The host accepts only "sk-right". "down" cannot be reached, "refused" sends the wrong key, and
  // "bare" has the right key but no default model.
  auto host = testhost::TestHost::Start();
  ASSERT_TRUE(host.ok());
  testhost::ModelAPI api(**host);
  api.SetModels(testhost::ModelAPI::ModelList({"m-1"}));
  api.RequireKey("sk-right");
  std::string url = (*host)->URL();
  StoreWithKey({"down", "D", "http://127.0.0.1:9", "openai", "", "sk-a", "", "m-default", "", "", ""});
  StoreWithKey({"refused", "R", url, "openai", "", "sk-wrong", "", "m-default", "", "", ""});
  StoreWithKey({"bare", "B", url, "openai", "", "sk-right", "", "", "", "", ""});
  auto down = Run({"providers", "test", "down"});
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.out.rfind("FAIL  GET http://127.0.0.1:9/v1/models: ", 0), 0u) << down.out;
  auto refused = Run({"providers", "test", "refused"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "FAIL  provider: HTTP 401 from " + url + "/v1/models: {\"error\":\"unauthorized\"}\n");

  // The listing fails for "down", so models list falls back to the record's default model and
  // exits 0.
  auto fallback = Run({"models", "list", "--provider", "down"});
  EXPECT_EQ(fallback.code, 0) << fallback.err;
  EXPECT_EQ(fallback.out, "m-default\n");
  // An empty listing and no default model give empty output, which still counts as success.
  api.SetModels(testhost::ModelAPI::ModelList({}));
  auto empty = Run({"models", "list", "--provider", "bare"});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

}  // namespace
