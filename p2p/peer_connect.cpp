/*
 * Builds and frees the two list nodes behind a peer link and a server entry, and searches their
 * addresses. Each node is raw zeroed memory with no constructor run, so zero is every field's
 * start value. Candidates sit in a fixed array ended by an empty slot, while a server entry owns a
 * counted heap array that is replaced as it grows.
 */
#include "p2p/peer_connect.h"

#include <cstring>

#include "runtime/alloc.h"

PeerConnect* PeerConnect::create(Peer* peer) {
  auto* node = static_cast<PeerConnect*>(QZ_ZALLOC(sizeof(PeerConnect)));
  if (node == nullptr) {
    delete peer;
    return nullptr;
  }
  node->peer = peer;
  return node;
}

void PeerConnect::release(PeerConnect*& node) {
  if (node == nullptr) return;
  delete node->peer;
  node->peer = nullptr;
  free_ex(node);
  node = nullptr;
}

int PeerConnect::candidateCount() const {
  int n = 0;
  while (n < kCandidates && addrs[n].port != 0 && addrs[n].ip != 0) ++n;
  return n;
}

int PeerConnect::findCandidate(const qz_sock_addr& addr) const {
  int n = candidateCount();
  for (int i = 0; i < n; ++i) {
    if (qz_same_addr(addrs[i], addr)) return i;
  }
  return -1;
}

SeederExt* SeederExt::create(uint64_t seederId, const qz_sock_addr* addrs, uint16_t count) {
  auto* node = static_cast<SeederExt*>(QZ_ZALLOC(sizeof(SeederExt)));
  if (node == nullptr) return nullptr;
  node->enabled = 1;
  node->seederId = seederId;
  // The first address always fits an empty entry, so zero added here can only mean that the
  // array's allocation failed.
  if (addrs != nullptr && count > 0 && node->addAddrs(addrs, count) == 0) {
    free_ex(node->addrs);
    free_ex(node);
    return nullptr;
  }
  return node;
}

void SeederExt::release(SeederExt*& node) {
  if (node == nullptr) return;
  free_ex(node->addrs);
  free_ex(node);
  node = nullptr;
}

bool SeederExt::hasAddr(const qz_sock_addr& addr) const {
  for (uint16_t i = 0; i < addrCount; ++i) {
    if (qz_same_addr(addrs[i], addr)) return true;
  }
  return false;
}

int SeederExt::addAddrs(const qz_sock_addr* more, uint16_t count) {
  if (more == nullptr || count == 0) return 0;
  uint32_t room = 0xFFFFu - addrCount;
  // The array is sized as if nothing were a duplicate, capped at 65535: holding 65530 and offered
  // 10, room is 5.
  uint32_t cap = addrCount + (count < room ? count : room);
  auto* grown = static_cast<qz_sock_addr*>(QZ_ZALLOC(static_cast<uint64_t>(cap > 0 ? cap : 1) * sizeof(qz_sock_addr)));
  if (grown == nullptr) return 0;
  if (addrCount > 0) std::memcpy(grown, addrs, static_cast<size_t>(addrCount) * sizeof(qz_sock_addr));
  qz_sock_addr* old = addrs;
  addrs = grown;
  int added = 0;
  for (uint16_t i = 0; i < count && addrCount < cap; ++i) {
    if (hasAddr(more[i])) continue;
    addrs[addrCount++] = more[i];
    ++added;
  }
  // Freed only after the loop, so `more` may point into the old array.
  free_ex(old);
  return added;
}
