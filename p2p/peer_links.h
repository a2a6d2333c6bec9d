// What the transfer side of a channel asks of its connection manager: the linked peer
// behind a connect id, the next message sequence for a peer, and the few figures it
// reads or sets. The connection manager implements it.
#pragma once

#include <cstdint>

class Peer;
struct qz_sock_addr;

class IPeerLinks {
 public:
  virtual ~IPeerLinks() = default;

  // The linked peer with this connect id, or null.
  virtual Peer* getPeerInf(uint64_t connectId) = 0;
  // The same, and only when `from` is one of the peer's addresses (any address when null).
  virtual Peer* getPeerInfEx(uint64_t connectId, const qz_sock_addr* from) = 0;
  // The sequence number of the next message to the peer.
  virtual uint32_t getMessageReqInf(uint64_t connectId, Peer* peer) = 0;
  // Connected common peers.
  virtual uint16_t getCommPeerNums() = 0;
  // A peer asked for data: it counts as fresh.
  virtual void onFreshPeerInf(uint64_t connectId) = 0;
  // This side's share of what it received that came from common peers, percent.
  virtual void setShareRate(uint32_t rate) = 0;
};
