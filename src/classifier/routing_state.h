// Responder decisions that the hub keeps for wake routing.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace classifier {

// Responder decisions per chat message, so the wake frames of one message
// share one decision. Works from its zero state.
class ResponderStore {
 public:
  // The decision recorded for a message, if any.
  bool Get(const std::string& message_id, std::string* decision);
  void Put(const std::string& message_id, std::string decision);
  size_t Size();

 private:
  std::mutex mu_;
  size_t limit_ = 0;  // 0: the default limit
  std::map<std::string, std::string> entries_;
  std::list<std::string> recency_;
};

}  // namespace classifier
