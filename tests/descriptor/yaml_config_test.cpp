// orchestrator.yaml: decoding and translation into the service's
// configuration.
#include <gtest/gtest.h>

#include "base/files.h"
#include "descriptor/yaml_config.h"
#include "permissions/temp_dir.h"

namespace descriptor {
namespace {

using permissions::testing::TempDir;

// Each call overwrites the same orchestrator.yaml in dir; a failed write returns its error without
// loading.
base::Result<YAMLRoot> LoadText(const TempDir& dir, const std::string& text) {
  const std::string path = dir / "orchestrator.yaml";
  if (base::Error err = base::WriteFileAtomic(path, text)) return err;
  return LoadYAMLConfig(path);
}

// Sets every known key, plus an empty id, an id without texts, a repeated id, a pattern that is
// not a valid regex and an unknown key.
constexpr const char* kFull = R"(orchestrator:
  enabled: true
  llm:
    provider_id: minimax
    timeout_ms: 8000
    max_concurrent_llm_calls: 2
  serve_agents:
    - id: a1
      static_need: reviews
      static_offer: code
    - id: ""
      static_need: skipped
    - id: b2
    - id: a1
      static_need: second need
      static_offer: second offer
  prompt: write descriptors
  prompt_opts:
    include_recent_messages: true
    recent_message_count: 12
    redaction:
      enabled: true
      extra_patterns: ["ticket-[0-9]+", "(bad"]
  trigger:
    on_message: true
    on_agent_response: true
    throttle_ms: 1500
  fallback:
    on_llm_error: static
    on_timeout: static
    on_disabled: none
  budget:
    max_llm_calls_per_hour: 60
    budget_exceeded_action: disable
    window_seconds: 3600
  host:
    per_agent_min_interval_ms: 250
  some_future_key: {x: 1}
)";

// Checks the decoded YAML fields first, then what ToInternalConfig derives from them.
TEST(OrchestratorConfig, EveryKeyReachesItsField) {
  TempDir dir;
  auto root = LoadText(dir, kFull);
  ASSERT_TRUE(root.ok()) << root.error().Message();
  const YAMLConfig& y = root->Orchestrator;
  EXPECT_TRUE(y.Trigger.OnMessage);
  EXPECT_TRUE(y.Trigger.OnAgentResponse);
  EXPECT_EQ(y.Fallback.OnLLMError, "static");
  EXPECT_EQ(y.Fallback.OnTimeout, "static");
  EXPECT_EQ(y.Fallback.OnDisabled, "none");
  EXPECT_EQ(y.Host.PerAgentMinIntervalMs, 250);
  // Decoding keeps all four entries, the empty id too; filtering happens only in ToInternalConfig.
  ASSERT_EQ(y.ServeAgents.size(), 4u);

  Config c = y.ToInternalConfig();
  EXPECT_TRUE(c.Enabled);
  EXPECT_EQ(c.LLM.ProviderID, "minimax");
  // Only the provider id is taken over; the provider itself stays unset.
  EXPECT_FALSE(c.LLM.Provider);
  EXPECT_EQ(c.LLM.Timeout, std::chrono::milliseconds(8000));
  EXPECT_EQ(c.MaxConcurrentLLMCalls, 2);
  EXPECT_EQ(c.Prompt, "write descriptors");
  EXPECT_TRUE(c.PromptOpts.IncludeRecentMessages);
  EXPECT_EQ(c.PromptOpts.RecentMessageCount, 12);
  EXPECT_TRUE(c.PromptOpts.RedactionEnabled);
  // Patterns are copied as written; the unbalanced "(bad" is not rejected here.
  EXPECT_EQ(c.PromptOpts.ExtraPatterns, (std::vector<std::string>{"ticket-[0-9]+", "(bad"}));
  EXPECT_EQ(c.ThrottleMs, 1500);
  EXPECT_EQ(c.MaxLLMCallsPerHour, 60);
  EXPECT_EQ(c.BudgetExceededAction, "disable");
  EXPECT_EQ(c.WindowSeconds, 3600);
  // The start-up fills these.
  EXPECT_EQ(c.ProjectID, "");
  EXPECT_EQ(c.HostBaseURL, "");
  EXPECT_EQ(c.HostBearer, "");
  EXPECT_EQ(c.UpdatedAt, "");

  // File order, the repeated id listed again, the empty id skipped; the
  // last entry of an id gives its static texts.
  EXPECT_EQ(c.ServeAgents, (std::vector<std::string>{"a1", "b2", "a1"}));
  // Two keys: the empty id gets no entry and the repeated a1 shares one.
  ASSERT_EQ(c.StaticText.size(), 2u);
  EXPECT_EQ(c.StaticText.at("a1").NeedText, "second need");
  EXPECT_EQ(c.StaticText.at("a1").OfferText, "second offer");
  EXPECT_EQ(c.StaticText.at("a1").Source, "static");
  EXPECT_TRUE(c.StaticText.at("a1").NeedVec.empty());
  // An entry without texts still gets an entry, with empty texts.
  EXPECT_EQ(c.StaticText.at("b2").NeedText, "");
  ASSERT_TRUE(c.Serves);
  EXPECT_TRUE(c.Serves("a1"));
  EXPECT_TRUE(c.Serves("b2"));
  // Serves answers only for the listed ids, so the skipped empty id is not served.
  EXPECT_FALSE(c.Serves(""));
  EXPECT_FALSE(c.Serves("zz"));
}

TEST(OrchestratorConfig, NothingHasADefault) {
  TempDir dir;
  // An empty file, an empty orchestrator key, another top-level key only, and enabled alone all
  // leave every number at zero.
  for (const char* yaml : {"", "orchestrator:\n", "manager:\n  t_max: 3\n", "orchestrator:\n  enabled: true\n"}) {
    SCOPED_TRACE(yaml);
    auto root = LoadText(dir, yaml);
    ASSERT_TRUE(root.ok()) << root.error().Message();
    Config c = root->Orchestrator.ToInternalConfig();
    // Enabled is true only for the case that sets it.
    EXPECT_EQ(c.Enabled, std::string(yaml).find("enabled: true") != std::string::npos);
    EXPECT_EQ(c.MaxConcurrentLLMCalls, 0);
    EXPECT_EQ(c.MaxLLMCallsPerHour, 0);
    EXPECT_EQ(c.ThrottleMs, 0);
    EXPECT_EQ(c.LLM.Timeout.count(), 0);
    EXPECT_TRUE(c.ServeAgents.empty());
    EXPECT_TRUE(c.StaticText.empty());
    // Serves is set even with no agents and then answers false.
    ASSERT_TRUE(c.Serves);
    EXPECT_FALSE(c.Serves("a1"));
  }
}

TEST(OrchestratorConfig, UnreadableAndUndecodableFiles) {
  TempDir dir;
  auto missing = LoadYAMLConfig(dir / "absent.yaml");
  ASSERT_FALSE(missing.ok());
  // rfind at position 0 tests a prefix: read failures start with the path and keep the not-exist
  // error inside.
  EXPECT_EQ(missing.error().Message().rfind("read yaml config " + (dir / "absent.yaml") + ": ", 0), 0u);
  EXPECT_TRUE(missing.error().Is(base::ErrNotExist()));

  const std::string path = dir / "orchestrator.yaml";
  struct Case {
    const char* yaml;
    const char* detail;
  };
  // Decoding errors start with the parse prefix and name the dotted key path with list indexes;
  // bad syntax shows "yaml: line", and a top-level list is refused.
  for (const Case& c : {
           Case{"orchestrator:\n  enabled: yes please\n", "orchestrator.enabled: want true or false"},
           Case{"orchestrator:\n  llm:\n    timeout_ms: soon\n", "line 3: orchestrator.llm.timeout_ms: want an integer"},
           Case{"orchestrator:\n  serve_agents: a1\n", "orchestrator.serve_agents: want a list of mappings"},
           Case{"orchestrator:\n  serve_agents:\n    - a1\n", "orchestrator.serve_agents[0]: want a mapping"},
           Case{"orchestrator:\n  serve_agents:\n    - id: [x]\n", "orchestrator.serve_agents[0].id: want a text"},
           Case{"orchestrator:\n  prompt_opts:\n    redaction:\n      extra_patterns: x\n",
                "orchestrator.prompt_opts.redaction.extra_patterns: want a list of texts"},
           Case{"orchestrator:\n  budget: 5\n", "orchestrator.budget: want a mapping"},
           Case{"orchestrator: [\n", "yaml: line"},
           Case{"- a\n- b\n", "the document: want a mapping"},
       }) {
    SCOPED_TRACE(c.yaml);
    auto root = LoadText(dir, c.yaml);
    ASSERT_FALSE(root.ok());
    const std::string& msg = root.error().Message();
    EXPECT_EQ(msg.rfind("parse yaml config " + path + ": ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.detail), std::string::npos) << msg;
  }
}

}  // namespace
}  // namespace descriptor
