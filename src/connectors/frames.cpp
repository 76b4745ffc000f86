#include "connectors/frames.h"

#include <mutex>

#include "agentproto/connector.h"
#include "observability/log.h"

namespace connectors {

namespace {

using namespace agentproto;

constexpr const char* kUnavailable = "secret store unavailable on this computer";

std::mutex hooks_mu;
GoogleHooks& installed() {
  static GoogleHooks hooks;
  return hooks;
}

std::unique_ptr<Typed> handleSecretSet(Store* store, const ConnectorSecretSet& req, const GoogleHooks& google) {
  auto resp = std::make_unique<ConnectorSecretSetResp>();
  resp->RequestID = req.RequestID;
  if (!store) {
    resp->Error = kUnavailable;
    return resp;
  }
  // The token is revoked while it is still stored (a removeAll below may
  // delete it); a failed revoke does not keep the user's change from
  // happening.
  if (req.RevokeGoogle && google.RevokeToken) {
    if (std::string token = store->Get(req.ConnectorID, "refresh_token"); !token.empty()) {
      if (auto err = google.RevokeToken(token))
        observability::Logf("connectors: google revoke for %s: %v", req.ConnectorID, err);
    }
  }
  auto stored = store->Set(req.ConnectorID, req.Values, req.Remove, req.RemoveAll);
  if (!stored.ok()) {
    resp->Error = stored.error().Message();
    return resp;
  }
  // A cached access token may belong to secrets that were just replaced;
  // removing single names leaves the account as it was.
  if (google.InvalidateToken && (req.RemoveAll || !req.Values.empty())) google.InvalidateToken(req.ConnectorID);
  resp->OK = true;
  resp->Stored = std::move(*stored);
  return resp;
}

std::unique_ptr<Typed> handleSecretStatus(Store* store, const ConnectorSecretStatus& req) {
  auto resp = std::make_unique<ConnectorSecretStatusResp>();
  resp->RequestID = req.RequestID;
  if (!store) {
    resp->Error = kUnavailable;
    return resp;
  }
  auto names = store->Names(req.ConnectorIDs);
  if (!names.ok()) {
    resp->Error = names.error().Message();
    return resp;
  }
  resp->Stored = std::move(*names);
  return resp;
}

}  // namespace

void SetGoogleHooks(GoogleHooks hooks) {
  std::lock_guard<std::mutex> lock(hooks_mu);
  installed() = std::move(hooks);
}

GoogleHooks InstalledGoogleHooks() {
  std::lock_guard<std::mutex> lock(hooks_mu);
  return installed();
}

std::unique_ptr<Typed> HandleFrame(const std::shared_ptr<Store>& store, const Typed& payload, const GoogleHooks& google) {
  if (auto* p = As<ConnectorSecretSet>(payload)) return handleSecretSet(store.get(), *p, google);
  if (auto* p = As<ConnectorSecretStatus>(payload)) return handleSecretStatus(store.get(), *p);
  return nullptr;
}

}  // namespace connectors
