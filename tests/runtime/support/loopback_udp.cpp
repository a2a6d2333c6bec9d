/*
 * Wraps one UDP socket for its whole life: the constructor binds it, reads back its port and makes
 * it non-blocking, and the destructor closes it. As receiving never waits, tests can pair it with
 * the polling helper.
 */
#include "tests/runtime/support/loopback_udp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

namespace qztest {

LoopbackUdp::LoopbackUdp() {
  fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 in the zeroed address asks the kernel for a free one.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof(addr);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
}

LoopbackUdp::~LoopbackUdp() {
  // After release() the descriptor is -1 and is left alone, since its number may already belong to
  // another file.
  if (fd_ >= 0) ::close(fd_);
}

bool LoopbackUdp::send_to(uint16_t port, const void* data, size_t length) const {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return ::sendto(fd_, data, length, 0, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == long(length);
}

long LoopbackUdp::recv(void* buffer, size_t size) const {
  long n = ::recv(fd_, buffer, size, 0);
  // A result of 0 is an empty datagram, distinct from -1.
  return n < 0 ? -1 : n;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so even a zero limit gives it one chance.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace qztest
