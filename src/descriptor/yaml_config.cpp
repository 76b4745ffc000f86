/*
 * Decodes orchestrator.yaml and maps it into the service's Config. DecodeYAMLConfig parses the
 * text, then walks the orchestrator section and its subsections with yamlconfig::Fields, reading
 * each key into the matching YAMLConfig field. It checks for errors once, from the top-level
 * Fields, after all reads. LoadYAMLConfig reads the file, decodes it and prefixes either failure
 * with the path. ToInternalConfig copies the decoded values into Config, builds the served list
 * and static table and derives the Serves membership test.
 */
#include "descriptor/yaml_config.h"

#include "base/files.h"
#include "base/format.h"
#include "yamlconfig/fields.h"

namespace descriptor {

Config YAMLConfig::ToInternalConfig() const {
  Config c;
  c.Enabled = Enabled;
  c.Prompt = Prompt;
  c.ThrottleMs = Trigger.ThrottleMs;
  c.MaxConcurrentLLMCalls = LLM.MaxConcurrentLLMCalls;
  c.MaxLLMCallsPerHour = Budget.MaxLLMCallsPerHour;
  c.WindowSeconds = Budget.WindowSeconds;
  c.BudgetExceededAction = Budget.BudgetExceededAction;
  c.PromptOpts.IncludeRecentMessages = PromptOpts.IncludeRecentMessages;
  c.PromptOpts.RecentMessageCount = PromptOpts.RecentMessageCount;
  c.PromptOpts.RedactionEnabled = PromptOpts.Redaction.Enabled;
  c.PromptOpts.ExtraPatterns = PromptOpts.Redaction.ExtraPatterns;
  c.LLM.ProviderID = LLM.ProviderID;
  // A TimeoutMs of 0 stays 0 milliseconds, which the model client treats as its own default.
  c.LLM.Timeout = std::chrono::milliseconds(LLM.TimeoutMs);
  for (const auto& a : ServeAgents) {
    if (a.ID.empty()) continue;
    c.ServeAgents.push_back(a.ID);
    Descriptors d;
    d.NeedText = a.StaticNeed;
    d.OfferText = a.StaticOffer;
    d.Source = kSourceStatic;
    // A repeated id is pushed to ServeAgents again but overwrites its StaticText entry, so the
    // later entry's texts win.
    c.StaticText[a.ID] = std::move(d);
  }
  // Built from the final list, so the membership test matches ServeAgents exactly; repeated ids
  // collapse in its set.
  c.Serves = ServesFrom(c.ServeAgents);
  return c;
}

base::Result<YAMLRoot> DecodeYAMLConfig(std::string_view text) {
  auto doc = yamlconfig::Parse(text);
  if (!doc.ok()) return doc.error();

  YAMLRoot root;
  YAMLConfig& c = root.Orchestrator;
  yamlconfig::Fields top(*doc, "");
  yamlconfig::Fields o = top.Section("orchestrator");
  o.Read("enabled", c.Enabled);
  yamlconfig::Fields llm = o.Section("llm");
  llm.Read("provider_id", c.LLM.ProviderID);
  llm.Read("timeout_ms", c.LLM.TimeoutMs);
  llm.Read("max_concurrent_llm_calls", c.LLM.MaxConcurrentLLMCalls);
  // Every list entry is kept in file order, including ones without an id; ToInternalConfig skips
  // those.
  o.ForEach("serve_agents", [&c](yamlconfig::Fields& entry) {
    YAMLServeAgent a;
    entry.Read("id", a.ID);
    entry.Read("static_need", a.StaticNeed);
    entry.Read("static_offer", a.StaticOffer);
    c.ServeAgents.push_back(std::move(a));
  });
  o.Read("prompt", c.Prompt);
  yamlconfig::Fields opts = o.Section("prompt_opts");
  opts.Read("include_recent_messages", c.PromptOpts.IncludeRecentMessages);
  opts.Read("recent_message_count", c.PromptOpts.RecentMessageCount);
  yamlconfig::Fields redaction = opts.Section("redaction");
  redaction.Read("enabled", c.PromptOpts.Redaction.Enabled);
  redaction.Read("extra_patterns", c.PromptOpts.Redaction.ExtraPatterns);
  yamlconfig::Fields trigger = o.Section("trigger");
  trigger.Read("on_message", c.Trigger.OnMessage);
  trigger.Read("on_agent_response", c.Trigger.OnAgentResponse);
  trigger.Read("throttle_ms", c.Trigger.ThrottleMs);
  yamlconfig::Fields fallback = o.Section("fallback");
  fallback.Read("on_llm_error", c.Fallback.OnLLMError);
  fallback.Read("on_timeout", c.Fallback.OnTimeout);
  fallback.Read("on_disabled", c.Fallback.OnDisabled);
  yamlconfig::Fields budget = o.Section("budget");
  budget.Read("max_llm_calls_per_hour", c.Budget.MaxLLMCallsPerHour);
  budget.Read("budget_exceeded_action", c.Budget.BudgetExceededAction);
  budget.Read("window_seconds", c.Budget.WindowSeconds);
  o.Section("host").Read("per_agent_min_interval_ms", c.Host.PerAgentMinIntervalMs);
  // This single check after all reads is where a parse problem in any section, such as a value of
  // the wrong kind, turns into the returned error.
  if (base::Error err = top.Err()) return err;
  return root;
}

base::Result<YAMLRoot> LoadYAMLConfig(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text.ok()) return base::Errorf("read yaml config %s: %w", path, text.error());
  auto root = DecodeYAMLConfig(*text);
  if (!root.ok()) return base::Errorf("parse yaml config %s: %w", path, root.error());
  return root;
}

}  // namespace descriptor
