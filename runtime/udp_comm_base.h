// One non-blocking IPv4 UDP socket bound to a random port of a range, never the port that
// the process bound last (so a transport's two sockets, or two channels, differ).
// Addresses are given and returned in host order; the conversion happens here.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/qz_os.h"

// Port bound last by any CUDPCommBase in the process (0 at load).
extern std::atomic<uint16_t> g_pre_port;

class CUDPCommBase {
 public:
  static constexpr int kRecvOversized = -3;

  CUDPCommBase() = default;
  // The socket is closed by close_socket(), not here.
  ~CUDPCommBase() = default;

  // 0, or -1 when no socket could be made. A second call on an open object returns 0 and
  // keeps its port; the first base and range stay for later calls.
  int open_socket(uint16_t base, uint16_t range, uint32_t receive_buffer, const char* name, uint32_t send_buffer);
  // Opens and binds another socket over this object's range: 0, or -1 (socket) -2 (bind)
  // -3 (non-blocking) -4 (receive buffer) -5 (send buffer); on -2 to -5 the descriptor is
  // left in `descriptor` for the owner to close.
  int init_socket(int64_t& descriptor, uint16_t& port, uint32_t receive_buffer, uint32_t send_buffer);
  uint16_t get_socket_port() const { return port_; }
  int64_t get_socket() const { return socket_; }

  // A socket argument of 0 means this object's own; the tag is ignored and the message id
  // only appears in log lines. Bytes sent, a negative platform result, -1 (no address)
  // or -2 (no socket).
  int sendmsg_to(const void* data, int length, const qz_sock_addr* address, uint32_t tag, uint32_t message_id,
                 int64_t socket = 0);
  // Sends the whole list `times` times in list order; the number of sends that went out.
  int sendmsg_to_adds(const void* data, int length, const qz_sock_addr* addresses, int count, int times,
                      uint32_t tag, uint32_t message_id, int64_t socket = 0);
  // One datagram: bytes received, -1 (no socket), -2 (nothing received) or -3 (a datagram
  // longer than `size` was taken and dropped, never handed on cut; the caller counts it
  // like any other datagram it took). The sender's port and address are stored in host order.
  int recvmsg_from(void* buffer, int size, qz_sock_addr& address, int64_t socket = 0);
  void close_socket();

 private:
  int64_t socket_ = 0;
  uint16_t port_ = 0;
  uint16_t base_ = 0;
  uint16_t range_ = 0;
};
