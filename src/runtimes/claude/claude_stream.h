// Translation of Claude Code's stream-json output into run events.
//
// Claude Code, run with "--output-format stream-json --verbose
// --include-partial-messages", writes one JSON object per line. The
// translator turns each line into zero or more run events: lifecycle
// phases, streamed reply text, thinking, tool calls with their results, git
// activity notes and the terminal finish or error. It also keeps what the
// runtime asks once the output has ended (init and result seen, session id,
// model, MCP server states, a session Claude Code could not find) and
// records edited files, with their pre-images, into the run's tracker.
//
// One translator serves one attempt; it is not safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agentproto/run.h"
#include "runtimes/edited_files.h"
#include "runtimes/runtime.h"

namespace runtimes {

namespace claude {
struct Line;
struct Event;
struct Message;
struct RateLimitInfo;
}  // namespace claude

// Tool results longer than this many bytes are cut before they travel.
constexpr size_t kClaudeToolOutputLimit = 32768;

class ClaudeStreamTranslator {
 public:
  ClaudeStreamTranslator(std::string run_id, std::string agent_id, std::string project_root,
                         std::shared_ptr<EditedFilesTracker> tracker);
  ~ClaudeStreamTranslator();

  // The events of one output line, in order; none for a line that does not
  // decode.
  std::vector<RunEvent> Translate(std::string_view line);

  bool init_seen() const { return init_seen_; }
  bool result_seen() const { return result_seen_; }
  // Results that were notices left from an earlier run, not this run's answer.
  int no_turn_results() const { return no_turn_results_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& model() const { return model_; }
  const std::vector<std::string>& agents() const { return agents_; }
  const std::map<std::string, std::string>& mcp_status() const { return mcp_status_; }
  // Claude Code reported that the session it was told to resume is gone.
  bool session_missing() const { return session_missing_; }

 private:
  struct PendingTool {
    std::string name;
    std::string input;
    std::optional<std::string> before;
  };
  using Events = std::vector<RunEvent>;

  void OnInit(const claude::Line& line, Events& out);
  void OnStreamEvent(const claude::Event& event, Events& out);
  void OnAssistant(const claude::Message& message, bool top_level, Events& out);
  void OnUser(const claude::Message& message, const std::string& tool_use_result, Events& out);
  void OnResult(const claude::Line& line, Events& out);
  void OnRateLimit(const claude::RateLimitInfo& info);
  std::optional<std::string> ReadPreImage(std::string_view input) const;
  std::vector<agentproto::RateLimitWindow> RateLimitList() const;
  RunEvent Lifecycle(std::string_view phase, std::string detail) const;
  RunEvent Token(std::string delta, std::string part_id);
  RunEvent Reasoning(std::string text);

  const std::string run_id_;
  const std::string agent_id_;
  const std::string project_root_;
  const std::shared_ptr<EditedFilesTracker> tracker_;

  int64_t token_index_ = 0;
  int64_t reasoning_index_ = 0;
  std::string current_message_id_;
  std::set<std::string> streamed_;
  int64_t full_text_count_ = 0;
  std::map<std::string, PendingTool> pending_;
  bool init_seen_ = false;
  bool result_seen_ = false;
  int no_turn_results_ = 0;
  std::string session_id_;
  std::string model_;
  std::vector<std::string> agents_;
  std::map<std::string, std::string> mcp_status_;
  bool session_missing_ = false;
  std::map<std::string, agentproto::RateLimitWindow> rate_limits_;
};

// The pieces of the translation, each a pure function.
namespace claude_internal {
// "mcp__server__tool" -> "tool"; Claude Code's own names -> OpenCode-style.
std::string ClaudeToolName(std::string_view name);
// A tool result's content (a string, or a list of text items) as text.
std::string ClaudeToolResultText(std::string_view content);
// The messages of a result line's "errors" list.
std::vector<std::string> ClaudeErrorStrings(std::string_view errors);
// The "originalFile" of a tool-use result: null is the empty text.
std::optional<std::string> ClaudeOriginalFile(std::string_view tool_use_result);
// A text cut to kClaudeToolOutputLimit bytes with "…[truncated]" appended.
std::string TruncateToolOutput(std::string text);
}  // namespace claude_internal

}  // namespace runtimes
