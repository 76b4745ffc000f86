/*
 * Serves POST /v1/chat/completions on the test host from a shared reply queue: each call takes the
 * next queued answer, or TextReply("ok") once the queue is empty. A request whose JSON body has
 * "stream": true gets that answer rewritten by Streamed into server-sent chunks. The route lambda
 * and this object hold the same queue through a shared pointer, so Push and Calls act on what the
 * route answers from.
 */
#include "testhost/chat_completions_api.h"

namespace testhost {

ChatCompletionsAPI::ChatCompletionsAPI(TestHost& host) : queue_(std::make_shared<ReplyQueue>()) {
  auto queue = queue_;
  host.Route("POST", "/v1/chat/completions", [queue](const Request& r) {
    Response reply = queue->Next(TextReply("ok"));
    // Parsing without exceptions turns a body that is not JSON into a non-object value, so such a
    // request gets the plain answer instead of throwing.
    const Json body = Json::parse(r.body, nullptr, false);
    if (body.is_object() && body.value("stream", false)) return Streamed(reply);
    return reply;
  });
}

Response ChatCompletionsAPI::Streamed(const Response& reply) {
  const Json whole = Json::parse(reply.body, nullptr, false);
  // Error statuses and bodies without "choices" pass through unchanged, which also covers
  // plain-text answers pushed by a test.
  if (reply.status != 200 || !whole.is_object() || !whole.contains("choices")) return reply;
  const std::string text = whole["choices"][0]["message"].value("content", "");
  const auto chunk = [&](const Json& delta, const Json& finish) {
    Json c = {{"id", whole.value("id", "chatcmpl-loopback")},
              {"object", "chat.completion.chunk"},
              {"model", whole.value("model", "loopback-1")},
              {"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}};
    return "data: " + c.dump() + "\n\n";
  };
  std::string out = chunk({{"role", "assistant"}, {"content", text}}, nullptr);
  // The finish chunk comes from the same builder, and the leading "data: " (6 bytes) is stripped
  // so the JSON can be reparsed and given "usage". TextReply("hi") thus streams as a
  // role-and-content delta, then a "stop" chunk carrying usage, then [DONE].
  Json last = Json::parse(chunk(Json::object(), "stop").substr(6), nullptr, false);
  last["usage"] = whole.value("usage", Json::object());
  out += "data: " + last.dump() + "\n\ndata: [DONE]\n\n";
  Response sse = Response::Text(200, std::move(out));
  sse.content_type = "text/event-stream";
  return sse;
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
