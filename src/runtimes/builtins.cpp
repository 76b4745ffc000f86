// The runtimes this program carries, registered by one explicit call so
// that the registry never depends on which object files the linker keeps,
// and what the run code needs to know of each.
#include "connectors/registry.h"
#include "runtimes/acp/acp_catalogue.h"
#include "runtimes/claude/claude_runtime.h"
#include "runtimes/opencode/opencode_runtime.h"
#include "runtimes/registry.h"

namespace runtimes {

const std::map<std::string, RuntimeTraits, std::less<>>& BuiltinTraits() {
  static const std::map<std::string, RuntimeTraits, std::less<>> rows = [] {
    std::map<std::string, RuntimeTraits, std::less<>> t;
    t["claude_code"] = {.DefaultAPIKeyEnv = "ANTHROPIC_API_KEY",
                        .OwnSessions = SessionStore::kClaude,
                        .OneShotProgram = true};
    t[std::string(kDefaultRuntime)] = {.UsesOpencodeServe = true, .ReplyActions = true};
    t["orchestrator_planner"] = {.PostsRunErrors = false};
    // The ACP agents whose provider key has a variable of its own.
    const std::map<std::string, std::string, std::less<>> acp_keys{{"gemini_cli", "GEMINI_API_KEY"},
                                                                  {"cursor_cli", "CURSOR_API_KEY"},
                                                                  {"kimi_code", "MOONSHOT_API_KEY"},
                                                                  {"kimi_cli", "MOONSHOT_API_KEY"}};
    for (const std::string& id : ACPRuntimeIDs()) {
      RuntimeTraits& row = t[id];
      row.OwnSessions = SessionStore::kACP;
      if (auto key = acp_keys.find(id); key != acp_keys.end()) row.DefaultAPIKeyEnv = key->second;
    }
    return t;
  }();
  return rows;
}

void RegisterBuiltins(Registry& registry, BuiltinOptions opts) {
  if (!opts.Claude.Help) opts.Claude.Help = registry.Help();
  if (!opts.ACP.Help) opts.ACP.Help = registry.Help();
  // An agent's connectors as the scaffolder recorded them.
  if (!opts.Claude.ConnectorServers)
    opts.Claude.ConnectorServers = [](const std::string& agent_id,
                                      const std::function<std::string(const std::string&)>& getenv) {
      return connectors::claudeConnectorServers(agent_id, getenv).value_or(std::map<std::string, nlohmann::json>{});
    };
  if (!opts.Claude.ConnectorReadTools) opts.Claude.ConnectorReadTools = connectors::ClaudeGoogleAllowedTools;
  RegisterACPRuntimes(registry, opts.ACP);
  registry.Register("claude_code", [claude = std::move(opts.Claude)](Config cfg) {
    return NewClaudeCodeRuntime(std::move(cfg), claude);
  });
  registry.Register(std::string(kDefaultRuntime), [](Config cfg) { return NewOpenCodeRuntime(std::move(cfg)); });
  registry.Register("orchestrator_planner", [planner = std::move(opts.Planner)](Config cfg) {
    return NewOrchestratorPlannerRuntime(std::move(cfg), planner);
  });
}

}  // namespace runtimes
