// The program's user-interface thread: actions posted from any task run
// one at a time on the thread that calls Run, until Quit.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace desktopapp {

class UiLoop {
 public:
  void Post(std::function<void()> action);
  void Quit();
  // Runs posted actions until Quit; actions posted after it are dropped.
  void Run();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  bool quit_ = false;
};

}  // namespace desktopapp
