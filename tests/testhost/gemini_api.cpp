/*
 * Fakes the Gemini model endpoint on a TestHost. One POST route under /v1beta/models/ answers
 * countTokens with a fixed count and non-streamed calls with a fixed text turn. Streamed calls
 * instead pop the next queued turn from the shared State. Push fills that queue and StreamedCalls
 * reads its counter, both under the same mutex the route takes, so a test can queue turns while
 * the host is answering.
 */
#include "testhost/gemini_api.h"

namespace testhost {
namespace {

Json Candidate(const Json& parts) {
  return {{"candidates", {{{"content", {{"role", "model"}, {"parts", parts}}}, {"finishReason", "STOP"}, {"index", 0}}}},
          {"usageMetadata", {{"promptTokenCount", 9}, {"candidatesTokenCount", 3}, {"totalTokenCount", 12}}}};
}

}  // namespace

GeminiAPI::Turn GeminiAPI::TextTurn(const std::string& text) { return Json::array({{{"text", text}}}); }

GeminiAPI::Turn GeminiAPI::CallTurn(const std::string& function, const Json& args) {
  return Json::array({{{"functionCall", {{"name", function}, {"args", args}}}}});
}

GeminiAPI::GeminiAPI(TestHost& host) : state_(std::make_shared<State>()) {
  auto state = state_;
  // The lambda holds its own copy of the shared_ptr, so State stays alive for as long as the route
  // does.
  host.Route("POST", "/v1beta/models/*", [state](const Request& r) {
    bool stream = r.path.find(":streamGenerateContent") != std::string::npos;
    if (r.path.find(":countTokens") != std::string::npos) return Response::Json(200, {{"totalTokens", 1}});
    if (!stream) return Response::Json(200, Candidate(TextTurn("ok")));
    Turn turn;
    {
      std::lock_guard<std::mutex> lock(state->mu);
      ++state->streamed;
      if (!state->turns.empty()) {
        turn = std::move(state->turns.front());
        state->turns.pop_front();
      }
    }
    // Once the queue is empty, each further streamed call gets this fixed closing answer instead
    // of a null content.
    if (turn.is_null()) turn = TextTurn("No more scripted answers.");
    // A single server-sent event: the candidate JSON after "data: ", ended by a blank line.
    Response resp = Response::Text(200, "data: " + Candidate(turn).dump() + "\r\n\r\n");
    resp.content_type = "text/event-stream";
    return resp;
  });
}

void GeminiAPI::Push(Turn turn) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->turns.push_back(std::move(turn));
}

int GeminiAPI::StreamedCalls() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->streamed;
}

}  // namespace testhost
