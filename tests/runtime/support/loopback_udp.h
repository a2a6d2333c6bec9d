// Plain loopback UDP sockets for tests, made with the system calls directly so that the
// code under test is not used to check itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace qztest {

// A non-blocking UDP socket bound to 127.0.0.1 on a free port; closed on destruction.
class LoopbackUdp {
 public:
  LoopbackUdp();
  ~LoopbackUdp();
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  int fd() const { return fd_; }
  uint16_t port() const { return port_; }
  // Sends one datagram to 127.0.0.1:port; true when the whole datagram went out.
  bool send_to(uint16_t port, const void* data, size_t length) const;
  bool send_to(uint16_t port, const std::string& text) const { return send_to(port, text.data(), text.size()); }
  // One datagram, or -1 when none is waiting.
  long recv(void* buffer, size_t size) const;
  // Forgets the descriptor without closing it (the test closed it itself).
  void release() { fd_ = -1; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Polls `done` until it holds or `limit` passes; true when it held.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace qztest
