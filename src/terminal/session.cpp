#include "terminal/session.h"


#include "base/utf8.h"
#include "terminal/manager.h"
#include "terminal/utf8_tail.h"
#include "terminal/wire.h"

namespace terminal {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kReadSize = 32768;
constexpr size_t kOutQueue = 64;
// A data event keeps collecting queued chunks while it is smaller: large
// output goes out in few events.
constexpr size_t kJoinBelow = 65536;
constexpr auto kFinalFlushLimit = std::chrono::seconds(60);

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

Session::Session(Manager& m, std::string id, uint16_t cols, uint16_t rows)
    : m_(m), id_(std::move(id)), cols_(cols), rows_(rows) {}

void Session::run() {
  auto self = shared_from_this();
  platform::pty::Options opts;
  opts.Dir = m_.deps_.root;
  opts.Env = m_.deps_.env();
  {
    std::lock_guard<std::mutex> lock(mu_);
    opts.Cols = cols_;
    opts.Rows = rows_;
  }

  auto started = m_.deps_.start(opts);
  if (!started.ok()) {
    m_.log_->Error("terminal: shell failed to start", {{"term", id_}, {"err", started.error()}});
    // Killed or replaced meanwhile: nobody waits for this terminal.
    if (!m_.release(self)) return;
    emit(kData, OutputData(id_, StartFailureText(started.error().Message())));
    emit(kExit, ExitData(id_, kExitStartFailed));
    return;
  }
  Proc proc = *started;
  uint16_t cols, rows;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (stopped_) {
      lock.unlock();
      proc->Close().IgnoreError();  // always succeeds
      return;
    }
    proc_ = proc;
    cols = cols_;
    rows = rows_;
  }
  // A size asked for while the shell was starting.
  if (cols != opts.Cols || rows != opts.Rows) proc->Resize(cols, rows).IgnoreError();

  m_.log_->Info("terminal: shell started", {{"term", id_}, {"pid", proc->Pid()}});
  emit(kReady, ReadyData(id_));

  bool writer = m_.deps_.spawn("terminal-write", [self, proc] { self->writeInput(proc); });
  bool reader = writer && m_.deps_.spawn("terminal-read", [self, proc] { self->readOutput(proc); });
  if (!reader) stop();  // the owner is shutting down
  sendOutput();

  auto waited = proc->Wait();
  int code = waited.ok() ? *waited : 0;
  proc->Close().IgnoreError();
  bool stopped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped = stopped_;
  }
  if (m_.release(self) && !stopped) emit(kExit, ExitData(id_, code));
  // The writer waits for input that can no longer come.
  raiseQuit();
  m_.log_->Info("terminal: shell exited", {{"term", id_}, {"code", code}});
}

void Session::readOutput(Proc proc) {
  std::string buf(kReadSize, '\0');
  std::string carry;  // the start of a character the next read completes
  base::Error err;
  for (;;) {
    auto n = proc->Read(buf.data(), buf.size());
    if (!n.ok()) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    carry.append(buf.data(), *n);
    Utf8Split split = SplitUTF8Tail(carry);
    std::string tail(split.tail);
    carry.resize(split.complete.size());
    if (!carry.empty() && !putOutput(std::move(carry))) {
      carry.clear();  // quit: nothing more goes out
      break;
    }
    carry = std::move(tail);
  }
  if (!carry.empty()) putOutput(std::move(carry));
  if (err) m_.log_->Debug("terminal: read ended", {{"term", id_}, {"err", err}});
  std::lock_guard<std::mutex> lock(out_mu_);
  out_closed_ = true;
  out_cv_.notify_all();
}

bool Session::putOutput(std::string chunk) {
  std::unique_lock<std::mutex> lock(out_mu_);
  out_cv_.wait(lock, [&] { return quit_.load() || out_.size() < kOutQueue; });
  if (quit_.load()) return false;
  out_.push_back(std::move(chunk));
  out_cv_.notify_all();
  return true;
}

void Session::sendOutput() {
  std::string pending;
  // Set while a send has failed: the time to offer pending again.
  bool retrying = false;
  Clock::time_point retry_at{};
  for (;;) {
    bool ended = false;
    {
      std::unique_lock<std::mutex> lock(out_mu_);
      auto ready = [&] { return quit_.load() || !out_.empty() || out_closed_; };
      if (retrying) out_cv_.wait_until(lock, retry_at, ready);
      else out_cv_.wait(lock, ready);
      if (quit_.load()) return;
      if (!out_.empty()) {
        // One chunk always; more while the event is still small.
        do {
          if (pending.empty()) pending = std::move(out_.front());
          else pending += out_.front();
          out_.pop_front();
        } while (!out_.empty() && pending.size() < kJoinBelow);
        out_cv_.notify_all();  // room for the reader
      }
      ended = out_.empty() && out_closed_;
    }
    trimPending(pending);
    if (ended) {
      flushFinal(std::move(pending));
      return;
    }
    if (pending.empty()) continue;
    // Sent at once, whether new output came or the retry time is up; a
    // failure keeps everything for the next try.
    if (sendData(pending)) {
      pending.clear();
      retrying = false;
    } else {
      retrying = true;
      retry_at = Clock::now() + m_.deps_.retry;
    }
  }
}

void Session::flushFinal(std::string pending) {
  const auto deadline = Clock::now() + kFinalFlushLimit;
  while (!pending.empty()) {
    if (sendData(pending)) return;
    if (Clock::now() >= deadline) return;  // given up: the rest is dropped
    std::unique_lock<std::mutex> lock(out_mu_);
    if (out_cv_.wait_for(lock, m_.deps_.retry, [&] { return quit_.load(); })) return;
  }
}

bool Session::sendData(const std::string& pending) {
  // A failure is not logged: the retry would log it four times a second.
  base::Error err = sendLive(kData, OutputData(id_, pending));
  return !err || quit_.load();
}

void Session::emit(std::string_view event, const std::string& data_json) {
  if (base::Error err = sendLive(event, data_json))
    m_.log_->Debug("terminal: send failed", {{"event", std::string(event)}, {"err", err}});
}

base::Error Session::sendLive(std::string_view event, const std::string& data_json) {
  std::lock_guard<std::mutex> lock(send_mu_);
  if (halted_) return base::Error::New("terminal: stopped");
  return m_.deps_.send(std::string(event), data_json);
}

void Session::trimPending(std::string& pending) const {
  if (pending.size() <= m_.deps_.max_pending) return;
  size_t cut = pending.size() - m_.deps_.max_pending;
  while (cut < pending.size() && IsContinuation(pending[cut])) ++cut;
  pending.erase(0, cut);
}

void Session::queueInput(std::string bytes) {
  if (bytes.empty()) return;
  size_t dropped = 0;
  const char* why = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (writer_ended_) {
      dropped = bytes.size();
      why = "shell input closed";
    } else {
      size_t room = m_.deps_.max_input - input_bytes_;
      if (bytes.size() > room) {
        std::string_view kept = base::Utf8TruncateBytes(bytes, room);
        dropped = bytes.size() - kept.size();
        why = "input limit";
        bytes.resize(kept.size());
      }
      if (!bytes.empty()) {
        input_bytes_ += bytes.size();
        input_.push_back(std::move(bytes));
        input_cv_.notify_all();
      }
    }
  }
  if (dropped)
    m_.log_->Debug("terminal: input dropped", {{"term", id_}, {"bytes", dropped}, {"reason", why}});
}

void Session::writeInput(Proc proc) {
  for (;;) {
    std::vector<std::string> chunks;
    {
      std::unique_lock<std::mutex> lock(mu_);
      input_cv_.wait(lock, [&] { return quit_.load() || !input_.empty(); });
      if (quit_.load()) return;
      chunks.swap(input_);
      input_bytes_ = 0;
    }
    for (const auto& chunk : chunks) {
      if (proc->Write(chunk)) {
        // The shell takes no more input; holding it would only grow.
        std::lock_guard<std::mutex> lock(mu_);
        writer_ended_ = true;
        input_.clear();
        input_bytes_ = 0;
        return;
      }
    }
  }
}

void Session::resize(uint16_t cols, uint16_t rows) {
  Proc proc;
  {
    std::lock_guard<std::mutex> lock(mu_);
    cols_ = cols;
    rows_ = rows;
    proc = proc_;
  }
  if (proc) proc->Resize(cols, rows).IgnoreError();  // a closed terminal has no size to change
}

void Session::halt() {
  {
    std::lock_guard<std::mutex> lock(send_mu_);
    halted_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
  }
  raiseQuit();
}

void Session::stop() {
  std::call_once(stop_once_, [this] {
    halt();
    Proc proc;
    {
      std::lock_guard<std::mutex> lock(mu_);
      proc = proc_;
    }
    if (proc) proc->Close().IgnoreError();  // always succeeds
  });
}

void Session::raiseQuit() {
  quit_.store(true);
  // Each waiter checks quit under its own lock: taking the lock before the
  // wake-up means none can miss it.
  {
    std::lock_guard<std::mutex> lock(mu_);
    input_cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(out_mu_);
  out_cv_.notify_all();
}

}  // namespace terminal
