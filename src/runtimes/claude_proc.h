// The pieces of running an agent program that the Claude Code runtime, the
// ACP runtimes and the one-shot completion share: finding the program, the
// bounded tail of its standard error, and its stdout read line by line with
// a cap on a line's size.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace runtimes {

// "claude CLI not installed".
const base::Error& ErrClaudeNotInstalled();

// The program to start for a path found on the PATH. (On Windows an npm
// command shim is replaced by the executable it wraps; here every path is
// started as it is.)
std::string ResolveClaudeBinary(const std::string& path);

// The last max bytes written to it; safe for concurrent use.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max = 4096) : max_(max) {}
  size_t Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string buf_;
};

// Lines longer than this are skipped (large tool results arrive as one line).
constexpr size_t kClaudeMaxLine = 33554432;

// Reads lines from a file descriptor through one buffer of 64 KiB.
class ClaudeLineReader {
 public:
  explicit ClaudeLineReader(int fd, size_t buffer_size = 65536, size_t max_line = kClaudeMaxLine);

  struct Line {
    std::string text;
    bool too_long = false;
    base::Error err;  // end of output is ErrEOF()
    bool has_line = false;
  };
  // One line without its "\n" or "\r\n". A line over the cap gives
  // too_long and no text; a read error (end of output included) before the
  // line end gives the partial line, if any, with the error.
  Line Next();

  static const base::Error& ErrEOF();  // "EOF"

 private:
  bool Fill();
  int fd_;
  size_t max_line_;
  std::string buf_;
  size_t start_ = 0, end_ = 0;
  base::Error read_err_;
};

}  // namespace runtimes
