// An owned file descriptor (a pipe end, mostly): closed when dropped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace platform {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }

  bool valid() const { return fd_ >= 0; }
  int get() const { return fd_; }
  int Release();
  void Close();

  // Up to n bytes; 0 at end of input. Retries interrupted reads.
  base::Result<size_t> Read(char* buf, size_t n);
  // Everything up to end of input.
  base::Result<std::string> ReadAll();
  // All of data (a closed reader gives an error, never a signal).
  base::Error WriteAll(std::string_view data);

 private:
  int fd_ = -1;
};

// A pipe: read end and write end, both close-on-exec.
struct Pipe {
  Fd read;
  Fd write;
};
base::Result<Pipe> MakePipe();

}  // namespace platform
