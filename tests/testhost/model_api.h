// Loopback model endpoints on the test host in both API styles, answered
// whole (no streaming), for code that calls a provider's API directly:
//
//   testhost::ModelAPI api(*host);
//   api.PushChat(testhost::ModelAPI::ChatAnswer("```json\n{...}\n```"));
//   api.PushMessages(testhost::ModelAPI::MessagesAnswer({"part one", "part two"}));
//   api.SetModels(testhost::ModelAPI::ModelList({"m-1", "m-2"}));
//
// POST /v1/chat/completions and POST /v1/messages take their queued answers
// in order (an empty queue answers 500); GET /v1/models answers the set
// listing (401 {"error":"unauthorized"} until one is set). The requests
// themselves are in the host's Requests().
//
// Installing it replaces the Messages API's "/v1/messages" route; a test
// uses one or the other.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testhost/testhost.h"

namespace testhost {

class ModelAPI {
 public:
  explicit ModelAPI(TestHost& host);

  void PushChat(Response answer);
  void PushMessages(Response answer);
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
    std::deque<Response> chat;
    std::deque<Response> messages;
    Response models = Response::Json(401, {{"error", "unauthorized"}});
  };
  std::shared_ptr<State> state_;
};

}  // namespace testhost
