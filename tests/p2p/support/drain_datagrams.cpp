/*
 * Empties loopback sockets for tests, into byte vectors or through a transport's input handler,
 * until polling brings nothing more.
 */
#include "tests/p2p/support/drain_datagrams.h"

#include <time.h>

#include "p2p/chan_comm.h"
#include "tests/runtime/support/loopback_udp.h"

namespace qztest {

std::vector<std::vector<uint8_t>> drain_datagrams(LoopbackUdp& sock) {
  std::vector<std::vector<uint8_t>> out;
  uint8_t buf[2048];
  // With nothing received it gives up after 50 misses, about 10 ms; once something arrived, the
  // sixth miss in a row ends it.
  for (int idle = 0; idle < 50;) {
    long n = sock.recv(buf, sizeof buf);
    if (n < 0) {
      // Loopback delivers at once; a short pause catches the last datagrams of a burst.
      ++idle;
      struct timespec ts = {0, 200000};
      nanosleep(&ts, nullptr);
      if (!out.empty() && idle > 5) break;
      continue;
    }
    out.emplace_back(buf, buf + n);
    idle = 0;
  }
  return out;
}

int drain_transport(CChanComm& comm) {
  int before = comm.down().sum;
  for (;;) {
    int n = comm.down().sum;
    comm.handle_input(static_cast<long>(comm.main_socket()));
    if (comm.down().sum == n) break;
  }
  return comm.down().sum - before;
}

}  // namespace qztest
