// The round manager's start-up wiring in process: manager.yaml found or
// not, the manager built only with the descriptor service, the worker-emit
// prompt, and the resolver of a round policy's provider.
#include <gtest/gtest.h>

#include "base/files.h"
#include "classifier/encoder.h"
#include "corund/manager_wiring.h"
#include "global/descriptor_lifecycle.h"
#include "manager/round_supervisor.h"
#include "manager/log_lines.h"
#include "manager/prompts.h"
#include "permissions/temp_dir.h"
#include "providers/provider.h"

namespace corund {
namespace {

using permissions::testing::TempDir;

// Stands in for the descriptor service. Run blocks until its context ends, and every status query
// answers false or empty. Snapshot always returns one entry, so the descriptor source the wiring
// builds has exactly one record to give back.
class FakeService : public global::DescriptorService {
 public:
  // Waits for cancellation and then returns the context's error, so the service never stops on its
  // own while the daemon runs.
  base::Error Run(const base::Context& ctx) override {
    ctx.Wait();
    return ctx.Err();
  }
  std::shared_ptr<observability::Logger> Log() const override { return nullptr; }
  bool ClearDisabled() override { return false; }
  bool Disabled() const override { return false; }
  bool BudgetExceeded() const override { return false; }
  void UpdateConfig(const global::OrchestratorSettings&) override {}
  global::DescriptorHostSettings HostSettings() const override { return {}; }
  // The single entry keyed "A" carries the texts "need a" and "offer a". The first test expects
  // RefreshAll to return just this record, with "need a" as its SQText.
  std::map<std::string, global::DescriptorTexts> Snapshot() const override {
    return {{"A", {"need a", "offer a"}}};
  }
};

// Answers only CORUND_MANAGER_CONFIG, with the given path. Every other variable reads as empty, so
// nothing from the test's own environment reaches the wiring.
Getenv EnvWith(std::string path) {
  return [path](const std::string& name) { return name == "CORUND_MANAGER_CONFIG" ? path : std::string(); };
}

// Each case rewrites or removes manager.yaml, then wires a fresh daemon. The manager and its
// RoundSupervisor are built together or not at all. A worker prompt from a decoded file takes
// effect even when the build fails, as the case without the descriptor service shows.
TEST(ManagerWiring, FilesDecideWhetherTheManagerIsBuilt) {
  TempDir dir;
  const std::string path = dir / "manager.yaml";
  struct Case {
    const char* name;
    const char* yaml;  // nullptr: no file
    bool descriptor_service;
    bool built;
    std::string wire_failed;  // the logged error, empty for none
    std::string worker_prompt;
  };
  const std::string kDefault(manager::DefaultWorkerPrompt());
  // An absent file builds nothing and logs nothing, while an empty file builds with defaults.
  // "Lexical" fails because the strategy names are matched exactly. A missing descriptor service
  // surfaces as a nil LLMClient error.
  const Case cases[] = {
      {"no file", nullptr, true, false, "", kDefault},
      {"empty file with the descriptor service", "", true, true, "", kDefault},
      {"t_max out of range", "manager:\n  t_max: 1001\n", true, false,
       "manager.NewManager: manager.Config: TMax=1001 out of range [1,1000]", kDefault},
      {"strategy in capitals", "manager:\n  sigma_strategy: Lexical\n", true, false,
       "manager.NewManager: manager.Config: SigmaStrategy=\"Lexical\" not in {topo_sort, greedy_break, lexical}",
       kDefault},
      {"no descriptor service", "manager:\n  worker_prompt: emit for {round_id}\n", false, false,
       "manager.NewManager: nil LLMClient", "emit for {round_id}"},
      {"a worker prompt without the placeholder", "manager:\n  worker_prompt: just JSON\n", true, true, "",
       "just JSON"},
  };
  for (const auto& c : cases) {
    // Cleared before every case, so a case without YAML never sees a file left by the case before
    // it.
    base::RemoveFile(path).IgnoreError();  // absent already for the first case
    if (c.yaml) {
      ASSERT_FALSE(base::WriteFileAtomic(path, c.yaml)) << c.name;
    }
    roundtest::RecordedLog log;
    daemon::Daemon d;
    d.Logger = log.Logger();
    d.Routing().Classifier = classifier::NewMockEncoder();
    if (c.descriptor_service) d.Orchestration().Descriptor = std::make_shared<FakeService>();
    // The config path comes only through the Getenv, so the temporary file is what gets read.
    WireRoundManager(d, EnvWith(path));
    EXPECT_EQ(d.Orchestration().Manager != nullptr, c.built) << c.name;
    EXPECT_EQ(d.Orchestration().RoundSupervisor != nullptr, c.built) << c.name;
    EXPECT_EQ(d.Runs().WorkerEmitPrompt(), c.worker_prompt) << c.name;
    // Every wiring failure is expected as exactly one manager.wire_failed record, with the error
    // text under "err".
    auto failed = log.Records("manager.wire_failed");
    if (c.wire_failed.empty()) {
      EXPECT_TRUE(failed.empty()) << c.name;
    } else {
      ASSERT_EQ(failed.size(), 1u) << c.name;
      EXPECT_EQ(failed[0]["err"], c.wire_failed) << c.name;
    }
    // The resolver and emitter are checked only on a built manager, since a failed build leaves
    // nothing to inspect.
    if (d.Orchestration().Manager) {
      EXPECT_TRUE(d.Orchestration().Manager->LLMResolver) << c.name;
      EXPECT_TRUE(d.Orchestration().Manager->Emitter) << c.name;
      // The descriptor source is the service's cache.
      auto emits = d.Orchestration().Manager->Descriptor()->RefreshAll(base::Context(), "c", 1);
      ASSERT_TRUE(emits.ok());
      ASSERT_EQ(emits->size(), 1u);
      EXPECT_EQ((*emits)[0].SQText, "need a");
    }
  }
}

// loadManagerConfig treats a missing file as no config rather than an error. A decode failure and
// a read failure get different message prefixes, each followed by the path.
TEST(ManagerWiring, LoadingReportsUnreadableAndUndecodableFiles) {
  TempDir dir;
  auto missing = loadManagerConfig(EnvWith(dir / "none.yaml"));
  ASSERT_TRUE(missing.ok());
  // An ok result that holds nothing is how the "no file" case in the first test ends up silent.
  EXPECT_FALSE(*missing);

  const std::string bad = dir / "bad.yaml";
  ASSERT_FALSE(base::WriteFileAtomic(bad, "manager:\n  t_max: many\n"));
  auto undecodable = loadManagerConfig(EnvWith(bad));
  ASSERT_FALSE(undecodable.ok());
  // rfind with position 0 tests for a prefix, so only the start of the decoder's message is fixed.
  EXPECT_EQ(undecodable.error().Message().rfind("parse manager yaml " + bad + ": ", 0), 0u);

  // A folder exists but cannot be read as a file, which gives the read error rather than the parse
  // error.
  auto unreadable = loadManagerConfig(EnvWith(dir.path()));  // a folder
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().Message().rfind("read manager yaml " + dir.path() + ": ", 0), 0u);

  roundtest::RecordedLog log;
  daemon::Daemon d;
  d.Logger = log.Logger();
  d.Routing().Classifier = classifier::NewMockEncoder();
  d.Orchestration().Descriptor = std::make_shared<FakeService>();
  // With an undecodable file, neither the manager nor the worker prompt changes.
  WireRoundManager(d, EnvWith(bad));
  EXPECT_FALSE(d.Orchestration().Manager);
  EXPECT_EQ(d.Runs().WorkerEmitPrompt(), std::string(manager::DefaultWorkerPrompt()));
}

// LLMResolver looks up a provider by ID and needs a base URL, a key and a model. A model passed by
// the caller counts when the record lacks one.
TEST(ManagerWiring, TheResolverBuildsAClientForAKnownProvider) {
  daemon::Daemon d;
  providers::Provider p;
  p.ID = "loop";
  p.BaseURL = "http://127.0.0.1:9";
  p.APIStyle = "openai";
  p.APIKey = "k";
  // A copy of the first record with its key cleared, so the two differ only in ID and key.
  providers::Provider keyless = p;
  keyless.ID = "keyless";
  keyless.APIKey = "";
  d.Providers = {p, keyless};

  auto unknown = LLMResolver(d, "nope", "", 0);
  ASSERT_FALSE(unknown.ok());
  auto no_model = LLMResolver(d, "loop", "", 0);
  ASSERT_FALSE(no_model.ok());
  EXPECT_EQ(no_model.error().Message(), "provider \"loop\" has no usable base URL, key or model");
  auto with_model = LLMResolver(d, "loop", "m1", 1500);  // the policy's model fills the gap
  ASSERT_TRUE(with_model.ok()) << with_model.error().Message();
  EXPECT_TRUE(*with_model);
  // Even with a model supplied, an empty key alone is enough to refuse, and the message is the
  // same.
  auto no_key = LLMResolver(d, "keyless", "m1", 0);
  ASSERT_FALSE(no_key.ok());
  EXPECT_EQ(no_key.error().Message(), "provider \"keyless\" has no usable base URL, key or model");
}

}  // namespace
}  // namespace corund
