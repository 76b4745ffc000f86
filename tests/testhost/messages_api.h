// A loopback Messages API on the test host, for running the real Claude
// Code against scripted model answers: point ANTHROPIC_BASE_URL at the
// host's URL and queue the turns the model gives.
//
//   testhost::MessagesAPI api(*host);
//   api.Push(testhost::MessagesAPI::TextTurn("Hello."));
//   api.Push(testhost::MessagesAPI::ToolTurn("Write", {{"file_path", p}, {"content", "x"}}));
//
// Streamed calls take the queued turns in order (then a fixed closing
// answer). One-shot calls without "stream" (the daemon's own model calls)
// take the queued replies in order, then a short plain answer:
//
//   api.PushReply(testhost::MessagesAPI::TextReply("{\"a1\": {...}}"));
//   api.PushReply(testhost::Response::Text(529, "overloaded"), 2s);  // after 2 s
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testhost/reply_queue.h"
#include "testhost/testhost.h"

namespace testhost {

class MessagesAPI {
 public:
  // One streamed answer: server-sent events (name, data).
  using Turn = std::vector<std::pair<std::string, Json>>;

  explicit MessagesAPI(TestHost& host);

  void Push(Turn turn);
  // Streamed model calls received so far.
  int StreamedCalls() const;

  void PushReply(Response reply, Duration delay = Duration(0));
  // One-shot model calls received so far.
  int ReplyCalls() const;

  static Turn TextTurn(const std::string& text);
  static Turn ToolTurn(const std::string& tool, const Json& input);
  // A 200 one-shot answer with one text block.
  static Response TextReply(const std::string& text);

 private:
  struct State {
    std::mutex mu;
    std::deque<Turn> turns;
    int streamed = 0;
    int next_id = 0;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<ReplyQueue> replies_;
};

}  // namespace testhost
