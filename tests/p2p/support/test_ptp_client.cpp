/*
 * Drives a download task from its first requests to the recovery of lost pieces. TaskStart asks
 * for the segment whole or in percent ranges; TaskTryNext then watches for a stall and calls
 * sendRound, which drops silent peers and asks the others for what is missing. The Progress entry
 * of each task carries times and per-slot counters between these calls, indexed by the slot
 * numbers of slotAt.
 */
#include "tests/p2p/support/test_ptp_client.h"

#include "p2p/peer_trans_base.h"
#include "p2p/storage_object.h"

namespace qztest {

// Null means the slot is past the peers in use. A slot that is returned may still have lost its
// peer, so callers test get() as well.
TaskPeer* TestPTPClient::slotAt(DownloadTask* t, int i) {
  if (i == 0) return &t->up;
  return i - 1 < t->commPeers ? &t->common[i - 1] : nullptr;
}

void TestPTPClient::addReadyPeer(Peer* peer, uint32_t tsIdx) {
  if (peer == nullptr) return;
  for (DownloadTask* t = tasks().front(); t != nullptr; t = tasks().next(t)) {
    if (t->tsIdx != tsIdx || t->state >= 3 || t->commPeers >= DownloadTask::kCommonSlots) continue;
    // kCommonSlots is the "not found" answer here, so a peer already among the common slots is not
    // added twice.
    if (selectHotPeer(t, peer->connectId) != DownloadTask::kCommonSlots) continue;
    TaskPeer& s = t->common[t->commPeers++];
    s.fill(peer);
    s.state = 2;  // no range of its own: it serves missing-piece lists
    // Zero makes the last round look long past, so the next TaskTryNext may start one as soon as
    // the piece stall is also long enough.
    progress_[t].lastRoundMs = 0;
  }
}

bool TestPTPClient::requestAll(DownloadTask* t) {
  // Live peers are counted before anything is sent, since every share depends on the total.
  int slots = (t->up.get() != nullptr ? 1 : 0);
  for (int i = 0; i < t->commPeers; ++i) slots += t->common[i].get() != nullptr ? 1 : 0;
  if (slots == 0) return false;
  bool any = false;
  int k = 0;
  for (int i = 0; i <= t->commPeers; ++i) {
    TaskPeer* s = slotAt(t, i);
    Peer* p = s != nullptr ? s->get() : nullptr;
    if (p == nullptr) continue;
    // Each range starts where the one before ended, so rounding leaves no gap: three peers get
    // 0-33, 33-66 and 66-100.
    uint8_t from = static_cast<uint8_t>(100 * k / slots);
    uint8_t to = static_cast<uint8_t>(100 * (k + 1) / slots);
    ++k;
    uint32_t seq = trans()->getPeerMsgSeq(p);
    bool sent = slots == 1 ? trans()->sendRequest(t->object, p, t->timeoutMs, seq, t->downTag, 0)
                           : trans()->sendRequestEx(t->object, p, t->downTag, seq, t->timeoutMs, sendMs, 0, from, to,
                                                    t->retryRound);
    // A failed send leaves the slot unmarked, and its range waits for a later round.
    if (!sent) continue;
    s->state = 1;
    s->stepAsked = from;  // percent until the piece count is known
    s->stepRecv = to;
    ++s->requests;
    any = true;
  }
  return any;
}

bool TestPTPClient::TaskStart(DownloadTask* t, uint64_t now) {
  // A new task can have the address of an earlier one, so whatever is stored under this key is
  // replaced.
  progress_[t] = Progress();
  Progress& pr = progress_[t];
  pr.lastNewMs = now;
  pr.lastRoundMs = now;
  t->stepStartMs = now;
  t->state = 1;
  return requestAll(t);
}

void TestPTPClient::sendRound(DownloadTask* t, Progress& pr, uint64_t now) {
  pr.lastRoundMs = now;
  ++rounds;
  ++t->retryRound;
  // A peer asked in the last round that sent nothing since counts one more silent round.
  bool dropped = false;
  // Runs from the top down because dropping a peer moves the higher slots down; the slots still to
  // be visited keep their numbers.
  for (int i = t->commPeers; i >= 0; --i) {
    TaskPeer* s = slotAt(t, i);
    if (s == nullptr || s->get() == nullptr) continue;
    if (s->newRecv != pr.seenRecv[i]) {
      pr.silent[i] = 0;
    } else if (pr.asked[i]) {
      ++pr.silent[i];
    }
    if (pr.silent[i] >= deadRounds) {
      disableHotPeer(t, s->connectId);
      dropped = true;
    }
  }
  if (dropped) {
    // Slots moved down: their bookkeeping starts afresh.
    for (int i = 0; i <= DownloadTask::kCommonSlots; ++i) pr.silent[i] = 0;
  }
  for (int i = 0; i <= DownloadTask::kCommonSlots; ++i) {
    TaskPeer* s = slotAt(t, i);
    pr.seenRecv[i] = s != nullptr ? s->newRecv : 0;
    pr.asked[i] = false;
  }
  if (t->pieceCount == 0) {
    // Nothing came yet: the requests themselves were lost.
    requestAll(t);
    return;
  }
  // The missing pieces, from the lowest on, as one list per live peer in turn.
  uint32_t from = t->nextMissing;
  int slots = t->commPeers + 1;
  for (int n = 0; n < slots && from < t->pieceCount; ++n) {
    // With three slots and nextSlot 1 the order is 1, 2, 0, and the next round begins at 2. Each
    // call returns where the next peer's list starts, so rotation keeps the lowest pieces from
    // always going to the same peer.
    int i = (pr.nextSlot + n) % slots;
    TaskPeer* s = slotAt(t, i);
    if (s == nullptr || s->get() == nullptr) continue;
    pr.asked[i] = true;
    uint16_t commons = t->commPeers;
    from = codedLists ? TaskBuildRetryMsgAndSendCompress(t, s, from, 0, sendMs, commons, 0)
                      : TaskBuildRetryMsgAndSend(t, s, from, 0xFFFFFFFFu, sendMs, commons, 0);
  }
  pr.nextSlot = static_cast<uint8_t>((pr.nextSlot + 1) % slots);
}

bool TestPTPClient::TaskTryNext(DownloadTask* t, uint64_t now) {
  if (now >= t->startMs + t->timeoutMs) return false;
  Progress& pr = progress_[t];
  if (t->newPieces != pr.newPieces) {
    pr.newPieces = t->newPieces;
    pr.lastNewMs = now;
  }
  // Both waits must have passed. With stallMs 100, a last piece at 1000 and a round at 1100, the
  // next round comes at 1200 at the earliest.
  if (now - pr.lastNewMs >= stallMs && now - pr.lastRoundMs >= stallMs) sendRound(t, pr, now);
  return true;
}

bool TestPTPClient::TaskModify(DownloadTask* t, uint64_t now) {
  // A peer left: the others take its missing pieces on the next round.
  t->state = 1;
  progress_[t].lastRoundMs = 0;
  return now < t->startMs + t->timeoutMs;
}

}  // namespace qztest
