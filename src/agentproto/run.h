// The events of one agent run (what every runtime emits on its event stream
// and the run code forwards as frames), and the frames that close, cancel or
// describe a run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentproto/typed.h"

namespace agentproto {

// The phase of a run, or of the daemon's own session.
using RunPhase = std::string;
// RunPhase is a plain std::string, so these constants name the values the code uses, but nothing
// stops other strings from being stored in or decoded into a Phase field.
inline constexpr std::string_view kPhaseStarting = "starting";
inline constexpr std::string_view kPhaseQueued = "queued";
inline constexpr std::string_view kPhaseWorking = "working";
inline constexpr std::string_view kPhaseThinking = "thinking";
inline constexpr std::string_view kPhaseOutput = "output";
inline constexpr std::string_view kPhaseIdle = "idle";
inline constexpr std::string_view kPhaseStopped = "stopped";

struct RunInvoke : Record<RunInvoke> {
  std::string ChannelID;
  std::string ParentMessageID;
  std::string UserMessage;
  std::string InvocationMode;
  static constexpr std::string_view kType = "run.invoke";
  static constexpr std::string_view kJsonName = "RunInvoke";
  // The tuple order is the order in which EncodeJSON writes keys. The same table drives decoding
  // and operator==, so a member added to the struct but not here is left out of all three.
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("channelId", &RunInvoke::ChannelID), F("parentMessageId", &RunInvoke::ParentMessageID),
                      F("userMessage", &RunInvoke::UserMessage), F("invocationMode", &RunInvoke::InvocationMode)};
  }
};

// One piece of reply text.
struct RunToken : Record<RunToken> {
  std::string TaskID;
  std::string Delta;
  int64_t Index = 0;
  std::string PartID;
  static constexpr std::string_view kType = "run.token";
  static constexpr std::string_view kJsonName = "RunToken";
  static constexpr auto JsonFields() {
    using base::json::F;
    // Only partId carries kOmitEmpty, so an empty PartID is dropped from the object, while taskId,
    // delta and index are always written, even as "" or 0.
    return std::tuple{F("taskId", &RunToken::TaskID), F("delta", &RunToken::Delta), F("index", &RunToken::Index),
                      F("partId", &RunToken::PartID, base::json::kOmitEmpty)};
  }
};

// One piece of the model's reasoning text.
struct RunReasoning : Record<RunReasoning> {
  std::string TaskID;
  std::string RunID;
  std::string Text;
  int64_t Index = 0;
  static constexpr std::string_view kType = "run.reasoning";
  static constexpr std::string_view kJsonName = "RunReasoning";
  static constexpr auto JsonFields() {
    using base::json::F;
    // runId is the only key that may be dropped; text is written even when empty.
    return std::tuple{F("taskId", &RunReasoning::TaskID), F("runId", &RunReasoning::RunID, base::json::kOmitEmpty),
                      F("text", &RunReasoning::Text), F("index", &RunReasoning::Index)};
  }
};

// One finished tool call; Input and Output are the tool's JSON, verbatim.
struct RunToolCall : Record<RunToolCall> {
  std::string TaskID;
  std::string RunID;
  std::string Name;
  // RawJSON bytes pass through unparsed. CheckEncodable reports a field whose bytes are not JSON,
  // and an empty Input or Output is left out of the object.
  RawJSON Input;
  RawJSON Output;
  std::string Status;
  static constexpr std::string_view kType = "run.tool_call";
  static constexpr std::string_view kJsonName = "RunToolCall";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("taskId", &RunToolCall::TaskID), F("runId", &RunToolCall::RunID, kOmitEmpty),
                      F("name", &RunToolCall::Name),     F("input", &RunToolCall::Input, kOmitEmpty),
                      F("output", &RunToolCall::Output, kOmitEmpty), F("status", &RunToolCall::Status)};
  }
};

// A change of phase of a run.
struct RunLifecycle : Record<RunLifecycle> {
  std::string TaskID;
  std::string RunID;
  RunPhase Phase;
  std::string Detail;
  std::string AgentID;
  static constexpr std::string_view kType = "run.lifecycle";
  static constexpr std::string_view kJsonName = "RunLifecycle";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    // Only taskId and phase are always written; runId, detail and agentId drop out when empty.
    return std::tuple{F("taskId", &RunLifecycle::TaskID), F("runId", &RunLifecycle::RunID, kOmitEmpty),
                      F("phase", &RunLifecycle::Phase), F("detail", &RunLifecycle::Detail, kOmitEmpty),
                      F("agentId", &RunLifecycle::AgentID, kOmitEmpty)};
  }
};

// A rate-limit window as the agent program reported it.
struct RateLimitWindow {
  std::string Window;
  std::string Status;
  // std::nullopt keeps "no figure reported" apart from a reported utilisation of 0.0.
  std::optional<double> Utilization;
  int64_t ResetsAt = 0;
  // RateLimitWindow has a JSON name and a field table but no kType and no Record base, so it is
  // not a frame of its own; it is encoded only inside RunFinish.
  static constexpr std::string_view kJsonName = "RateLimitWindow";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("window", &RateLimitWindow::Window), F("status", &RateLimitWindow::Status, kOmitEmpty),
                      F("utilization", &RateLimitWindow::Utilization, kOmitEmpty),
                      F("resetsAt", &RateLimitWindow::ResetsAt, kOmitEmpty)};
  }
  // The defaulted == is needed by Record's operator== for RunFinish, which compares the RateLimits
  // vectors element by element.
  bool operator==(const RateLimitWindow&) const = default;
};

// The terminal success event of a run.
struct RunFinish : Record<RunFinish> {
  std::string TaskID;
  std::string RunID;
  int64_t TokensIn = 0;
  int64_t TokensOut = 0;
  std::string Summary;
  // Status and Err together decide FinishSucceeded, so receiving a run.finish frame does not by
  // itself mean the run succeeded.
  std::string Status;
  std::string Err;
  std::vector<std::string> EditedPaths;
  std::vector<RateLimitWindow> RateLimits;
  static constexpr std::string_view kType = "run.finish";
  static constexpr std::string_view kJsonName = "RunFinish";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    // tokensIn, tokensOut, summary and status are always written, zeros and empty strings
    // included. runId, err, editedPaths and rateLimits are left out when empty.
    return std::tuple{F("taskId", &RunFinish::TaskID),       F("runId", &RunFinish::RunID, kOmitEmpty),
                      F("tokensIn", &RunFinish::TokensIn),   F("tokensOut", &RunFinish::TokensOut),
                      F("summary", &RunFinish::Summary),     F("status", &RunFinish::Status),
                      F("err", &RunFinish::Err, kOmitEmpty), F("editedPaths", &RunFinish::EditedPaths, kOmitEmpty),
                      F("rateLimits", &RunFinish::RateLimits, kOmitEmpty)};
  }
};

// The terminal failure event of a run. stackTrace is always written.
struct RunError : Record<RunError> {
  std::string TaskID;
  std::string RunID;
  std::string Message;
  std::string StackTrace;
  static constexpr std::string_view kType = "run.error";
  static constexpr std::string_view kJsonName = "RunError";
  static constexpr auto JsonFields() {
    using base::json::F;
    // Unlike runId, stackTrace has no kOmitEmpty, so an empty trace still appears as an empty
    // string.
    return std::tuple{F("taskId", &RunError::TaskID), F("runId", &RunError::RunID, base::json::kOmitEmpty),
                      F("message", &RunError::Message), F("stackTrace", &RunError::StackTrace)};
  }
};

// The last frame of every run: Status is "succeeded", "failed" or "cancelled".
struct RunClose : Record<RunClose> {
  std::string RunID;
  // Status is a plain string; nothing in the record checks it against the three values.
  std::string Status;
  static constexpr std::string_view kType = "run.close";
  static constexpr std::string_view kJsonName = "RunClose";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("runId", &RunClose::RunID), F("status", &RunClose::Status)};
  }
};

struct AgentRunCancel : Record<AgentRunCancel> {
  std::string RunID;
  // The frame name uses the "agent." prefix although the record sits among the run frames, and the
  // registry maps it under exactly this name.
  static constexpr std::string_view kType = "agent.run_cancel";
  static constexpr std::string_view kJsonName = "AgentRunCancel";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("runId", &AgentRunCancel::RunID)};
  }
};

// A one-line note for the host's activity feed (routing verdicts, git work).
struct ActivitySummary : Record<ActivitySummary> {
  std::string ID;
  std::string RunID;
  std::string TaskID;
  std::string SessionID;
  std::string ChannelID;
  std::string Kind;
  RunPhase Phase;
  std::string AgentID;
  std::vector<std::string> AgentIDs;
  std::string Summary;
  std::string DetailRef;
  base::Time CreatedAt;
  static constexpr std::string_view kType = "activity.summary";
  static constexpr std::string_view kJsonName = "ActivitySummary";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    // Only phase, agentId and agentIds are dropped when empty. The ids, kind, summary, detailRef
    // and createdAt are written even when empty.
    return std::tuple{F("id", &ActivitySummary::ID),
                      F("runId", &ActivitySummary::RunID),
                      F("taskId", &ActivitySummary::TaskID),
                      F("sessionId", &ActivitySummary::SessionID),
                      F("channelId", &ActivitySummary::ChannelID),
                      F("kind", &ActivitySummary::Kind),
                      F("phase", &ActivitySummary::Phase, kOmitEmpty),
                      F("agentId", &ActivitySummary::AgentID, kOmitEmpty),
                      F("agentIds", &ActivitySummary::AgentIDs, kOmitEmpty),
                      F("summary", &ActivitySummary::Summary),
                      F("detailRef", &ActivitySummary::DetailRef),
                      F("createdAt", &ActivitySummary::CreatedAt)};
  }
};

// A finish counts as a success when it carries no error and its status is
// one of the stop reasons the agent programs use for a normal end.
bool FinishSucceeded(const RunFinish& f);

// These declarations stop every file that includes this header from instantiating the Record
// members itself; run.cpp holds the single instantiation of each. A record added here needs a line
// in both places.
extern template class Record<RunInvoke>;
extern template class Record<RunToken>;
extern template class Record<RunReasoning>;
extern template class Record<RunToolCall>;
extern template class Record<RunLifecycle>;
extern template class Record<RunFinish>;
extern template class Record<RunError>;
extern template class Record<RunClose>;
extern template class Record<AgentRunCancel>;
extern template class Record<ActivitySummary>;

}  // namespace agentproto
