// Datagrams per second from a loopback sender through a VOD tracker's transport to the
// VOD host's handler (unmasking, the protocol lookup, the tracker's callback), beside a
// plain recvfrom loop on a socket fed the same way: the ratio of the two items/s figures
// is what the route costs over the kernel's receive path.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"
#include "runtime/select_reactor.h"
#include "vod/i_vod_tracker_host.h"
#include "vod/vod_tracker.h"

namespace {

// Counts what the transport routes; nothing else.
class CountingHost : public IVodTrackerHost {
 public:
  // The three message callbacks share one counter, so a datagram counts once whichever of them the
  // transport picks; the benchmark's loop waits for that counter to move.
  void proc_msg_p2p_manage(unsigned char*, int, qz_sock_addr&, uint8_t) override { ++count; }
  void proc_msg_ptp_client(unsigned char*, int, qz_sock_addr&, uint8_t) override { ++count; }
  void proc_msg_ptp_server(unsigned char*, int, qz_sock_addr&, uint8_t) override { ++count; }
  void notify_peers(unsigned char*, vs_vector&, uint32_t, uint32_t) override {}
  void notify_SDPRequest(unsigned char*, uint64_t, qz_sock_addr*, uint32_t, uint32_t, const char*, uint32_t,
                         uint8_t) override {}
  void addrNotify(Qz_List<ChannelGroupNode>&) override {}
  void clear_chan(const unsigned char*) override {}
  void requestInfoToPlay(const unsigned char*) override {}
  void notifyReceverEvent(int, const char*, const char*) override {}
  void onExternIPChange(qz_sock_addr&) override {}
  uint32_t getPlayingChanLockCid(uint64_t*, uint32_t) override { return 0; }
  uint32_t getCommPeerTotal() override { return 0; }
  uint64_t getGlobalConnectId() override { return 0; }
  // The length is zeroed with the null pointer, so a caller that goes by either sees no account.
  unsigned char* getAccountId(uint16_t* length) override {
    *length = 0;
    return nullptr;
  }
  const char* getTrackerToken() override { return nullptr; }
  unsigned char* getMsgSendBufS(uint32_t& size) override {
    size = 0;
    return nullptr;
  }
  int64_t count = 0;
};

// A thread that keeps sending one masked piece datagram of `size` bytes to 127.0.0.1:port.
class Sender {
 public:
  // `size` has to lie between 48 and 1500: the masked header ends at byte 48 and the buffer holds
  // 1500. The benchmarks send 64 and 1400.
  Sender(uint16_t port, int size) {
    thread_ = std::thread([this, port, size] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      to.sin_port = htons(port);
      uint8_t data[1500] = {0};
      const uint32_t word = 0x01020304;
      // The mask word travels in clear in bytes 0 to 3; the protocol id goes into bytes 4 to 7
      // before the masking below, which covers bytes 4 to 47 and so hides the id too.
      qz::store_be32(data, word);
      qz::store_be32(data + 4, kQzPttServerProtocolId);
      P2PUtils::randDatOrd(word, data + 4, 44);  // a piece header masked as senders do
      while (!stop_.load(std::memory_order_relaxed))
        ::sendto(fd, data, size_t(size), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to));
      ::close(fd);
    });
  }
  // The thread reads stop_ through `this`, so it must be joined before the members go.
  ~Sender() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_VodTrackerRoute(benchmark::State& state) {
  qz_select_reactor reactor;
  if (reactor.open(50, 20, "vodbench", nullptr) != 0) {
    state.SkipWithError("no reactor");
    return;
  }
  // Declared before the tracker, which keeps its address, so the host is destroyed after the
  // tracker.
  CountingHost host;
  CVodTracker tracker(TrackerBase::KIND_VOD);
  tracker.set_host(&host);
  tracker.transport().set_local_port("43000:1000");
  if (tracker.initialize(&reactor, nullptr, "127.0.0.1:9") != 0) {
    state.SkipWithError("no transport");
    return;
  }
  Sender sender(tracker.transport().get_socket_port(), int(state.range(0)));
  const long fd = static_cast<long>(tracker.transport().main_socket());
  for (auto _ : state) {
    // One turn lasts until the counter moves, because a call may find no datagram to route. A call
    // may also route several: if the count goes from 10 to 13, that is one turn but three items,
    // which is why the items below come from the counter and not from the iterations.
    const int64_t before = host.count;
    while (host.count == before) tracker.transport().handle_input(fd);
  }
  state.SetItemsProcessed(host.count);
  tracker.close(true);
}
// Wall-clock time is used since the datagrams come from another thread; the baseline below has the
// same sizes and clock, so the two rates compare.
BENCHMARK(BM_VodTrackerRoute)->Arg(64)->Arg(1400)->UseRealTime();

void BM_PlainRecvLoop(benchmark::State& state) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int rcv = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  socklen_t len = sizeof me;
  // The port is left at 0 for the kernel to choose, and getsockname reads it back for the sender.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len) != 0) {
    state.SkipWithError("no socket");
    ::close(fd);
    return;
  }
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  Sender sender(ntohs(me.sin_port), int(state.range(0)));
  uint8_t buf[2048];
  int64_t received = 0;
  for (auto _ : state) {
    sockaddr_in from{};
    // recvfrom overwrites the length, so it is set again before each retry.
    socklen_t fl = sizeof from;
    while (::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl) <= 0) fl = sizeof from;
    benchmark::DoNotOptimize(buf[0]);
    ++received;
  }
  state.SetItemsProcessed(received);
  ::close(fd);
}
BENCHMARK(BM_PlainRecvLoop)->Arg(64)->Arg(1400)->UseRealTime();

}  // namespace
