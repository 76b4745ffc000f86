// A connected socket as Beast's synchronous stream: every call waits at
// most until the deadline, then ends with beast::error::timeout; a
// shutdown of the socket from another task ends a blocked call at once.
// Header only: a target that includes it links boost_net, as every user of
// Beast does.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/beast/core.hpp>

#include <cerrno>
#include <chrono>

namespace platform {

class PollStream {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PollStream(int fd) : fd_(fd) {}
  void ExpiresAfter(Clock::duration limit) { deadline_ = Clock::now() + limit; }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::beast::error_code& ec) {
    return Transfer(buffers, POLLIN, ec, [this](iovec* iov, int n) { return ::readv(fd_, iov, n); });
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
    return Transfer(buffers, POLLOUT, ec, [this](iovec* iov, int n) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(n);
      return ::sendmsg(fd_, &m, MSG_NOSIGNAL);
    });
  }
  // Beast's stream concepts also name the throwing forms; declared, never
  // defined, so a call would not link.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers);
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers);

 private:
  static constexpr int kMaxBuffers = 16;

  template <class Buffers, class Call>
  std::size_t Transfer(const Buffers& buffers, short events, boost::beast::error_code& ec, Call call) {
    namespace asio = boost::asio;
    ec = {};
    iovec iov[kMaxBuffers];
    int count = 0;
    auto end = asio::buffer_sequence_end(buffers);
    for (auto it = asio::buffer_sequence_begin(buffers); it != end && count < kMaxBuffers; ++it) {
      asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(b.data());
      iov[count].iov_len = b.size();
      ++count;
    }
    if (count == 0) return 0;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
      if (left <= 0) {
        ec = boost::beast::error::timeout;
        return 0;
      }
      pollfd p{fd_, events, 0};
      int ready = ::poll(&p, 1, static_cast<int>(left));
      if (ready < 0 && errno != EINTR) {
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
      if (ready <= 0) continue;
      ssize_t n = call(iov, count);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  int fd_;
  Clock::time_point deadline_{};
};

}  // namespace platform
