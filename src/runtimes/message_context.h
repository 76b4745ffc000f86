// The message context record: the chat context of the message that
// triggered a run, in the snake_case form the agent reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agentproto/chat_context.h"
#include "base/json.h"
#include "base/time.h"

namespace runtimes {

namespace context_record {

using base::json::F;
using base::json::kEmptyAsArray;
using base::json::kOmitEmpty;

// JsonFields maps each member to the snake_case key the agent reads, for example ServerID to
// server_id.
struct Server {
  std::string ServerID;
  std::string ServerName;
  static constexpr std::string_view kJsonName = "Server";
  static constexpr auto JsonFields() {
    return std::tuple{F("server_id", &Server::ServerID), F("server_name", &Server::ServerName)};
  }
};

struct Channel {
  std::string ChannelID;
  std::string ChannelName;
  std::string ChannelKind;
  static constexpr std::string_view kJsonName = "Channel";
  static constexpr auto JsonFields() {
    return std::tuple{F("channel_id", &Channel::ChannelID), F("channel_name", &Channel::ChannelName),
                      F("channel_kind", &Channel::ChannelKind)};
  }
};

// thread_id carries no flag, while thread_name is marked kOmitEmpty. The whole thread record
// exists only when the chat context had a thread.
struct Thread {
  std::string ThreadID;
  std::string ThreadName;
  static constexpr std::string_view kJsonName = "Thread";
  static constexpr auto JsonFields() {
    return std::tuple{F("thread_id", &Thread::ThreadID), F("thread_name", &Thread::ThreadName, kOmitEmpty)};
  }
};

// One author shape serves message authors and mentions; only the three agent_* keys are marked
// kOmitEmpty.
struct Author {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string AgentID;
  std::string AgentSlug;
  std::string AgentRunID;
  static constexpr std::string_view kJsonName = "Author";
  static constexpr auto JsonFields() {
    return std::tuple{F("id", &Author::ID),
                      F("name", &Author::Name),
                      F("kind", &Author::Kind),
                      F("agent_id", &Author::AgentID, kOmitEmpty),
                      F("agent_slug", &Author::AgentSlug, kOmitEmpty),
                      F("agent_run_id", &Author::AgentRunID, kOmitEmpty)};
  }
};

// The member is declared with the type context_record::Author because a member named Author would
// otherwise change what the bare name Author means inside the struct.
struct Message {
  std::string MessageID;
  context_record::Author Author;
  std::string MessageKind;
  std::string Excerpt;
  static constexpr std::string_view kJsonName = "Message";
  static constexpr auto JsonFields() {
    return std::tuple{F("message_id", &Message::MessageID), F("author", &Message::Author),
                      F("message_kind", &Message::MessageKind), F("excerpt", &Message::Excerpt, kOmitEmpty)};
  }
};

struct Attachment {
  std::string Path;
  std::string Kind;
  static constexpr std::string_view kJsonName = "Attachment";
  static constexpr auto JsonFields() { return std::tuple{F("path", &Attachment::Path), F("kind", &Attachment::Kind)}; }
};

// RunIDs has no flag, unlike mentions and attachments with kEmptyAsArray; its field comment
// records that an empty list is written as null.
struct Session {
  std::string SessionID;
  base::Time FirstActive;
  base::Time LastActive;
  int64_t MessageCount = 0;
  std::vector<std::string> RunIDs;  // null when the frame had none
  static constexpr std::string_view kJsonName = "Session";
  static constexpr auto JsonFields() {
    return std::tuple{F("session_id", &Session::SessionID), F("first_active", &Session::FirstActive),
                      F("last_active", &Session::LastActive), F("message_count", &Session::MessageCount),
                      F("run_ids", &Session::RunIDs)};
  }
};

// Members named like their types use the context_record:: qualified type for the same reason as in
// Message. The two std::optional members are set only when the chat context carries a thread or a
// replied-to message.
struct MessageContext {
  context_record::Server Server;
  context_record::Channel Channel;
  std::optional<context_record::Thread> Thread;
  context_record::Message Message;
  std::optional<context_record::Message> RepliesTo;
  std::vector<Author> Mentions;
  std::vector<Attachment> Attachments;
  context_record::Session Session;
  std::vector<context_record::Message> ChannelRecentActivity;
  std::string WhyYou;
  std::string RouterHint;
  static constexpr std::string_view kJsonName = "MessageContext";
  static constexpr auto JsonFields() {
    // mentions and attachments are marked kEmptyAsArray, while the other list,
    // channel_recent_activity, is marked kOmitEmpty together with why_you, router_hint and the two
    // optional records.
    return std::tuple{F("server", &MessageContext::Server),
                      F("channel", &MessageContext::Channel),
                      F("thread", &MessageContext::Thread, kOmitEmpty),
                      F("message", &MessageContext::Message),
                      F("replies_to", &MessageContext::RepliesTo, kOmitEmpty),
                      F("mentions", &MessageContext::Mentions, kEmptyAsArray),
                      F("attachments", &MessageContext::Attachments, kEmptyAsArray),
                      F("session", &MessageContext::Session),
                      F("channel_recent_activity", &MessageContext::ChannelRecentActivity, kOmitEmpty),
                      F("why_you", &MessageContext::WhyYou, kOmitEmpty),
                      F("router_hint", &MessageContext::RouterHint, kOmitEmpty)};
  }
};

}  // namespace context_record

// The record of one message's chat context.
context_record::MessageContext ToMessageContext(const std::string& why_you, const agentproto::ChatContext& ctx);
// Its compact JSON, with "<", ">" and "&" written as \u003c, \u003e, \u0026.
std::string MessageContextJSON(const std::string& why_you, const agentproto::ChatContext& ctx);

}  // namespace runtimes
