// Datagrams per second through one CUDPCommBase socket's receive path, as a reactor input
// handler drains it: a sender thread keeps the socket fed over loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "runtime/udp_comm_base.h"

namespace {

void BM_UdpReceivePath(benchmark::State& state) {
  const int size = int(state.range(0));
  CUDPCommBase sock;
  if (sock.open_socket(42000, 1000, 4 << 20, "bench", 0) != 0) {
    state.SkipWithError("no socket");
    return;
  }
  // The thread below refers to this flag, the socket and the size by reference, so it has to end
  // before any of them goes.
  std::atomic<bool> stop{false};
  // The sender never waits for the receiver. Datagrams that find the socket's buffer full are
  // dropped by UDP and do not enter the count.
  std::thread sender([&] {
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(sock.get_socket_port());
    char data[1500] = {0};
    while (!stop.load(std::memory_order_relaxed)) {
      ::sendto(fd, data, size_t(size), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
    }
    ::close(fd);
  });
  char buf[2048];
  qz_sock_addr from{};
  int64_t received = 0;
  for (auto _ : state) {
    int n;
    // Spins until a datagram comes, so one iteration is one datagram received and any wait for the
    // sender is part of its time.
    while ((n = sock.recvmsg_from(buf, sizeof(buf), from)) <= 0) {
    }
    benchmark::DoNotOptimize(n);
    ++received;
  }
  // Stop, join, then close: the sender reads the port from the socket, and destroying a thread
  // that is still joinable would end the process.
  stop = true;
  sender.join();
  sock.close_socket();
  state.SetItemsProcessed(received);
  state.SetBytesProcessed(received * size);
}
BENCHMARK(BM_UdpReceivePath)->Arg(64)->Arg(1400)->UseRealTime();

}  // namespace
