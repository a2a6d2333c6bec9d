/*
 * Tracks one peer's announcements in two small arrays kept oldest first: a ring of segment numbers
 * and a set of per-segment records. An announced segment passes through pushTs into both, while
 * acknowledgements only clear the pending numbers, where 0 means nothing is outstanding. Lookups
 * by haveTs use the ring and isCanSubscribe uses the records, so the two can disagree about an
 * older segment.
 */
#include "live/peer_live_sharing.h"

#include <cstring>

#include "runtime/p2p_utils.h"
#include "runtime/qz_array.h"
#include "runtime/qz_time.h"

namespace {

// An acknowledged number settles the pending one when it equals or passes it.
void settle(uint32_t& pending, uint32_t acked) {
  if (pending != 0 && (acked == pending || P2PUtils::isNewTs(acked, pending, nullptr))) pending = 0;
}

}  // namespace

PeerLiveSharing::PeerLiveSharing(Peer* p)
    : connectId(p ? p->connectId : 0),
      lastMs(qz_clock()),
      m3u8Idx(0),
      pendingHaveTs(0),
      pendingContentIdx(0),
      subState(SUB_NONE),
      peer(p ? p->handle() : PeerHandle()),
      tsRingCount(0) {
  std::memset(pdfs, 0, sizeof pdfs);
  std::memset(tsRing, 0, sizeof tsRing);
}

int PeerLiveSharing::compare_for_find(const void* key, const void* element) {
  uint32_t a, b;
  std::memcpy(&a, key, sizeof a);
  std::memcpy(&b, element, sizeof b);
  return a == b ? 0 : 1;
}

void PeerLiveSharing::updateConnectId() {
  if (Peer* p = getPeer()) connectId = p->connectId;
}

bool PeerLiveSharing::haveM3U8(uint32_t idx, int* restart) const { return !P2PUtils::isNewTs(idx, m3u8Idx, restart); }

bool PeerLiveSharing::haveTs(uint32_t tsIdx) const {
  // A search result equal to the count means not found.
  return qz_array_find(tsRing, sizeof tsRing[0], static_cast<int>(tsRingCount), compare_for_find, &tsIdx) <
         static_cast<int>(tsRingCount);
}

void PeerLiveSharing::pushTs(uint32_t tsIdx, uint32_t pos, uint32_t count) {
  // A full ring drops its oldest entry first; otherwise the write below would land past the array.
  if (tsRingCount == kRing) {
    qz_array_erase(tsRing, sizeof tsRing[0], static_cast<int>(tsRingCount), 0);
    --tsRingCount;
  }
  tsRing[tsRingCount++] = tsIdx;
  // Widened to 64 bits so that the largest `pos` plus one does not wrap to 0. With 10 to 14 held
  // and a list of 15, 16, 17, the pushes leave 13 to 17 and the last one trims that to 15 to 17.
  if (static_cast<uint64_t>(pos) + 1 >= count) {
    while (tsRingCount > count) {
      qz_array_erase(tsRing, sizeof tsRing[0], static_cast<int>(tsRingCount), 0);
      --tsRingCount;
    }
  }
  if (PDFS_STATE* r = get_pdfs_state(tsIdx, true)) r->marks |= markHolds;
}

void PeerLiveSharing::procHaveAck(uint32_t tsIdx) {
  if (getPeer()) settle(pendingHaveTs, tsIdx);
}

void PeerLiveSharing::procHaveContentAck(uint32_t idx) {
  if (getPeer()) settle(pendingContentIdx, idx);
}

PDFS_STATE* PeerLiveSharing::get_pdfs_state(uint32_t tsIdx, bool create) {
  for (int i = kPdfs - 1; i >= 0; --i)
    if (pdfs[i].tsIdx == tsIdx) return &pdfs[i];
  if (!create) return nullptr;
  // Shifting moves every record down one slot, so a pointer returned earlier may now describe
  // another segment.
  std::memmove(&pdfs[0], &pdfs[1], sizeof pdfs[0] * (kPdfs - 1));
  std::memset(&pdfs[kPdfs - 1], 0, sizeof pdfs[0]);
  pdfs[kPdfs - 1].tsIdx = tsIdx;
  return &pdfs[kPdfs - 1];
}

bool PeerLiveSharing::updatePDFS(uint32_t, uint8_t, uint8_t) {
  lastMs = qz_clock();
  return true;
}

bool PeerLiveSharing::isCanSubscribe(uint32_t tsIdx) {
  // Looks up without creating, so that a mere question does not push out the oldest record.
  const PDFS_STATE* r = get_pdfs_state(tsIdx, false);
  return r && (r->marks & markAnnounced) && !(r->marks & markRefused);
}

void PeerLiveSharing::onSwitchStream() {
  m3u8Idx = 0;
  pendingHaveTs = 0;
  pendingContentIdx = 0;
  // Resetting the count is enough, because ring reads are bounded by it.
  tsRingCount = 0;
}
