// One open run on the serve session: its event queue, the signal that it
// ended, the last session error it saw and the text of its reply.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "base/sync.h"
#include "runtimes/runtime.h"

namespace runtimes {

class ServeChannel {
 public:
  ServeChannel(std::string run_id, RunInput input, std::string agent_slug, size_t capacity);

  const std::string run_id;
  const RunInput input;
  const std::string agent_slug;

  EventQueue& Queue() { return ch_; }
  const base::Signal& Done() const { return done_; }

  // Puts ev on the queue, waiting at most 5 s for room (the channel lock
  // held throughout), then drops it with a log line; nothing once closed.
  void Send(RunEvent ev);
  // Puts ev on the queue only when there is room at once.
  void TrySend(RunEvent ev);
  // Ends the run: the queue and Done close once; false when already closed.
  bool Close();
  bool Closed() const;

  // Set before a finish or an error of the stream goes on the queue: from
  // then on the turn is over inside OpenCode.
  void MarkEnding() { ending_ = true; }
  bool Ending() const { return ending_; }

  void RecordSessionError(const std::string& text);
  std::string LastSessionError() const;
  std::chrono::steady_clock::time_point LastEventAt() const;

  void AppendText(std::string_view text);
  std::string Text() const;

  // How long Send waits for room; tests shorten it.
  std::chrono::nanoseconds send_limit = std::chrono::seconds(5);

 private:
  EventQueue ch_;
  base::Signal done_;
  mutable std::mutex mu_;
  bool closed_ = false;
  std::atomic<bool> ending_{false};
  std::string session_err_;
  std::chrono::steady_clock::time_point last_event_at_;
  mutable std::mutex text_mu_;
  std::string text_;
};

}  // namespace runtimes
