/*
 * Scripts the orchestrator endpoints over one shared State. Descriptor uploads are stored, the
 * config record is served or answered 404, and served agents are listed by channel and created
 * with sequential ids. The upload, list and create routes can each be set to fail a number of
 * times with a chosen status. Each refused request uses up one failure, and the route then answers
 * normally. The test-side setters and readers take the same mutex as the handlers.
 */
#include "testhost/orchestrator_api.h"

namespace testhost {

namespace {

// Ids follow the record count, so the third record gets "sa-3" whether it came from a request or
// from AddServedAgent.
Json ServedRecord(int n, const std::string& channel, const std::string& agent, const Json& need, const Json& offer,
                  const std::string& source) {
  return {{"id", "sa-" + std::to_string(n)}, {"channel_id", channel}, {"agent_id", agent},
          {"static_need", need},             {"static_offer", offer},  {"source", source}};
}

}  // namespace

OrchestratorAPI::OrchestratorAPI(TestHost& host) : state_(std::make_shared<State>()) {
  auto st = state_;
  host.Route("POST", "/api/internal/orchestrator/descriptors", [st](const Request& r) {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->fail_uploads > 0) {
      --st->fail_uploads;
      return Response::Json(st->upload_status, {{"error", "upload refused"}});
    }
    // An unparseable body is stored as a discarded JSON value rather than refused.
    st->uploads.push_back(Json::parse(r.body, nullptr, false));
    return Response::Json(200, {{"ok", true}});
  });
  host.Route("GET", "/api/chat/orchestrator/config", [st](const Request&) {
    std::lock_guard<std::mutex> lock(st->mu);
    ++st->config_fetches;
    // With no config set, or after SetConfig(nullopt), the route answers 404 but still counts the
    // fetch.
    if (!st->config) return Response::Json(404, {{"error", "not_found"}});
    return Response::Json(200, *st->config);
  });
  host.Route("GET", "/api/chat/orchestrator/served-agents", [st](const Request& r) {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->fail_lists > 0) {
      --st->fail_lists;
      return Response::Json(st->list_status, {{"error", "list refused"}});
    }
    auto it = r.query.find("channel_id");
    // A missing channel_id filters on the empty string, which matches records created without a
    // channel.
    std::string channel = it == r.query.end() ? "" : it->second;
    Json list = Json::array();
    for (const auto& s : st->served)
      if (s["channel_id"] == channel) list.push_back(s);
    return Response::Json(200, {{"served_agents", list}});
  });
  host.Route("POST", "/api/chat/orchestrator/served-agents", [st](const Request& r) {
    std::lock_guard<std::mutex> lock(st->mu);
    if (st->fail_creates > 0) {
      --st->fail_creates;
      return Response::Json(st->create_status, {{"error", "create refused"}});
    }
    Json body = Json::parse(r.body, nullptr, false);
    if (!body.is_object()) return Response::Json(400, {{"error", "bad body"}});
    // Missing fields default to empty strings or null JSON. The answer is 201 with the stored
    // record.
    Json rec = ServedRecord(static_cast<int>(st->served.size()) + 1, body.value("channel_id", ""),
                            body.value("agent_id", ""), body.value("static_need", Json()),
                            body.value("static_offer", Json()), body.value("source", ""));
    st->served.push_back(rec);
    return Response::Json(201, rec);
  });
}

std::vector<Json> OrchestratorAPI::Uploads() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->uploads;
}

// For example, FailUploads(2, 503) makes the next two uploads get 503 and not be stored; the third
// upload is stored.
void OrchestratorAPI::FailUploads(int n, int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fail_uploads = n;
  state_->upload_status = status;
}

void OrchestratorAPI::SetConfig(std::optional<Json> record) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->config = std::move(record);
}

int OrchestratorAPI::ConfigFetches() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->config_fetches;
}

std::vector<Json> OrchestratorAPI::ServedAgents() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->served;
}

void OrchestratorAPI::AddServedAgent(const std::string& channel_id, const std::string& agent_id) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->served.push_back(ServedRecord(static_cast<int>(state_->served.size()) + 1, channel_id, agent_id, Json(),
                                        Json(), "manual"));
}

void OrchestratorAPI::FailLists(int n, int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fail_lists = n;
  state_->list_status = status;
}

void OrchestratorAPI::FailCreates(int n, int status) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->fail_creates = n;
  state_->create_status = status;
}

}  // namespace testhost
