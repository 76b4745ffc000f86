// The three host calls behind a permission question: ask (post the question
// block), await (long-poll for the chat's answer) and answer (settle a
// question the daemon ended itself).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "permguard/guard.h"

namespace permguard::detail {

// What ask and await report besides the user's own choice.
inline constexpr const char* kTimeout = "timeout";
// The question never reached the user (the host refused or could not be
// reached, or does not know the question).
inline constexpr const char* kUnasked = "unasked";

class HostQuestions {
 public:
  HostQuestions(const Guard& guard, const Who& who);

  // Posts the question block; an error for a transport failure or a status
  // of 300 or more ("host returned %d").
  base::Error Ask(const base::Context& ctx, const std::string& question_id, const permissions::Decision& d,
                  const std::string& agent_name) const;

  // Long-polls until it has a value for `out` (the first selected answer,
  // "deny" or kUnasked) or ctx ends (then sends nothing).
  void Await(const base::Context& ctx, const std::string& question_id, base::BoundedQueue<std::string>& out) const;

  // Settles the question on the host with a 15 s deadline of its own;
  // failures are logged. `reason` only for "cancelled".
  void Settle(const std::string& question_id, const std::string& status, const std::string& answer,
              const std::string& reason) const;

 private:
  base::Result<httpclient::Response> Send(const base::Context& ctx, httpclient::Request req) const;
  std::string ChannelURL(const std::string& call) const;

  HttpDo do_;
  Who who_;
  std::chrono::nanoseconds poll_pause_;
  std::chrono::nanoseconds retry_pause_;
};

// Channel ids come from the host; one that would not stay a single path
// segment ("", ".", "..") cannot be asked in.
bool UsableChannelID(const std::string& id);

}  // namespace permguard::detail
