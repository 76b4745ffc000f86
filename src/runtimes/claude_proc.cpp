/*
 * Implements the process helpers: a fixed error for a missing claude program, the binary path
 * passed through unchanged, a mutex-guarded buffer that keeps only the newest bytes written, and a
 * line reader that refills one fixed buffer from a file descriptor and assembles lines across
 * reads. Next is called repeatedly; once Fill has stored an error, every later call returns that
 * error again without reading.
 */
#include "runtimes/claude_proc.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runtimes {

const base::Error& ErrClaudeNotInstalled() {
  static const base::Error err = base::Error::New("claude CLI not installed");
  return err;
}

std::string ResolveClaudeBinary(const std::string& path) { return path; }

size_t TailBuffer::Write(std::string_view data) {
  std::lock_guard<std::mutex> lock(mu_);
  // When the new data alone reaches the cap, the old content is dropped and only the data's last
  // max_ bytes stay; with max 4096, a 5000-byte write keeps bytes 904 to 4999.
  if (data.size() >= max_) {
    buf_.assign(data.substr(data.size() - max_));
  } else {
    buf_.append(data);
    // Trims from the front, so the oldest bytes are the ones lost.
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  // Reports the whole input as written even when part of it was discarded.
  return data.size();
}

std::string TailBuffer::String() const {
  std::lock_guard<std::mutex> lock(mu_);
  return buf_;
}

const base::Error& ClaudeLineReader::ErrEOF() {
  static const base::Error err = base::Error::New("EOF");
  return err;
}

ClaudeLineReader::ClaudeLineReader(int fd, size_t buffer_size, size_t max_line)
    : fd_(fd), max_line_(max_line), buf_(buffer_size, '\0') {}

bool ClaudeLineReader::Fill() {
  if (read_err_) return false;
  // Fill runs only once every buffered byte is consumed, so the buffer is reused from its start.
  start_ = end_ = 0;
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data(), buf_.size());
    if (n > 0) {
      end_ = static_cast<size_t>(n);
      return true;
    }
    // A zero-byte read is end of output, kept as ErrEOF so callers can tell it from a failed read.
    if (n == 0) {
      read_err_ = ErrEOF();
      return false;
    }
    if (errno == EINTR) continue;
    read_err_ = base::Error::New(std::string("read |0: ") + std::strerror(errno));
    return false;
  }
}

ClaudeLineReader::Line ClaudeLineReader::Next() {
  Line out;
  bool gathered = false;
  for (;;) {
    if (start_ == end_ && !Fill()) {
      out.err = read_err_;
      // A too-long line, or no bytes gathered since the last line end, gives only the error;
      // otherwise the unterminated tail is returned as a line together with the error.
      if (out.too_long || !gathered) {
        out.text.clear();
        return out;
      }
      out.has_line = true;
      return out;
    }
    const char* begin = buf_.data() + start_;
    const void* nl = std::memchr(begin, '\n', end_ - start_);
    size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - begin) : end_ - start_;
    if (!out.too_long) {
      // Past the cap the text is freed but the line is still consumed up to its newline, so the
      // next call starts on the following line; with a cap of 10, chunks of 6 and 6 bytes mark the
      // line too long on the second chunk.
      if (out.text.size() + len > max_line_) {
        out.too_long = true;
        out.text.clear();
        out.text.shrink_to_fit();
      } else {
        out.text.append(begin, len);
        gathered = true;
      }
    }
    start_ += len;
    if (nl) {
      ++start_;
      if (out.too_long) return out;
      // Only a line that ended in a newline loses a trailing carriage return; a final unterminated
      // line keeps it.
      if (!out.text.empty() && out.text.back() == '\r') out.text.pop_back();
      out.has_line = true;
      return out;
    }
  }
}

}  // namespace runtimes
