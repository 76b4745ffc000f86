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
//   GET /desktop/latest.json the release feed: scripted, 404 until then
//   GET /desktop/installer   the installer's bytes: scripted, 404 until then
//
//   testhost::DesktopAPI api(*host);
//   api.ServeBootstrap("desktop", {"openid", "offline_access"});
//   api.FailBootstrap(500);
#pragma once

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
  };
  std::string installer_url_;
  std::shared_ptr<State> state_;
};

}  // namespace testhost
