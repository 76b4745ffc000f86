/*
 * Turns an agent's reply into chat actions and sends them to the host. ParseActions splits a reply
 * into lines, keeps those parseActionLine accepts as actions of the form [ACTION:VERB name="value"
 * ...], and joins each run of other lines into a plain reply action, in order. ActionsFromToolCall
 * builds the same actions from a kv_ chat tool's input. ActionDispatcher::Dispatch posts a list of
 * actions as one JSON body to the host.
 */
#include "runtimes/agent_actions.h"

#include <re2/re2.h>

#include <map>
#include <optional>

#include "base/format.h"
#include "base/strings.h"

namespace runtimes {
namespace {

const RE2& LinePattern() {
  // The whole line must match: one of four upper-case verbs, then one or more lower-case
  // attributes, each preceded by whitespace, with double-quoted values that may hold backslash
  // escapes; nothing may follow the closing bracket.
  static const RE2 re(R"re(^\[ACTION:(REPLY|POST|DM|MENTION)((?:\s+[a-z]+="(?:\\.|[^"\\])*")+)\]$)re");
  return re;
}
const RE2& AttrPattern() {
  // The value is captured with its quotes, as Unquote expects.
  static const RE2 re(R"re(([a-z]+)=("(?:\\.|[^"\\])*"))re");
  return re;
}

// Encodes one code point in one to four bytes; callers keep it at most 0x10FFFF and outside the
// surrogates. For example 0xE9 gives the bytes C3 A9.
void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A double-quoted literal with backslash escapes; none for an escape the
// literal form does not know (\' or \q, for example).
std::optional<std::string> Unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= s.size()) return std::nullopt;
    char e = s[i];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x':
      case 'u':
      case 'U': {
        size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        // The digits sit at i+1 through i+n, so fewer than n left after the letter rejects the
        // literal.
        if (i + n >= s.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 1; k <= n; ++k) {
          int d = HexDigit(s[i + k]);
          if (d < 0) return std::nullopt;
          v = v * 16 + static_cast<uint32_t>(d);
        }
        i += n;
        if (e == 'x') {
          out += static_cast<char>(v);
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
          AppendUTF8(out, v);
        }
        break;
      }
      // Octal escapes need exactly three digits; three octal digits can reach 0777, so values
      // above 0377 are rejected. For example \101 gives "A". i moves two, the loop's increment the
      // third.
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        if (i + 2 >= s.size()) return std::nullopt;
        uint32_t v = 0;
        for (size_t k = 0; k < 3; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return std::nullopt;
          v = v * 8 + static_cast<uint32_t>(d - '0');
        }
        if (v > 0377) return std::nullopt;
        i += 2;
        out += static_cast<char>(v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

// Only one leading character goes: "##dev" becomes "#dev".
std::string StripOne(std::string s, char lead) {
  if (!s.empty() && s.front() == lead) s.erase(0, 1);
  return s;
}


}  // namespace

// Any value that fails to unquote rejects the line; a repeated name keeps its last value.
bool parseActionLine(std::string_view line, AgentAction& out) {
  std::string verb, attrs;
  if (!RE2::FullMatch(line, LinePattern(), &verb, &attrs)) return false;
  std::map<std::string, std::string> values;
  re2::StringPiece rest(attrs);
  std::string name, quoted;
  while (RE2::FindAndConsume(&rest, AttrPattern(), &name, &quoted)) {
    auto v = Unquote(quoted);
    if (!v) return false;
    values[name] = std::move(*v);
  }
  AgentAction a;
  a.Type = base::Lower(verb);
  auto get = [&](const char* k) {
    auto it = values.find(k);
    return it == values.end() ? std::string() : it->second;
  };
  a.Channel = StripOne(get("channel"), '#');
  a.User = StripOne(get("user"), '@');
  a.Text = get("text");
  if (a.Text.empty()) return false;
  // The name count includes unknown names, so each verb takes exactly its own set: reply only
  // text, post channel and text, dm user and text, mention all three. A value emptied by
  // stripping, such as channel="#", also rejects it.
  size_t names = values.size();
  bool ok = false;
  if (a.Type == "reply") ok = a.Channel.empty() && a.User.empty() && names == 1;
  else if (a.Type == "post") ok = !a.Channel.empty() && a.User.empty() && names == 2;
  else if (a.Type == "dm") ok = !a.User.empty() && a.Channel.empty() && names == 2;
  else if (a.Type == "mention") ok = !a.Channel.empty() && !a.User.empty() && names == 3;
  if (!ok) return false;
  out = std::move(a);
  return true;
}

// Lines that are not actions, blank ones included, are joined with newlines into one reply per
// run. For example "hi", a DM line, then "bye" gives a reply, a dm and a reply; an empty reply
// gives one reply with empty text.
std::vector<AgentAction> ParseActions(std::string_view reply) {
  std::vector<AgentAction> out;
  std::vector<std::string_view> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    std::string text;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (i) text += '\n';
      text += pending[i];
    }
    out.push_back(AgentAction{"reply", "", "", std::move(text)});
    pending.clear();
  };
  size_t start = 0;
  while (true) {
    size_t nl = reply.find('\n', start);
    std::string_view line = reply.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    AgentAction a;
    if (parseActionLine(line, a)) {
      flush();
      out.push_back(std::move(a));
    } else {
      pending.push_back(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  flush();
  return out;
}

// Each known tool needs its values non-empty, else an error quoting what it got; other members are
// ignored, and an unknown tool gives an empty list without error.
base::Result<std::vector<AgentAction>> ActionsFromToolCall(std::string_view tool, const base::json::Value& input) {
  std::string channel = base::json::StringMember(input, "channel");
  std::string user = base::json::StringMember(input, "user");
  std::string text = base::json::StringMember(input, "text");
  if (tool == "kv_post_message") {
    if (channel.empty() || text.empty())
      return base::Errorf("kv_post_message requires channel and text (got channel=%q text=%q)", channel, text);
    return std::vector<AgentAction>{{"post", StripOne(channel, '#'), "", text}};
  }
  if (tool == "kv_dm_user") {
    if (user.empty() || text.empty())
      return base::Errorf("kv_dm_user requires user and text (got user=%q text=%q)", user, text);
    return std::vector<AgentAction>{{"dm", "", StripOne(user, '@'), text}};
  }
  if (tool == "kv_mention") {
    if (channel.empty() || user.empty() || text.empty())
      return base::Errorf("kv_mention requires channel, user, and text (got channel=%q user=%q text=%q)", channel,
                          user, text);
    return std::vector<AgentAction>{{"mention", StripOne(channel, '#'), StripOne(user, '@'), text}};
  }
  return std::vector<AgentAction>{};
}

namespace {
struct dispatchBody {
  std::string OriginChannelID;
  std::vector<AgentAction> Actions;
  std::string GlobalAgentID;
  std::string AgentRunID;
  static constexpr std::string_view kJsonName = "dispatchBody";
  static constexpr auto JsonFields() {
    using base::json::F;
    return std::tuple{F("originChannelId", &dispatchBody::OriginChannelID),
                      F("actions", &dispatchBody::Actions, base::json::kEmptyAsArray),
                      F("globalAgentId", &dispatchBody::GlobalAgentID), F("agentRunId", &dispatchBody::AgentRunID)};
  }
};
}  // namespace

// No actions means nothing is sent and no error; a blank host or origin channel is an error before
// any request.
base::Error ActionDispatcher::Dispatch(const base::Context& ctx, const std::vector<AgentAction>& actions) const {
  if (actions.empty()) return {};
  if (base::TrimSpace(HostBaseURL).empty() || base::TrimSpace(OriginChannelID).empty())
    return base::Error::New("action dispatcher: host and origin channel are required");
  std::string body = base::json::Marshal(dispatchBody{OriginChannelID, actions, GlobalAgentID, AgentRunID});
  std::string base_url = HostBaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  httpclient::Request req = httpclient::JSONRequest("POST", base_url + "/api/internal/agents/dispatch-action", body);
  // JSONRequest's content headers, plus only what the host reads.
  if (!Bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + Bearer});
  req.headers.push_back({"X-Session-Cookie", SessionCookie});
  std::string head;
  bool read = false;
  // Only the first chunk is looked at, up to 1,024 bytes, to word the error for a failing status.
  req.on_body = [&](std::string_view chunk) {
    if (!read) head.assign(chunk.substr(0, 1024));
    read = true;
    return false;
  };
  // A configured Client takes the request as built; only the default path sets the 10-second
  // timeout.
  base::Result<httpclient::Response> resp = [&] {
    if (Client) return Client(ctx, req);
    req.timeout = std::chrono::seconds(10);
    return httpclient::Do(ctx, req);
  }();
  if (!resp.ok()) return base::Errorf("action dispatcher: POST dispatch-action: %w", resp.error());
  if (resp->status < 300) return {};
  return base::Errorf("action dispatcher: host status %d: %s", resp->status, base::TrimSpace(head));
}

}  // namespace runtimes
