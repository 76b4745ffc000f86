// Noticing that the peer of a connected socket has gone away while nothing
// reads the socket: a server busy with a request learns that its client
// gave up (closed or reset the connection) and can abandon the work.
//
//   platform::HangupWatch watch;            // one task, one epoll set
//   uint64_t id = watch.Watch(fd, cancel);  // cancel runs on the watch's task
//   ... serve the request ...
//   watch.Forget(id);                       // cancel is not running and won't
//
// A peer that only shuts down its sending half (and still waits for the
// answer) counts as gone: HTTP clients do not do that.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace platform {

class HangupWatch {
 public:
  HangupWatch();
  // Joins the watch's task.
  ~HangupWatch();
  HangupWatch(const HangupWatch&) = delete;
  HangupWatch& operator=(const HangupWatch&) = delete;

  // Runs on_hangup once, on the watch's task, when the peer of fd closes or
  // resets the connection, or when the socket is shut down here. 0 when fd
  // cannot be watched (the caller goes on without the notice).
  uint64_t Watch(int fd, std::function<void()> on_hangup);
  // Stops watching; once it returns, on_hangup is not running and will not
  // run. Must come before fd is closed. 0 is ignored.
  void Forget(uint64_t id);

 private:
  void Run();

  int epoll_ = -1;
  int wake_ = -1;  // an eventfd that ends Run
  std::mutex mu_;
  std::condition_variable idle_;
  struct Entry {
    int fd;
    std::function<void()> on_hangup;
  };
  std::map<uint64_t, Entry> entries_;
  uint64_t next_ = 1;
  uint64_t running_ = 0;  // the id whose on_hangup runs now
  std::thread task_;
};

}  // namespace platform
