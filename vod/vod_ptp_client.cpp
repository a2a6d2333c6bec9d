/*
 * Drives block downloads from peers: TaskStart makes the first attempt and repeated TaskTryNext
 * calls the later ones. Until the piece count is known, doWholeTask asks by percent ranges;
 * afterwards doRetryTask asks for missing pieces. A task holds one up slot for a server peer and a
 * packed list of common peers, both refreshed by updatePeer, while checkPmJoinIn decides whether
 * the up peer takes part. Pacing rests on stepStartMs with waitMs and on a last try time kept per
 * downTag.
 */
#include "vod/vod_ptp_client.h"

#include <algorithm>
#include <cstdio>

#include "engine/i_chan_task.h"
#include "engine/i_p2p_engine.h"
#include "p2p/peer_trans_base.h"
#include "p2p/storage_object.h"
#include "runtime/log.h"
#include "vod/i_vod_peer_task.h"

namespace {

const char* name_of(IChanTask* t) { return t != nullptr ? t->m_shortName : ""; }

// commPeers counts occupied slots; a slot's peer may have gone since, so only those still there
// are counted.
uint32_t valid_common(const DownloadTask* t) {
  uint32_t n = 0;
  for (int i = 0; i < t->commPeers && i < DownloadTask::kCommonSlots; ++i) n += t->common[i].get() != nullptr;
  return n;
}

// Stops at 255, since a counter wrapped to 0 would read as a peer never asked.
uint8_t inc8(uint8_t v) { return v == 0xFF ? v : static_cast<uint8_t>(v + 1); }

}  // namespace

// 0 or 1 tries wait 800 ms, 4 tries 3000, and 7 or more 12000.
uint16_t CVodPTPClient::waitForTries(uint32_t tries) {
  static const uint16_t kByTry[7] = {800, 800, 1600, 1600, 3000, 6000, 6000};
  return tries > 6 ? 12000 : kByTry[tries];
}

void CVodPTPClient::updateCurPeriodWaitMs(DownloadTask* t) { t->waitMs = t->pieceCount != 0 ? 800 : waitForTries(tries(t)); }

// A tag not seen before gets an entry of 0, which reads as never tried.
uint64_t& CVodPTPClient::lastTry(DownloadTask* t) { return lastTry_[t->downTag]; }

uint32_t CVodPTPClient::build_logsrv_log_sub(char* buf, uint32_t len) {
  if (buf == nullptr || len < 60) return 0;
  const int n = std::snprintf(buf, len, "usePm:[%u,%u,%u,%u];", pmUsed, pmCached, pmOutside, pmLastMs / 1000);
  return n > 0 && static_cast<uint32_t>(n) < len ? static_cast<uint32_t>(n) : 0;
}

// True lets the up peer be asked in this step. Calls also move the logged counters, so make one
// per step.
bool CVodPTPClient::checkPmJoinIn(DownloadTask* t) {
  if (view_ == nullptr) return false;
  // Beside common peers the up peer only helps out: during playback, after a first try, for a
  // block in the load range, and while the player's cache is below kPmCachedMs or unknown.
  if (t->commPeers != 0) {
    if (!view_->playing() || tries(t) == 0) return false;
    if (!view_->isInLoadRange(t->tsIdx)) {
      ++pmOutside;
      return false;
    }
    uint32_t ms = 0;
    if (view_->playerCachedMs(ms)) {
      pmLastMs = ms;
      if (ms >= kPmCachedMs) {
        ++pmCached;
        return false;
      }
    } else {
      pmLastMs = 0;
    }
    ++pmUsed;
    return true;
  }
  const uint8_t resType = t->object != nullptr ? t->object->resType : 0;
  if (!view_->isInBackgroundCache() && !view_->isInLoadRange(t->tsIdx) && resType == 2) return false;
  ++pmUsed;
  return true;
}

void CVodPTPClient::updatePeer(DownloadTask* t) {
  IChanTask* task = chanTask();
  IP2PEngine* engine = task != nullptr ? task->getP2PEngine() : nullptr;
  Peer* peers[DownloadTask::kCommonSlots + 1] = {};
  uint32_t wait = 0;
  unsigned kind = 0;
  int n = engine != nullptr ? engine->selectPeer(t->tsIdx, 2, task->m_chanHash, peers, &kind, wait, 0) : 0;
  n = std::max(0, std::min(n, DownloadTask::kCommonSlots));
  // The up slot is left alone here, so its peer can still be asked.
  if (n == 0 || peers[0] == nullptr) {
    for (TaskPeer& s : t->common) s.clear();
    t->commPeers = 0;
    return;
  }
  int first = 0;
  if (peers[0]->kind != Peer::kKindCommon) {
    // The same up peer keeps its slot's counters; only a different one starts afresh.
    if (t->up.get() != peers[0]) {
      t->up.clear();
      t->up.fill(peers[0]);
    }
    first = 1;
  }
  int returned = 0;
  for (int i = first; i < n && peers[i] != nullptr; ++i, ++returned) {
    if (selectHotPeer(t, peers[i]->connectId) < DownloadTask::kCommonSlots) continue;
    if (t->commPeers >= DownloadTask::kCommonSlots) continue;
    TaskPeer& s = t->common[t->commPeers++];
    s.clear();
    s.fill(peers[i]);
  }
  if (t->commPeers == returned) return;
  // Slots of peers no longer returned go; the rest close up.
  int kept = 0;
  // With A and B in the slots and B and C returned, C was appended as third; now A goes and B and
  // C move to slots 0 and 1.
  for (int i = 0; i < t->commPeers; ++i) {
    bool listed = false;
    for (int j = first; j < n && peers[j] != nullptr; ++j) listed |= t->common[i].get() == peers[j];
    if (!listed) continue;
    if (kept != i) t->common[kept] = t->common[i];
    ++kept;
  }
  for (int i = kept; i < DownloadTask::kCommonSlots; ++i) t->common[i].clear();
  t->commPeers = static_cast<uint8_t>(kept);
}

bool CVodPTPClient::askUpPeer(DownloadTask* t) {
  Peer* p = t->up.get();
  if (p == nullptr || trans() == nullptr) return false;
  // A TCP seeder sends the whole block on one request.
  if (p->isTcpSeeder() && t->up.requests != 0) return true;
  t->up.requests = inc8(t->up.requests);
  t->sub[2] = inc8(t->sub[2]);
  t->up.state = 1;
  t->up.stepAsked = 0;
  t->up.stepRecv = 100;
  return trans()->sendRequest(t->object, p, t->timeoutMs, p->nextMsgSeq(), t->downTag, 0);
}

// Two live peers get 0 to 50 and 50 to 100 percent. A slot whose peer has gone uses up no range,
// so the ranges asked stay contiguous from 0. limit caps the peers tried; the result counts
// successful sends.
uint32_t CVodPTPClient::splitCommon(DownloadTask* t, uint32_t limit) {
  if (t->commPeers == 0 || trans() == nullptr) return 0;
  const uint32_t share = 100u / t->commPeers;
  t->sub[1] = static_cast<uint8_t>(share);
  uint32_t k = 0, sent = 0;
  for (int i = 0; i < t->commPeers && k < limit; ++i) {
    TaskPeer& s = t->common[i];
    Peer* p = s.get();
    if (p == nullptr) continue;
    const auto from = static_cast<uint8_t>(k * share);
    const auto to = static_cast<uint8_t>((k + 1) * share);
    ++k;
    s.state = 1;
    s.stepAsked = from;  // percent until the piece count is known
    s.stepRecv = to;
    s.requests = inc8(s.requests);
    if (trans()->sendRequestEx(t->object, p, t->downTag, p->nextMsgSeq(), t->timeoutMs, kRangeSendMs, kRangeMaxPs,
                               from, to, t->retryRound))
      ++sent;
  }
  return sent;
}

bool CVodPTPClient::doWholeTask(DownloadTask* t, uint64_t now, bool usePm) {
  const char* ch = name_of(chanTask());
  bool asked = false;
  // The early exits below at most choose peers for a later step to ask, and leave the try time
  // untouched.
  if (t->commPeers == 0) {
    if (!t->up.used()) {
      if (reselect != 0) {
        QZ_LOG_LEVEL_RECORD(3, "[%s] VodClient, start vod download task, no pm and no peer, new peer connect", ch);
        reselect = 0;
        updatePeer(t);
      } else {
        QZ_LOG_LEVEL_RECORD(4, "VodClient,empty-valid Peers!");
      }
      return false;
    }
    if (!usePm) {
      if (reselect != 0) {
        QZ_LOG_LEVEL_RECORD(3, "[%s] VodClient, start vod download task, not use pm, no peer, new peer connect", ch);
        reselect = 0;
        updatePeer(t);
      }
      return false;
    }
    if (t->up.get() != nullptr) asked = askUpPeer(t);
  } else if (usePm && t->up.get() != nullptr) {
    // The up peer is asked for the whole block and one common peer for the first share as well.
    asked = askUpPeer(t);
    asked = splitCommon(t, 1) != 0 || asked;
  } else {
    asked = splitCommon(t, DownloadTask::kCommonSlots) != 0;
  }
  t->stepStartMs = now;
  lastTry(t) = now;
  t->state = 1;
  t->retryRound = 1;
  if (asked) {
    t->sub[0] = inc8(t->sub[0]);
    updateCurPeriodWaitMs(t);
  } else if (usePm) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] VodClient,can't to start downTask:tsIdx:%u,downTag:%d,valid-peer:%u!,comm-peer:%u", ch,
                        t->tsIdx, static_cast<int>(t->downTag), valid_common(t), t->commPeers);
    if (reselect != 0) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] VodClient, start vod download task, use pm, no peer, new peer connect", ch);
      reselect = 0;
      updatePeer(t);
    }
  } else if (reselect != 0) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] VodClient, start vod download task, not use pm, no peer, new peer connect", ch);
    reselect = 0;
    updatePeer(t);
  } else {
    QZ_LOG_LEVEL_RECORD(3, "[%s] VodClient,fail to start downTask:tsIdx:%u,downTag:%d,valid-peer:%u!,comm-peer:%u", ch,
                        t->tsIdx, static_cast<int>(t->downTag), valid_common(t), t->commPeers);
  }
  return asked;
}

// False means nothing was sent; the retry round, try time and wait then stay unchanged.
bool CVodPTPClient::doRetryTask(DownloadTask* t, uint64_t now, bool usePm) {
  const uint32_t total = t->pieceCount;
  // A count already at or past the total (however the total came) leaves nothing to ask.
  if (total == 0 || t->newPieces >= total) return false;
  const uint32_t missing = total - t->newPieces;
  Peer* up = t->up.get();
  uint32_t capacity = 0;
  if (up != nullptr) {
    uint32_t rtt = t->up.rttMs;
    if (rtt == 0 && t->up.requests <= 1) rtt = up->capacityHint;
    capacity = getPeerCapacity(rtt, t->up.stepMatched, t->up.stepAsked);
  } else {
    capacity = getPeerCapacity(200, 80, 100);
  }
  TaskPeer* best[3] = {nullptr, nullptr, nullptr};
  uint8_t divisor = 0;
  const uint8_t nBest = getBestCommPeer(t, best, capacity, 80, &divisor);
  uint32_t sent = 0;
  bool covered = false;
  // Returns the piece the next request starts from. A changed request count shows that a message
  // went out.
  auto retry = [&](TaskPeer* slot, uint32_t from, uint32_t n, Peer* p) {
    const uint8_t before = slot->requests;
    const uint32_t r = p->protocolVersion >= kCompressVersion
                           ? TaskBuildRetryMsgAndSendCompress(t, slot, from, n, kRangeSendMs, t->commPeers, 0)
                           : TaskBuildRetryMsgAndSend(t, slot, from, n, kRangeSendMs, t->commPeers, 0);
    if (slot->requests != before) ++sent;
    return r;
  };
  if (usePm && up != nullptr) {
    // In the first round a small gap is left to the common peers: of 1000 pieces, up to 350
    // missing. The 64-bit product cannot overflow.
    const bool skip = t->retryRound == 1 && nBest != 0 && missing <= static_cast<uint64_t>(total) * 35 / 100;
    if (!skip) {
      // Rounded up, counting the up peer as one more: 100 missing with divisor 2 gives 34 before
      // the limits.
      uint32_t share = nBest != 0 ? (missing + divisor) / (divisor + 1u) : missing;
      share = std::min(std::max(share, kMinShare), kMaxRetryPieces);
      covered = retry(&t->up, t->nextMissing, share, up) >= total;
    }
  }
  // The common peers split the whole gap, starting at the same piece as the up peer: 100 missing
  // with divisor 2 gives 50 each before the limits.
  uint32_t share = divisor != 0 ? (missing + divisor - 1) / divisor : missing;
  share = std::min(std::max(share, kMinShare), kMaxRetryPieces);
  uint32_t from = t->nextMissing;
  for (uint8_t i = 0; i < nBest; ++i) {
    Peer* p = best[i] != nullptr ? best[i]->get() : nullptr;
    if (p == nullptr) continue;
    from = retry(best[i], from, share, p);
    // With a divisor set, one common peer is enough once the up peer's request reached the end;
    // otherwise they continue in turn until the last piece is covered.
    if (from >= total && (covered || divisor != 0)) break;
    if (from < total && divisor != 0 && covered) break;
  }
  if (sent == 0) return false;
  t->retryRound = inc8(t->retryRound);
  t->sub[0] = inc8(t->sub[0]);
  lastTry(t) = now;
  updateCurPeriodWaitMs(t);
  return true;
}

bool CVodPTPClient::TaskStart(DownloadTask* t, uint64_t now) {
  // Drop the try times of tasks that ended.
  if (lastTry_.size() > 2u * taskCount() + 8u) {
    std::unordered_map<uint32_t, uint64_t> kept;
    for (DownloadTask* d = tasks().front(); d != nullptr; d = tasks().next(d)) kept[d->downTag] = lastTry_[d->downTag];
    lastTry_.swap(kept);
  }
  lastTry(t) = 0;
  if (view_ != nullptr && (view_->downloading() || view_->playing())) doWholeTask(t, now, checkPmJoinIn(t));
  // Without a start here the next steps choose peers again; the task still runs out on its time-out.
  t->state = 1;
  if (t->stepStartMs == 0) t->stepStartMs = now;
  return true;
}

// False means no piece is left to ask for; true keeps the task, even if this step sent nothing.
bool CVodPTPClient::TaskTryNext(DownloadTask* t, uint64_t now) {
  if (t->pieceCount != 0 && t->nextMissing >= t->pieceCount) return false;
  // The differences below are unsigned, so a clock not past the start has to leave first.
  if (now <= t->startMs) return true;
  const uint64_t last = lastTry(t);
  // Tries stay at least 50 ms apart until the task's time-out has passed.
  if (now - last <= 49 && now - t->startMs < t->timeoutMs) return true;
  if (t->waitMs == 0) {
    t->stepStartMs = now;
  } else {
    if (now - t->stepStartMs < t->waitMs) return true;
    // Adding the wait keeps the rhythm: from 1000 with a wait of 800, a call at 1900 moves the
    // start to 1800, but one at 2700 sets it to 2700.
    t->stepStartMs += t->waitMs;
    if (now - t->stepStartMs >= t->waitMs) t->stepStartMs = now;  // a long stall starts afresh
  }
  if (view_ == nullptr || !view_->downloading()) return true;
  if (!view_->playing() && !view_->isCanBackgroundDownload()) return true;
  // Peers are refreshed before checkPmJoinIn, whose answer depends on commPeers.
  if (reselect != 0 || t->up.get() == nullptr) {
    reselect = 0;
    updatePeer(t);
  }
  const bool usePm = checkPmJoinIn(t);
  if (t->pieceCount == 0) {
    doWholeTask(t, now, usePm);
  } else {
    doRetryTask(t, now, usePm);
  }
  return true;
}
