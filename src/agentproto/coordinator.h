// The host's request that a coordinating agent pick the responders for a
// message, and the answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentproto/typed.h"

namespace agentproto {

// Describes one agent the coordinator may choose. The agent id and slug are always written; name
// and description are omitted when empty.
struct CoordinatorCandidate {
  std::string AgentID;
  std::string Slug;
  std::string Name;
  std::string Description;
  static constexpr std::string_view kJsonName = "CoordinatorCandidate";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = CoordinatorCandidate;
    return std::tuple{F("agentId", &R::AgentID), F("slug", &R::Slug), F("name", &R::Name, kOmitEmpty),
                      F("description", &R::Description, kOmitEmpty)};
  }
  bool operator==(const CoordinatorCandidate&) const = default;
};

// A recent message given as context, with all three fields always written.
struct CoordinatorRecent {
  std::string AuthorName;
  std::string AuthorKind;
  std::string Text;
  static constexpr std::string_view kJsonName = "CoordinatorRecent";
  static constexpr auto JsonFields() {
    using base::json::F;
    using R = CoordinatorRecent;
    return std::tuple{F("authorName", &R::AuthorName), F("authorKind", &R::AuthorKind), F("text", &R::Text)};
  }
  bool operator==(const CoordinatorRecent&) const = default;
};

// Asks a coordinating agent to pick responders for the message MessageID in ChannelID from
// Candidates.
struct CoordinatorSelectRequest : Record<CoordinatorSelectRequest> {
  std::string RequestID;
  std::string CoordinatorAgentID;
  std::string ChannelID;
  std::string MessageID;
  std::string Text;
  // Recent is omitted when empty, but Candidates is always written, even as an empty list.
  std::vector<CoordinatorRecent> Recent;
  std::vector<CoordinatorCandidate> Candidates;
  // MaxAnswers is always written, 0 included, while TimeoutMs, which also defaults to 0, is
  // omitted when it is 0.
  int64_t MaxAnswers = 0;
  // RouterSystem and RouterPrompt are omitted when empty, so the JSON then carries neither key.
  std::string RouterSystem;
  std::string RouterPrompt;
  int64_t TimeoutMs = 0;
  static constexpr std::string_view kType = "coordinator.select";
  static constexpr std::string_view kJsonName = "CoordinatorSelectRequest";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = CoordinatorSelectRequest;
    return std::tuple{F("requestId", &R::RequestID),
                      F("coordinatorAgentId", &R::CoordinatorAgentID),
                      F("channelId", &R::ChannelID),
                      F("messageId", &R::MessageID),
                      F("text", &R::Text),
                      F("recent", &R::Recent, kOmitEmpty),
                      F("candidates", &R::Candidates),
                      F("maxAnswers", &R::MaxAnswers),
                      F("routerSystem", &R::RouterSystem, kOmitEmpty),
                      F("routerPrompt", &R::RouterPrompt, kOmitEmpty),
                      F("timeoutMs", &R::TimeoutMs, kOmitEmpty)};
  }
};

// Every field except RequestID is omitted when empty, so an answer with only an error carries just
// requestId and error.
struct CoordinatorSelectResp : Record<CoordinatorSelectResp> {
  std::string RequestID;
  std::vector<std::string> Chosen;
  std::string Reason;
  // Notes maps strings to strings and is left out of the JSON when it has no entries.
  std::map<std::string, std::string> Notes;
  std::string Raw;
  std::string Error;
  static constexpr std::string_view kType = "coordinator.select_resp";
  static constexpr std::string_view kJsonName = "CoordinatorSelectResp";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    using R = CoordinatorSelectResp;
    return std::tuple{F("requestId", &R::RequestID),         F("chosen", &R::Chosen, kOmitEmpty),
                      F("reason", &R::Reason, kOmitEmpty),   F("notes", &R::Notes, kOmitEmpty),
                      F("raw", &R::Raw, kOmitEmpty),         F("error", &R::Error, kOmitEmpty)};
  }
};

// These are declared extern so that files including this header do not instantiate these Record
// specializations themselves.
extern template class Record<CoordinatorSelectRequest>;
extern template class Record<CoordinatorSelectResp>;

}  // namespace agentproto
