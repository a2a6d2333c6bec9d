// The live peer notify's handlers over hostile datagrams: segment and index notices, their
// acknowledgements, PDFS notices and the subscription messages. Two common peers and a
// server peer are linked first; loopback sockets of this process stand for them, so all the
// notify answers stays here. The input is cut into datagrams (two length bytes, a flag
// byte, the datagram): bits 0-1 of the flag pick the sender (a common peer, the other one,
// the server peer, a stranger), bit 2 patches the header to name that sender with the code
// it must carry and the notices to name this channel, bits 4-7 then pick the message type;
// bit 3 moves the clock on and runs the notify's timers after the datagram.
#include <cstdint>
#include <cstring>
#include <vector>

#include "live/live_peer_notify.h"
#include "runtime/byte_order.h"
#include "runtime/qz_time.h"
#include "tests/live/support/live_notify_node.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/ptp_node.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

// The types the notify reads: Have, PDFS notice ack, PDFS notice, HaveContent (both kinds),
// their acks, Have ack, and the four subscription messages.
constexpr uint32_t kTypes[] = {4030, 4031, 4033, 4034, 4160, 4035, 4161, 4036, 4081, 4082, 4083, 4084};

struct World {
  qztest::FakeMonoClock clock;
  qztest::LiveNotifyNode node{0xB0B0000000000077ULL};
  qztest::LoopbackUdp sockets[3];
  Peer* peers[3] = {};
  qz_sock_addr addrs[4];
  bool ok = false;

  World() {
    if (!node.open(qztest::test_base_port(2), 50)) return;
    const uint8_t kinds[3] = {Peer::kKindCommon, Peer::kKindCommon, Peer::kKindServer};
    for (int i = 0; i < 3; ++i) {
      addrs[i] = qztest::loopback_addr(sockets[i].port());
      peers[i] = node.linkAnnounced(0xC100 + i, addrs[i], kinds[i], 0x7654321 + i);
    }
    addrs[3] = qz_sock_addr{2, 9, 0x7F000001};  // nobody's
    ok = peers[0] && peers[1] && peers[2];
  }
  void drain() {
    uint8_t buf[2048];
    for (auto& s : sockets)
      while (s.recv(buf, sizeof buf) >= 0) {
      }
  }
};

void patch(std::vector<uint8_t>& d, uint8_t flags, Peer* p) {
  if (d.size() < 52) return;
  qz::store_be32(d.data() + 4, 0x7d055ffd);
  qz::store_be32(d.data() + 8, 0x00010008);
  qz::store_be32(d.data() + 12, kTypes[(flags >> 4) % (sizeof kTypes / sizeof kTypes[0])]);
  if (p != nullptr) {
    qz::store_be64(d.data() + 16, p->connectId);
    qz::store_be32(d.data() + 24, p->ownCertifyCode);
  }
  qz::store_be32(d.data() + 48, static_cast<uint32_t>(d.size() - 52));
  // Notices name the channel where its hash belongs.
  const uint32_t type = qz::load_be32(d.data() + 12);
  const unsigned char* hash = qztest::notify_chan_hash();
  if ((type == 4034 || type == 4160 || type == 4030 || type == 4035 || type == 4161) && d.size() >= 80)
    std::memcpy(d.data() + 60, hash, 20);
  if (type == 4030 && d.size() >= 100) std::memcpy(d.data() + 80, hash, 20);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (!w->ok) return 0;
  size_t at = 0;
  while (at + 3 <= size) {
    size_t n = (static_cast<size_t>(data[at]) << 8) | data[at + 1];
    const uint8_t flags = data[at + 2];
    at += 3;
    if (n > size - at) n = size - at;
    std::vector<uint8_t> d(data + at, data + at + n);
    at += n;
    const int who = flags & 3;
    Peer* p = who < 3 ? w->peers[who] : nullptr;
    if ((flags & 4) != 0) patch(d, flags, p);
    qz_sock_addr from = w->addrs[who];
    w->node.task.engine.proc_msg(d.data(), static_cast<int>(d.size()), from);
    if ((flags & 8) != 0) {
      w->clock.advance(37u * ((flags >> 4) + 1));
      w->node.notify().ProcTimer_100ms(qz_clock());
      w->node.notify().onTimer(0);
    }
  }
  w->drain();
  w->node.down.clear();  // the recorded notices would grow with every run
  return 0;
}
