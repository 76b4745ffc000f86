// The dispatch every chat tool call goes through: table look-up, checks,
// request, host call, and the follow-up work on success.
#include <algorithm>
#include <cmath>

#include "base/format.h"
#include "base/json_encode.h"
#include "base/utf8.h"
#include "chatbridge/run_records.h"
#include "chatbridge/tool_table.h"
#include "chatbridge/tools.h"
#include "httpclient/httpclient.h"
#include "observability/log.h"
#include "observability/logger.h"

namespace chatbridge {

// With a null daemon the process-wide default logger is used, so the helpers below accept a null
// Daemon.
std::shared_ptr<observability::Logger> LogOf(const Daemon* d) { return d ? d->Log() : observability::Default(); }

namespace {

// Bounds the whole postProcess step of one tool call in CallTool; its context is cancelled as soon
// as postProcess returns.
constexpr auto kPostProcessLimit = std::chrono::seconds(90);

// White space as the agents' texts may hold it, not only ASCII blanks.
bool IsBlankRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // Besides the listed runes, U+2000 through U+200A count as blank; U+200B falls outside the
      // range and is not blank.
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsBlank(std::string_view s) {
  while (!s.empty()) {
    char32_t r;
    size_t n = base::DecodeUtf8(s, &r);
    // A decode of zero bytes counts as non-blank, which also ends the loop instead of spinning on
    // the same byte.
    if (n == 0 || !IsBlankRune(r)) return false;
    s.remove_prefix(n);
  }
  // An empty string counts as blank, so stringArg treats "" as absent.
  return true;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The text a result reads as when it cannot be JSON: "map[key:value ...]".
void PlainText(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::object: {
      std::vector<Value::const_iterator> members;
      for (auto it = v.cbegin(); it != v.cend(); ++it) members.push_back(it);
      // Keys are sorted so the text is stable, e.g. {"b":1,"a":"x"} becomes map[a:x b:1]; integers
      // and booleans fall to dump() in the default case.
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.key() < b.key(); });
      out += "map[";
      for (size_t i = 0; i < members.size(); ++i) {
        if (i) out.push_back(' ');
        out += members[i].key();
        out.push_back(':');
        PlainText(out, members[i].value());
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(' ');
        first = false;
        PlainText(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::value_t::string: out += v.get_ref<const std::string&>(); return;
    case Value::value_t::null: out += "<nil>"; return;
    // NaN and the infinities are spelled out by hand, and finite floats go through FormatFloat64.
    case Value::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d > 0 ? "+Inf" : "-Inf";
      else out += base::FormatFloat64(d);
      return;
    }
    default: out += v.dump(); return;
  }
}

}  // namespace

// Yields the value only when args is an object whose key holds a string with a non-blank rune; a
// missing key, a number, "" or "  " all give nullopt, so callers treat them alike as absent.
std::optional<std::string> stringArg(const Value& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(key));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  const auto& text = it->get_ref<const std::string&>();
  if (IsBlank(text)) return std::nullopt;
  return text;
}

std::string urlPathEscape(std::string_view text) { return httpclient::EscapePathSegment(text); }

bool IsCanonicalUUID(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The dashes at 8, 13, 18 and 23 give the 8-4-4-4-12 layout; hex digits of either case pass.
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// Returns arg unchanged when it is empty, already canonical, has no resolver or the resolver
// answers ""; only a non-empty answer replaces it.
std::string resolveChannelID(const Daemon* d, const InvocationContext* inv, const std::string& arg) {
  // A canonical id needs no look-up: the run's own channel comes that way.
  if (arg.empty() || IsCanonicalUUID(arg)) return arg;
  auto log = LogOf(d);
  const bool debug = log->Enabled(observability::Level::kDebug);
  if (!inv || !inv->ResolveChannel) {
    if (debug) log->Debug("resolveChannelID no resolver", {{"inv_set", inv != nullptr}, {"arg", arg}});
    return arg;
  }
  std::string id = inv->ResolveChannel(arg);
  if (!id.empty()) {
    if (debug) log->Debug("resolveChannelID hit", {{"arg", arg}, {"id", id}});
    return id;
  }
  // Unlike the hit and no-resolver paths, a miss is logged at Info whatever the debug level.
  log->Info("resolveChannelID cache miss", {{"arg", arg}});
  return arg;
}

bool channelMatch(const std::string& arg, const std::string& channel_id, const InvocationContext* inv) {
  if (arg == channel_id) return true;
  // A canonical id that differs from channel_id is another channel outright, so no look-up is
  // spent; a name matches only if it resolves to exactly channel_id.
  if (!inv || !inv->ResolveChannel || IsCanonicalUUID(arg)) return false;
  std::string id = inv->ResolveChannel(arg);
  return !id.empty() && id == channel_id;
}

std::string PlainValueText(const Value& v) {
  std::string out;
  PlainText(out, v);
  return out;
}

// JSON encoding is tried first and the map[...] text is the fallback when Encode fails; an absent
// object gives "".
std::string stringifyResult(const std::optional<Value>& object) {
  if (!object) return "";
  auto text = base::json::Encode(*object);
  if (text.ok()) return std::move(*text);
  std::string plain;
  PlainText(plain, *object);
  return plain;
}

std::vector<ChatTool> allChatTools() {
  std::vector<ChatTool> table = MessageTools();
  for (auto& t : TaskTools()) table.push_back(std::move(t));
  for (auto& t : RoutineTools()) table.push_back(std::move(t));
  for (auto& t : TunnelTools()) table.push_back(std::move(t));
  for (auto& t : ThreadTools()) table.push_back(std::move(t));
  for (auto& t : LocalTools()) table.push_back(std::move(t));
  return table;
}

const std::vector<ChatTool>& chatToolTable() {
  // Built once on first use and never freed, so the references handed out stay valid through
  // static destruction.
  static const std::vector<ChatTool>* table = new std::vector<ChatTool>(allChatTools());
  return *table;
}

// The order is validation, then local tools (which skip every channel check and host call), then
// the channel checks, then the channelId rewrite, since the body and URL are built from args
// afterwards.
ToolResult executeChatTool(Daemon* d, const ChatTool& tool, Value& args, const InvocationContext* inv) {
  if (tool.validateArgs) {
    std::string why = tool.validateArgs(args);
    if (!why.empty()) return ToolResult::Fail(kBadArguments, "invalid params", why);
  }
  if (tool.localExecute) return tool.localExecute(d, inv, args);

  // A run's tools act in the run's channel: another channel is named only
  // where the record allows it, and never without a run.
  if (auto channel = stringArg(args, "channel")) {
    const std::string own = inv ? inv->ChannelID : "";
    // Naming a channel needs an invocation with a channel; unless the tool allows other channels,
    // the name must equal or resolve to the run's own channel.
    if (own.empty())
      return ToolResult::Fail(kBadArguments, "no active invocation",
                              "channel-bound tool called without an active invocation context");
    if (!tool.AllowOtherChannel && *channel != own && !channelMatch(*channel, own, inv))
      return ToolResult::Fail(kBadArguments, "channel mismatch",
                              base::Sprintf("tool channel %q does not match invocation channel %q", *channel, own));
  }

  // channelId, unlike channel, is not checked against the run; a readable name is only swapped in
  // args for its canonical id so the body and URL builders see the id.
  if (auto channel_id = stringArg(args, "channelId");
      channel_id && !IsCanonicalUUID(*channel_id) && inv && inv->ResolveChannel) {
    std::string resolved = inv->ResolveChannel(*channel_id);
    if (!resolved.empty() && resolved != *channel_id) {
      LogOf(d)->Info("executeChatTool: resolved channelId",
                     {{"tool", tool.Name}, {"from", *channel_id}, {"to", resolved}});
      args["channelId"] = resolved;
    }
  }

  auto body = tool.buildRequestBody(d, args, inv);
  if (!body.ok()) return ToolResult::Fail(kBadArguments, "invalid body", body.error().Message());
  const std::string url = tool.buildRequestURL(d, args, inv);
  const std::string bearer = inv ? inv->Bearer : "";

  ToolResult out;
  // GET and PATCH return the host result at once, so mapHostError applies only to POST and DELETE
  // failures.
  if (tool.Method == "GET") return getJSON(d, url, bearer);
  if (tool.Method == "PATCH") return patchJSON(d, url, *body, bearer);
  if (tool.Method == "DELETE") out = deleteJSON(d, url, bearer);
  else out = postJSONWithTimeout(d, url, *body, bearer, PostTimeoutFor(url));
  if (out.error && tool.mapHostError) {
    if (auto mapped = tool.mapHostError(*out.error, args, inv)) return ToolResult::Of(std::move(*mapped));
  }
  return out;
}

// Looks the tool up by name and runs it; on success it records the call and any created task for
// the run, then applies postProcess. A failure at any step comes back as outcome.Error with Text
// left empty.
corund::bridge::ToolCallOutcome CallTool(Daemon* d, const std::string& name, const Value& arguments,
                                         const InvocationContext* inv) {
  corund::bridge::ToolCallOutcome outcome;
  const std::vector<ChatTool>& table = chatToolTable();
  auto tool = std::find_if(table.begin(), table.end(), [&](const ChatTool& t) { return t.Name == name; });
  if (tool == table.end()) {
    outcome.Error = JSONRPCError::WithText(kUnknownTool, "unknown tool", name + ": not registered");
    return outcome;
  }

  // A copy, because executeChatTool may rewrite channelId in it.
  Value args = arguments;
  if (name == "kv_revoke_tunnel" && args.is_object()) {
    // The local process goes first, whatever the host then says.
    if (auto it = args.find("tunnel_id"); it != args.end() && it->is_string())
      preRevokeTunnel(d, it->get<std::string>());
  }

  ToolResult result = executeChatTool(d, *tool, args, inv);
  if (result.error) {
    outcome.Error = std::move(result.error);
    return outcome;
  }
  RunRecords* records = d ? d->Runs().ChatRuns.get() : nullptr;
  // kv_permission calls are not recorded; nothing is recorded without an invocation or a daemon
  // with chat run records.
  if (inv && records && name != "kv_permission") records->RecordToolCall(inv->RunID, name);
  if (inv && records && tool->CreatesTask && result.object) {
    if (auto card = CreatedTaskFromToolResult(*result.object)) {
      // A card holding only a channel id gets its Channel filled from the resolver's answer for
      // that id.
      if (card->Channel.empty() && !card->ChannelID.empty() && inv->ResolveChannel)
        card->Channel = inv->ResolveChannel(card->ChannelID);
      records->RecordCreatedTask(inv->RunID, std::move(*card));
    }
  }
  if (tool->postProcess) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kPostProcessLimit);
    // postProcess sees the possibly rewritten args, and its result replaces the host's object.
    auto processed = tool->postProcess(ctx, d, inv, args, result.object);
    cancel();
    if (!processed.ok()) {
      outcome.Error = JSONRPCError::WithText(kToolFailed, "postprocess failed", processed.error().Message());
      return outcome;
    }
    result.object = std::move(*processed);
  }
  outcome.Text = stringifyResult(result.object);
  return outcome;
}

std::vector<corund::bridge::MCPToolDescriptor> AllToolDescriptors() {
  std::vector<corund::bridge::MCPToolDescriptor> out;
  // Builds a fresh table rather than reading chatToolTable, so the fields can be moved out.
  for (auto& t : allChatTools())
    out.push_back({std::move(t.Name), std::move(t.Description), std::move(t.InputSchema), t.AllowOtherChannel});
  return out;
}

}  // namespace chatbridge
