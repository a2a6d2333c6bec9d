// The piece server's handlers and the coordinator's request handlers on hostile datagrams.
// A flag byte first: bit 0 patches the header to come from the linked peer with its code,
// a fresh sequence and a held segment; bit 1 hands the datagram to the coordinator as a
// peer-control message (requests 4041/4045, end 4043, ack 4044) instead of to the server's
// missing-piece handler; bit 2 runs one server tick afterwards.
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/p2p_msg_header.h"
#include "runtime/byte_order.h"
#include "tests/p2p/support/ptp_node.h"

namespace {

struct World {
  qztest::PtpNode node{0xF00DULL};
  Peer* peer = nullptr;
  uint32_t seq = 1;
  qz_sock_addr peerAddr{2, 4000, 0x7F000001};

  World() {
    node.openDetached();  // nothing leaves: sends fail quietly
    peer = node.links.add(0xBEEFULL, peerAddr, Peer::kKindCommon);
    node.putSegment(3, qztest::test_pattern(20 * 1328 + 5, 3));
    node.putSegment(4, qztest::test_pattern(1, 4));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World();
  if (size < 1) return 0;
  uint8_t flags = data[0];
  std::vector<uint8_t> d(data + 1, data + size);
  bool control = (flags & 2) != 0;
  if ((flags & 1) != 0) {
    if (control && d.size() >= CP2PMsgHeader::HEADER_LEN) {
      qz::store_be32(d.data(), 0);
      qz::store_be32(d.data() + 4, CP2PMsgHeader::PROTOCOL_ID);
      qz::store_be64(d.data() + 16, w->peer->connectId);
      qz::store_be32(d.data() + 24, w->peer->ownCertifyCode);
      qz::store_be32(d.data() + 28, ++w->seq);
    } else if (!control && d.size() >= 48) {
      qz::store_be32(d.data(), 0);
      qz::store_be32(d.data() + 4, 0x7b73218c);
      qz::store_be64(d.data() + 16, w->peer->connectId);
      qz::store_be32(d.data() + 24, w->peer->ownCertifyCode);
      qz::store_be32(d.data() + 32, (flags & 8) != 0 ? 4 : 3);
      qz::store_be32(d.data() + 40, ++w->seq);
    }
  }
  if (control) {
    w->node.trans.proc_msg(d.data(), static_cast<int>(d.size()), w->peerAddr);
  } else {
    w->node.trans.server.proc_msg_ptp_server(d.data(), static_cast<int>(d.size()), w->peerAddr);
  }
  if ((flags & 4) != 0) w->node.trans.server.baseTimer();
  // Keep the send tasks bounded across runs.
  if (w->seq % 512 == 0) w->node.trans.server.clearData();
  return 0;
}
