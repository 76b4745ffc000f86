#include "testhost/chat_completions_api.h"

namespace testhost {

ChatCompletionsAPI::ChatCompletionsAPI(TestHost& host) : queue_(std::make_shared<ReplyQueue>()) {
  auto queue = queue_;
  host.Route("POST", "/v1/chat/completions",
             [queue](const Request&) { return queue->Next(TextReply("ok")); });
}

void ChatCompletionsAPI::Push(Response reply, Duration delay) { queue_->Push(std::move(reply), delay); }

int ChatCompletionsAPI::Calls() const { return queue_->Calls(); }

Response ChatCompletionsAPI::TextReply(const std::string& text) {
  return Response::Json(200, {{"id", "chatcmpl-loopback"},
                              {"object", "chat.completion"},
                              {"model", "loopback-1"},
                              {"choices",
                               {{{"index", 0},
                                 {"message", {{"role", "assistant"}, {"content", text}}},
                                 {"finish_reason", "stop"}}}},
                              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}});
}

}  // namespace testhost
