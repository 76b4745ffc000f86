/*
 * Talks to the host's REST API through httpclient, with JSON GETs and one POST.
 * FetchSessionContext reads the project list, then calls the fingerprint function and looks up
 * this device's session for a project root. LookupSession makes the same lookup with a known
 * fingerprint and keeps only two ids. CreateProject posts a name, and FetchCorundTicket asks the
 * credentials endpoint for a daemon ticket. Both lookups share LookupURL and SessionRecord, so
 * they read a reply the same way: a 404, a null session and a missing one all mean no session.
 */
#include "launcher/host_lookups.h"

#include "auth/auth_error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "httpclient/httpclient.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;

// 1 MiB (1,048,576 bytes) cap on the project-list and lookup bodies read through BoundedGet.
constexpr size_t kWizardBodyLimit = size_t{1} << 20;
// 16 MiB cap on the ticket reply, applied by the transport through max_response_bytes rather than
// by BoundedGet.
constexpr size_t kTicketBodyLimit = size_t{16} << 20;
// At most 200 bytes of a reply body are quoted in an error text.
constexpr size_t kQuotedBody = 200;

// The API base without any trailing "/".
std::string Base(const std::string& host) {
  // Finds the last character that is not '/'; for example "a/b//" gives "a/b", and a host made
  // only of slashes, such as "/", gives an empty base.
  size_t end = host.find_last_not_of('/');
  return end == std::string::npos ? std::string() : host.substr(0, end + 1);
}

httpclient::Headers JSONHeaders(const std::string& token) {
  httpclient::Headers h{{"Accept", "application/json"}};
  // An empty token sends no Authorization header at all, rather than "Bearer " with nothing after
  // it.
  if (!token.empty()) h.push_back({"Authorization", "Bearer " + token});
  return h;
}

// The status from the response head and the body kept so far, both filled by BoundedGet's
// callbacks.
struct Reply {
  int status = 0;
  std::string body;
};

// A GET whose body is read up to limit and cut there (a cut body then fails
// to decode, like any other bad body).
base::Result<Reply> BoundedGet(const base::Context& ctx, const std::string& url, const std::string& token,
                               std::chrono::milliseconds timeout, size_t limit) {
  // The timeout covers this one request only; cancel runs right after Do returns to release the
  // derived context.
  auto [tctx, cancel] = base::WithTimeout(ctx, timeout);
  Reply reply;
  httpclient::Request req;
  req.url = url;
  req.headers = JSONHeaders(token);
  req.on_head = [&](int status, const httpclient::Headers&) { reply.status = status; };
  req.on_body = [&](std::string_view chunk) {
    // room is how many bytes still fit, so the body never grows past limit: with limit 10 and 8
    // bytes kept, a 5-byte chunk adds only 2. The callback answers false once limit bytes are
    // held.
    size_t room = limit - reply.body.size();
    reply.body.append(chunk.substr(0, room));
    return reply.body.size() < limit;
  };
  auto resp = httpclient::Do(tctx, req);
  cancel();
  if (!resp.ok()) return resp.error();
  // When on_head never ran, the status from the finished response is used instead.
  if (reply.status == 0) reply.status = resp->status;
  return reply;
}

base::Error WizardHTTPError(std::string_view what, std::string_view path, int status, std::string_view body) {
  std::string text = base::Sprintf("%s: GET %s returned HTTP %d: %s", what, path, status,
                                   base::TrimSpace(body).substr(0, kQuotedBody));
  if (status == 401 || status == 403)
    return auth::Error{"config", text, "Sign in again."}.AsError();
  return base::Error::New(text);
}

std::string LookupURL(const std::string& host, const std::string& device_fp, const std::string& project_root) {
  // device_fp and project_root are handed to EncodeQuery as pairs rather than pasted into the URL.
  return Base(host) + "/api/chat/sessions/lookup?" +
         httpclient::EncodeQuery({{"device_fp", device_fp}, {"project_root", project_root}});
}

// The `session` member of a lookup reply: nullopt when it is null or
// missing.
base::Result<std::optional<base::json::Value>> SessionRecord(std::string_view body) {
  // A body that is not a JSON object is an error, and so is a session of any kind other than
  // object or null: "session": "x" fails, while "session": null gives nullopt.
  auto doc = base::json::Parse(body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Errorf("json: cannot unmarshal %s into lookup reply", base::json::KindName(*doc));
  auto it = doc->find("session");
  if (it == doc->end() || it->is_null()) return std::optional<base::json::Value>();
  if (!it->is_object()) return base::Errorf("json: cannot unmarshal %s into session", base::json::KindName(*it));
  return std::optional<base::json::Value>(*it);
}

// Cuts by bytes without trimming; a body shorter than n is returned whole.
std::string First(std::string_view body, size_t n) { return std::string(body.substr(0, n)); }

}  // namespace

std::string CredentialsError::Text() const {
  return base::Sprintf("credentials endpoint returned HTTP %d: %s", StatusCode, Body);
}

base::Result<SessionContext> FetchSessionContext(const base::Context& ctx, const std::string& host,
                                                 const std::string& token, const std::string& project_root,
                                                 const FingerprintFunc& fingerprint) {
  // An empty host fails before any request is made.
  if (host.empty()) return base::Error::New("no host configured");
  // The project list comes first; any failure there returns before the fingerprint function is
  // called.
  auto list = BoundedGet(ctx, Base(host) + "/api/projects", token, 10s, kWizardBodyLimit);
  if (!list.ok()) return base::Errorf("list projects: %w", list.error());
  if (list->status != 200) return WizardHTTPError("list projects", "/api/projects", list->status, list->body);
  SessionContext out;
  {
    auto doc = base::json::Parse(list->body);
    if (!doc.ok()) return base::Errorf("decode /api/projects: %w", doc.error());
    // A JSON null is read as an empty list; any other kind that is not an array is an error.
    if (!doc->is_array() && !doc->is_null())
      return base::Errorf("decode /api/projects: json: cannot unmarshal %s into a list of projects",
                          base::json::KindName(*doc));
    // A single row that is not an object fails the whole list.
    for (const auto& row : doc->is_array() ? *doc : base::json::Value::array()) {
      if (!row.is_object()) return base::Errorf("decode /api/projects: json: cannot unmarshal %s into a project", base::json::KindName(row));
      out.Projects.push_back({base::json::StringMember(row, "id"), base::json::StringMember(row, "name")});
    }
  }
  auto fp = fingerprint();
  if (!fp.ok()) return base::Errorf("compute device fingerprint: %w", fp.error());
  auto look = BoundedGet(ctx, LookupURL(host, *fp, project_root), token, 10s, kWizardBodyLimit);
  if (!look.ok()) return base::Errorf("look up session for %s: %w", project_root, look.error());
  // A 404 means no session: the projects are still returned, with Session left empty.
  if (look->status == 404) return out;
  if (look->status != 200)
    return WizardHTTPError("look up session", "/api/chat/sessions/lookup", look->status, look->body);
  auto rec = SessionRecord(look->body);
  if (!rec.ok()) return base::Errorf("decode /api/chat/sessions/lookup: %w", rec.error());
  if (rec->has_value()) {
    const auto& s = **rec;
    using base::json::StringMember;
    out.Session = FoundSession{StringMember(s, "id"),          StringMember(s, "deviceLabel"),
                               StringMember(s, "workspaceAlias"), StringMember(s, "projectRoot"),
                               StringMember(s, "projectId"),   StringMember(s, "status")};
  }
  return out;
}

base::Result<std::optional<LookupResult>> LookupSession(const base::Context& ctx, const std::string& host,
                                                         const std::string& bearer, const std::string& device_fp,
                                                         const std::string& project_root) {
  httpclient::Request req;
  req.url = LookupURL(host, device_fp, project_root);
  req.headers = JSONHeaders(bearer);
  // The 5-second timeout is set on the request itself rather than through a derived context as in
  // BoundedGet.
  req.timeout = 5s;
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status == 404) return std::optional<LookupResult>();
  // Errors carry only the status, with no body quoted.
  if (resp->status != 200) return base::Errorf("HTTP %d", resp->status);
  auto rec = SessionRecord(resp->body);
  if (!rec.ok()) return rec.error();
  if (!rec->has_value()) return std::optional<LookupResult>();
  LookupResult found{base::json::StringMember(**rec, "projectId"), base::json::StringMember(**rec, "id")};
  // A session lacking either id counts as no session rather than as an error.
  if (found.ServerID.empty() || found.SessionID.empty()) return std::optional<LookupResult>();
  return std::optional<LookupResult>(found);
}

base::Result<ProjectRow> CreateProject(const base::Context& ctx, const std::string& host, const std::string& bearer,
                                       const std::string& name) {
  // The body is the object {"name": name}, built with the JSON writer.
  base::json::Writer w;
  w.BeginObject();
  w.Key("name");
  w.String(name);
  w.EndObject();
  httpclient::Request req;
  req.method = "POST";
  req.url = Base(host) + "/api/projects";
  req.headers = JSONHeaders(bearer);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = w.Take();
  req.timeout = 10s;
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  // Both 200 and 201 count as created.
  if (resp->status != 200 && resp->status != 201) return base::Errorf("HTTP %d", resp->status);
  auto doc = base::json::Parse(resp->body);
  if (!doc.ok()) return doc.error();
  if (!doc->is_object()) return base::Errorf("json: cannot unmarshal %s into a project", base::json::KindName(*doc));
  return ProjectRow{base::json::StringMember(*doc, "id"), base::json::StringMember(*doc, "name")};
}

base::Result<CorundTicket> FetchCorundTicket(const base::Context& ctx, const TicketOptions& opts) {
  // Presence is judged after trimming, so a ProjectID of spaces counts as unset.
  bool by_project = !base::TrimSpace(opts.ProjectID).empty();
  bool by_server = !base::TrimSpace(opts.ServerID).empty();
  // Setting both and setting neither fail alike.
  if (by_project == by_server) return base::Error::New("fetchCorundTicket requires exactly one of projectId or serverId");
  if (base::TrimSpace(opts.Label).empty())
    return base::Error::New("fetchCorundTicket requires opts.label (the corund's --label value)");
  if (base::TrimSpace(opts.ProjectRoot).empty())
    return base::Error::New("fetchCorundTicket requires opts.projectRoot (the corund's --project-root value)");

  // Pairs are added in name order: label, project_id, project_root, server_id, workspace_alias.
  std::vector<std::pair<std::string, std::string>> query;
  if (!opts.Label.empty()) query.emplace_back("label", opts.Label);
  if (opts.ServerID.empty()) query.emplace_back("project_id", opts.ProjectID);
  if (!opts.ProjectRoot.empty()) query.emplace_back("project_root", opts.ProjectRoot);
  if (!opts.ServerID.empty()) query.emplace_back("server_id", opts.ServerID);
  if (!opts.WorkspaceAlias.empty()) query.emplace_back("workspace_alias", opts.WorkspaceAlias);
  httpclient::Request req;
  req.url = Base(opts.Host) + "/api/chat/credentials?" + httpclient::EncodeQuery(query);
  req.headers = JSONHeaders(opts.Bearer);
  req.timeout = 10s;
  req.max_response_bytes = kTicketBodyLimit;
  // The transport's error already reads "GET <url>: <why>".
  auto resp = httpclient::Do(ctx, req);
  if (!resp.ok()) return resp.error();
  if (resp->status != 200) {
    // The error carries the CredentialsError as its value, so callers can recover the status with
    // err.As<CredentialsError>().
    CredentialsError ce{resp->status, First(resp->body, kQuotedBody)};
    return base::Error::WithValue(ce.Text(), ce);
  }
  auto doc = base::json::Parse(resp->body);
  // A parse failure and a body that is not an object give the same message, quoting the body's
  // first 200 bytes.
  if (!doc.ok() || !doc->is_object()) return base::Errorf("malformed JSON: %s", First(resp->body, kQuotedBody));
  auto ticket = doc->find("ticket");
  // ticket must be a non-empty string; every other member is optional.
  if (ticket == doc->end() || !ticket->is_string() || ticket->get<std::string>().empty())
    return base::Errorf("response missing 'ticket' field: %s", First(resp->body, kQuotedBody));
  // Yields a member only when it is a string; a missing or non-string member gives nullopt, so the
  // fallbacks below apply.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  CorundTicket out;
  out.Ticket = ticket->get<std::string>();
  // ServerID falls back in three steps: a non-empty serverId, else projectId when it is a string
  // (even an empty one), else the requested ServerID. For example,
  // {"serverId":"","projectId":"p1"} gives "p1", and a request by ProjectID whose reply has
  // neither member gets an empty ServerID.
  if (auto sid = text("serverId"); sid && !sid->empty()) out.ServerID = *sid;
  else if (auto pid = text("projectId")) out.ServerID = *pid;
  else out.ServerID = opts.ServerID;
  // Kept as sent; empty when absent or not a string.
  out.ExpiresAt = text("expiresAt").value_or("");
  // Label and ProjectRoot fall back to the values that were requested.
  out.Label = text("label").value_or(opts.Label);
  out.ProjectRoot = text("projectRoot").value_or(opts.ProjectRoot);
  return out;
}

}  // namespace launcher
