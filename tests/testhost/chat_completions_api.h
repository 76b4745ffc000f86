// A loopback OpenAI-style chat completions endpoint on the test host, for
// the daemon's one-shot model calls (descriptor service, coordinator, round
// manager): point a provider's base URL at the host's URL (with or without
// "/v1") and queue the answers.
//
//   testhost::ChatCompletionsAPI api(*host);
//   api.Push(testhost::ChatCompletionsAPI::TextReply("{\"a1\": {...}}"));
//   api.Push(testhost::Response::Text(500, "overloaded"));
//   api.Push(testhost::ChatCompletionsAPI::TextReply("late"), 2s);  // answers after 2 s
//
// Calls take the queued answers in order, then a fixed "ok" answer. A
// request with "stream": true gets a 200 answer as server-sent chunks (the
// text in one delta, then the finish with the usage, then [DONE]). The
// requests themselves are recorded by the host (WaitRequest, Requests).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "testhost/reply_queue.h"
#include "testhost/testhost.h"

namespace testhost {

class ChatCompletionsAPI {
 public:
  explicit ChatCompletionsAPI(TestHost& host);

  void Push(Response reply, Duration delay = Duration(0));
  int Calls() const;

  // A 200 answer with one choice whose message content is `text`.
  static Response TextReply(const std::string& text);
  // A 200 TextReply as the stream of chunks; any other answer as it is.
  static Response Streamed(const Response& reply);

 private:
  std::shared_ptr<ReplyQueue> queue_;
};

}  // namespace testhost
