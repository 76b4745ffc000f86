// A loopback Gemini API on the test host, for running the real Gemini CLI
// against scripted model answers: start it with GOOGLE_GEMINI_BASE_URL at
// the host's URL, a dummy GEMINI_API_KEY and "-m <model>", and queue the
// turns the model gives.
//
//   testhost::GeminiAPI api(*host);
//   api.Push(testhost::GeminiAPI::TextTurn("Hello."));
//   api.Push(testhost::GeminiAPI::CallTurn("write_file", {{"file_path", p}, {"content", "x"}}));
//
// "streamGenerateContent" calls take the queued turns in order (then a
// fixed closing answer), answered as server-sent events; other model calls
// get a short plain answer.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "testhost/testhost.h"

namespace testhost {

class GeminiAPI {
 public:
  // One answer: the "parts" of the model's content.
  using Turn = Json;

  explicit GeminiAPI(TestHost& host);

  void Push(Turn turn);
  // Streamed model calls received so far.
  int StreamedCalls() const;

  static Turn TextTurn(const std::string& text);
  static Turn CallTurn(const std::string& function, const Json& args);

 private:
  struct State {
    std::mutex mu;
    std::deque<Turn> turns;
    int streamed = 0;
  };
  std::shared_ptr<State> state_;
};

}  // namespace testhost
