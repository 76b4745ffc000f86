// Project files the daemon is about to replace by renaming a new version
// over them (the dashboard's saves). The change watcher sees such a rename
// only as a file moved in, the same as a new file; a note made before the
// rename tells it the file was there, so that it reports a change.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace corund::daemon {

class ReplacedFiles {
 public:
  // Before the rename; path is relative to the project root, with "/".
  void Note(const std::string& path);
  // Whether a note for path was there; takes one away. A failed rename
  // takes its own note back this way.
  bool Take(const std::string& path);

 private:
  using Clock = std::chrono::steady_clock;
  // Notes nobody took (the watcher was not running, or the folder is not
  // watched) are dropped after a while, and never pile up past a bound.
  static constexpr std::chrono::seconds kKeep{60};
  static constexpr size_t kMaxNotes = 1024;

  struct Pending {
    int count = 0;
    Clock::time_point last;
  };
  std::mutex mu_;
  std::map<std::string, Pending> notes_;
};

}  // namespace corund::daemon
