// The chat message an agent is asked about and its surroundings, as the host
// describes them in invoke, scaffold and wake frames.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/time.h"

namespace agentproto {

// Both fields of the server ref are always written, even when they are empty.
struct ServerRef {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kJsonName = "ServerRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &ServerRef::ID), F("name", &ServerRef::Name)};
  }
  // Defaulted equality compares every field in declaration order, so two refs are equal only when
  // all fields match.
  bool operator==(const ServerRef&) const = default;
};

struct ChannelRef {
  std::string ID;
  std::string Name;
  std::string Kind;
  // InvocationMode, like Kind, is carried as a plain string, and nothing here checks its value.
  std::string InvocationMode;
  static constexpr std::string_view kJsonName = "ChannelRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &ChannelRef::ID), F("name", &ChannelRef::Name), F("kind", &ChannelRef::Kind),
                      F("invocationMode", &ChannelRef::InvocationMode)};
  }
  bool operator==(const ChannelRef&) const = default;
};

struct ThreadRef {
  std::string ID;
  std::string Name;
  static constexpr std::string_view kJsonName = "ThreadRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    // The thread name is left out of the JSON when it is empty, while the id is always written.
    return std::tuple{F("id", &ThreadRef::ID), F("name", &ThreadRef::Name, base::json::kOmitEmpty)};
  }
  bool operator==(const ThreadRef&) const = default;
};

struct MessageAuthor {
  std::string ID;
  std::string Name;
  std::string Kind;
  // The three agent fields are omitted when empty, so an author without agent data is written with
  // only id, name and kind.
  std::string AgentID;
  std::string AgentSlug;
  std::string AgentRunID;
  static constexpr std::string_view kJsonName = "MessageAuthor";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("id", &MessageAuthor::ID),
                      F("name", &MessageAuthor::Name),
                      F("kind", &MessageAuthor::Kind),
                      F("agentId", &MessageAuthor::AgentID, kOmitEmpty),
                      F("agentSlug", &MessageAuthor::AgentSlug, kOmitEmpty),
                      F("agentRunId", &MessageAuthor::AgentRunID, kOmitEmpty)};
  }
  bool operator==(const MessageAuthor&) const = default;
};

struct MessageRef {
  std::string ID;
  // Author is nested as a full MessageAuthor object under "author", with that type's own omit
  // rules applied inside it.
  MessageAuthor Author;
  std::string Kind;
  // Excerpt is omitted when empty, while id, author and kind are always present.
  std::string Excerpt;
  static constexpr std::string_view kJsonName = "MessageRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &MessageRef::ID), F("author", &MessageRef::Author), F("kind", &MessageRef::Kind),
                      F("excerpt", &MessageRef::Excerpt, base::json::kOmitEmpty)};
  }
  bool operator==(const MessageRef&) const = default;
};

struct AttachmentRef {
  std::string Path;
  std::string Kind;
  static constexpr std::string_view kJsonName = "AttachmentRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("path", &AttachmentRef::Path), F("kind", &AttachmentRef::Kind)};
  }
  bool operator==(const AttachmentRef&) const = default;
};

struct SessionRef {
  std::string ID;
  // FirstActive and LastActive take base::Time's JSON form, and MessageCount defaults to 0 but is
  // still written.
  base::Time FirstActive;
  base::Time LastActive;
  int64_t MessageCount = 0;
  // RunIDs has no omit-empty flag, so the key is present even when no runs are listed.
  std::vector<std::string> RunIDs;
  static constexpr std::string_view kJsonName = "SessionRef";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("id", &SessionRef::ID), F("firstActive", &SessionRef::FirstActive),
                      F("lastActive", &SessionRef::LastActive), F("messageCount", &SessionRef::MessageCount),
                      F("runIds", &SessionRef::RunIDs)};
  }
  bool operator==(const SessionRef&) const = default;
};

// Thread and RepliesTo are optional and omitted when absent. Mentions, Attachments and Session are
// always written, and ChannelRecentActivity and RouterHint are written only when non-empty.
struct ChatContext {
  ServerRef Server;
  ChannelRef Channel;
  // Thread is absent unless the host describes a thread, and it is then left out of the JSON
  // entirely.
  std::optional<ThreadRef> Thread;
  MessageRef Message;
  // RepliesTo holds a full MessageRef, so a replied-to message carries its own author and excerpt.
  std::optional<MessageRef> RepliesTo;
  std::vector<MessageAuthor> Mentions;
  std::vector<AttachmentRef> Attachments;
  SessionRef Session;
  std::vector<MessageRef> ChannelRecentActivity;
  std::string RouterHint;
  static constexpr std::string_view kJsonName = "ChatContext";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("server", &ChatContext::Server),
                      F("channel", &ChatContext::Channel),
                      F("thread", &ChatContext::Thread, kOmitEmpty),
                      F("message", &ChatContext::Message),
                      F("repliesTo", &ChatContext::RepliesTo, kOmitEmpty),
                      F("mentions", &ChatContext::Mentions),
                      F("attachments", &ChatContext::Attachments),
                      F("session", &ChatContext::Session),
                      F("channelRecentActivity", &ChatContext::ChannelRecentActivity, kOmitEmpty),
                      F("routerHint", &ChatContext::RouterHint, kOmitEmpty)};
  }
  // Equality recurses through every nested ref, optional and vector, so contexts compare equal
  // only when the whole tree matches.
  bool operator==(const ChatContext&) const = default;
};

}  // namespace agentproto
