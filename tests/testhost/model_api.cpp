/*
 * Serves the model listing for both API styles from one shared State that the setters change under
 * its mutex. The handler reads the chosen answer and the hold together under that same mutex. The
 * static builders only shape JSON responses for other scripted endpoints and touch no state.
 */
#include "testhost/model_api.h"

#include <thread>

namespace testhost {

namespace {

// With no key set, every request passes. Otherwise a request passes with a bearer token equal to
// the key, or with x-api-key equal to the key together with the expected anthropic-version header.
bool CarriesKey(const Request& r, const std::string& key) {
  if (key.empty()) return true;
  if (r.Header("authorization") == "Bearer " + key) return true;
  return r.Header("x-api-key") == key && r.Header("anthropic-version") == "2023-06-01";
}

}  // namespace

ModelAPI::ModelAPI(TestHost& host) : state_(std::make_shared<State>()) {
  auto state = state_;
  auto listing = [state](const Request& r) {
    Response answer;
    Duration hold{0};
    {
      std::lock_guard<std::mutex> lock(state->mu);
      answer = CarriesKey(r, state->key) ? state->models : Response::Json(401, {{"error", "unauthorized"}});
      hold = state->hold;
    }
    if (hold.count() > 0) std::this_thread::sleep_for(hold);
    return answer;
  };
  host.Route("GET", "/v1/models", listing);
  host.Route("GET", "/api/v1/models", listing);
}

void ModelAPI::RequireKey(std::string key) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->key = std::move(key);
}

void ModelAPI::Hold(Duration wait) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->hold = wait;
}

void ModelAPI::SetModels(Response listing) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->models = std::move(listing);
}

Response ModelAPI::ChatAnswer(const std::string& content, const std::string& finish_reason) {
  return Response::Json(200, {{"id", "chatcmpl-loopback"},
                              {"object", "chat.completion"},
                              {"choices",
                               {{{"index", 0},
                                 {"message", {{"role", "assistant"}, {"content", content}}},
                                 {"finish_reason", finish_reason}}}}});
}

Response ModelAPI::MessagesAnswer(const std::vector<std::string>& texts, const std::string& stop_reason) {
  Json content = Json::array();
  // Each text becomes its own block, in order. An empty list gives an empty content array.
  for (const auto& t : texts) content.push_back({{"type", "text"}, {"text", t}});
  return Response::Json(200, {{"id", "msg_loopback"},
                              {"type", "message"},
                              {"role", "assistant"},
                              {"content", content},
                              {"stop_reason", stop_reason}});
}

Response ModelAPI::ModelList(const std::vector<std::string>& ids) {
  Json data = Json::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return Response::Json(200, {{"object", "list"}, {"data", data}});
}

}  // namespace testhost
