/*
 * Runs the shared handle logic: Emit fills a bounded queue, and Cancel ends a context derived from
 * the parent. End stores the error, closes the queue, then raises the done signal that Wait blocks
 * on. StartRunTask runs the task on a thread owned by the returned handle. An exception escaping
 * the task becomes a RunError event plus an End with the same text.
 */
#include "runtimes/run_stream.h"

#include <exception>
#include <system_error>
#include <thread>

#include "agentproto/run.h"
#include "base/format.h"
#include "runtimes/log.h"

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
    // The exchange lets just one terminal event through even under a race. It is marked before
    // Send, so a terminal event that fails to queue still blocks later events.
    if (terminal_sent_.exchange(true)) return false;
  } else if (terminal_sent_.load()) {
    return false;
  }
  // Send waits on ctx_, so once Cancel or the parent ends it, a full queue stops blocking the run.
  return !events_.Send(ctx_, std::move(ev));
}

void RunStream::End(base::Error err) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A second End keeps the first error, e.g. when the task ended the run and then threw.
    if (ended_) return;
    ended_ = true;
    err_ = std::move(err);
  }
  // The queue closes before done_ is raised, so Wait never returns with the queue still open.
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
  // A run error takes precedence over cancellation.
  if (cancelled_.load()) return base::ErrCanceled();
  return {};
}

namespace {

// The handle of a run whose task runs on a thread the handle owns.
class RunTaskHandle final : public RunHandle {
 public:
  explicit RunTaskHandle(std::shared_ptr<RunStream> stream) : stream_(std::move(stream)) {}
  ~RunTaskHandle() override {
    // Cancelling first frees a task blocked in Emit, so the join can finish.
    stream_->Cancel().IgnoreError();  // never fails
    if (task_.joinable()) task_.join();
  }

  base::Error Cancel() override { return stream_->Cancel(); }
  EventQueue& Events() override { return stream_->Events(); }
  base::Error Wait() override { return stream_->Wait(); }

  std::thread task_;

 private:
  std::shared_ptr<RunStream> stream_;
};

void EndAfterException(RunStream& s, const std::string& run_id, const std::string& prefix, const std::string& what) {
  const std::string msg = prefix + ": run failed: " + what;
  LogLine(base::Sprintf("%s: run=%s failed: %s", prefix, run_id, what));
  auto ev = std::make_unique<agentproto::RunError>();
  ev->TaskID = run_id;
  ev->Message = msg;
  s.Emit(std::move(ev));
  s.End(base::Error::New(msg));
}

}  // namespace

base::Result<std::shared_ptr<RunHandle>> StartRunTask(std::shared_ptr<RunStream> stream, std::string run_id,
                                                      std::string failure_prefix, std::function<void()> task) {
  auto handle = std::make_shared<RunTaskHandle>(stream);
  const std::string name = failure_prefix;
  try {
    handle->task_ = std::thread([stream = std::move(stream), run_id = std::move(run_id),
                                 prefix = std::move(failure_prefix), task = std::move(task)] {
      // Nothing a run meets may end the daemon: whatever escapes the run is
      // its error.
      try {
        task();
      } catch (const std::exception& e) {
        EndAfterException(*stream, run_id, prefix, e.what());
      } catch (...) {
        EndAfterException(*stream, run_id, prefix, "unknown exception");
      }
    });
  } catch (const std::system_error& e) {
    return base::Errorf("%s: start run: %s", name, e.what());
  }
  return std::shared_ptr<RunHandle>(std::move(handle));
}

}  // namespace runtimes
