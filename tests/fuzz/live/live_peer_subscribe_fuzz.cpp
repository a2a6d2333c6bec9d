// The live peer notify's handlers on a node in the middle of a subscription decision: it
// waits for a better-placed common peer's PDFS notice on a segment whose index and server
// copy it knows, so the PDFS and subscription handlers run past their segment and state
// checks; CDN index texts go in too. Hostile peer-control datagrams go through the P2P
// engine's routing. A flag byte first: bits 0-3 pick a handled message type, written into
// the header with a known sender's id and code and a consistent body length when bit 4 is
// set; bit 5 sends from the server peer, else from a common peer (bit 6 picks which); with
// bits 4-6 all set the rest is a CDN index instead; bit 7 runs the 100 ms and one-second
// ticks. A new segment comes under decision every 64 inputs.
#include <cstdint>
#include <vector>

#include "live/live_peer_notify.h"
#include "live/live_ptp_client.h"
#include "runtime/byte_order.h"
#include "runtime/engine_version.h"
#include "runtime/qz_time.h"
#include "tests/live/support/live_notify_node.h"

namespace {

const uint32_t kTypes[16] = {4030, 4031, 4033, 4034, 4160, 4035, 4161, 4036,
                             4081, 4082, 4083, 4084, 4030, 4034, 4082, 4083};

struct World {
  qztest::LiveNotifyNode node{0x7000000000000010ULL};
  Peer* below = nullptr;
  Peer* above = nullptr;
  Peer* server = nullptr;
  qz_sock_addr belowAddr{2, 9, 0x7F000001};
  qz_sock_addr aboveAddr{2, 11, 0x7F000001};
  qz_sock_addr serverAddr{2, 13, 0x7F000001};
  uint32_t ts = 50;
  uint32_t runs = 0;

  World() {
    qz_fill_engine_info();
    CLivePeerNotify::set_live_res_notify_param("100");
    // Nothing runs the loop: the handlers are called here; sends go to closed loopback ports.
    node.open(47000, 2000);
    below = node.linkAnnounced(0x7000000000000001ULL, belowAddr, Peer::kKindCommon, 0x1111);
    above = node.linkAnnounced(0x7FFF000000000001ULL, aboveAddr, Peer::kKindCommon, 0x2222);
    server = node.linkAnnounced(0x5E5E000000000001ULL, serverAddr, Peer::kKindServer, 0x3333);
    decide();
  }
  // A new segment under decision: index and server copy known, one common peer above.
  void decide() {
    CLivePeerNotify& n = node.notify();
    n.meShare.setNotifyM3U8Idx(ts, nullptr);
    if (PeerLiveSharing* r = n.getPeerShare(server->connectId)) r->pushTs(ts, 0, 1);
    Peer* found[8] = {nullptr};
    uint32_t type = 0, waitMs = 4000;
    uint8_t hash[20] = {0};
    n.selectPeer(ts, 2, found, &type, waitMs, hash, 0, 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  CLivePeerNotify& n = w->node.notify();
  if ((flags & 0x70) == 0x70) {
    unsigned char* text = d.data();
    n.procIndexFromCdn(text, static_cast<uint32_t>(d.size()), 10, 1);
  } else {
    Peer* p = (flags & 0x20) != 0 ? w->server : ((flags & 0x40) != 0 ? w->above : w->below);
    const qz_sock_addr& at = p == w->server ? w->serverAddr : (p == w->above ? w->aboveAddr : w->belowAddr);
    if ((flags & 0x10) != 0 && d.size() >= 52) {
      qz::store_be32(d.data(), 0);
      qz::store_be32(d.data() + 4, 0x7d055ffd);
      qz::store_be32(d.data() + 8, 0x00010008);
      qz::store_be32(d.data() + 12, kTypes[flags & 15]);
      qz::store_be64(d.data() + 16, p->connectId);
      qz::store_be32(d.data() + 24, p->ownCertifyCode);
      qz::store_be32(d.data() + 48, static_cast<uint32_t>(d.size() - 52));
    }
    qz_sock_addr from = at;
    w->node.task.engine.proc_msg(d.data(), static_cast<int>(d.size()), from);
  }
  if ((flags & 0x80) != 0) {
    n.ProcTimer_100ms(qz_clock());
    n.onTimer(0);
    w->node.storage.handle_event();
  }
  // What the recording download engine kept, and the transfers subscriptions started.
  w->node.down.clear();
  w->node.down.subscribed.clear();
  if (++w->runs % 64 == 0 || w->node.trans().client.taskCount() > 4) {
    w->node.trans().client.cleanRecvEnv();
    ++w->ts;
    w->decide();
  }
  return 0;
}
