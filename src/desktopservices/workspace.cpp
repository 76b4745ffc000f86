/*
 * Fetches the host's session list and picks from it the workspace this computer serves.
 * ListSessions does a time-bounded GET and decodes the list. DeviceSessions narrows it to this
 * device's sessions, with main sessions first. ResolveWorkspace calls DeviceSessions and combines
 * the result with the user's projects to choose an id, name, label and alias, or the default
 * workspace to create.
 */
#include "desktopservices/workspace.h"

#include <algorithm>
#include <chrono>

#include "base/format.h"
#include "httpclient/httpclient.h"

namespace desktopservices {

namespace {

constexpr auto kListLimit = std::chrono::seconds(10);
constexpr size_t kMaxListBytes = size_t{16} << 20;

struct SessionList {
  std::vector<DeviceSession> Sessions;
  static constexpr std::string_view kJsonName = "SessionList";
  static constexpr auto JsonFields() { return std::tuple{base::json::F("sessions", &SessionList::Sessions)}; }
};

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

base::Result<std::vector<DeviceSession>> ListSessions(const base::Context& ctx, const std::string& host,
                                                      const std::string& token) {
  auto [limited, cancel] = base::WithTimeout(ctx, kListLimit);
  httpclient::Request req;
  req.url = TrimTrailingSlashes(host) + "/api/chat/sessions";
  req.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
  // A longer body is cut at the limit (and then fails to decode) rather
  // than failing the transfer.
  int status = 0;
  std::string body;
  req.on_head = [&](int s, const httpclient::Headers&) { status = s; };
  // Appends only what fits under kMaxListBytes and returns false once the body is full: with 100
  // bytes of room, a 300-byte chunk adds 100 bytes and returns false.
  req.on_body = [&](std::string_view chunk) {
    size_t room = kMaxListBytes - body.size();
    body.append(chunk.substr(0, room));
    return chunk.size() < room;
  };
  auto resp = httpclient::Do(limited, req);
  cancel();
  if (!resp.ok()) return base::Errorf("list sessions: %w", resp.error());
  // The response's own status is used when on_head was never called.
  if (status == 0) status = resp->status;
  if (status != 200) return base::Errorf("list sessions: HTTP %d", status);
  SessionList list;
  if (base::Error err = base::json::Unmarshal(body, list)) return base::Errorf("decode /api/chat/sessions: %w", err);
  return std::move(list.Sessions);
}

std::vector<DeviceSession> DeviceSessions(const std::vector<DeviceSession>& sessions, std::string_view fingerprint) {
  std::vector<DeviceSession> mine;
  // Without this check, an empty fingerprint would match every session whose DeviceFP is empty.
  if (fingerprint.empty()) return mine;
  for (const auto& s : sessions)
    if (s.DeviceFP == fingerprint && !s.ProjectID.empty()) mine.push_back(s);
  // The comparator only puts main sessions before other sessions, and the stable sort keeps the
  // host's order within each group.
  std::stable_sort(mine.begin(), mine.end(),
                   [](const DeviceSession& a, const DeviceSession& b) { return a.IsMain && !b.IsMain; });
  return mine;
}

WorkspaceChoice ResolveWorkspace(std::string_view want, std::string_view fingerprint,
                                 const std::vector<DeviceSession>& sessions, const std::vector<Project>& projects,
                                 std::string_view host_name) {
  std::vector<DeviceSession> mine = DeviceSessions(sessions, fingerprint);
  std::string base_label =
      !mine.empty() && !mine.front().DeviceLabel.empty() ? mine.front().DeviceLabel : std::string(host_name);

  // The id comes first from the wanted id, then from this device's first session, then from the
  // first project; with none of these, the default workspace is to be created under host_name.
  std::string id;
  bool from_sessions_or_want = true;
  if (!want.empty()) {
    id = want;
  } else if (!mine.empty()) {
    id = mine.front().ProjectID;
  } else if (!projects.empty()) {
    id = projects.front().ID;
    from_sessions_or_want = false;
  } else {
    return {"", std::string(kDefaultWorkspaceName), std::string(host_name), std::string(kDefaultWorkspaceName),
            true};
  }

  WorkspaceChoice c{id, "", base_label, "", false};
  if (from_sessions_or_want) {
    auto it = std::find_if(mine.begin(), mine.end(), [&](const DeviceSession& s) { return s.ProjectID == id; });
    if (it != mine.end()) {
      if (!it->DeviceLabel.empty()) c.Label = it->DeviceLabel;
      c.Alias = it->WorkspaceAlias;
      c.Name = it->WorkspaceAlias;
    }
  }
  // A project's non-empty name overrides the session alias as the display name: session {P1, label
  // "Desk", alias "dev"} with project {P1, "Work"} gives Name "Work", Label "Desk", Alias "dev".
  auto p = std::find_if(projects.begin(), projects.end(), [&](const Project& pr) { return pr.ID == id; });
  if (p != projects.end() && !p->Name.empty()) c.Name = p->Name;
  if (c.Alias.empty()) c.Alias = c.Label;
  return c;
}

}  // namespace desktopservices
