/*
 * Turns an ACP agent's permission request or an OpenCode permission ask into a
 * permissions::Request, and turns the decision back into an ACP answer. Decode reads the JSON
 * params, and Request maps the tool call's kind onto write, delete, URL, search or command fields.
 * ACPPermissionAnswerer builds a request handler from these: it checks the session, asks the
 * permission function and picks one of the options the agent offered. OpenCodeRequest maps an
 * OpenCode ask onto the same fields, using OpenCodeFilePaths to reduce patterns to plain paths.
 */
#include "runtimes/acp/acp_permission.h"

namespace runtimes {

namespace {

using Value = base::json::Value;


}  // namespace

// Non-object params give an empty request; its empty Kind makes Request return nothing.
ACPPermissionRequest ACPPermissionRequest::Decode(const Value& params) {
  ACPPermissionRequest r;
  if (!params.is_object()) return r;
  r.SessionID = base::json::StringMember(params, "sessionId");
  if (auto tc = params.find("toolCall"); tc != params.end() && tc->is_object()) {
    r.Title = base::json::StringMember(*tc, "title");
    r.Kind = base::json::StringMember(*tc, "kind");
    if (auto locs = tc->find("locations"); locs != tc->end() && locs->is_array()) {
      // Locations keep their order, one entry per element; Request skips any that come out empty.
      for (const auto& loc : *locs) r.Locations.push_back(base::json::StringMember(loc, "path"));
    }
    if (auto raw = tc->find("rawInput"); raw != tc->end() && raw->is_object()) r.RawInput = *raw;
  }
  if (auto opts = params.find("options"); opts != params.end() && opts->is_array()) {
    for (const auto& o : *opts) r.Options.push_back({base::json::StringMember(o, "optionId"), base::json::StringMember(o, "kind")});
  }
  return r;
}

// For example, ["git", 5, "status"] gives "git status": non-string items add neither text nor a
// blank.
std::string ACPCommandOf(const Value& raw_input) {
  if (!raw_input.is_object()) return "";
  auto it = raw_input.find("command");
  if (it == raw_input.end()) return "";
  if (it->is_string()) return it->get<std::string>();
  if (!it->is_array()) return "";
  std::string out;
  for (const auto& item : *it) {
    if (!item.is_string()) continue;
    if (!out.empty()) out += ' ';
    out += item.get_ref<const std::string&>();
  }
  return out;
}

std::optional<permissions::Request> ACPPermissionRequest::Request(const std::string& dir) const {
  permissions::Request req;
  req.Dir = dir;
  for (const auto& p : Locations)
    if (!p.empty()) req.Paths.push_back(p);
  // Read and search set no flag, so only their paths are decided.
  if (Kind == "edit" || Kind == "move") {
    req.Write = true;
  } else if (Kind == "read" || Kind == "search") {
  } else if (Kind == "delete") {
    req.Delete = true;
  } else if (Kind == "fetch") {
    // A fetch without a URL is decided as a search.
    req.URL = base::json::StringMember(RawInput, "url");
    if (req.URL.empty()) req.Search = true;
  } else if (Kind == "execute") {
    req.Command = ACPCommandOf(RawInput);
    // An execute call whose raw input has no command is decided by its title.
    if (req.Command.empty()) req.Command = Title;
  } else {
    return std::nullopt;
  }
  // A call naming nothing, such as a read with no locations, has nothing to decide.
  if (req.Command.empty() && req.URL.empty() && !req.Search && req.Paths.empty()) return std::nullopt;
  return req;
}

Value ACPCancelledOutcome() { return {{"outcome", {{"outcome", "cancelled"}}}}; }

Value ACPPermissionOutcome(const std::vector<ACPPermissionRequest::Option>& options, bool allowed) {
  // Once-options are tried before always-options. When allowed with both allow_always and
  // allow_once offered, allow_once is chosen, so a single yes is never widened to a standing one.
  const char* preferred[2] = {allowed ? "allow_once" : "reject_once", allowed ? "allow_always" : "reject_always"};
  for (const char* kind : preferred) {
    for (const auto& o : options) {
      // An option without an id cannot be named back to the agent.
      if (o.Kind == kind && !o.OptionID.empty())
        return {{"outcome", {{"outcome", "selected"}, {"optionId", o.OptionID}}}};
    }
  }
  return ACPCancelledOutcome();
}

ACPConn::RequestHandler ACPPermissionAnswerer(std::string dir, PermissionFunc permission, base::Context ctx,
                                              std::function<std::string()> session_id,
                                              ACPConn::RequestHandler fallback) {
  return [dir = std::move(dir), permission = std::move(permission), ctx = std::move(ctx),
          session_id = std::move(session_id),
          fallback = std::move(fallback)](const std::string& method, const Value& params) -> ACPConn::Answer {
    if (method != "session/request_permission") return fallback(method, params);
    auto req = ACPPermissionRequest::Decode(params);
    // A request for a conversation this run does not hold is nobody's to
    // answer; the protocol's answer for that is "cancelled".
    if (session_id && req.SessionID != session_id()) return {ACPCancelledOutcome(), std::nullopt};
    // With nothing to decide, the request is allowed without calling permission.
    bool allowed = true;
    if (auto r = req.Request(dir)) allowed = permission(ctx, *r).allowed;
    // After a cancel every pending permission request is answered
    // "cancelled", whatever the question's outcome.
    if (ctx.IsDone()) return {ACPCancelledOutcome(), std::nullopt};
    return {ACPPermissionOutcome(req.Options, allowed), std::nullopt};
  };
}

std::vector<std::string> OpenCodeFilePaths(const OpenCodePermissionAsk& ask) {
  if (!ask.Metadata.Filepath.empty()) return {ask.Metadata.Filepath};
  std::vector<std::string> out;
  // p is a copy, so trimming it leaves ask unchanged.
  for (std::string p : ask.Patterns) {
    if (!p.empty() && p.back() == '*') p.pop_back();
    if (p.size() >= 2 && p.compare(p.size() - 2, 2, "**") == 0) p.resize(p.size() - 2);
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.pop_back();
    if (!p.empty() && p.find_first_of("*?[") == std::string::npos) out.push_back(p);
  }
  return out;
}

std::optional<permissions::Request> OpenCodeRequest(const std::string& dir, const OpenCodePermissionAsk& ask) {
  permissions::Request req;
  req.Dir = dir;
  const std::string& kind = ask.Permission;
  if (kind == "bash") {
    req.Command = ask.Metadata.Command;
    if (req.Command.empty()) {
      // A bash ask without a command is decided on its patterns joined with blanks.
      for (const auto& p : ask.Patterns) req.Command += (req.Command.empty() ? "" : " ") + p;
    }
    if (req.Command.empty()) return std::nullopt;
  } else if (kind == "edit" || kind == "write" || kind == "patch" || kind == "read" ||
             kind == "external_directory") {
    // Read and external_directory asks are decided on their paths without write.
    req.Write = kind == "edit" || kind == "write" || kind == "patch";
    req.Paths = OpenCodeFilePaths(ask);
    if (req.Paths.empty()) return std::nullopt;
  } else if (kind == "webfetch") {
    req.URL = ask.Metadata.URL;
    // With no URL in the metadata, the first pattern is taken as the URL.
    if (req.URL.empty() && !ask.Patterns.empty()) req.URL = ask.Patterns.front();
    if (req.URL.empty()) return std::nullopt;
  } else if (kind == "websearch") {
    req.Search = true;
  } else {
    return std::nullopt;
  }
  return req;
}

}  // namespace runtimes
