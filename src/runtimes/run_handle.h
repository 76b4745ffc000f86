// The run handle of the agent-program runtimes (Claude Code and the ACP
// agents): the shared run stream plus the run's input and worker-emit hook,
// and the reply text gathered from its tokens, from which a round worker's
// emit is read when the run finishes.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "runtimes/run_stream.h"
#include "runtimes/runtime.h"

namespace runtimes {

class AgentRunHandle : public RunStream {
 public:
  AgentRunHandle(const base::Context& parent, size_t capacity, RunInput input, WorkerEmitHook hook)
      : RunStream(parent, capacity), input(std::move(input)), hook(std::move(hook)) {}

  void AppendText(std::string_view delta) {
    std::lock_guard<std::mutex> lock(text_mu_);
    text_ += delta;
  }
  std::string Text() const {
    std::lock_guard<std::mutex> lock(text_mu_);
    return text_;
  }

  const RunInput input;
  const WorkerEmitHook hook;

 private:
  mutable std::mutex text_mu_;
  std::string text_;
};

// A RunLifecycle event of a run.
RunEvent LifecycleEvent(const std::string& run_id, const std::string& agent_id, std::string_view phase,
                        std::string detail);

// Hands a round run's worker emit (parsed from the reply text) to the hook;
// nothing outside rounds or without a hook. Failures are logged with prefix
// ("claude_code", an ACP runtime id).
void FireWorkerEmit(const base::Context& ctx, const AgentRunHandle& h, std::string_view prefix);

}  // namespace runtimes
