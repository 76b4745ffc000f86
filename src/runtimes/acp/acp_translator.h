// Translation of an ACP agent's "session/update" notifications into run
// events: reply text as RunToken, thinking as RunReasoning, progress as
// RunLifecycle, finished tool calls as RunToolCall with their git activity,
// and, once the prompt has been answered, the last lifecycle event and
// RunFinish. File changes that tool calls report as diffs go into the run's
// edited-files tracker.
//
// One translator serves one attempt. Update is called by the connection's
// reader task in arrival order, Finish by the run task once no more updates
// are expected; only the replay switch is touched from another task.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "runtimes/edited_files.h"
#include "runtimes/runtime.h"

namespace runtimes {

// The token counts of a "session/prompt" answer.
struct ACPPromptUsage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CachedReadTokens = 0;
  int64_t CachedWriteTokens = 0;
};

class ACPTranslator {
 public:
  ACPTranslator(std::string run_id, std::string agent_id, std::string workdir,
                std::shared_ptr<EditedFilesTracker> tracker);

  // The events of one notification's params, in order (often none).
  std::vector<RunEvent> Update(const base::json::Value& params);
  // The same from the params' JSON text.
  std::vector<RunEvent> Update(std::string_view params);
  // The closing lifecycle event and RunFinish.
  std::vector<RunEvent> Finish(const std::string& stop_reason, const std::optional<ACPPromptUsage>& usage);

  // While set, updates are ignored: the agent replays an old conversation.
  void SetReplaying(bool on) { replaying_.store(on); }

  // One item of a tool call's content.
  struct ToolContent {
    std::string Type;  // "content" or "diff" are used
    std::optional<std::string> BlockType, BlockText;
    std::string Path;
    std::optional<std::string> OldText, NewText;
  };
  struct ToolState {
    std::string title, kind;
    std::optional<base::json::Value> rawInput, rawOutput;
    std::vector<ToolContent> content;
    std::vector<std::string> locations;
    bool announced = false;
    // The first diff's path, else the first non-empty location.
    std::string FirstPath() const;
  };

 private:
  using Events = std::vector<RunEvent>;
  void OnMessageChunk(const base::json::Value& update, Events& out);
  void OnThoughtChunk(const base::json::Value& update, Events& out);
  void OnToolCall(const base::json::Value& update, Events& out);
  void FinishTool(const ToolState& state, bool ok, Events& out);
  RunEvent Lifecycle(std::string_view phase, std::string detail) const;

  const std::string run_id_, agent_id_, workdir_;
  const std::shared_ptr<EditedFilesTracker> tracker_;
  int64_t tok_idx_ = 0, reas_idx_ = 0;
  int64_t segment_ = 0;
  bool text_in_seg_ = false;
  std::string last_msg_id_;
  std::map<std::string, ToolState> pending_;
  int64_t used_tokens_ = 0;
  std::atomic<bool> replaying_{false};
};

// The pieces of the translation, each a pure function.
namespace acp_internal {
// The text of a content block of type "text" (or no type); else empty.
std::string BlockText(const base::json::Value& block);
// The daemon's tool name for a call: a chat tool named in the title, the
// kind's name, the title's first word, else "tool".
std::string ToolName(const ACPTranslator::ToolState& state);
// A command value: a string, or a list (a shell wrapper's last item).
std::string CommandString(const base::json::Value& value);
// The normalised name and input bytes of a call.
std::pair<std::string, std::string> Normalized(const ACPTranslator::ToolState& state);
std::string OutputText(const ACPTranslator::ToolState& state);
}  // namespace acp_internal

}  // namespace runtimes
