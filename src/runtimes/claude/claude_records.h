// The records decoded from Claude Code's stream-json output lines (keys
// not listed are ignored; their forms are Claude Code's own).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace runtimes::claude {

using base::json::F;
using base::json::RawJSON;

// One entry of the init line's "mcp_servers" list. The translator keys its MCP status map by Name,
// so a later entry with the same name overwrites an earlier one.
struct MCPServer {
  std::string Name;
  std::string Status;
  static constexpr std::string_view kJsonName = "claudeMCP";
  static constexpr auto JsonFields() { return std::tuple{F("name", &MCPServer::Name), F("status", &MCPServer::Status)}; }
};

// Only the id is read. The translator stores it at "message_start", tags later deltas with it, and
// uses it to skip the full assistant message whose text was already streamed.
struct EventMessage {
  std::string ID;
  static constexpr std::string_view kJsonName = "claudeEventMessage";
  static constexpr auto JsonFields() { return std::tuple{F("id", &EventMessage::ID)}; }
};

struct EventBlock {
  std::string Type;
  static constexpr std::string_view kJsonName = "claudeEventBlock";
  static constexpr auto JsonFields() { return std::tuple{F("type", &EventBlock::Type)}; }
};

// Type decides which field is read: "text_delta" uses Text and "thinking_delta" uses Thinking. A
// delta of any other type, or one whose chosen field is empty, yields no event.
struct EventDelta {
  std::string Type;
  std::string Text;
  std::string Thinking;
  static constexpr std::string_view kJsonName = "claudeEventDelta";
  static constexpr auto JsonFields() {
    return std::tuple{F("type", &EventDelta::Type), F("text", &EventDelta::Text),
                      F("thinking", &EventDelta::Thinking)};
  }
};

// One streamed Messages API event ("stream_event" lines).
struct Event {
  // Type selects the handling: "message_start", "content_block_start" or "content_block_delta";
  // other types produce nothing.
  std::string Type;
  // The block's position within its message; with the message id it forms a token's part id, e.g.
  // id "msg_1" and index 2 give "msg_1:2".
  int64_t Index = 0;
  // The optional members are unset when their key is absent, and the translator then ignores the
  // event.
  std::optional<EventMessage> Message;
  std::optional<EventBlock> ContentBlock;
  std::optional<EventDelta> Delta;
  static constexpr std::string_view kJsonName = "claudeEvent";
  static constexpr auto JsonFields() {
    return std::tuple{F("type", &Event::Type), F("index", &Event::Index), F("message", &Event::Message),
                      F("content_block", &Event::ContentBlock), F("delta", &Event::Delta)};
  }
};

// Content stays raw until an assistant or user line is handled; if it is not a list of Block, no
// block of that line is handled.
struct Message {
  std::string ID;
  std::string Model;
  RawJSON Content;  // a list of Block
  static constexpr std::string_view kJsonName = "claudeMessage";
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &Message::ID), F("model", &Message::Model), F("content", &Message::Content)};
  }
};

// One struct serves every block type, and Type decides which fields matter: "text" uses Text,
// "thinking" uses Thinking, "tool_use" uses ID, Name and Input, and "tool_result" uses ToolUseID,
// Content and IsError.
struct Block {
  std::string Type;
  std::string Text;
  std::string Thinking;
  std::string ID;
  std::string Name;
  RawJSON Input;
  std::string ToolUseID;
  RawJSON Content;
  bool IsError = false;
  static constexpr std::string_view kJsonName = "claudeBlock";
  static constexpr auto JsonFields() {
    return std::tuple{F("type", &Block::Type),
                      F("text", &Block::Text),
                      F("thinking", &Block::Thinking),
                      F("id", &Block::ID),
                      F("name", &Block::Name),
                      F("input", &Block::Input),
                      F("tool_use_id", &Block::ToolUseID),
                      F("content", &Block::Content),
                      F("is_error", &Block::IsError)};
  }
};

// Utilization is optional so a missing value stays distinct from 0; ResetsAt is 0 when absent.
struct RateLimitWindow {
  std::string Status;
  int64_t ResetsAt = 0;
  std::optional<double> Utilization;
  static constexpr std::string_view kJsonName = "claudeRateLimitWindow";
  static constexpr auto JsonFields() {
    return std::tuple{F("status", &RateLimitWindow::Status), F("resetsAt", &RateLimitWindow::ResetsAt),
                      F("utilization", &RateLimitWindow::Utilization)};
  }
};

// When UnifiedWindows holds any entry, the translator takes every window from it and ignores the
// top-level fields; otherwise those fields describe one window named RateLimitType, and an empty
// RateLimitType drops the event.
struct RateLimitInfo {
  std::string Status;
  int64_t ResetsAt = 0;
  std::string RateLimitType;
  std::optional<double> Utilization;
  std::map<std::string, RateLimitWindow> UnifiedWindows;
  static constexpr std::string_view kJsonName = "claudeRateLimitInfo";
  static constexpr auto JsonFields() {
    return std::tuple{F("status", &RateLimitInfo::Status), F("resetsAt", &RateLimitInfo::ResetsAt),
                      F("rateLimitType", &RateLimitInfo::RateLimitType),
                      F("utilization", &RateLimitInfo::Utilization),
                      F("unifiedWindows", &RateLimitInfo::UnifiedWindows)};
  }
};

// The translator adds the three input counts into one total, e.g. 100 input, 20 cache creation and
// 500 cache read give 620 tokens in.
struct Usage {
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CacheCreationInputTokens = 0;
  int64_t CacheReadInputTokens = 0;
  static constexpr std::string_view kJsonName = "claudeUsage";
  static constexpr auto JsonFields() {
    return std::tuple{F("input_tokens", &Usage::InputTokens), F("output_tokens", &Usage::OutputTokens),
                      F("cache_creation_input_tokens", &Usage::CacheCreationInputTokens),
                      F("cache_read_input_tokens", &Usage::CacheReadInputTokens)};
  }
};

// One output line.
struct Line {
  // Type picks the handler in the translator; members that do not belong to that type stay at
  // their defaults.
  std::string Type;
  std::string Subtype;
  std::string SessionID;
  std::string ParentToolUseID;  // lines of a sub-agent carry its tool call's id
  std::string Model;
  std::vector<std::string> Agents;
  std::vector<MCPServer> MCPServers;
  // Used only on "stream_event" lines, and only when ParentToolUseID is empty.
  std::optional<claude::Event> Event;
  std::optional<claude::Message> Message;
  std::optional<claude::RateLimitInfo> RateLimitInfo;
  RawJSON ToolUseResult;
  bool IsError = false;
  // Optional so that an explicit 0 differs from an absent count: only "num_turns": 0 on a
  // successful, non-error line with a blank Result is counted as a result with no model turn.
  std::optional<int64_t> NumTurns;
  std::string Result;
  // Kept raw: an array of strings or of objects with a "message"; any other form yields no error
  // text.
  RawJSON Errors;
  std::optional<claude::Usage> Usage;
  static constexpr std::string_view kJsonName = "claudeLine";
  static constexpr auto JsonFields() {
    return std::tuple{F("type", &Line::Type),
                      F("subtype", &Line::Subtype),
                      F("session_id", &Line::SessionID),
                      F("parent_tool_use_id", &Line::ParentToolUseID),
                      F("model", &Line::Model),
                      F("agents", &Line::Agents),
                      F("mcp_servers", &Line::MCPServers),
                      F("event", &Line::Event),
                      F("message", &Line::Message),
                      F("rate_limit_info", &Line::RateLimitInfo),
                      F("tool_use_result", &Line::ToolUseResult),
                      F("is_error", &Line::IsError),
                      F("num_turns", &Line::NumTurns),
                      F("result", &Line::Result),
                      F("errors", &Line::Errors),
                      F("usage", &Line::Usage)};
  }
};

}  // namespace runtimes::claude
