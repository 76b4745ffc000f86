// The loopback model listing on the test host (GET /v1/models, both API
// styles), and answer builders for the scripted model endpoints
// (ChatCompletionsAPI, MessagesAPI::PushReply) where a test needs a finish
// reason or several text blocks:
//
//   testhost::ModelAPI models(*host);
//   models.SetModels(testhost::ModelAPI::ModelList({"m-1", "m-2"}));
//   testhost::ChatCompletionsAPI chat(*host);
//   chat.Push(testhost::ModelAPI::ChatAnswer("{\"title\":", "length"));
//
// The listing answers 401 {"error":"unauthorized"} until one is set.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace testhost {

class ModelAPI {
 public:
  explicit ModelAPI(TestHost& host);

  void SetModels(Response listing);

  // {"choices":[{"message":{"role":"assistant","content":...},"finish_reason":...}]}
  static Response ChatAnswer(const std::string& content, const std::string& finish_reason = "stop");
  // {"content":[{"type":"text","text":...}...],"stop_reason":...}
  static Response MessagesAnswer(const std::vector<std::string>& texts, const std::string& stop_reason = "end_turn");
  // {"object":"list","data":[{"id":...}...]}
  static Response ModelList(const std::vector<std::string>& ids);

 private:
  struct State {
    std::mutex mu;
    Response models = Response::Json(401, {{"error", "unauthorized"}});
  };
  std::shared_ptr<State> state_;
};

}  // namespace testhost
