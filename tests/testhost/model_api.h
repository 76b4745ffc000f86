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
// The listing answers 401 {"error":"unauthorized"} until one is set, and
// also whenever a key is required and the request does not carry it the way
// its API style sends it. It is served on "/v1/models" and, for a provider
// whose base URL has the path /api/v1, on "/api/v1/models".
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
  // Only a request with "Authorization: Bearer <key>", or with
  // "x-api-key: <key>" and "anthropic-version: 2023-06-01", gets the
  // listing; an empty key accepts every request (the default).
  void RequireKey(std::string key);
  // Every answer waits this long before it is sent (zero: at once). The
  // test host's requests are served one at a time, so the wait also holds
  // up the other routes.
  void Hold(Duration wait);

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
    std::string key;
    Duration hold{0};
  };
  std::shared_ptr<State> state_;
};

}  // namespace testhost
