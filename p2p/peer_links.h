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

// The linked peer behind `connectId` at `from`, and only when `cc` is the code this side
// gave it. The code is checked first: the address lookup completes a connecting link and
// may name the server placeholder, and connect ids travel in clear. `wrongCode`, when
// given, tells a known peer with another code from an unknown or misplaced one.
Peer* coded_peer_at(IPeerLinks& links, uint64_t connectId, const qz_sock_addr& from, uint32_t cc,
                    bool* wrongCode = nullptr);
