// The live piece client's and server's handlers on hostile datagrams: pieces, pushes, sync
// notices and their acknowledgements, missing-piece lists. A flag byte first: bit 0 patches
// the header so the datagram names the running subscription (its tag, the peer's id and
// code); bits 1-2 pick the handler and code (client: piece, push, sync notice; server:
// acknowledgement); bit 3 sends from the server peer; bits 4-5 run client and server ticks.
#include <cstdint>
#include <vector>

#include "live/live_ptp_client.h"
#include "live/live_ptp_server.h"
#include "p2p/ptp_defs.h"
#include "runtime/byte_order.h"
#include "tests/live/support/live_ptp_node.h"

namespace {

struct World {
  qztest::LivePtpNode node{0xF00DULL};
  Peer* peer = nullptr;
  Peer* up = nullptr;
  Peer* sub = nullptr;
  uint32_t ts = 100;
  qz_sock_addr peerAddr{2, 4000, 0x7F000001};
  qz_sock_addr upAddr{2, 4001, 0x7F000001};
  qz_sock_addr subAddr{2, 4002, 0x7F000001};

  World() {
    node.openDetached();  // nothing leaves: sends fail quietly
    peer = node.links.add(0xBEEFULL, peerAddr, Peer::kKindCommon);
    up = node.links.add(0x5EEDULL, upAddr, Peer::kKindServer);
    sub = node.links.add(0x5B5BULL, subAddr, Peer::kKindCommon);
  }
  // A relaying subscription with one subscriber, made again when it ended.
  DownloadTask* task() {
    CLivePTPClient& c = node.client();
    DownloadTask* t = c.findTask(ts);
    if (t == nullptr || c.taskCount() > 4) {
      c.cleanRecvEnv();
      ++ts;
      node.subscribe(ts, {peer, up}, CLivePTPClient::kTypeSubscribe, 1);
      node.server().notifySubscriber(ts, 777, 1, 0, sub);
      t = c.findTask(ts);
    }
    return t;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 1) return 0;
  uint8_t flags = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  DownloadTask* t = w->task();
  const int kind = (flags >> 1) & 3;
  const bool fromUp = (flags & 8) != 0;
  Peer* p = kind == 3 ? w->sub : (fromUp ? w->up : w->peer);
  if ((flags & 1) != 0 && d.size() >= 48 && t != nullptr) {
    static const uint16_t kCodes[4] = {0x6001, 0x6001, 0x6006, 0x6007};
    qz::store_be32(d.data(), 0);
    qz::store_be32(d.data() + 4, kind == 3 ? 0x7b73218c : 0x72fe72d5);
    qz::store_be16(d.data() + 14, kCodes[kind]);
    qz::store_be64(d.data() + 16, p->connectId);
    qz::store_be32(d.data() + 24, p->ownCertifyCode);
    qz::store_be32(d.data() + 32, t->tsIdx);
    qz::store_be32(d.data() + 36, kind == 1 ? ptp::kPushTag : (kind == 3 ? 777 : t->downTag));
  }
  qz_sock_addr from = kind == 3 ? w->subAddr : (fromUp ? w->upAddr : w->peerAddr);
  if (kind == 3) {
    w->node.server().proc_msg_ptp_server(d.data(), static_cast<int>(d.size()), from);
  } else {
    w->node.client().proc_msg_ptp_client(d.data(), static_cast<int>(d.size()), from);
  }
  if ((flags & 16) != 0) w->node.client().handle_timeout(nullptr);
  if ((flags & 32) != 0) w->node.server().handle_timeout(nullptr);
  return 0;
}
