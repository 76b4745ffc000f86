// Routing state that the hub keeps for wake routing: the loop gates, the
// routing evaluation log and the responder decisions.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace classifier {

// Gates that keep agents from waking each other in loops.
class LoopGates {
 public:
  explicit LoopGates(int message_cap = 20) : message_cap_(message_cap) {}
  // Records the agent this daemon serves, for the self filter.
  void SetSelf(const std::string& agent_id, const std::string& slug);
  std::string SelfID() const;
  std::string SelfSlug() const;
  int MessageCap() const { return message_cap_; }

 private:
  const int message_cap_;
  mutable std::mutex mu_;
  std::string self_id_;
  std::string self_slug_;
  std::map<std::string, int> edges_;  // per-thread edges
};

inline constexpr std::string_view kEvalLogFile = "eval.jsonl";

// The routing evaluation log: one JSON object a line, appended.
class EvalLog {
 public:
  explicit EvalLog(std::string path) : path_(std::move(path)) {}
  const std::string& Path() const { return path_; }
  // Appends one line (a JSON object without its line end).
  base::Error Append(std::string_view json_line);

 private:
  std::string path_;
  std::mutex mu_;
};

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
