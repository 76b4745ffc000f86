/*
 * Finds the local user owning the other end of a loopback TCP connection. LoopbackPeerUID reads
 * both ends of fd, then asks the kernel's socket diagnostics over a netlink socket for one TCP
 * socket, named by the address pair as seen from the peer's side. CopyEnd puts each end into the
 * request. Only the first message of the answer is read, and its owner uid is returned.
 */
#include "platform/peer_uid.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/sys_error.h"

namespace platform {
namespace {

// Header and request go out as a single datagram; nlmsg_len below covers the whole struct.
struct DiagRequest {
  nlmsghdr head;
  inet_diag_req_v2 req;
};

// The address and port of a socket address of either family, in the
// layout inet_diag_sockid wants (network byte order).
void CopyEnd(const sockaddr_storage& a, __be16* port, __be32* addr) {
  // Any other family is read as IPv6, so callers must have ruled out everything but AF_INET and
  // AF_INET6.
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    *port = in.sin_port;
    std::memcpy(addr, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
    *port = in6.sin6_port;
    std::memcpy(addr, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
}

}  // namespace

base::Result<uid_t> LoopbackPeerUID(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return SysError("getsockname", errno);
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return SysError("getpeername", errno);
  // The request carries one family, so both ends must share it; an IPv4 peer on an IPv6 socket is
  // refused here.
  if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) || peer.ss_family != local.ss_family)
    return base::Error::New("peer owner: not a TCP connection");

  // The peer's socket: its source is our peer, its destination us.
  DiagRequest r{};
  r.head.nlmsg_len = sizeof r;
  r.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  r.head.nlmsg_flags = NLM_F_REQUEST;
  r.req.sdiag_family = static_cast<__u8>(peer.ss_family);
  r.req.sdiag_protocol = IPPROTO_TCP;
  // Every bit set matches the socket in any TCP state, so a peer that has begun closing is still
  // found.
  r.req.idiag_states = ~0u;
  CopyEnd(peer, &r.req.id.idiag_sport, r.req.id.idiag_src);
  CopyEnd(local, &r.req.id.idiag_dport, r.req.id.idiag_dst);
  // No cookie is known, so the kernel matches on the address pair alone.
  r.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  r.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return SysError("peer owner: netlink socket", errno);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl, &r, sizeof r, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    int err = errno;
    ::close(nl);
    return SysError("peer owner: netlink send", err);
  }
  alignas(nlmsghdr) char buf[8192];
  ssize_t n;
  do n = ::recv(nl, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(nl);
  if (n < 0) return SysError("peer owner: netlink receive", err);
  auto* head = reinterpret_cast<nlmsghdr*>(buf);
  // Only the first message is looked at; a multi-part answer beyond it is ignored.
  if (!NLMSG_OK(head, static_cast<size_t>(n))) return base::Error::New("peer owner: short netlink answer");
  if (head->nlmsg_type == NLMSG_ERROR) {
    auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(head));
    // The kernel reports a negative errno in nlmsgerr, hence the negation.
    return SysError("peer owner: socket diagnostics", -e->error);
  }
  if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY || head->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return base::Error::New("peer owner: unexpected netlink answer");
  // The uid belongs to the socket found by the swapped pair, which is the peer's socket.
  return static_cast<uid_t>(static_cast<inet_diag_msg*>(NLMSG_DATA(head))->idiag_uid);
}

}  // namespace platform
