// The host's endpoints the desktop calls, on the test host:
//
//   GET /api/cli/bootstrap   the OpenID Connect client the desktop signs in as
//   GET /api/projects        the user's projects (those created here included)
//   POST /api/projects       creates a project: 201 {"id": "project-N", "name"}
//   GET /api/chat/sessions/lookup   this device's session: scripted, 404 until then
//   GET /api/chat/credentials       a fresh one-time ticket for a daemon, for
//                            server_id, or for project_id's chat server (the
//                            project's id); the host's websocket accepts each
//                            once, as it does any ticket it was not told of
//   GET /api/me              the signed-in user: {"principal": {"email"}}; 401
//                            without a bearer
//   GET /api/chat/sessions   {"sessions": [...]}: every attested connection
//                            of the websocket as a session (deviceFp from
//                            its attestation, projectId the chat server,
//                            deviceLabel and workspaceAlias from its ticket
//                            request, status "online" while it is open)
//   GET /desktop/latest.json the release feed: scripted, 404 until then
//   GET /desktop/installer   the installer's bytes: scripted, 404 until then
//
//   testhost::DesktopAPI api(*host);
//   api.ServeBootstrap("desktop", {"openid", "offline_access"});
//   api.FailBootstrap(500);
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace testhost {

class DesktopAPI {
 public:
  // Until scripted, the bootstrap answers 404.
  explicit DesktopAPI(TestHost& host);

  // 200 {"clientId": client_id, "scopes": scopes} (an empty list stays []).
  void ServeBootstrap(std::string client_id, std::vector<std::string> scopes);
  // 200 with scopes but no clientId.
  void BootstrapWithoutClientID(std::vector<std::string> scopes);
  void FailBootstrap(int status = 500);
  int BootstrapFetches() const;

  // The lookup's answer: {"session": session} (null when session is null).
  void ServeSession(Json session);
  void ScriptLookup(Response response);
  // The credentials endpoint answers this instead of minting.
  void ScriptCredentials(std::optional<Response> response);
  // The release feed's answer: 200 with feed, or any response.
  void ServeFeed(Json feed);
  void ScriptFeed(Response response);
  // The installer route answers 200 with these bytes (as the server holds
  // them; a feed may announce another size or digest), or status alone.
  void ServeInstaller(std::string bytes);
  void FailInstaller(int status = 404);
  // host URL + "/desktop/installer".
  std::string InstallerURL() const;
  int FeedFetches() const;
  int InstallerDownloads() const;

  // The e-mail /api/me answers with (default "user@example.com").
  void ServeAccount(std::string email);
  // While held back, sessions are listed but never "online".
  void HoldSessionsBack(bool hold);
  // Lists a main session of another device (fingerprint device_fp) for
  // project_id before the real ones.
  void ListForeignMainSession(std::string device_fp, std::string project_id);

  // Names of the projects created, in order; the tickets minted, in order.
  std::vector<std::string> CreatedProjects() const;
  std::vector<std::string> MintedTickets() const;

 private:
  struct State {
    mutable std::mutex mu;
    Response bootstrap = Response::Json(404, {{"error", "not_found"}});
    int fetches = 0;
    Json projects = Json::array();
    std::vector<std::string> created;
    std::vector<std::string> minted;
    Response lookup = Response::Json(404, {{"error", "not_found"}});
    std::optional<Response> credentials;
    Response feed = Response::Json(404, {{"error", "not_found"}});
    Response installer = Response::Text(404, "not found");
    int feed_fetches = 0;
    int installer_downloads = 0;
    // Per minted ticket: its chat server, label and workspace alias.
    std::map<std::string, Json> tickets;
    std::string email = "user@example.com";
    bool hold_back = false;
    Json foreign = Json::array();
  };
  // The two routes of the signed-in account and the session list
  // (desktop_sessions.cpp).
  void RouteSessions(TestHost& host);
  std::string installer_url_;
  std::shared_ptr<State> state_;
};

}  // namespace testhost
