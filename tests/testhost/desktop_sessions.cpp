// The signed-in account and the session list of the test host's desktop
// routes: what the desktop's session service asks to show the account and
// to see its daemon online.
#include <openssl/evp.h>

#include "base/encoding.h"
#include "testhost/desktop_api.h"

namespace testhost {

namespace {

bool HasBearer(const Request& r) {
  std::string auth = r.Header("authorization");
  return auth.size() > 7 && auth.compare(0, 7, "Bearer ") == 0;
}

// Lower-case hex SHA-256 of the attested public key: the device fingerprint.
std::string Fingerprint(const std::string& public_key_hex) {
  auto key = base::HexDecode(public_key_hex);
  if (!key.ok()) return "";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(key->data(), key->size(), digest, &len, EVP_sha256(), nullptr) != 1) return "";
  return base::HexEncode(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string Str(const Json& j, const char* key) {
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
}

}  // namespace

void DesktopAPI::ServeAccount(std::string email) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->email = std::move(email);
}

void DesktopAPI::HoldSessionsBack(bool hold) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hold_back = hold;
}

void DesktopAPI::ListForeignMainSession(std::string device_fp, std::string project_id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->foreign.push_back({{"id", "foreign-" + std::to_string(state_->foreign.size() + 1)},
                             {"deviceFp", device_fp},
                             {"deviceLabel", "other-computer"},
                             {"workspaceAlias", "Theirs"},
                             {"projectRoot", "/elsewhere"},
                             {"projectId", project_id},
                             {"isMain", true},
                             {"status", "online"}});
}

void DesktopAPI::RouteSessions(TestHost& host) {
  auto st = state_;
  host.Route("GET", "/api/me", [st](const Request& r) {
    if (!HasBearer(r)) return Response::Json(401, {{"error", "unauthorized"}});
    std::lock_guard<std::mutex> lock(st->mu);
    return Response::Json(200, {{"principal", {{"email", st->email}}}});
  });
  TestHost* h = &host;  // the route lives in the host, so the host outlives it
  host.Route("GET", "/api/chat/sessions", [st, h](const Request& r) {
    if (!HasBearer(r)) return Response::Json(401, {{"error", "unauthorized"}});
    auto conns = h->Connections();
    auto frames = h->Frames();
    std::lock_guard<std::mutex> lock(st->mu);
    // One row per registered session: its newest connection decides the
    // status; the ticket of the connection that registered it names the
    // chat server, the label and the alias.
    std::map<std::string, Json> rows;
    std::vector<std::string> order;
    for (const Connection& c : conns) {
      if (!c.attested) continue;
      auto t = c.upgrade.query.find("ticket");
      Json& row = rows[c.session_id];
      if (row.is_null()) {
        order.push_back(c.session_id);
        row = {{"id", c.session_id}, {"deviceFp", ""},   {"deviceLabel", ""}, {"workspaceAlias", ""},
               {"projectRoot", ""},  {"projectId", ""}, {"isMain", false},  {"status", "offline"}};
      }
      if (t != c.upgrade.query.end()) {
        auto info = st->tickets.find(t->second);
        if (info != st->tickets.end()) {
          row["projectId"] = Str(info->second, "server");
          row["deviceLabel"] = Str(info->second, "label");
          row["workspaceAlias"] = Str(info->second, "alias");
          row["projectRoot"] = Str(info->second, "root");
        }
      }
      for (const Frame& f : frames)
        if (f.conn == c.id && f.type == "session.attest") row["deviceFp"] = Fingerprint(Str(f.payload, "publicKey"));
      row["status"] = !c.close_code && !st->hold_back ? "online" : "offline";
    }
    Json list = st->foreign;
    for (const auto& id : order) list.push_back(rows[id]);
    return Response::Json(200, {{"sessions", list}});
  });
}

}  // namespace testhost
