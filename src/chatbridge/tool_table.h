// The chat tool record, the table the tools stand in, and the operations
// every tool is built from: argument reading, channel resolution and the
// channel guard, the host calls and the result text. tools.h is what the
// rest of the daemon calls; this header is for the tool files of this
// package and their tests.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "bridge/bridge.h"
#include "daemon/daemon.h"
#include "daemon/invocation.h"

namespace chatbridge {

using base::json::Value;
using corund::daemon::Daemon;
using corund::daemon::InvocationContext;
using corund::bridge::JSONRPCError;

// The daemon's logger, or the process default without a daemon.
std::shared_ptr<observability::Logger> LogOf(const Daemon* d);

// What a tool call or a host call gives: an object (none when the host
// answered JSON null, which makes an empty result text) or an error.
struct ToolResult {
  std::optional<Value> object;
  std::optional<JSONRPCError> error;

  static ToolResult Of(Value object) { return {std::move(object), std::nullopt}; }
  static ToolResult NoObject() { return {}; }
  static ToolResult Fail(int64_t code, std::string message, std::string_view data) {
    return {std::nullopt, JSONRPCError::WithText(code, std::move(message), data)};
  }
  bool ok() const { return !error.has_value(); }
};

inline constexpr int64_t kUnknownTool = corund::bridge::kRPCMethodNotFound;     // -32601
inline constexpr int64_t kBadArguments = corund::bridge::kRPCInvalidParams;     // -32602
inline constexpr int64_t kToolFailed = corund::bridge::kRPCInternalError;       // -32603

// One chat tool. Either localExecute is set (the tool is answered on this
// computer), or both buildRequestURL and buildRequestBody are (one host
// call). The daemon and the invocation may be absent.
struct ChatTool {
  std::string Name;
  std::string Description;
  base::json::RawJSON InputSchema;  // a JSON Schema object
  // May name another channel than the run's own (kv_post_message only).
  bool AllowOtherChannel = false;
  std::string Method;  // "GET", "PATCH", "DELETE"; anything else is a POST
  bool CreatesTask = false;

  std::function<std::string(const Daemon* d, const Value& args, const InvocationContext* inv)> buildRequestURL;
  // For GET and DELETE the body is built and not sent; JSON null is sent
  // as the body "null".
  std::function<base::Result<Value>(const Daemon* d, const Value& args, const InvocationContext* inv)>
      buildRequestBody;
  // Empty: acceptable; otherwise the reason the agent reads.
  std::function<std::string(const Value& args)> validateArgs;
  // Local work after a successful host call; its object replaces the reply.
  std::function<base::Result<std::optional<Value>>(const base::Context& ctx, Daemon* d, const InvocationContext* inv,
                                                   const Value& args, const std::optional<Value>& reply)>
      postProcess;
  // Turns a host error into an ordinary result; none leaves it an error.
  std::function<std::optional<Value>(const JSONRPCError& err, const Value& args, const InvocationContext* inv)>
      mapHostError;
  std::function<ToolResult(Daemon* d, const InvocationContext* inv, const Value& args)> localExecute;
};

// The whole table in its fixed order, built anew on every call.
std::vector<ChatTool> allChatTools();
// The same table, built once: what a tool call looks its tool up in. Its
// rows hold no state of their own (what they read, they read when called).
const std::vector<ChatTool>& chatToolTable();
// The table's parts, each in table order.
std::vector<ChatTool> MessageTools();  // positions 1-7
std::vector<ChatTool> TaskTools();     // positions 8-11
std::vector<ChatTool> RoutineTools();  // positions 12-15
std::vector<ChatTool> TunnelTools();   // positions 16-22
std::vector<ChatTool> ThreadTools();   // positions 23-27
std::vector<ChatTool> LocalTools();    // positions 28 and 29

// One tool call without the table look-up and the follow-up work: checks,
// body, URL and host call. May change args (a resolved channelId).
ToolResult executeChatTool(Daemon* d, const ChatTool& tool, Value& args, const InvocationContext* inv);

// The text of args[key] when it is a JSON string that is not blank; the
// value is returned as given, untrimmed.
std::optional<std::string> stringArg(const Value& args, std::string_view key);
// One URL path segment ("/" included in what is escaped).
std::string urlPathEscape(std::string_view text);
// 8-4-4-4-12 hexadecimal digits in either case.
bool IsCanonicalUUID(std::string_view text);
// The channel id to put into a URL: a name through the run's resolver, an
// id as it is.
std::string resolveChannelID(const Daemon* d, const InvocationContext* inv, const std::string& arg);
// Whether a channel argument names the run's channel (as its id, or as a
// name the resolver maps to it).
bool channelMatch(const std::string& arg, const std::string& channel_id, const InvocationContext* inv);
// A value as a plain text: "map[key:value ...]" with sorted keys for an
// object, items between brackets for a list.
std::string PlainValueText(const Value& v);
// Compact JSON with sorted keys; empty for no object.
std::string stringifyResult(const std::optional<Value>& object);

// --- host calls -------------------------------------------------------------

inline constexpr std::chrono::seconds kPostTimeout{30};
inline constexpr std::chrono::seconds kQuestionTimeout{660};  // a person may take ten minutes
inline constexpr std::chrono::seconds kHostCallTimeout{10};   // GET, PATCH, DELETE
// The POST timeout for a URL: the question's for "/agent-question-ask".
std::chrono::milliseconds PostTimeoutFor(std::string_view url);

// Each carries the bearer (when not empty) and the daemon's session
// cookie of the moment; a reply of 300 or above is the error
// "host returned <status>".
ToolResult postJSONWithTimeout(const Daemon* d, const std::string& url, const Value& body, const std::string& bearer,
                               std::chrono::milliseconds timeout);
ToolResult getJSON(const Daemon* d, const std::string& url, const std::string& bearer);
ToolResult patchJSON(const Daemon* d, const std::string& url, const Value& body, const std::string& bearer);
ToolResult deleteJSON(const Daemon* d, const std::string& url, const std::string& bearer);

// Whether err is the host's answer with this status.
bool IsHostStatus(const JSONRPCError& err, int status);

// Stops this computer's tunnel process before its host row is revoked;
// whether there was one.
bool preRevokeTunnel(Daemon* d, const std::string& tunnel_id);

}  // namespace chatbridge
