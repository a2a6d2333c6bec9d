// The connection manager's link node (one link in exactly one of its peer lists; owns its
// Peer) and its super-seeder entry (a server peer known by its addresses, before and after a
// link to it exists). Both live on the channel's reactor thread.
#pragma once

#include <cstdint>

#include "p2p/peer.h"
#include "runtime/qz_list.h"
#include "runtime/qz_os.h"

struct PeerConnect : qz_list_node {
  static constexpr int kCandidates = 5;

  Peer* peer;  // owned
  // Addresses by which the peer may be reached; an empty slot (port or address 0) ends them.
  qz_sock_addr addrs[kCandidates];
  uint32_t replyCounts[kCandidates];  // Hello replies (or Hellos) received per address
  uint32_t connectedSince;            // qz_time_sec() on entering the connected list
  uint32_t peerAskTimeStamp;          // echoed in the reply header
  uint32_t dropFlag;                  // set: the next keep-alive pass drops this common link
  uint64_t serverExpiry;              // qz_clock() after which a server link is dropped; 0 none
  uint64_t stateStamp;                // qz_clock() on entering the state; connected: last heard
  uint64_t lastSend;                  // qz_clock() of the last (re)send of the state's message
  // A source other than the address in use, sent a keep-alive carrying `challenge`; the
  // link moves there once a reply from it echoes the value.
  qz_sock_addr movingTo;
  uint32_t challenge;      // 0: none asked
  uint64_t challengeMs;    // qz_clock() when it was sent

  // A zeroed node owning `peer` (deleted with it); null, with the peer deleted, when memory
  // runs out.
  static PeerConnect* create(Peer* peer);
  // Deletes the peer, frees the node and clears the caller's pointer; null does nothing.
  static void release(PeerConnect*& node);
  // Used candidate slots: those before the first empty one.
  int candidateCount() const;
  // Index of the candidate equal to the address, else -1.
  int findCandidate(const qz_sock_addr& addr) const;
};

struct SeederExt : qz_list_node {
  uint64_t connectId;   // learned from the server's first successful quick-connect reply; 0 before
  qz_sock_addr* addrs;  // owned copy
  uint8_t enabled;
  uint8_t answered;  // 1 once a Hello reply or successful quick-connect reply came from its addresses
  uint16_t addrCount;
  uint64_t seederId;  // copied into the server peer's seeder id

  // A node with its own copy of the addresses, enabled; null when memory runs out.
  static SeederExt* create(uint64_t seederId, const qz_sock_addr* addrs, uint16_t count);
  // Frees the addresses, then the node, and clears the caller's pointer; null does nothing.
  static void release(SeederExt*& node);
  // Adds addresses not held yet (same port and IPv4); returns how many were added.
  int addAddrs(const qz_sock_addr* more, uint16_t count);
  bool hasAddr(const qz_sock_addr& addr) const;
};

// Same port and IPv4 (the family is never compared).
inline bool qz_same_addr(const qz_sock_addr& a, const qz_sock_addr& b) { return a.ip == b.ip && a.port == b.port; }
