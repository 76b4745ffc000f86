// Scripted answers for the test host's loopback model endpoints.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

#include "testhost/testhost.h"

namespace testhost {

// Queued answers of a model endpoint, each with a delay before it is sent.
// The host answers on one thread, so a delayed answer holds back every
// other request for that long: keep delays short.
class ReplyQueue {
 public:
  void Push(Response reply, Duration delay = Duration(0));
  // The next answer (or `fallback`), after its delay; counts the call.
  Response Next(const Response& fallback);
  int Calls() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<Response, Duration>> replies_;
  int calls_ = 0;
};

}  // namespace testhost
