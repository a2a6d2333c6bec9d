/*
 * Writes and reads piece-protocol datagrams by byte offset and feeds them to a node whose reactor
 * is not running. craft_piece() builds a datagram, toClient() or toServer() hands it straight to
 * the handler under the socket's address, and what the node sends back is collected with drain()
 * and decoded by read_ptt(). Nothing happens between these calls unless the test triggers a tick.
 */
#include "tests/p2p/support/ptp_hand.h"

#include <atomic>
#include <cstring>

#include "runtime/byte_order.h"
#include "runtime/qz_time.h"
#include "tests/p2p/support/drain_datagrams.h"

namespace qztest {

void be_put16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  // at() checks the last byte of the field before the pointer steps back to its first, so a field
  // that crosses the end throws before anything is written.
  qz::store_be16(&b.at(at + 1) - 1, static_cast<uint16_t>(v));
}
void be_put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { qz::store_be32(&b.at(at + 3) - 3, v); }
uint32_t be_get32(const std::vector<uint8_t>& b, size_t at) { return qz::load_be32(&b.at(at + 3) - 3); }

std::vector<uint8_t> craft_piece(const PieceFields& s) {
  // Header: R, protocol id, version, tryTimes, resType, reserved, code, connect id, cc,
  // play index, tsIdx, downTag, sequence, reserved, body length; then the piece fields.
  std::vector<uint8_t> b(72 + s.dataLen, 0);
  be_put32(b, 4, 0x72fe72d5);
  be_put16(b, 8, 1);
  b[10] = s.tryTimes;
  b[11] = 2;
  be_put16(b, 14, s.code);
  be_put32(b, 16, static_cast<uint32_t>(s.connectId >> 32));
  be_put32(b, 20, static_cast<uint32_t>(s.connectId));
  be_put32(b, 24, s.cc);
  be_put32(b, 32, s.tsIdx);
  be_put32(b, 36, s.downTag);
  be_put32(b, 40, 1);
  // The body length counts the piece fields too: 1000 data bytes give 1024. It has 16 bits, so
  // dataLen must not exceed 65511.
  be_put16(b, 46, 24 + s.dataLen);
  be_put32(b, 48, s.totalLen);
  be_put32(b, 52, s.pieceCount);
  be_put32(b, 56, 0);
  be_put32(b, 60, s.index);
  std::memset(b.data() + 72, s.fill, s.dataLen);
  return b;
}

bool read_ptt(const std::vector<uint8_t>& d, SeenPtt& out) {
  if (d.size() < 48) return false;
  std::vector<uint8_t> h(d.begin(), d.begin() + 48);
  uint32_t r = be_get32(h, 0);
  // Word 0 serves as a repeating four-byte mask, high byte first: with 0x01020304, byte 6 is XORed
  // with 0x03.
  for (size_t i = 4; i < 48; ++i) h[i] ^= static_cast<uint8_t>(r >> (24 - 8 * (i % 4)));
  out.protocol = be_get32(h, 4);
  out.tryTimes = h[10];
  out.code = static_cast<uint16_t>((h[14] << 8) | h[15]);
  out.connectId = (uint64_t(be_get32(h, 16)) << 32) | be_get32(h, 20);
  out.cc = be_get32(h, 24);
  out.tsIdx = be_get32(h, 32);
  out.downTag = be_get32(h, 36);
  out.msgSeq = be_get32(h, 40);
  uint32_t bodyLen = (uint32_t(h[46]) << 8) | h[47];
  // A body cut short is refused, though the header fields of out are already filled by then; bytes
  // beyond the stated length are ignored.
  if (48 + bodyLen > d.size()) return false;
  // Taken from the datagram as received, since the mask covers the header alone.
  out.body.assign(d.begin() + 48, d.begin() + 48 + bodyLen);
  return true;
}

HandNode::HandNode(uint64_t connectId) : node(connectId) { node.open(test_base_port(3), 50); }
HandNode::~HandNode() { node.stop(); }

Peer* HandNode::addPeer(LoopbackUdp& sock, uint64_t connectId, uint8_t kind) {
  Peer* p = node.links.add(connectId, addrOf(sock), kind);
  p->remoteCertifyCode = 0x1234567;
  return p;
}

std::vector<std::vector<uint8_t>> HandNode::drain(LoopbackUdp& sock) { return drain_datagrams(sock); }

void HandNode::toClient(LoopbackUdp& sock, std::vector<uint8_t> d) {
  qz_sock_addr from = addrOf(sock);
  // The handler gets a writable pointer to this by-value copy, so the caller's datagram stays
  // intact and can be sent again.
  node.trans.client.proc_msg_ptp_client(d.data(), static_cast<int>(d.size()), from);
}

void HandNode::toServer(LoopbackUdp& sock, std::vector<uint8_t> d) {
  qz_sock_addr from = addrOf(sock);
  node.trans.server.proc_msg_ptp_server(d.data(), static_cast<int>(d.size()), from);
}

}  // namespace qztest
