#include "testhost/desktop_api.h"

namespace testhost {

DesktopAPI::DesktopAPI(TestHost& host) : state_(std::make_shared<State>()) {
  auto st = state_;
  host.Route("GET", "/api/cli/bootstrap", [st](const Request&) {
    std::lock_guard<std::mutex> lock(st->mu);
    ++st->fetches;
    return st->bootstrap;
  });
}

void DesktopAPI::ServeBootstrap(std::string client_id, std::vector<std::string> scopes) {
  std::lock_guard<std::mutex> lock(state_->mu);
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
