// The VOD peer handlers over hostile datagrams: the peer notify's block-list query, answer
// and have notice, the piece server's requests and missing-piece lists through the
// transfer part, the piece client's pieces, and the connection manager's media-file answer.
// A common peer and a server peer are linked first; loopback sockets of this process stand
// for them, so every answer stays here. The input is cut into datagrams (two length bytes,
// a flag byte, the datagram): bits 0-1 of the flag pick the sender (the common peer, the
// server peer, a stranger), bit 2 patches the header to name that sender with its code,
// bits 4-6 pick the handler; bit 3 moves the clock on and runs the timers afterwards.
#include <cstdint>
#include <cstring>
#include <vector>

#include "p2p/p2p_msg_header.h"
#include "p2p/peer_connect.h"
#include "p2p/ptt_message.h"
#include "runtime/byte_order.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/vod/support/vod_notify_node.h"
#include "tests/vod/support/vod_ptp_node.h"
#include "vod/vod_peer_conn.h"

namespace {

constexpr uint32_t kTypes[] = {4030, 4037, 4038};
constexpr uint32_t kCodes[] = {4041, 4045, 4043};

struct World {
  qztest::FakeMonoClock clock;
  qztest::VodNotifyNode notifyNode{0xF0F0000000000001ULL};
  qztest::VodPtpNode ptpNode{0xF0F0000000000002ULL};
  CVodPeerConn conn;
  qztest::LoopbackUdp sockets[2];
  Peer* notifyPeers[2] = {};
  Peer* ptpPeers[2] = {};
  bool ok = false;

  World() {
    if (!notifyNode.open(qztest::test_base_port(30), 40) || !ptpNode.open(qztest::test_base_port(31), 40)) return;
    const uint8_t kinds[2] = {Peer::kKindCommon, Peer::kKindServer};
    for (int i = 0; i < 2; ++i) {
      qz_sock_addr a{2, sockets[i].port(), 0x7F000001};
      notifyPeers[i] = notifyNode.link(0xC100 + i, a, kinds[i], 0x7654321 + i);
      ptpPeers[i] = ptpNode.links.add(0xC100 + i, a, kinds[i]);
      ptpPeers[i]->ownCertifyCode = 0x7654321 + i;
      ptpNode.view.admit(3 + i);
    }
    notifyNode.parts.available = {1, 2, 3, 4, 5};
    ptpNode.putBlock(2, std::vector<uint8_t>(5000, 0x33));
    const uint32_t want[] = {1, 2, 3, 4};
    notifyNode.notify.queryBlocksFromPeers(1, want, 4);
    ok = true;
  }
  void drain() {
    uint8_t buf[2048];
    for (auto& s : sockets)
      while (s.recv(buf, sizeof buf) >= 0) {
      }
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& w = world();
  if (!w.ok) return 0;
  size_t at = 0;
  while (at + 3 <= size) {
    const size_t n = std::min<size_t>((size_t(data[at]) << 8 | data[at + 1]) % 1500, size - at - 3);
    const uint8_t flag = data[at + 2];
    std::vector<uint8_t> d(data + at + 3, data + at + 3 + n);
    at += 3 + n;
    const int who = flag & 3;
    const uint64_t cid = who < 2 ? 0xC100 + who : 0xDEAD;
    const uint32_t cc = who < 2 ? 0x7654321 + who : 0x1;
    const int handler = (flag >> 4) & 7;
    qz_sock_addr from{2, who < 2 ? w.sockets[who].port() : uint16_t(9), 0x7F000001};
    if (handler < 3) {
      // Peer-control: the notify's three messages.
      if ((flag & 4) != 0 && d.size() >= CP2PMsgHeader::HEADER_LEN) {
        qz::store_be32(d.data() + 4, CP2PMsgHeader::PROTOCOL_ID);
        qz::store_be32(d.data() + 8, CP2PMsgHeader::PROTOCOL_VER);
        qz::store_be32(d.data() + 12, kTypes[handler]);
        qz::store_be64(d.data() + 16, cid);
        qz::store_be32(d.data() + 24, cc);
        if (d.size() >= 72) std::memcpy(d.data() + 52, w.notifyNode.task.m_chanHash, 20);
      }
      w.notifyNode.deliver(d);
    } else if (handler < 6) {
      // The transfer part's request messages, then the piece server's own protocol.
      if ((flag & 4) != 0 && d.size() >= CP2PMsgHeader::HEADER_LEN) {
        qz::store_be32(d.data() + 4, CP2PMsgHeader::PROTOCOL_ID);
        qz::store_be32(d.data() + 8, CP2PMsgHeader::PROTOCOL_VER);
        qz::store_be32(d.data() + 12, kCodes[handler - 3]);
        qz::store_be64(d.data() + 16, cid);
        qz::store_be32(d.data() + 24, cc);
      }
      w.ptpNode.locked([&] {
        w.ptpNode.trans.proc_msg(d.data(), static_cast<int>(d.size()), from);
        std::vector<uint8_t> p(d);
        w.ptpNode.trans.proc_msg_ptp_server(p.data(), static_cast<int>(p.size()), from);
        std::vector<uint8_t> q(d);
        w.ptpNode.trans.proc_msg_ptp_client(q.data(), static_cast<int>(q.size()), from);
      });
    } else {
      // The media-file answer: the connection manager reads lengths from the datagram.
      if ((flag & 4) != 0 && d.size() >= CP2PMsgHeader::HEADER_LEN) {
        qz::store_be32(d.data() + 4, CP2PMsgHeader::PROTOCOL_ID);
        qz::store_be32(d.data() + 8, CP2PMsgHeader::PROTOCOL_VER);
        qz::store_be32(d.data() + 12, 4063);
        qz::store_be64(d.data() + 16, cid);
        qz::store_be32(d.data() + 24, cc);
        qz::store_be32(d.data() + 48, static_cast<uint32_t>(d.size() - 52));
      }
      w.conn.ProcMeidaFileInfoResponseMsg(d.data(), static_cast<uint32_t>(d.size()), from);
    }
    if ((flag & 8) != 0) {
      w.clock.advance(1000);
      w.notifyNode.notify.onTimer(1);
      w.ptpNode.locked([&] {
        w.ptpNode.server().handle_timeout(nullptr);
        w.ptpNode.client().handle_timeout(nullptr);
      });
    }
    w.drain();
  }
  return 0;
}
