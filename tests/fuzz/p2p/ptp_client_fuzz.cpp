// The piece client's message handler on hostile datagrams. A flag byte first: bit 0 patches
// the header so the datagram names a running task with the right peer, code and cc (the
// deep checks then see the rest as it came); bit 1 sends it as the server peer; bit 2 runs
// one client tick afterwards (tasks end and are reported).
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/ptp_defs.h"
#include "runtime/byte_order.h"
#include "tests/p2p/support/ptp_node.h"

namespace {

struct World {
  qztest::PtpNode node{0xF00DULL};
  Peer* peer = nullptr;
  Peer* up = nullptr;
  uint32_t ts = 0;
  qz_sock_addr peerAddr{2, 4000, 0x7F000001};
  qz_sock_addr upAddr{2, 4001, 0x7F000001};

  World() {
    node.openDetached();  // nothing leaves: sends fail quietly
    peer = node.links.add(0xBEEFULL, peerAddr, Peer::kKindCommon);
    up = node.links.add(0x5EEDULL, upAddr, Peer::kKindServer);
  }
  DownloadTask* task() {
    CPTPClient& c = node.trans.client;
    if (c.taskCount() == 0 || c.taskCount() > 4) {
      c.clearDownTask();
      node.download(++ts, {up, peer});
    }
    return c.tasks().front();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 1) return 0;
  uint8_t flags = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  DownloadTask* t = w->task();
  bool fromUp = (flags & 2) != 0;
  Peer* p = fromUp ? w->up : w->peer;
  if ((flags & 1) != 0 && d.size() >= 48 && t != nullptr) {
    qz::store_be32(d.data(), 0);
    qz::store_be32(d.data() + 4, 0x72fe72d5);
    qz::store_be16(d.data() + 14, (flags & 8) != 0 ? 0x6003 : 0x6001);
    qz::store_be64(d.data() + 16, p->connectId);
    qz::store_be32(d.data() + 24, p->ownCertifyCode);
    qz::store_be32(d.data() + 36, t->downTag);
  }
  qz_sock_addr from = fromUp ? w->upAddr : w->peerAddr;
  w->node.trans.client.proc_msg_ptp_client(d.data(), static_cast<int>(d.size()), from);
  if ((flags & 4) != 0) w->node.trans.client.handle_timeout(nullptr);
  return 0;
}
