/*
 * Puts the desktop endpoints on the test host, each answering from one State under its mutex. The
 * State is shared by pointer between the route lambdas and this object. Setters replace the
 * scripted Response a route returns, and getters read counters and lists the routes fill.
 * RouteSessions adds the account and session-list routes over the same State, including the ticket
 * details minted here.
 */
#include "testhost/desktop_api.h"

namespace testhost {

DesktopAPI::DesktopAPI(TestHost& host)
    : installer_url_(host.URL() + "/desktop/installer"), state_(std::make_shared<State>()) {
  auto st = state_;
  host.Route("GET", "/desktop/latest.json", [st](const Request&) {
    std::lock_guard<std::mutex> lock(st->mu);
    ++st->feed_fetches;
    return st->feed;
  });
  host.Route("GET", "/desktop/installer", [st](const Request&) {
    std::lock_guard<std::mutex> lock(st->mu);
    ++st->installer_downloads;
    return st->installer;
  });
  host.Route("GET", "/api/cli/bootstrap", [st](const Request&) {
    std::lock_guard<std::mutex> lock(st->mu);
    ++st->fetches;
    return st->bootstrap;
  });
  host.Route("GET", "/api/projects", [st](const Request&) {
    std::lock_guard<std::mutex> lock(st->mu);
    return Response::Json(200, st->projects);
  });
  // The body is checked before taking the lock, so a 400 records nothing. Ids follow the count of
  // created names: the third project created is "project-3".
  host.Route("POST", "/api/projects", [st](const Request& r) {
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string())
      return Response::Json(400, {{"error", "name required"}});
    std::lock_guard<std::mutex> lock(st->mu);
    st->created.push_back(body["name"].get<std::string>());
    Json row = {{"id", "project-" + std::to_string(st->created.size())}, {"name", body["name"]}};
    st->projects.push_back(row);
    return Response::Json(201, row);
  });
  host.Route("GET", "/api/chat/sessions/lookup", [st](const Request&) {
    std::lock_guard<std::mutex> lock(st->mu);
    return st->lookup;
  });
  // A scripted answer replaces minting entirely, and no ticket is recorded for it.
  host.Route("GET", "/api/chat/credentials", [st](const Request& r) {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->credentials) return *st->credentials;
    auto q = [&](const char* k) {
      auto it = r.query.find(k);
      return it == r.query.end() ? std::string() : it->second;
    };
    // server_id wins over project_id, and an absent query key reads as an empty string. The first
    // ticket for server_id=s1 is therefore "ticket-1-s1".
    std::string server = q("server_id").empty() ? q("project_id") : q("server_id");
    std::string ticket = "ticket-" + std::to_string(st->minted.size() + 1) + "-" + server;
    st->minted.push_back(ticket);
    // The label, alias and root kept here are read back by the session list, which matches
    // connections by the ticket in their upgrade query.
    st->tickets[ticket] = {{"server", server}, {"label", q("label")}, {"alias", q("workspace_alias")},
                           {"root", q("project_root")}};
    return Response::Json(200, {{"ticket", ticket}, {"serverId", server}, {"expiresAt", "2099-01-01T00:00:00Z"},
                                {"label", q("label")}, {"projectRoot", q("project_root")}});
  });
  // This registers /api/me and /api/chat/sessions, which also read and write this State.
  RouteSessions(host);
}

void DesktopAPI::ServeFeed(Json feed) { ScriptFeed(Response::Json(200, feed)); }

void DesktopAPI::ScriptFeed(Response response) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->feed = std::move(response);
}

void DesktopAPI::ServeInstaller(std::string bytes) {
  Response r = Response::Text(200, std::move(bytes));
  // The bytes are served as they are, without any check against a size or digest the feed
  // announces.
  r.content_type = "application/octet-stream";
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->installer = std::move(r);
}

void DesktopAPI::FailInstaller(int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->installer = Response::Text(status, "not found");
}

std::string DesktopAPI::InstallerURL() const { return installer_url_; }

int DesktopAPI::FeedFetches() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->feed_fetches;
}

int DesktopAPI::InstallerDownloads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->installer_downloads;
}

void DesktopAPI::ServeSession(Json session) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A null session gives {"session": null} with status 200, not the 404 used before any lookup is
  // scripted.
  state_->lookup = Response::Json(200, {{"session", session}});
}

void DesktopAPI::ScriptLookup(Response response) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->lookup = std::move(response);
}

// Passing std::nullopt brings back ticket minting.
void DesktopAPI::ScriptCredentials(std::optional<Response> response) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->credentials = std::move(response);
}

std::vector<std::string> DesktopAPI::CreatedProjects() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->created;
}

std::vector<std::string> DesktopAPI::MintedTickets() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->minted;
}

void DesktopAPI::ServeBootstrap(std::string client_id, std::vector<std::string> scopes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Json(scopes) turns an empty vector into [], so "scopes" is always present.
  state_->bootstrap = Response::Json(200, {{"clientId", client_id}, {"scopes", Json(scopes)}});
}

void DesktopAPI::BootstrapWithoutClientID(std::vector<std::string> scopes) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->bootstrap = Response::Json(200, {{"scopes", Json(scopes)}});
}

void DesktopAPI::FailBootstrap(int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->bootstrap = Response::Json(status, {{"error", "bootstrap unavailable"}});
}

int DesktopAPI::BootstrapFetches() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->fetches;
}

}  // namespace testhost
