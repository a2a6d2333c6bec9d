// The connection manager's dispatch over hostile datagrams. A connected
// common peer, a connected server peer and a peer in the hello phase are set
// up first; the input is then cut into datagrams (two length bytes each),
// whose header may be patched to name one of those links (or the one the
// first accepted Hello made) with the code it must carry, fed from one of
// their addresses or a foreign one, with timer passes between them. A Hello
// is addressed to this client and channel, and its token taken as valid for
// its sender: any member of the swarm holds one, so the Hello's and the
// incoming Connect's handling past the token check is reached.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "p2p/p2p_msg_header.h"
#include "p2p/peer_conn_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"
#include "runtime/vs_vector.h"
#include "tests/p2p/support/peer_conn_rig.h"

namespace {

constexpr uint64_t kOwn = 0x5000000000000001ull;
constexpr uint64_t kCommon = 0x1201, kServer = 0x1202, kHello = 0x1204;
constexpr uint32_t kHelloType = CP2PMsgHeader::MsgHello::TYPE;
const qz_sock_addr kCommonAddr{2, 4000, 0x0A060001}, kServerAddr{2, 5000, 0x0A060002},
    kHelloAddr{2, 4000, 0x0A060004}, kForeign{2, 9999, 0x0A0909FF};

std::vector<uint8_t> msg(uint32_t type, uint64_t cid, uint32_t cc, std::vector<uint8_t> body) {
  std::vector<uint8_t> d(52, 0);
  qz::store_be32(d.data() + 4, 0x7d055ffd);
  qz::store_be32(d.data() + 8, 0x00010008);
  qz::store_be32(d.data() + 12, type);
  qz::store_be64(d.data() + 16, cid);
  qz::store_be32(d.data() + 24, cc);
  d.insert(d.end(), body.begin(), body.end());
  qz::store_be32(d.data() + 48, static_cast<uint32_t>(d.size() - 52));
  return d;
}

void feed(qztest::ConnRig& r, const std::vector<uint8_t>& d, qz_sock_addr from) {
  r.conn.proc_msg(d.data(), static_cast<uint32_t>(d.size()), from);
}

Peer* peer_of(qztest::ConnRig& r, uint64_t cid) {
  CPeerConnBase& c = r.conn;
  PeerConnect* l = c.find_peer(cid, nullptr,
                               {&c.m_newPeers, &c.m_helloPeers, &c.m_toConnectPeers, &c.m_connectingPeers,
                                &c.m_connectedPeers, &c.m_activeOutPeers, &c.m_helloRspPeers});
  return l ? l->peer : nullptr;
}

// A Hello to us for our channel, its token trusted for the sender; returns its connect id
// (0 when the datagram is no Hello).
uint64_t admit_hello(qztest::ConnRig& r, std::vector<uint8_t>& d, const qz_sock_addr& from) {
  if (d.size() < 84 || qz::load_be32(d.data() + 12) != kHelloType) return 0;
  qz::store_be64(d.data() + 52, kOwn);
  std::memcpy(d.data() + 60, r.task.m_chanHash, 20);
  CP2PMsgHeader::MsgHello::Fields f;
  if (!CP2PMsgHeader::MsgHello::parse(d.data(), static_cast<uint32_t>(d.size()), f)) return 0;
  r.conn.trustToken(from, std::string(reinterpret_cast<const char*>(f.token2.data), f.token2.len));
  return qz::load_be64(d.data() + 16);
}

void setup(qztest::ConnRig& r) {
  vs_vector list(sizeof(CTrackerMsgHead::AddrChunk), 8, 16);
  CTrackerMsgHead::AddrChunk c{};
  c.groupId = kCommon;
  c.count = 1;
  c.addrs[0] = kCommonAddr;
  list.append(&c);
  r.conn.notify_peers(list, 1, 0);
  r.pass();
  Peer* p = peer_of(r, kCommon);
  if (!p) return;
  feed(r, msg(4001, kCommon, p->ownCertifyCode, {0, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 1}), kCommonAddr);
  r.pass();
  feed(r, msg(4011, kCommon, p->ownCertifyCode, {0, 0, 0, 0, 10, 0, 0, 1, 0x9c, 0x40}), kCommonAddr);
  r.conn.startFromSuperSeeder("10.6.0.2:5000");
  feed(r, msg(4013, kServer, CPeerConnBase::serverCertifyCode(), {0, 0, 0, 7, 0, 0, 0, 0}), kServerAddr);
  c.groupId = kHello;
  c.addrs[0] = kHelloAddr;
  list.clear(0);
  list.append(&c);
  r.conn.notify_peers(list, 1, 0);
  r.pass();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  static qztest::FakeMonoClock clock;
  qztest::ConnRig rig(clock, kOwn);
  uint8_t flags = data[0];
  rig.tracker.valid = flags & 1;
  if (flags & 2) setup(rig);
  size_t pos = 1;
  uint64_t incoming = 0;  // the connect id of the first Hello taken
  while (pos + 3 <= size) {
    uint32_t n = (static_cast<uint32_t>(data[pos]) << 8 | data[pos + 1]) % 1600;
    uint8_t how = data[pos + 2];
    pos += 3;
    if (n > size - pos) n = static_cast<uint32_t>(size - pos);
    std::vector<uint8_t> d(data + pos, data + pos + n);
    pos += n;
    // Aim the header at a link, with the code that link must carry.
    uint64_t targets[4] = {kCommon, kServer, kHello, incoming};
    uint64_t target = targets[(how >> 1) % 4];
    if ((how & 1) && d.size() >= 52 && target != 0) {
      qz::store_be64(d.data() + 16, target);
      if (Peer* p = peer_of(rig, target)) qz::store_be32(d.data() + 24, p->ownCertifyCode);
      qz::store_be32(d.data() + 4, 0x7d055ffd);
    }
    const qz_sock_addr sources[4] = {kCommonAddr, kServerAddr, kHelloAddr, kForeign};
    const qz_sock_addr from = sources[(how >> 3) & 3];
    uint64_t hello = admit_hello(rig, d, from);
    feed(rig, d, from);
    if (incoming == 0 && hello != 0 && peer_of(rig, hello)) incoming = hello;
    if (how & 0x20) rig.pass((how >> 6) * 700 + 200);
  }
  rig.conn.stop_work();
  return 0;
}
