// The slots of the frame tasks: at most a fixed number of frames are handled
// at once. The reader takes a slot before it starts a frame's task and waits
// while none is free, so a burst from the host pushes back on the socket
// instead of growing the thread count, and no frame is dropped.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "base/sync.h"

namespace corund::daemon {

class FrameSlots {
 public:
  static constexpr size_t kDefaultLimit = 64;
  explicit FrameSlots(size_t limit = kDefaultLimit) : limit_(limit) {}

  // Waits for a free slot and takes it; false, with none taken, once stop
  // is raised.
  bool Take(const base::Signal& stop);
  // Gives a slot back (at the end of a frame's task).
  void Give();
  size_t InUse() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t used_ = 0;
};

}  // namespace corund::daemon
