// The orchestrator planner: the runtime "orchestrator_planner". It does no
// work itself: a language model writes an execution plan for the request,
// the plan is checked and completed, saved in the plan store and shown to
// the user as a plan card waiting for approval.
//
// The model is reached by an inner planner chosen when the run starts: an
// HTTP call to the provider's chat API (OpenAI chat completions or
// Anthropic messages) with an API key ("planner_llm"), or, for an Anthropic
// agent without a key, the Claude Code program the user signed in to
// ("planner_claude_signin", through the one-shot completion).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "runtimes/claude/claude_oneshot.h"
#include "runtimes/planner/plan_store.h"
#include "runtimes/run_stream.h"
#include "runtimes/runtime.h"

namespace runtimes {

// Public API bases used when neither the provider record nor the agent
// names one, and the host name that marks Anthropic's own API.
inline constexpr std::string_view kAnthropicPublicBase = "https://api.anthropic.com";
inline constexpr std::string_view kOpenAIPublicBase = "https://api.openai.com";
inline constexpr std::string_view kAnthropicAPIHost = "api.anthropic.com";

// The plan document the model is asked to write.
struct PlannerAcceptance {
  std::vector<std::string> Commands;
  std::vector<std::string> Files;
  bool ReadOnly = false;
  static constexpr std::string_view kJsonName = "plannerAcceptance";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("commands", &PlannerAcceptance::Commands), F("files", &PlannerAcceptance::Files),
                      F("readOnly", &PlannerAcceptance::ReadOnly)};
  }
};

struct PlannerTask {
  std::string ID;
  std::string Title;
  std::string Description;
  std::string PromptHint;
  std::optional<PlannerAcceptance> Acceptance;
  static constexpr std::string_view kJsonName = "plannerTask";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &PlannerTask::ID), F("title", &PlannerTask::Title),
                      F("description", &PlannerTask::Description), F("promptHint", &PlannerTask::PromptHint),
                      F("acceptance", &PlannerTask::Acceptance)};
  }
};

struct PlannerDocument {
  std::string ID;
  std::string Title;
  std::string Goal;
  std::string ExecutorAgentID;
  std::string Priority;
  int64_t EstimatedMinutes = 0;
  std::vector<PlannerTask> Tasks;
  std::optional<PlannerAcceptance> Acceptance;
  std::optional<OrchestrationBudget> Budget;
  bool NoAsk = false;
  static constexpr std::string_view kJsonName = "plannerDocument";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &PlannerDocument::ID),
                      F("title", &PlannerDocument::Title),
                      F("goal", &PlannerDocument::Goal),
                      F("executorAgentId", &PlannerDocument::ExecutorAgentID),
                      F("priority", &PlannerDocument::Priority),
                      F("estimatedMinutes", &PlannerDocument::EstimatedMinutes),
                      F("tasks", &PlannerDocument::Tasks),
                      F("acceptance", &PlannerDocument::Acceptance),
                      F("budget", &PlannerDocument::Budget),
                      F("noAsk", &PlannerDocument::NoAsk)};
  }
};

using PlannerFactory = std::function<base::Result<std::shared_ptr<Runtime>>(Config)>;
// Delivers the plan's status update on the run's queue; false when it was
// not delivered.
using PlannerPublisher = std::function<bool(const base::Context&, RunStream&, RunEvent)>;

class OrchestratorPlannerRuntime : public Runtime {
 public:
  OrchestratorPlannerRuntime(Config cfg, PlannerFactory factory, std::shared_ptr<OrchestrationPlanStore> store,
                             PlannerPublisher publisher);
  std::string Name() const override { return "orchestrator_planner"; }
  base::Result<std::shared_ptr<RunHandle>> Start(const base::Context& ctx, const std::string& run_id,
                                                 const RunInput& input) override;

 private:
  const Config cfg_;
  const PlannerFactory factory_;
  const std::shared_ptr<OrchestrationPlanStore> store_;
  const PlannerPublisher publisher_;
};

struct PlannerOptions {
  // How the sign-in planner reaches Claude Code.
  OneShotProgram Claude;
};

// The registered constructor: the store on cfg.OrchestrationDir, the
// inner planner chosen by NewPlannerLLM, the status update on the queue.
base::Result<std::shared_ptr<Runtime>> NewOrchestratorPlannerRuntime(Config cfg, PlannerOptions opts = {});
// Fails without a factory; without a store the default one is made.
base::Result<std::shared_ptr<Runtime>> NewOrchestratorPlannerRuntimeWithDeps(
    PlannerFactory factory, std::shared_ptr<OrchestrationPlanStore> store, PlannerPublisher publisher, Config cfg);

// Chooses and builds the inner planner for cfg: a provider's API when a key
// is at hand, else, for Anthropic's own API, Claude Code as claude finds it.
base::Result<std::shared_ptr<Runtime>> NewPlannerLLM(Config cfg, const OneShotProgram& claude = {});

// The fixed planning instructions, the agent's own instructions when given,
// then the request.
std::string PlannerPrompt(std::string_view system, std::string_view user);
// The JSON object inside a model's answer (fenced or among prose).
base::Result<std::string> ExtractJSON(std::string_view text);
// The checked and completed plan, status "draft".
base::Result<OrchestrationPlanState> ParseOrchestrationPlan(std::string_view output, const std::string& channel_id);
// True for an empty base or one naming Anthropic's public API host.
bool OfficialAnthropicBase(std::string_view base);

}  // namespace runtimes
