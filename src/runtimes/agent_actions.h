// Chat actions an agent asks for besides its plain reply: action lines in
// the reply text ([ACTION:POST channel="ops" text="..."]) or calls of the
// kv_post_message, kv_dm_user and kv_mention tools, turned into one list
// and sent to the host in one call, which carries them out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "httpclient/httpclient.h"

namespace runtimes {

struct AgentAction {
  std::string Type;     // "reply", "post", "dm" or "mention"
  std::string Channel;  // without a leading "#"
  std::string User;     // without a leading "@"
  std::string Text;
  static constexpr std::string_view kJsonName = "AgentAction";
  static constexpr auto JsonFields() {
    using base::json::F;
    using base::json::kOmitEmpty;
    return std::tuple{F("type", &AgentAction::Type), F("channel", &AgentAction::Channel, kOmitEmpty),
                      F("user", &AgentAction::User, kOmitEmpty), F("text", &AgentAction::Text)};
  }
  bool operator==(const AgentAction&) const = default;
};

// The reply split into actions in line order: each action line is its own
// action, each run of other lines one "reply" action (joined by "\n").
std::vector<AgentAction> ParseActions(std::string_view reply);
// One line; false when it is not a well-formed action line.
bool parseActionLine(std::string_view line, AgentAction& out);

// The action a kv_post_message, kv_dm_user or kv_mention call stands for;
// no actions for other tools; an error naming what is missing.
base::Result<std::vector<AgentAction>> ActionsFromToolCall(std::string_view tool,
                                                           const base::json::Value& input);

using HTTPDoFunc = std::function<base::Result<httpclient::Response>(const base::Context&, const httpclient::Request&)>;

// One dispatch target, built by the caller as a value.
struct ActionDispatcher {
  std::string HostBaseURL;
  std::string Bearer;  // may be empty
  std::string OriginChannelID;
  std::string SessionCookie;  // the daemon's configured X-Session-Cookie value
  HTTPDoFunc Client;          // none: the daemon's HTTP client with a 10 s limit
  std::string GlobalAgentID;
  std::string AgentRunID;

  // One POST of the actions to the host; nothing for an empty list.
  base::Error Dispatch(const base::Context& ctx, const std::vector<AgentAction>& actions) const;
};

}  // namespace runtimes
