// manager.yaml: decoding, defaults and validation.
#include <gtest/gtest.h>

#include <cmath>

#include "base/files.h"
#include "manager/config.h"
#include "manager/prompts.h"
#include "permissions/temp_dir.h"

namespace manager {
namespace {

using permissions::testing::TempDir;

// Each call overwrites the same manager.yaml in dir and then decodes it, so the cases in a loop
// can share one directory.
base::Result<YAMLRoot> LoadText(const TempDir& dir, const std::string& text) {
  const std::string path = dir / "manager.yaml";
  if (base::Error err = base::WriteFileAtomic(path, text)) return err;
  return LoadYAMLConfig(path);
}

TEST(ManagerConfig, FilesGiveTheirValuesWithDefaultsForTheRest) {
  TempDir dir;
  const std::string kManager(DefaultManagerPrompt());
  const std::string kWorker(DefaultWorkerPrompt());
  struct Case {
    const char* name;
    const char* yaml;
    int t_max;
    float gamma;
    const char* sigma;
    float tau;
    std::string manager_prompt;
    std::string worker_prompt;
  };
  // The defaults are TMax 10, GammaSuccess 0.8, SigmaStrategy "topo_sort" and TauEdge 0.6.
  // Out-of-range or null values fall back to these instead of failing. The bounds 1000 and 1 are
  // kept, and unknown keys are ignored.
  const Case cases[] = {
      {"empty file", "", 10, 0.8f, "topo_sort", 0.6f, kManager, kWorker},
      {"no manager key", "orchestrator:\n  enabled: true\n", 10, 0.8f, "topo_sort", 0.6f, kManager, kWorker},
      {"empty manager", "manager:\n", 10, 0.8f, "topo_sort", 0.6f, kManager, kWorker},
      {"all set",
       "manager:\n  t_max: 7\n  gamma_success: 0.9\n  sigma_strategy: greedy_break\n  tau_edge: 0.4\n"
       "  manager_prompt: judge\n  worker_prompt: emit for round {round_id}\n  unknown_key: [1, 2]\n",
       7, 0.9f, "greedy_break", 0.4f, "judge", "emit for round {round_id}"},
      {"out of range replaced", "manager:\n  t_max: 0\n  gamma_success: 1.5\n  tau_edge: 0\n", 10, 0.8f,
       "topo_sort", 0.6f, kManager, kWorker},
      {"negative replaced", "manager:\n  t_max: -3\n  gamma_success: -0.1\n  tau_edge: 1.01\n", 10, 0.8f,
       "topo_sort", 0.6f, kManager, kWorker},
      {"bounds kept", "manager:\n  t_max: 1000\n  gamma_success: 1\n  tau_edge: 1\n", 1000, 1.0f, "topo_sort", 1.0f,
       kManager, kWorker},
      {"worker prompt without placeholder kept", "manager:\n  worker_prompt: just answer\n", 10, 0.8f, "topo_sort",
       0.6f, kManager, "just answer"},
      {"null values read as unset", "manager:\n  t_max: ~\n  sigma_strategy:\n", 10, 0.8f, "topo_sort", 0.6f,
       kManager, kWorker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto root = LoadText(dir, c.yaml);
    ASSERT_TRUE(root.ok()) << root.error().Message();
    Config cfg = root->Manager.ToInternalConfig();
    EXPECT_EQ(cfg.TMax, c.t_max);
    EXPECT_EQ(cfg.GammaSuccess, c.gamma);
    EXPECT_EQ(cfg.SigmaStrategy, c.sigma);
    EXPECT_EQ(cfg.TauEdge, c.tau);
    EXPECT_EQ(cfg.ManagerPrompt, c.manager_prompt);
    EXPECT_EQ(cfg.WorkerPrompt, c.worker_prompt);
    // Every decoded case, including the replaced values, must pass Validate.
    EXPECT_FALSE(cfg.Validate()) << cfg.Validate().Message();
  }
}

TEST(ManagerConfig, KeysReadButNotActedOnAreCarried) {
  TempDir dir;
  auto root = LoadText(dir,
                       "manager:\n  enabled: false\n  encoder_provider: other-model\n  encoder_timeout_ms: 250\n"
                       "  host_base_url: https://h.example\n");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_FALSE(root->Manager.Enabled);
  EXPECT_EQ(root->Manager.HostBaseURL, "https://h.example");
  Config cfg = root->Manager.ToInternalConfig();
  EXPECT_EQ(cfg.EncoderProvider, "other-model");
  EXPECT_EQ(cfg.EncoderTimeout, std::chrono::milliseconds(250));
  // A file that says enabled: false is still a valid configuration.
  EXPECT_FALSE(cfg.Validate());

  // A default YAMLConfig supplies the encoder defaults. A negative EncoderTimeoutMs falls back to
  // the 5 s default rather than becoming a negative duration.
  Config defaults = YAMLConfig{}.ToInternalConfig();
  EXPECT_EQ(defaults.EncoderProvider, "all-MiniLM-L6-v2");
  EXPECT_EQ(defaults.EncoderTimeout, std::chrono::seconds(5));
  YAMLConfig negative;
  negative.EncoderTimeoutMs = -1;
  EXPECT_EQ(negative.ToInternalConfig().EncoderTimeout, std::chrono::seconds(5));
}

TEST(ManagerConfig, UnreadableAndUndecodableFiles) {
  TempDir dir;
  const std::string missing = dir / "absent.yaml";
  auto none = LoadYAMLConfig(missing);
  ASSERT_FALSE(none.ok());
  // A missing file fails with the prefix "read manager yaml <path>: " and still matches
  // ErrNotExist.
  EXPECT_EQ(none.error().Message().rfind("read manager yaml " + missing + ": ", 0), 0u) << none.error().Message();
  EXPECT_TRUE(none.error().Is(base::ErrNotExist()));

  const std::string path = dir / "manager.yaml";
  // Each text fails to decode. The problems are wrong scalar types, a fractional integer, a
  // sequence where a map is needed, a bare line and an unterminated flow collection. Each must
  // fail with the "parse manager yaml <path>: " prefix.
  for (const char* yaml : {
           "manager:\n  t_max: ten\n",
           "manager:\n  t_max: 1.5\n",
           "manager:\n  gamma_success: high\n",
           "manager:\n  sigma_strategy: [topo_sort]\n",
           "manager:\n  enabled: maybe\n",
           "manager: [1, 2]\n",
           "just a line\n",
           "manager: {t_max: [\n",
       }) {
    SCOPED_TRACE(yaml);
    auto root = LoadText(dir, yaml);
    ASSERT_FALSE(root.ok());
    EXPECT_EQ(root.error().Message().rfind("parse manager yaml " + path + ": ", 0), 0u) << root.error().Message();
  }
  // The decode error names the line, the dotted key path and the offending text.
  auto word = LoadText(dir, "manager:\n  t_max: ten\n");
  EXPECT_NE(word.error().Message().find("line 2: manager.t_max: want an integer, got \"ten\""), std::string::npos)
      << word.error().Message();
}

TEST(ManagerConfig, ValidateReportsTheFirstBrokenRule) {
  Config valid = YAMLConfig{}.ToInternalConfig();
  struct Case {
    const char* name;
    std::function<void(Config&)> change;
    const char* want;
  };
  // Messages show the allowed range or set. Strategy names are case-sensitive. The last case
  // breaks both TMax and the strategy, and only TMax is reported, so TMax is checked first.
  const Case cases[] = {
      {"t_max above", [](Config& c) { c.TMax = 1001; }, "manager.Config: TMax=1001 out of range [1,1000]"},
      {"t_max below", [](Config& c) { c.TMax = 0; }, "manager.Config: TMax=0 out of range [1,1000]"},
      {"gamma", [](Config& c) { c.GammaSuccess = 1.5f; }, "manager.Config: GammaSuccess=1.5 out of range (0,1]"},
      {"gamma zero", [](Config& c) { c.GammaSuccess = 0; }, "manager.Config: GammaSuccess=0 out of range (0,1]"},
      {"gamma NaN", [](Config& c) { c.GammaSuccess = std::nanf(""); },
       "manager.Config: GammaSuccess=NaN out of range (0,1]"},
      {"tau", [](Config& c) { c.TauEdge = -0.25f; }, "manager.Config: TauEdge=-0.25 out of range (0,1]"},
      {"strategy case", [](Config& c) { c.SigmaStrategy = "Lexical"; },
       "manager.Config: SigmaStrategy=\"Lexical\" not in {topo_sort, greedy_break, lexical}"},
      {"strategy empty", [](Config& c) { c.SigmaStrategy = ""; },
       "manager.Config: SigmaStrategy=\"\" not in {topo_sort, greedy_break, lexical}"},
      {"t_max before strategy",
       [](Config& c) {
         c.TMax = 5000;
         c.SigmaStrategy = "x";
       },
       "manager.Config: TMax=5000 out of range [1,1000]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = valid;
    c.change(cfg);
    base::Error err = cfg.Validate();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
  }
  for (const char* s : {"topo_sort", "greedy_break", "lexical"}) {
    Config cfg = valid;
    cfg.SigmaStrategy = s;
    EXPECT_FALSE(cfg.Validate()) << s;
  }
}

// Decoding replaces a GammaSuccess of 7 with the default but passes a TMax of 1001 through, which
// Validate then rejects. A NaN GammaSuccess or TauEdge read from YAML becomes the default.
TEST(ManagerConfig, OnlyTMaxAndStrategyCanFailAFileThatDecodes) {
  TempDir dir;
  auto big = LoadText(dir, "manager:\n  t_max: 1001\n  gamma_success: 7\n");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(big->Manager.ToInternalConfig().Validate().Message(), "manager.Config: TMax=1001 out of range [1,1000]");
  auto nan = LoadText(dir, "manager:\n  gamma_success: .nan\n  tau_edge: .nan\n");
  ASSERT_TRUE(nan.ok()) << nan.error().Message();
  Config cfg = nan->Manager.ToInternalConfig();
  EXPECT_EQ(cfg.GammaSuccess, 0.8f);
  EXPECT_EQ(cfg.TauEdge, 0.6f);
}

TEST(ManagerPrompts, AskForTheRecordsTheRoundReads) {
  const std::string manager(DefaultManagerPrompt());
  // The default manager prompt must name every record key the round reads, each in double quotes.
  for (const char* key : {"y", "c_task", "confidence", "reason", "pending", "not_yet", "converged", "no_progress",
                          "needs_more_rounds"})
    EXPECT_NE(manager.find(std::string("\"") + key + "\""), std::string::npos) << key;
  const std::string worker(DefaultWorkerPrompt());
  // The worker prompt must keep the {round_id} placeholder and name each emitted key in quotes.
  EXPECT_NE(worker.find("round {round_id}"), std::string::npos);
  EXPECT_NE(worker.find("\"out_neighbors\""), std::string::npos);
  for (const char* key : {"s_q", "s_k", "m_pub", "m_priv"})
    EXPECT_NE(worker.find(std::string("\"") + key + "\""), std::string::npos) << key;
}

}  // namespace
}  // namespace manager
