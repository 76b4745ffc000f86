// The host lookups against the test host's scripted routes.
#include <gtest/gtest.h>

#include "auth/auth_error.h"
#include "launcher/host_lookups.h"
#include "testhost/testhost.h"

namespace {

using testhost::Json;
using testhost::Response;

// Each test gets a freshly started test host; a failed start stops the test in SetUp, before host_
// is ever used.
class HostLookups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto h = testhost::TestHost::Start();
    ASSERT_TRUE(h.ok());
    host_ = std::move(*h);
  }
  // The URL is given extra trailing slashes, and the checked request targets still begin with a
  // single "/api/...", so the lookups must not double the slash when they join host and path.
  std::string Host() const { return host_->URL() + "///"; }
  // Token "tok", root "/home/u" and a fingerprint callback that yields "fp1"; these values
  // reappear in the lookup target checked below.
  base::Result<launcher::SessionContext> Context() {
    return launcher::FetchSessionContext(base::Context::Background(), Host(), "tok", "/home/u",
                                         [] { return base::Result<std::string>(std::string("fp1")); });
  }
  // Filters the recorded requests by path alone, query excluded, keeping their order, so back() is
  // the most recent request to that route.
  std::vector<testhost::Request> RequestsTo(const std::string& path) const {
    std::vector<testhost::Request> out;
    for (auto& r : host_->Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::unique_ptr<testhost::TestHost> host_;
};

// The projects route is scripted once and answers every case; only the lookup reply changes per
// case, and each Context() call fetches both again.
TEST_F(HostLookups, SessionContextFromProjectsAndLookup) {
  host_->Script("GET", "/api/projects", Response::Json(200, Json::array({{{"id", "p1"}, {"name", "One"}},
                                                                         {{"id", "p2"}, {"name", "Two"}}})));
  struct Case {
    std::string name;
    Response lookup;
    bool session;
  } cases[] = {
      {"404 is no session", Response::Json(404, {{"error", "nope"}}), false},
      {"null session", Response::Json(200, {{"session", nullptr}}), false},
      {"a session", Response::Json(200, {{"session", {{"id", "s1"}, {"deviceLabel", "box"}, {"workspaceAlias", "w"},
                                                     {"projectRoot", "/home/u"}, {"projectId", "p2"},
                                                     {"status", "online"}}}}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Script("GET", "/api/chat/sessions/lookup", c.lookup);
    auto got = Context();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    // The project list keeps the order of the JSON array.
    EXPECT_EQ(got->Projects, (std::vector<launcher::ProjectSummary>{{"p1", "One"}, {"p2", "Two"}}));
    EXPECT_EQ(got->Session.has_value(), c.session);
    if (c.session) {
      // FoundSession's fields are compared in this order: id, deviceLabel, workspaceAlias,
      // projectRoot, projectId, status.
      EXPECT_EQ(*got->Session, (launcher::FoundSession{"s1", "box", "w", "/home/u", "p2", "online"}));
    }
  }
  // Only the last lookup is checked: device_fp comes before project_root, and "/home/u" is
  // percent-encoded as "%2Fhome%2Fu".
  auto look = RequestsTo("/api/chat/sessions/lookup").back();
  EXPECT_EQ(look.target, "/api/chat/sessions/lookup?device_fp=fp1&project_root=%2Fhome%2Fu");
  EXPECT_EQ(look.Header("authorization"), "Bearer tok");
  EXPECT_EQ(look.Header("accept"), "application/json");
}

TEST_F(HostLookups, SessionContextErrors) {
  std::string long_body(300, 'x');
  // want is a prefix of the message, and signin says whether an auth::Error must be attached. A
  // 401 or 403 gains the "config: " prefix and the sign-in hint, a 500 does not. The body is
  // trimmed ("  token expired  " becomes "token expired") and cut to its first 200 of 300
  // characters.
  struct Case {
    std::string name;
    Response projects, lookup;
    std::string want;
    bool signin;
  } cases[] = {
      {"projects 401", Response::Text(401, "  token expired  "), {},
       "config: list projects: GET /api/projects returned HTTP 401: token expired", true},
      {"projects 500 long", Response::Text(500, long_body), {},
       "list projects: GET /api/projects returned HTTP 500: " + long_body.substr(0, 200), false},
      {"projects not a list", Response::Json(200, {{"a", 1}}), {}, "decode /api/projects: ", false},
      {"lookup 403", Response::Json(200, Json::array()), Response::Text(403, "no"),
       "config: look up session: GET /api/chat/sessions/lookup returned HTTP 403: no", true},
      {"lookup undecodable", Response::Json(200, Json::array()), Response::Text(200, "<html>"),
       "decode /api/chat/sessions/lookup: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Script("GET", "/api/projects", c.projects);
    host_->Script("GET", "/api/chat/sessions/lookup", c.lookup);
    auto got = Context();
    ASSERT_FALSE(got.ok());
    // Only the prefix is compared, since the decode messages continue with the parser's own text.
    EXPECT_EQ(got.error().Message().substr(0, c.want.size()), c.want);
    // As<auth::Error>() is null unless the error is of that kind, which is how the signin column
    // is checked.
    auto* rec = got.error().As<auth::Error>();
    EXPECT_EQ(rec != nullptr, c.signin);
    if (rec) {
      EXPECT_EQ(rec->Kind, "config");
      EXPECT_EQ(rec->Hint, "Sign in again.");
    }
  }
  // An empty host is refused with no request made, and the empty fingerprint callback passed here
  // is not needed to reach that error.
  auto none = launcher::FetchSessionContext(base::Context::Background(), "", "t", "/", {});
  EXPECT_EQ(none.error().Message(), "no host configured");
  // Projects are scripted to succeed, so the reported failure is the fingerprint callback's error,
  // prefixed with "compute device fingerprint: ".
  host_->Script("GET", "/api/projects", Response::Json(200, Json::array()));
  auto fp = launcher::FetchSessionContext(base::Context::Background(), Host(), "t", "/",
                                          [] { return base::Result<std::string>(base::Error::New("boom")); });
  EXPECT_EQ(fp.error().Message(), "compute device fingerprint: boom");
}

// A session with a projectId yields that id as ServerID. An empty projectId and a 404 both mean no
// session (ok, empty optional). A 500 is an error whose whole message is "HTTP 500".
TEST_F(HostLookups, LauncherLookupAndProjectCreation) {
  struct Case {
    std::string name;
    Response reply;
    std::string want_server, want_err;
  } cases[] = {
      {"found", Response::Json(200, {{"session", {{"id", "s1"}, {"projectId", "p1"}}}}), "p1", ""},
      {"empty projectId", Response::Json(200, {{"session", {{"id", "s1"}, {"projectId", ""}}}}), "", ""},
      {"404", Response::Json(404, {}), "", ""},
      {"500", Response::Json(500, {}), "", "HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Script("GET", "/api/chat/sessions/lookup", c.reply);
    auto got = launcher::LookupSession(base::Context::Background(), Host(), "b", "fp", "/r");
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->has_value(), !c.want_server.empty());
    if (got->has_value()) {
      EXPECT_EQ((*got)->ServerID, c.want_server);
    }
  }

  // The project name holds a quote and a backslash; the posted body must carry them JSON-escaped,
  // as the raw string below shows.
  host_->Script("POST", "/api/projects", Response::Json(201, {{"id", "new"}, {"name", "a\"b\\c"}}));
  auto row = launcher::CreateProject(base::Context::Background(), Host(), "b", "a\"b\\c");
  ASSERT_TRUE(row.ok()) << row.error().Message();
  EXPECT_EQ(row->ID, "new");
  auto post = RequestsTo("/api/projects").back();
  EXPECT_EQ(post.body, R"({"name":"a\"b\\c"})");
  EXPECT_EQ(post.Header("content-type"), "application/json");
  host_->Script("POST", "/api/projects", Response::Json(409, {}));
  // A 409 reply turns into an error whose message is only the status.
  EXPECT_EQ(launcher::CreateProject(base::Context::Background(), Host(), "b", "x").error().Message(), "HTTP 409");
}

TEST_F(HostLookups, TicketRequestChecksQueryAndFallbacks) {
  // Host, bearer "b", label "box" and root "/r"; the last three members start empty and each case
  // fills the ones it needs.
  launcher::TicketOptions base_opts{Host(), "b", "box", "/r", "", "", ""};
  // These are rejected before any request. Both ids set, or a whitespace-only project with no
  // server, breaks the exactly-one rule; a label of " " counts as missing.
  struct Refused {
    std::string project, server, label, root, want;
  } refused[] = {
      {"p", "s", "l", "/r", "fetchCorundTicket requires exactly one of projectId or serverId"},
      {" ", "", "l", "/r", "fetchCorundTicket requires exactly one of projectId or serverId"},
      {"p", "", " ", "/r", "fetchCorundTicket requires opts.label (the corund's --label value)"},
      {"p", "", "l", "", "fetchCorundTicket requires opts.projectRoot (the corund's --project-root value)"},
  };
  for (const auto& c : refused) {
    auto o = base_opts;
    o.ProjectID = c.project, o.ServerID = c.server, o.Label = c.label, o.ProjectRoot = c.root;
    EXPECT_EQ(launcher::FetchCorundTicket(base::Context::Background(), o).error().Message(), c.want);
  }
  // None of the refused options reached the credentials route.
  EXPECT_TRUE(RequestsTo("/api/chat/credentials").empty());

  std::string long_body(300, 'z');
  // The fallbacks are shown here. Asked by project "p1", the ServerID comes from the reply's
  // projectId ("p9"). Asked by server "s1" with no other members, ServerID, label and root fall
  // back to "s1", "box" and "/r". A member that is present but empty, such as label "", replaces
  // the fallback. An empty or numeric ticket counts as missing, and the error repeats the body.
  struct Case {
    std::string name;
    bool by_server;
    Response reply;
    launcher::CorundTicket want;
    std::string want_err;
  } cases[] = {
      {"only ticket and projectId", false, Response::Json(200, {{"ticket", "T"}, {"projectId", "p9"}}),
       {"T", "", "p9", "box", "/r"}, ""},
      {"every member", true,
       Response::Json(200, {{"ticket", "T"}, {"serverId", "s2"}, {"expiresAt", "soon"}, {"label", ""},
                            {"projectRoot", "/x"}}),
       {"T", "soon", "s2", "", "/x"}, ""},
      {"by server, nothing else", true, Response::Json(200, {{"ticket", "T"}}), {"T", "", "s1", "box", "/r"}, ""},
      {"empty ticket", false, Response::Text(200, R"({"ticket":""})"), {},
       R"(response missing 'ticket' field: {"ticket":""})"},
      {"numeric ticket", false, Response::Text(200, R"({"ticket":5})"), {},
       R"(response missing 'ticket' field: {"ticket":5})"},
      {"not json", false, Response::Text(200, "<html>"), {}, "malformed JSON: <html>"},
      {"403 long", false, Response::Text(403, long_body), {},
       "credentials endpoint returned HTTP 403: " + long_body.substr(0, 200)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Script("GET", "/api/chat/credentials", c.reply);
    auto o = base_opts;
    (c.by_server ? o.ServerID : o.ProjectID) = c.by_server ? "s1" : "p1";
    // The space in the alias is sent as "+" in the query.
    o.WorkspaceAlias = "my alias";
    auto got = launcher::FetchCorundTicket(base::Context::Background(), o);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Ticket, c.want.Ticket);
    EXPECT_EQ(got->ExpiresAt, c.want.ExpiresAt);
    EXPECT_EQ(got->ServerID, c.want.ServerID);
    EXPECT_EQ(got->Label, c.want.Label);
    EXPECT_EQ(got->ProjectRoot, c.want.ProjectRoot);
  }
  auto reqs = RequestsTo("/api/chat/credentials");
  // The query parameters appear sorted by name, with "/r" as "%2Fr"; the first case asks by
  // project_id, the second by server_id.
  EXPECT_EQ(reqs[0].target, "/api/chat/credentials?label=box&project_id=p1&project_root=%2Fr&workspace_alias=my+alias");
  EXPECT_EQ(reqs[1].target, "/api/chat/credentials?label=box&project_root=%2Fr&server_id=s1&workspace_alias=my+alias");
  // The last scripted reply is still the 403 with the long body, so this request fails and carries
  // a CredentialsError with the status code.
  auto o = base_opts;
  o.ProjectID = "p";
  auto failed = launcher::FetchCorundTicket(base::Context::Background(), o);
  auto* ce = failed.error().As<launcher::CredentialsError>();
  ASSERT_NE(ce, nullptr);
  EXPECT_EQ(ce->StatusCode, 403);
}

}  // namespace
