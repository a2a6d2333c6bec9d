// Shared by the piece-transfer unit tests (with the fake monotonic clock): a node driven by hand
// (its reactor never runs) with one peer whose address is a plain loopback socket, and an
// encoder of piece-protocol datagrams written from the layout table, independent of the
// engine's codec.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/ptp_node.h"
#include "tests/runtime/support/loopback_udp.h"

namespace qztest {

// Big-endian fields, written by hand.
void be_put16(std::vector<uint8_t>& b, size_t at, uint32_t v);
void be_put32(std::vector<uint8_t>& b, size_t at, uint32_t v);
uint32_t be_get32(const std::vector<uint8_t>& b, size_t at);

// One piece datagram, unmasked (word 0 is 0), as a serving peer sends it.
struct PieceFields {
  uint64_t connectId;
  uint32_t cc;
  uint32_t tsIdx;
  uint32_t downTag;
  uint32_t index;
  uint32_t pieceCount;
  uint32_t totalLen;
  uint32_t dataLen;
  uint16_t code = 0x6001;
  uint8_t tryTimes = 0;
  uint8_t fill = 0xAB;  // every data byte
};
std::vector<uint8_t> craft_piece(const PieceFields& s);

// A datagram header read back: unmasked with its own word (bytes 0..3), fields by offset.
struct SeenPtt {
  uint32_t protocol;
  uint16_t code;
  uint64_t connectId;
  uint32_t cc, tsIdx, downTag, msgSeq;
  uint8_t tryTimes;
  std::vector<uint8_t> body;
};
bool read_ptt(const std::vector<uint8_t>& datagram, SeenPtt& out);

// A node opened on loopback but never run: tests call its handlers and timers themselves.
class HandNode {
 public:
  explicit HandNode(uint64_t connectId = 0xA11CE00000000001ULL);
  ~HandNode();
  // The node's record of a peer that lives at `sock` (connect id and kind as given).
  Peer* addPeer(LoopbackUdp& sock, uint64_t connectId, uint8_t kind = Peer::kKindCommon);
  qz_sock_addr addrOf(LoopbackUdp& sock) const { return qz_sock_addr{2, sock.port(), 0x7F000001}; }
  // Every datagram waiting at the socket.
  static std::vector<std::vector<uint8_t>> drain(LoopbackUdp& sock);
  // One client tick / one server tick.
  void clientTick() { node.trans.client.handle_timeout(nullptr); }
  void serverTick() { node.trans.server.handle_timeout(nullptr); }
  // Hands a datagram to the client as the transport would, from `sock`'s address.
  void toClient(LoopbackUdp& sock, std::vector<uint8_t> datagram);
  void toServer(LoopbackUdp& sock, std::vector<uint8_t> datagram);

  PtpNode node;
};

}  // namespace qztest
