// An exclusive advisory lock on a file, shared by every process and thread
// that locks the same path (flock on its own open file description), so a
// read-change-write of a file that several programs write stays whole.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace platform {

class FileLock {
 public:
  // Opens (creating, mode 0600) the lock file and waits for the exclusive
  // lock until ctx ends; a context that ends first gives its error.
  static base::Result<FileLock> Acquire(const std::string& path, const base::Context& ctx);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Gives the lock up early; the destructor does it otherwise.
  void Release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace platform
