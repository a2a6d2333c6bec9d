/*
 * Tracks a segment from download to storage. getDowningBk gives it one of two records, and
 * putLocalTs files it in the ring of stored segments and clears that record. Which index is newer
 * is decided by P2PUtils::isNewTs, not by a plain comparison, and index 0 means a free record.
 */
#include "live/me_live_sharing.h"

#include <cstring>
#include <initializer_list>

#include "runtime/p2p_utils.h"
#include "runtime/qz_array.h"
#include "runtime/qz_time.h"

MeLiveSharing::MeLiveSharing()
    : lastNotifyMs(0), notifyIdx(0), dfsTs(0), dfsSpeed(kDefaultSpeed), watchSubscribe(0), readyCount(0) {
  std::memset(&bkA, 0, sizeof bkA);
  std::memset(&bkB, 0, sizeof bkB);
  std::memset(readyRing, 0, sizeof readyRing);
}

MeLiveSharing::~MeLiveSharing() = default;

int MeLiveSharing::compare_for_find(const void* key, const void* element) {
  uint32_t a, b;
  std::memcpy(&a, key, sizeof a);
  std::memcpy(&b, element, sizeof b);
  return a == b ? 0 : 1;
}

// A refused index leaves both the kept index and its time stamp untouched, so lastNotifyMs is the
// time of the last accepted one.
bool MeLiveSharing::setNotifyM3U8Idx(uint32_t idx, int* restart) {
  if (!P2PUtils::isNewTs(idx, notifyIdx, restart)) return false;
  notifyIdx = idx;
  lastNotifyMs = qz_clock();
  return true;
}

void MeLiveSharing::updateSelfDFSData(uint32_t tsIdx, uint32_t speed) {
  dfsTs = tsIdx;
  dfsSpeed = speed;
}

void MeLiveSharing::putLocalTs(uint32_t tsIdx, const uint8_t* hash20) {
  LiveReadyTs e;
  e.tsIdx = tsIdx;
  if (hash20)
    std::memcpy(e.hash, hash20, sizeof e.hash);
  else
    std::memset(e.hash, 0, sizeof e.hash);
  // Slot 0 holds the oldest entry; erasing it first keeps the append below inside the array.
  if (readyCount == kRing) {
    qz_array_erase(readyRing, sizeof readyRing[0], static_cast<int>(readyCount), 0);
    --readyCount;
  }
  readyRing[readyCount++] = e;
  onStopBk(tsIdx);
}

bool MeLiveSharing::haveTs(uint32_t tsIdx) const {
  if (readyCount == 0) return false;
  // The last entry is the newest stored, so a newer index is answered without a search.
  if (P2PUtils::isNewTs(tsIdx, readyRing[readyCount - 1].tsIdx, nullptr)) return false;
  return qz_array_find(readyRing, sizeof readyRing[0], static_cast<int>(readyCount), compare_for_find, &tsIdx) <
         static_cast<int>(readyCount);
}

bool MeLiveSharing::isDowning(uint32_t tsIdx) const {
  return tsIdx != 0 && (bkA.tsIdx == tsIdx || bkB.tsIdx == tsIdx);
}

ME_BK_STATE* MeLiveSharing::getDowningBk(uint32_t tsIdx, bool create) {
  // Index 0 marks a free record: it names no segment.
  if (tsIdx == 0) return nullptr;
  if (bkA.tsIdx == tsIdx) return &bkA;
  if (bkB.tsIdx == tsIdx) return &bkB;
  if (!create) return nullptr;
  ME_BK_STATE* r;
  if (bkA.tsIdx == 0) {
    r = &bkA;
  } else if (bkB.tsIdx == 0) {
    r = &bkB;
  } else {
    // Both records are busy: bkB's segment is forgotten, and a pointer to bkA obtained earlier now
    // describes the new segment.
    bkB = bkA;
    r = &bkA;
  }
  std::memset(r, 0, sizeof *r);
  r->tsIdx = tsIdx;
  return r;
}

void MeLiveSharing::onStopBk(uint32_t tsIdx) {
  if (ME_BK_STATE* r = getDowningBk(tsIdx, false)) std::memset(r, 0, sizeof *r);
}

void MeLiveSharing::check_subscribe(uint64_t now) {
  for (ME_BK_STATE* r : {&bkA, &bkB}) {
    if (!waitsForConfirmation(*r) || r->subscriber == 0) continue;
    if (now < r->deadline + kSubscribeLapseMs) continue;
    r->subscriber = 0;
    r->subState = 0;
    // The deadline moves on by whole lapses: with deadline 1000 and now 1650 it becomes 1600, not
    // 1650.
    r->deadline += (now - r->deadline) / kSubscribeLapseMs * kSubscribeLapseMs;
  }
  if (!waitsForConfirmation(bkA) && !waitsForConfirmation(bkB)) watchSubscribe = 0;
}

// Download records and stored segments survive the switch; only the index and server-peer figures
// start over.
void MeLiveSharing::onSwitchStream() {
  notifyIdx = 0;
  dfsTs = 0;
  dfsSpeed = kDefaultSpeed;
}
