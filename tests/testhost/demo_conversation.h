// One short chat conversation played by the test host, for the demo: a
// person's message to the demo agent, the agent's run through Claude Code on
// the host's loopback Messages API, one chat tool call (a reaction) and the
// reply in the channel. Each step is told as one readable line.
//
//   testhost::DemoConversation talk(*host, say);  // scripts the routes
//   ...                                           // the daemon connects
//   // the conversation runs on its own thread once a connection is attested;
//   // the destructor stops and joins it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "testhost/messages_api.h"
#include "testhost/testhost.h"

namespace testhost {

class DemoConversation {
 public:
  using Say = std::function<void(const std::string&)>;

  // The agent the message addresses and the channel it is posted in.
  static constexpr const char* kAgentID = "demo-agent";
  static constexpr const char* kChannelID = "demo-channel";

  DemoConversation(TestHost& host, Say say);
  ~DemoConversation();
  DemoConversation(const DemoConversation&) = delete;
  DemoConversation& operator=(const DemoConversation&) = delete;

 private:
  void Play();
  // Waits for pred, a little at a time so that the destructor can end the wait.
  template <typename T, typename Wait>
  std::optional<T> Await(Wait wait);

  TestHost& host_;
  Say say_;
  MessagesAPI model_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testhost
