#include "testhost/model_api.h"

namespace testhost {

ModelAPI::ModelAPI(TestHost& host) : state_(std::make_shared<State>()) {
  auto state = state_;
  host.Route("GET", "/v1/models", [state](const Request&) {
    std::lock_guard<std::mutex> lock(state->mu);
    return state->models;
  });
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
