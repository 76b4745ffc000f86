#include "testhost/demo_conversation.h"

#include <chrono>
#include <optional>

namespace testhost {
namespace {

using namespace std::chrono_literals;

constexpr const char* kMessageID = "demo-message-1";
constexpr const char* kTraceID = "demo-run-1";
constexpr const char* kQuestion = "Ada, is the build green? Tell the channel.";
constexpr const char* kAnswer = "Yes: the build is green and all 212 tests pass.";
// How long a step may take before the demo gives up waiting on it: Claude
// Code's first start on a cold machine takes a few seconds.
constexpr auto kStepLimit = 120s;

std::string Quote(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

DemoConversation::DemoConversation(TestHost& host, Say say) : host_(host), say_(std::move(say)), model_(host) {
  // The chat routes the run uses, and the host's record of the agent: Claude
  // Code pointed at this host's Messages API.
  host_.ScriptAgentReplies(201, "demo-reply-1");
  host_.Script("POST", "/api/chat/channels/{channel}/messages/{message}/reactions",
               Response::Json(200, {{"ok", true}}));
  host_.Script("GET", std::string("/api/chat/global-agents/") + kAgentID,
               Response::Json(200, {{"slug", "ada"},
                                    {"name", "Ada"},
                                    {"runtime", "claude_code"},
                                    {"providerBaseUrl", host_.URL()}}));
  // The model's two turns: react to the message through the chat bridge,
  // then answer in text.
  model_.Push(MessagesAPI::ToolTurn("mcp__kelvane-chat-bridge__kv_react",
                                    {{"channel", kChannelID}, {"message_id", kMessageID}, {"emoji", "👀"}}));
  model_.Push(MessagesAPI::TextTurn(kAnswer));
  thread_ = std::thread([this] { Play(); });
}

DemoConversation::~DemoConversation() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

template <typename T, typename Wait>
std::optional<T> DemoConversation::Await(Wait wait) {
  for (auto end = std::chrono::steady_clock::now() + kStepLimit; !stop_ && std::chrono::steady_clock::now() < end;)
    if (auto found = wait(Duration(200))) return found;
  return std::nullopt;
}

void DemoConversation::Play() {
  auto attested = Await<Connection>([this](Duration d) {
    return host_.WaitConnection([](const Connection& c) { return c.attested && !c.close_code; }, d);
  });
  if (!attested) return;
  // Let the registration reach the daemon and its start finish before the
  // first message, as a person's first message would come some time later.
  for (int i = 0; i < 5 && !stop_; ++i) std::this_thread::sleep_for(100ms);

  // Ada is set up on this computer the way the chat service sets up any
  // agent: a scaffold frame, which writes her Claude Code agent file into the
  // project and makes the daemon serve her.
  host_.SendFrame("global_agent.scaffold", {{"runId", "demo-scaffold-1"},
                                            {"globalAgentId", kAgentID},
                                            {"slug", "ada"},
                                            {"name", "Ada"},
                                            {"description", "Keeps an eye on the build"},
                                            {"runtime", "claude_code"},
                                            {"providerBaseUrl", host_.URL()},
                                            {"systemPrompt", "You are Ada. Answer in one sentence."},
                                            {"context", {{"channel", {{"id", kChannelID}}}}}});
  auto profile = Await<Frame>([this](Duration d) {
    return host_.WaitFrame(
        [](const Frame& f) {
          return f.type == "global_agent.profile" && f.payload.value("globalAgentId", "") == kAgentID;
        },
        d);
  });
  if (!profile) return say_("Ada was not set up on this computer (see the daemon's log)");
  say_("agent Ada set up on this computer as a Claude Code agent (.claude/agents/ada.md)");

  say_(std::string("message sent in #demo by Sam to Ada (") + kAgentID + "): " + Quote(kQuestion));
  host_.SendFrame("global_agent.wake", {{"channelId", kChannelID},
                                        {"messageId", kMessageID},
                                        {"traceId", kTraceID},
                                        {"authorId", "user-sam"},
                                        {"authorKind", "human"},
                                        {"globalAgentId", kAgentID},
                                        {"text", kQuestion},
                                        {"messageCount", 1},
                                        {"createdAt", 0}});

  auto started = Await<Frame>([this](Duration d) {
    return host_.WaitFrame(
        [](const Frame& f) { return f.type == "run.lifecycle" && f.payload.value("runId", "") == kTraceID; }, d);
  });
  if (!started) return say_("no run started for Ada (see the daemon's log)");
  say_("run started: Ada is at work in Claude Code");

  auto reaction = Await<Request>([this](Duration d) {
    return host_.WaitRequest([](const Request& r) { return r.path.ends_with("/reactions"); }, d);
  });
  if (reaction) {
    Json body = Json::parse(reaction->body, nullptr, false);
    say_("tool call kv_react: " + (body.is_object() ? body.value("emoji", std::string("?")) : "?") + " on Sam's message");
  }

  auto reply = Await<Request>([this](Duration d) {
    return host_.WaitRequest([](const Request& r) { return r.method == "POST" && r.path.ends_with("/messages/agent"); },
                             d);
  });
  if (!reply) return say_("no reply from Ada (see the daemon's log)");
  Json body = Json::parse(reply->body, nullptr, false);
  say_("reply posted in #demo by Ada: " + Quote(body.is_object() ? body.value("content", std::string()) : reply->body));

  auto closed = Await<Frame>([this](Duration d) {
    return host_.WaitFrame([](const Frame& f) { return f.type == "run.close"; }, d);
  });
  if (!closed) return say_("the run did not close (see the daemon's log)");
  say_("run closed: " + closed->payload.value("status", std::string("?")));
}

}  // namespace testhost
