// libFuzzer target: any bytes an ACP agent writes go through the
// connection's line reader and dispatcher and, as "session/update"
// params, through the update translator, without crashing, hanging or
// tripping the sanitizers; a call waiting meanwhile still ends when the
// agent's output ends.
//
// One input should cost microseconds, not thread starts: the waiting call
// runs on one long-lived caller thread, the input is written into a pipe
// (from a thread of its own only when it would not fit the pipe's buffer)
// and the read loop runs on the fuzzer's own thread. The call is sent
// before the input is read, so an input may answer it (id 1) as an agent
// would.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/fd.h"
#include "runtimes/acp/acp_conn.h"
#include "runtimes/acp/acp_translator.h"

namespace {

// The long-lived thread that makes one call per input on the connection it
// is handed and reports when the call has been sent and when it has ended.
class Caller {
 public:
  Caller() : thread_([this] { Loop(); }) { thread_.detach(); }

  // Starts the call on conn; returns once its request has been written.
  void Start(std::shared_ptr<runtimes::ACPConn> conn) {
    std::unique_lock<std::mutex> lock(mu_);
    conn_ = std::move(conn);
    sent_ = ended_ = false;
    cv_.notify_all();
    cv_.wait(lock, [&] { return sent_ || ended_; });
  }

  // Waits for the call to end.
  void Wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
  }

  // Called by the connection's writer with the call's request line.
  void Sent() {
    std::lock_guard<std::mutex> lock(mu_);
    sent_ = true;
    cv_.notify_all();
  }

 private:
  void Loop() {
    for (;;) {
      std::shared_ptr<runtimes::ACPConn> conn;
      {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait(lock, [&] { return conn_ != nullptr; });
        conn = std::move(conn_);
        conn_ = nullptr;
      }
      auto got = conn->Call(base::Context(), "session/prompt", base::json::Value::object());
      (void)got;
      conn.reset();
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<runtimes::ACPConn> conn_;
  bool sent_ = false, ended_ = false;
  std::thread thread_;
};

Caller& TheCaller() {
  static auto* caller = new Caller();  // lives as long as the fuzzer
  return *caller;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace runtimes;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  Caller& caller = TheCaller();

  ACPTranslator translator("run-f", "agent-f", "/proj", std::make_shared<EditedFilesTracker>("/proj"));
  (void)translator.Update(in);
  // The first line written is the call's request; later ones are the
  // answers to the agent's requests.
  auto request_sent = std::make_shared<bool>(false);
  auto conn = std::make_shared<ACPConn>([&caller, request_sent](std::string_view) {
    if (!*request_sent) {
      *request_sent = true;
      caller.Sent();
    }
    return base::Error();
  });
  conn->SetHandlers(
      [&translator](const std::string& method, const base::json::Value& params) {
        if (method == "session/update") (void)translator.Update(params);
      },
      [](const std::string&, const base::json::Value&) { return ACPConn::Answer{}; });

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  platform::Fd read_end(fds[0]), write_end(fds[1]);
  caller.Start(conn);

  const int room = ::fcntl(write_end.get(), F_GETPIPE_SZ);
  if (room > 0 && size <= static_cast<size_t>(room)) {
    (void)write_end.WriteAll(in);
    write_end.Close();
    conn->ReadLoop(read_end.get());
  } else {
    std::thread writer([&] {
      (void)write_end.WriteAll(in);
      write_end.Close();
    });
    conn->ReadLoop(read_end.get());
    writer.join();
  }
  caller.Wait();
  if (!conn->Closed()) std::abort();
  (void)translator.Finish("end_turn", std::nullopt);
  // The agent's requests are answered on tasks of their own; each holds the
  // connection until it is done.
  while (conn->RequestsInFlight() > 0 || conn.use_count() > 1) std::this_thread::yield();
  return 0;
}
