/*
 * Opens a UDP socket on a randomly drawn port and moves datagrams through it, converting addresses
 * between host and network order. open_socket settles the port range and leaves creation, binding
 * and options to init_socket; the descriptor becomes the object's own only once all of that has
 * succeeded. Sending and receiving fall back to that descriptor when the caller passes 0.
 * g_pre_port is shared by all objects in the process and steers each draw away from the port bound
 * last.
 */
#include "runtime/udp_comm_base.h"

#include <netinet/in.h>

#include <cerrno>

#include "runtime/log.h"
#include "runtime/qz_thread.h"

std::atomic<uint16_t> g_pre_port{0};

int CUDPCommBase::init_socket(int64_t& descriptor, uint16_t& port, uint32_t receive_buffer, uint32_t send_buffer) {
  descriptor = qz_sock_socket(true);
  // Descriptor 0 is refused too, since a socket value of 0 means "none" throughout this class.
  if (descriptor < 1) {
    QZ_LOG_LEVEL_ERR(1, "CCommBase failed to open socket!(%d,%d)", errno, int(descriptor));
    return -1;
  }
  int fd = int(descriptor);
  // Ports above 65535 do not exist: a range running past the end is cut there, so the
  // 16-bit sum never wraps round to low or privileged ports.
  uint32_t range = range_;
  // With base 65000 and range 1000 the sum is 66000, so the range becomes 536 and the highest
  // candidate is 65535.
  if (uint32_t(base_) + range > 65536u) range = 65536u - base_;
  uint16_t chosen = 0;
  int result = -1;
  // The range size only limits the number of draws. They are independent, so one port can come up
  // twice.
  uint32_t attempts = range == 0 ? 1 : range;
  for (uint32_t i = 0; i < attempts; ++i) {
    uint32_t offset = range == 0 ? 0 : uint32_t(qz_rand()) % range;
    uint16_t candidate = uint16_t(base_ + offset);
    // A skipped draw still uses up an attempt. If the range consists of just the port bound last,
    // result stays -1 and the call ends with -2.
    if (candidate == g_pre_port.load()) continue;
    result = qz_sock_bind(fd, qz_htons(candidate), qz_htonl(INADDR_ANY));
    if (result == 0) {
      chosen = candidate;
      break;
    }
  }
  // Port 0 counts as a failure, because binding it lets the system choose. An object whose range
  // was never set by open_socket ends up here.
  if (result != 0 || chosen == 0) {
    QZ_LOG_LEVEL_ERR(1, "CCommBase failed to bind socket!(%d)", result);
    return -2;
  }
  // port is written before the options are set, so callers must go by the return value and not by
  // a non-zero port.
  port = chosen;
  result = qz_sock_set_block(fd, false);
  if (result != 0) {
    QZ_LOG_LEVEL_ERR(1, "CCommBase failed to set NONBLOCK!(%d)", result);
    return -3;
  }
  if (receive_buffer != 0) {
    int size = int(receive_buffer);
    result = qz_sock_setopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    if (result != 0) {
      QZ_LOG_LEVEL_ERR(1, "CCommBase failed to set RCVBUF!(%d,%d,%u)", result, errno, receive_buffer);
      return -4;
    }
  }
  if (send_buffer != 0) {
    int size = int(send_buffer);
    result = qz_sock_setopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (result != 0) {
      QZ_LOG_LEVEL_ERR(1, "CCommBase failed to set SNDBUF!(%d,%d,%u)", result, errno, send_buffer);
      return -5;
    }
  }
  // Stored only after the whole set-up, so a socket that fails an option does not change which
  // port is avoided next.
  g_pre_port.store(port);
  return 0;
}

int CUDPCommBase::open_socket(uint16_t base, uint16_t range, uint32_t receive_buffer, const char* name,
                              uint32_t send_buffer) {
  if (socket_ != 0) return 0;
  if (base_ == 0) {
    base_ = base;
    range_ = range == 0 ? 1 : range;
  }
  if (name == nullptr) name = "";
  int64_t fd = 0;
  uint16_t port = 0;
  // Works on locals, so after a failure socket_ is still 0 and a later call can try again.
  if (init_socket(fd, port, receive_buffer, send_buffer) != 0) {
    // A socket that failed its set-up is of no use to anyone: close it here.
    if (fd > 0) qz_sock_close(int(fd));
    QZ_LOG_LEVEL_ERR(1, "CCommBase failed to init socket[%u][%s]!", unsigned(base), name);
    return -1;
  }
  socket_ = fd;
  port_ = port;
  QZ_LOG_LEVEL_RECORD(1, "CCommBase success to init socket[%u][%s]!", unsigned(base), name);
  return 0;
}

int CUDPCommBase::sendmsg_to(const void* data, int length, const qz_sock_addr* address, uint32_t, uint32_t message_id,
                             int64_t socket) {
  if (address == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "send msg(null addr),msg:%u", message_id);
    return -1;
  }
  if (socket == 0) socket = socket_;
  if (socket == 0) {
    QZ_LOG_LEVEL_ERR(1, "send msg(null socket),msg:%u", message_id);
    return -2;
  }
  // The 2 is AF_INET. The swapped values go into a copy, leaving the caller's address in host
  // order.
  qz_sock_addr to{2, qz_htons(address->port), qz_htonl(address->ip)};
  return qz_sock_sendto(int(socket), data, length, &to);
}

int CUDPCommBase::sendmsg_to_adds(const void* data, int length, const qz_sock_addr* addresses, int count, int times,
                                  uint32_t tag, uint32_t message_id, int64_t socket) {
  if (data == nullptr || length <= 0 || addresses == nullptr || count <= 0 || times <= 0) return 0;
  int sent = 0;
  for (int t = 0; t < times; ++t) {
    for (int i = 0; i < count; ++i) {
      // A failed send does not stop the rest. Three addresses sent twice go out as a, b, c, a, b,
      // c, and the result is at most 6.
      if (sendmsg_to(data, length, &addresses[i], tag, message_id, socket) > 0) ++sent;
    }
  }
  return sent;
}

int CUDPCommBase::recvmsg_from(void* buffer, int size, qz_sock_addr& address, int64_t socket) {
  if (socket == 0) socket = socket_;
  if (socket == 0) return -1;
  if (buffer == nullptr || size <= 0) return -2;
  sockaddr_in from{};
  socklen_t from_len = sizeof(from);
  // MSG_TRUNC makes the call report the datagram's real length.
  ssize_t n = ::recvfrom(int(socket), buffer, size_t(size), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &from_len);
  // This covers an empty datagram as well as an error or nothing waiting.
  if (n <= 0) return -2;
  // A 2000-byte datagram read into 1500 bytes gives n = 2000 although only 1500 were stored.
  // address is left untouched in this case.
  if (n > size) {
    // One per call: looping here would let a flood of them hold the caller's pass.
    QZ_LOG_LEVEL_ERR(1, "CCommBase drop oversized datagram(%d>%d)", int(n), size);
    return kRecvOversized;
  }
  address.port = qz_ntohs(from.sin_port);
  address.ip = qz_ntohl(from.sin_addr.s_addr);
  return int(n);
}

void CUDPCommBase::close_socket() {
  if (socket_ != 0) qz_sock_close(int(socket_));
  // The base and range stay, so a reopened object draws from the same ports; port_ keeps the old
  // number until then.
  socket_ = 0;
}
