#include "runtimes/run_stream.h"

#include "agentproto/run.h"

namespace runtimes {

bool IsTerminal(const agentproto::Typed& ev) {
  return agentproto::As<agentproto::RunFinish>(ev) || agentproto::As<agentproto::RunError>(ev);
}

RunStream::RunStream(const base::Context& parent, size_t capacity) : events_(capacity) {
  auto [ctx, cancel] = base::WithCancel(parent);
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

RunStream::~RunStream() {
  // Releases the context's links to its parent.
  cancel_();
}

bool RunStream::Emit(RunEvent ev) {
  if (!ev) return false;
  // Nothing follows the terminal event, whether or not it reached the queue.
  if (IsTerminal(*ev)) {
    if (terminal_sent_.exchange(true)) return false;
  } else if (terminal_sent_.load()) {
    return false;
  }
  return !events_.Send(ctx_, std::move(ev));
}

void RunStream::End(base::Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
  }
  events_.Close();
  done_.Raise();
}

base::Error RunStream::Cancel() {
  if (!cancelled_.exchange(true)) cancel_();
  return {};
}

base::Error RunStream::Wait() {
  done_.Wait();
  std::lock_guard<std::mutex> lock(mu_);
  if (err_) return err_;
  if (cancelled_.load()) return base::ErrCanceled();
  return {};
}

}  // namespace runtimes
