/*
 * Guards one run's event queue with mu_, so senders and Close never interleave: once Close has
 * run, Send and TrySend drop everything. The reply text has its own lock, text_mu_, so appending
 * text never waits behind a Send stalled on a full queue.
 */
#include "runtimes/opencode/serve_channel.h"

#include "base/format.h"
#include "runtimes/log.h"

namespace runtimes {

ServeChannel::ServeChannel(std::string run_id_in, RunInput input_in, std::string agent_slug_in, size_t capacity)
    : run_id(std::move(run_id_in)),
      input(std::move(input_in)),
      agent_slug(std::move(agent_slug_in)),
      ch_(capacity),
      last_event_at_(std::chrono::steady_clock::now()) {}

void ServeChannel::Send(RunEvent ev) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  // Stamped before the push, so a send that is then dropped still counts as activity.
  last_event_at_ = std::chrono::steady_clock::now();
  // Every sender holds mu_, so room seen here is still there for the push;
  // the timed wait (and its timer) is only for a queue that is full.
  if (ch_.Size() < ch_.Capacity()) {
    ch_.TrySend(std::move(ev));
    return;
  }
  // The record name is taken before ev is moved into the queue, for the log line.
  std::string name(ev->RecordName());
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), send_limit);
  if (ch_.Send(ctx, std::move(ev)))
    LogLine(base::Sprintf("opencode_serve: event channel full for runID=%s — dropping *agentproto.%s", run_id, name));
  cancel();
}

void ServeChannel::TrySend(RunEvent ev) {
  std::lock_guard lock(mu_);
  if (!closed_) ch_.TrySend(std::move(ev));
}

bool ServeChannel::Close() {
  // Send holds mu_ while it waits for room, so Close can wait up to send_limit behind it.
  std::lock_guard lock(mu_);
  if (closed_) return false;
  closed_ = true;
  ch_.Close();
  done_.Raise();
  return true;
}

bool ServeChannel::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void ServeChannel::RecordSessionError(const std::string& text) {
  // An empty text is ignored, so it never clears an error recorded earlier.
  if (text.empty()) return;
  std::lock_guard lock(mu_);
  session_err_ = text;
}

std::string ServeChannel::LastSessionError() const {
  std::lock_guard lock(mu_);
  return session_err_;
}

std::chrono::steady_clock::time_point ServeChannel::LastEventAt() const {
  std::lock_guard lock(mu_);
  return last_event_at_;
}

void ServeChannel::AppendText(std::string_view text) {
  std::lock_guard lock(text_mu_);
  text_.append(text);
}

std::string ServeChannel::Text() const {
  std::lock_guard lock(text_mu_);
  return text_;
}

}  // namespace runtimes
