// The two tools answered on this computer: Claude Code's permission prompt
// and the Files card.
#include <algorithm>

#include "base/files.h"
#include "base/format.h"
#include "base/json_encode.h"
#include "base/strings.h"
#include "chatbridge/files_card.h"
#include "chatbridge/tool_table.h"
#include "chatbridge/permission_entry.h"
#include "device/paths.h"
#include "httpclient/httpclient.h"
#include "permguard/claude_tools.h"

namespace chatbridge {

namespace {

// Answers two chat tools on this machine rather than sending them to the host. The permission tool
// maps Claude Code's tool name and input through permguard, lets undecided requests through, and
// otherwise asks the daemon's CheckPermission, replying with an allow or deny value each time. The
// Files tool resolves a path inside the project root, posts an OpenFilesCard to the invocation's
// channel through postAgentContent, and returns the card's link. LocalTools hands both tool
// entries to the tool table. The 10-second limit bounds both the context and the request timeout
// of the card post.
constexpr auto kCardPostLimit = std::chrono::seconds(10);
// Cap on bytes kept from a response body; e.g. once 4000 bytes are held, a 200-byte chunk adds
// only 96.
constexpr size_t kRefusalBodyLimit = 4096;

// Failures of the daemon side, not of the agent's arguments, come back under kToolFailed with the
// given text as data.
ToolResult Internal(std::string_view data) { return ToolResult::Fail(kToolFailed, "internal", data); }

// --- kv_permission --------------------------------------------------------------

Value allowTool(const Value& input) { return Value{{"behavior", "allow"}, {"updatedInput", input}}; }

// Every call ends in allow (with the input to use) or deny (with the
// reason the agent reads), never in an error.
ToolResult AnswerPermission(Daemon* d, const InvocationContext* inv, const Value& args) {
  // Missing or non-object args leave an empty tool name and an empty input object, which still go
  // through the mapping below.
  std::string tool_name;
  Value input = Value::object();
  if (args.is_object()) {
    if (auto name = stringArg(args, "tool_name")) tool_name = *name;
    if (auto it = args.find("input"); it != args.end() && it->is_object()) input = *it;
  }
  // Without a daemon the project root passed to the mapping is empty.
  auto mapped = permguard::FromClaudeTool(tool_name, input, d ? d->ProjectRoot : std::string());
  // Tools the mapping does not decide on are allowed with the input unchanged, even when there is
  // no daemon.
  if (!mapped.decided) return ToolResult::Of(allowTool(input));
  if (!d) return ToolResult::Of(Value{{"behavior", "deny"}, {"message", "daemon not available"}});
  // No deadline of its own: the guard may wait for a person. The hub's
  // task context ends the wait when the daemon stops.
  auto verdict = chatbridge::CheckPermission(*d, d->tasks.Context(), inv ? inv->RunID : "", mapped.request);
  // An allow echoes the original input as updatedInput, so the tool runs with what the agent asked
  // for.
  if (verdict.allowed) return ToolResult::Of(allowTool(input));
  return ToolResult::Of(Value{{"behavior", "deny"}, {"message", verdict.reason}});
}

// localExecute is set, so AnswerPermission answers the call in this process.
ChatTool Permission() {
  ChatTool t;
  t.Name = "kv_permission";
  t.Description =
      "Internal: this computer's permission check. Claude Code calls it before a tool that needs permission; never "
      "call it yourself.";
  t.InputSchema = {R"({"properties":{"input":{"type":"object"},"tool_name":{"type":"string"},)"
                   R"("tool_use_id":{"type":"string"}},"required":["tool_name","input"],"type":"object"})"};
  t.localExecute = AnswerPermission;
  return t;
}

// --- kv_open_in_files ----------------------------------------------------------------

constexpr std::string_view kOpenedNote =
    "The user's dashboard moves to this folder in Files when they have the chat open; the card in the chat opens "
    "it too. Say in one line what you opened.";

// "~" and "~/..." name the home folder, as a shell would read them; the
// root check then decides on that path.
std::string HomeExpanded(const std::string& path) {
  // Only an exact "~" or a "~/" prefix is expanded: "~/src" becomes the home folder plus "/src",
  // while "~bob" or "a/~" pass through untouched.
  if (path == "~") return base::HomeDir();
  if (base::HasPrefix(path, "~/")) return base::HomeDir() + path.substr(1);
  return path;
}

ToolResult OpenInFiles(Daemon* d, const InvocationContext* inv, const Value& args) {
  // These checks run before any path work: without a daemon, or an invocation with channel, agent
  // and host base URL, the card has nowhere to go.
  if (!d) return Internal("daemon not available");
  if (!inv || inv->ChannelID.empty() || inv->GlobalAgentID.empty() || inv->HostBaseURL.empty())
    return Internal("kv_open_in_files needs a chat invocation (channel, agent, host)");
  std::string path;
  if (args.is_object()) {
    if (auto it = args.find("path"); it != args.end()) {
      // A present but non-string path is a bad argument; a missing path stays empty and means the
      // session folder.
      if (!it->is_string())
        return ToolResult::Fail(kBadArguments, "invalid params",
                                "path must be a string: the folder or file to open, or left out for the session folder");
      path = std::string(base::TrimSpace(it->get_ref<const std::string&>()));
    }
  }
  // ResolveInRoot gets the home-expanded path, so "~" outside the project root is refused like any
  // other outside path; openInFilesError rewords the failure using the path as the agent typed it.
  auto resolved = device::ResolveInRoot(d->ProjectRoot, HomeExpanded(path));
  if (!resolved.ok())
    return ToolResult::Fail(kBadArguments, "invalid params", openInFilesError(path, d->ProjectRoot, resolved.error()));

  OpenFilesCard card;
  card.Path = resolved->Path;
  card.Kind = resolved->IsDir ? "dir" : "file";
  // An empty resolved path names the card after the daemon's label; otherwise the last path
  // element is used, e.g. "src/app" gives "app".
  card.Name = card.Path.empty() ? d->Label : std::string(base::LastPathElement(card.Path));
  card.Computer = d->SessionID.Load();
  card.Label = d->Label;
  card.Server = d->Server;
  card.Channel = inv->ChannelID;

  // cancel runs right after the post to release the timer whether the post succeeded or not.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kCardPostLimit);
  base::Error err = postAgentContent(ctx, *inv, card.Content());
  cancel();
  // On failure no result fields are returned; for a refusal the error text holds the status and
  // the start of the body.
  if (err) return Internal("could not post the Files card: " + err.Message());
  Value out = Value::object();
  out["opened"] = true;
  out["path"] = card.Path;
  out["kind"] = card.Kind;
  out["link"] = card.Link();
  out["note"] = std::string(kOpenedNote);
  return ToolResult::Of(std::move(out));
}

ChatTool OpenInFilesTool() {
  ChatTool t;
  t.Name = "kv_open_in_files";
  t.Description =
      "Open a folder or file of this computer in the user's Files page (the dashboard's file browser) and take the "
      "user there. Use it when the user asks to see, open, view, browse or show a folder, directory or file — for "
      "example \"i want to view this directory\". `path` is absolute, or relative to this session's folder; omit it "
      "for the session folder itself. The dashboard moves to the Files page with that folder expanded (or that file "
      "open) and leaves a card in the chat to get back there. Viewing is not work: do not create a task for it.";
  t.InputSchema = {R"({"properties":{"path":{"description":"The folder or file to open: absolute, or relative to )"
                   R"(the session folder. Empty for the session folder.","type":"string"}},"type":"object"})"};
  t.localExecute = OpenInFiles;
  return t;
}

}  // namespace

// escape_html is set, so characters such as < inside the JSON cannot form a closing zt_open_files
// tag.
std::string OpenFilesCard::Content() const {
  return "<zt_open_files>" + base::json::Marshal(*this, /*escape_html=*/true) + "</zt_open_files>";
}

std::string OpenFilesCard::Link() const {
  // In key order: channel, computer, path, server, view.
  std::vector<std::pair<std::string, std::string>> query;
  // Empty fields are left out of the query and view=chat is always added last; e.g. a card with no
  // computer gives channel, path, server and view.
  if (!Channel.empty()) query.emplace_back("channel", Channel);
  if (!Computer.empty()) query.emplace_back("computer", Computer);
  if (!Path.empty()) query.emplace_back("path", Path);
  if (!Server.empty()) query.emplace_back("server", Server);
  query.emplace_back("view", "chat");
  return "/files?" + httpclient::EncodeQuery(query);
}

// Maps resolve errors to sentences for the agent: not-found by error identity, the next two by
// substrings of the message, anything else with the error appended.
std::string openInFilesError(const std::string& path, const std::string& root, const base::Error& err) {
  const std::string p = path.empty() ? "the session folder" : path;
  const std::string& text = err.Message();
  if (err.Is(device::ErrNotFound())) return base::Sprintf("%s does not exist on this computer", p);
  if (text.find("escapes project root") != std::string::npos)
    return base::Sprintf("%s is outside this session's folder (%s); the Files page shows only that folder", p, root);
  if (text.find("not available from the web") != std::string::npos)
    return base::Sprintf("%s holds credentials or git internals and is not shown in Files", p);
  return base::Sprintf("cannot open %s: %v", p, err);
}

base::Error postAgentContent(const base::Context& ctx, const InvocationContext& inv, const std::string& content) {
  std::string base_url = inv.HostBaseURL;
  while (!base_url.empty() && base_url.back() == '/') base_url.pop_back();
  Value body = {{"content", content}, {"global_agent_id", inv.GlobalAgentID}, {"agent_run_id", inv.RunID}};
  // An encoding failure is returned before any request is made.
  auto encoded = base::json::Encode(body);
  if (!encoded.ok()) return encoded.error();
  httpclient::Request req = httpclient::JSONRequest(
      "POST", base_url + "/api/chat/channels/" + httpclient::EscapePathSegment(inv.ChannelID) + "/messages/agent",
      std::move(*encoded));
  // The Authorization header is sent only when the invocation carries a bearer token.
  if (!inv.Bearer.empty()) req.headers.push_back({"Authorization", "Bearer " + inv.Bearer});
  req.timeout = kCardPostLimit;
  // Only the start of a refusal is read: it is for the agent's eyes.
  std::string head;
  req.on_body = [&head](std::string_view chunk) {
    // The min keeps the remaining room from underflowing once head is full; the callback returns
    // false from then on.
    head.append(chunk.substr(0, kRefusalBodyLimit - std::min(head.size(), kRefusalBodyLimit)));
    return head.size() < kRefusalBodyLimit;
  };
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // Any status below 300 counts as posted; otherwise the trimmed body head goes into the error,
  // e.g. "status 403: forbidden".
  if (resp->status < 300) return {};
  return base::Errorf("status %d: %s", resp->status, std::string(base::TrimSpace(head)));
}

std::vector<ChatTool> LocalTools() {
  std::vector<ChatTool> tools;
  // Files comes first in the returned list, then the permission check.
  tools.push_back(OpenInFilesTool());
  tools.push_back(Permission());
  return tools;
}

}  // namespace chatbridge
