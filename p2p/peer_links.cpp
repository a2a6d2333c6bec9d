/*
 * Two lookups name a message's sender; an id not linked yet is checked against the server
 * placeholder's code, and a failed address lookup leaves `wrongCode` false.
 */
#include "p2p/peer_links.h"

#include "p2p/peer.h"

Peer* coded_peer_at(IPeerLinks& links, uint64_t connectId, const qz_sock_addr& from, uint32_t cc, bool* wrongCode) {
  if (wrongCode != nullptr) *wrongCode = false;
  Peer* candidate = links.getPeerInf(connectId);
  if (candidate == nullptr) candidate = links.getPeerInf(Peer::kServerPlaceholderId);
  if (candidate == nullptr) return nullptr;
  if (candidate->ownCertifyCode != cc) {
    if (wrongCode != nullptr) *wrongCode = true;
    return nullptr;
  }
  return links.getPeerInfEx(connectId, &from);
}
