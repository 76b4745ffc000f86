// The host's endpoints the desktop calls, on the test host:
//
//   GET /api/cli/bootstrap   the OpenID Connect client the desktop signs in as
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

 private:
  struct State {
    mutable std::mutex mu;
    Response bootstrap = Response::Json(404, {{"error", "not_found"}});
    int fetches = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testhost
