/*
 * Pushes the pieces of a segment to other nodes while this node's own download still fills it.
 * sync_ts_data_create, sync_ts_data_save and sync_ts_data_finish run in that order: they cut the
 * images, copy each piece in and settle the segment as kArrived or kEndedShort. notifySubscriber
 * hangs a send task on the segment, and check_sync_task serves it in paced bursts: gap fillers and
 * resends first, then the walk over the range, or a notice when nothing went out. Both sides meet
 * in the segment's counters (sub[0], sub[1], available) and in subPtr, which liveBits checks
 * before use.
 */
#include "live/live_ptp_server.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "p2p/peer_trans_base.h"
#include "p2p/ptp_client.h"
#include "p2p/ptp_defs.h"
#include "p2p/ptt_message.h"
#include "runtime/alloc.h"
#include "runtime/bit_set.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"

namespace {

// Stops at 255, so a per-task counter can't wrap round to 0.
uint8_t inc8(uint8_t v) { return v == 0xFF ? v : static_cast<uint8_t>(v + 1); }

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Content bytes of piece i of a segment of `size` bytes cut into `count` pieces.
uint32_t piece_len(uint32_t i, uint32_t count, uint32_t size) {
  // The last piece takes what the full ones leave: two kPieceData plus 5 bytes in 3 pieces gives
  // kPieceData, kPieceData and 5. The count must be the size divided by kPieceData, rounded up.
  return i + 1 < count ? ptp::kPieceData : size - (count - 1) * ptp::kPieceData;
}

}  // namespace

CLivePTPServer::CLivePTPServer() = default;
CLivePTPServer::~CLivePTPServer() = default;

const char* CLivePTPServer::name() const { return task_ != nullptr ? task_->m_shortName : ""; }

ResDataTask* CLivePTPServer::findSegment(uint32_t tsIdx) {
  for (ResDataTask* r = segments_.front(); r != nullptr; r = segments_.next(r)) {
    if (r->tsIdx == tsIdx) return r;
  }
  return nullptr;
}

uint32_t CLivePTPServer::subscribers(const ResDataTask* res) const {
  uint32_t n = 0;
  for (const qz_list_node* t = res->tasks.head.next; t != &res->tasks.head; t = t->next) {
    if (static_cast<const PeerTask*>(t)->status == kSubscriberStatus) ++n;
  }
  return n;
}

// Looks for a client task that still holds this very set, comparing addresses, so a freed set is
// not read. The tsIdx must match too, because a task for another segment may now sit at the old
// address.
const CBitSet* CLivePTPServer::liveBits(ResDataTask* res) {
  if (res->subPtr == nullptr) return nullptr;
  CPTPClient* client = trans_ != nullptr ? trans_->getClient() : nullptr;
  if (client != nullptr) {
    for (DownloadTask* t = client->tasks().front(); t != nullptr; t = client->tasks().next(t)) {
      if (&t->received == res->subPtr && t->tsIdx == res->tsIdx) return &t->received;
    }
  }
  res->subPtr = nullptr;
  return nullptr;
}

// With a prefix of 5, piece 4 is there even when bits is null, while piece 7 needs its bit. An
// index past the end of the set counts as missing.
bool CLivePTPServer::arrived(ResDataTask* res, const CBitSet* bits, uint32_t piece) {
  if (piece < segPrefix(res)) return true;
  return bits != nullptr && piece < bits->bit_count() && bits->get_bit(piece) != 0;
}

bool CLivePTPServer::sendable(ResDataTask* res, uint32_t piece) {
  const uint8_t* img = res->getPiece(piece);
  if (img == nullptr) return false;
  // The length comes from the image's own head; a body no longer than the fixed part counts as
  // empty instead of wrapping below zero.
  uint32_t body = PttMessage::getMsgLength(img);
  uint32_t len = body > PttMessage::PttPieceRsp::BODY_FIXED ? body - PttMessage::PttPieceRsp::BODY_FIXED : 0;
  // Only a piece that holds 256 bytes can be judged by them (a short last piece is sent).
  return len < kZeroCheckLen || P2PUtils::check_zero_memory(img + ptp::kPieceHead, kZeroCheckLen) == 0;
}

// ---- the timer ----

int CLivePTPServer::handle_timeout(void*) {
  if (stopped()) return -1;
  if (segments_.count == 0) return 0;
  // Read once per tick, before baseTimer, so the subscribers checked in this tick share one answer
  // on whether a notice is due.
  activeTick = activeTimer.timeout(kActiveMs, static_cast<int64_t>(qz_clock())) ? 1 : 0;
  // A segment whose client task went away without telling ends short.
  for (ResDataTask* r = segments_.front(); r != nullptr; r = segments_.next(r)) {
    if (r->growing == kArriving && liveBits(r) == nullptr) r->growing = kEndedShort;
  }
  return baseTimer();
}

// ---- sync segments ----

bool CLivePTPServer::build_empty_pieces(ResDataTask* res, uint32_t size) {
  if (size == 0 || size > kMaxPushSize) {
    QZ_LOG_LEVEL_ERR(1, "[%s] LivePTPServer,subscribe,ail to build empty data task!ts:%u,size:%u", name(), res->tsIdx,
                     size);
    return false;
  }
  res->freeImages();
  // Rounds up: one byte more than two full pieces gives 3.
  const uint32_t count = (size + ptp::kPieceData - 1) / ptp::kPieceData;
  for (uint32_t done = 0; done < count; done += ResDataTask::kImagesPerChunk) {
    uint32_t n = std::min(ResDataTask::kImagesPerChunk, count - done);
    // The memory must start zeroed, since sendable knows an unfilled piece by its zero bytes.
    auto* chunk = static_cast<uint8_t*>(QZ_ZALLOC(static_cast<uint64_t>(n) * ptp::kImageSize));
    if (chunk == nullptr) {
      // Chunks already taken are given back, so a failed build leaves no partial set of images.
      res->freeImages();
      return false;
    }
    res->chunks.push_back(chunk);
  }
  res->pieceCount = count;
  res->dataLen = size;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* img = res->getPiece(i);
    uint32_t body = piece_len(i, count, size) + PttMessage::PttPieceRsp::BODY_FIXED;
    // The heads are written now from the final lengths, so sync_ts_data_save just copies content
    // behind them.
    PttMessage::updateHeadFix(img, ptp::kImageSize, res->tsIdx, PttMessage::SERVER_ID, static_cast<uint16_t>(body),
                              res->resType);
    PttMessage::PttPieceRsp::updateHeader(img, ptp::kImageSize, size, count, i, 0, 0);
  }
  return true;
}

// Runs when the total becomes known or a subscriber joins. An end of 0 marks a range not set yet,
// which becomes the whole segment; a task with a percentRange gets its share worked out again;
// other tasks keep their place.
void CLivePTPServer::updateTaskRange(ResDataTask* res) {
  const uint32_t total = res->pieceCount;
  if (total == 0) return;
  for (PeerTask* t = res->tasks.front(); t != nullptr; t = res->tasks.next(t)) {
    if (t->end == 0) {
      t->allSent = 0;
      t->burst = kMaxBurst;
      t->end = total;
      t->nextPiece = 0;
    } else if (t->percentRange != 0) {
      calTaskSendPsBySefo(t, total);
    }
  }
}

// A segment already listed keeps its images and state and takes just the new bit set and a fresh
// linger. For a new one of known length, the caller's piece count must equal the one cut here, or
// it is refused. With a length of 0 the images wait for the first saved piece that brings the
// total.
int CLivePTPServer::sync_ts_data_create(uint32_t tsIdx, uint32_t totalPieces, uint32_t totalLength,
                                        uint32_t duration, const CBitSet* bits, uint8_t level, uint8_t resType) {
  ResDataTask* res = findSegment(tsIdx);
  if (res == nullptr) {
    res = new (std::nothrow) ResDataTask();
    if (res == nullptr) return 0;
    res->tsIdx = tsIdx;
    res->durationMs = duration;
    res->subByte = level;
    res->resType = resType;
    if (totalLength != 0) {
      if (!build_empty_pieces(res, totalLength) || res->pieceCount != totalPieces) {
        delete res;
        return 0;
      }
      updateTaskRange(res);
    }
    res->growing = kArriving;
    res->sub[0] = 0;
    res->sub[1] = 0;
    res->available = 0;
    segments_.push_front(res);
    ++syncDataTasks;
  }
  res->subPtr = const_cast<CBitSet*>(bits);
  res->linger = static_cast<uint16_t>(4 * lingerTicks);
  return 1;
}

void CLivePTPServer::sync_ts_data_save(uint32_t tsIdx, uint32_t prefix, uint32_t piece, uint32_t highest,
                                       uint32_t distinct, uint32_t length, uint32_t totalLength,
                                       const uint8_t* content) {
  ResDataTask* res = findSegment(tsIdx);
  if (res == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] LivePTPServer,subscribe,fail to append data to task(null)!ts:%u,piece:%u", name(), tsIdx,
                     piece);
    return;
  }
  if (totalLength != 0 && res->pieceCount == 0) {
    if (!build_empty_pieces(res, totalLength)) {
      QZ_LOG_LEVEL_ERR(1, "[%s] LivePTPServer,subscribe,fail to build pieces!ts:%u,piece:[%u,%u]", name(), tsIdx, piece,
                       highest);
      return;
    }
    updateTaskRange(res);
  }
  const char* refused = nullptr;
  uint8_t* img = res->getPiece(piece);
  if (piece >= res->pieceCount) {
    refused = "exceed-total";
  } else if (img == nullptr) {
    refused = "null-buf";
  } else if (res->growing == kArrived && segSaved(res) >= res->pieceCount) {
    refused = "recv-end";
  } else if (totalLength != res->dataLen || content == nullptr ||
             length != piece_len(piece, res->pieceCount, res->dataLen)) {
    // The piece must fit the images cut for this segment exactly.
    refused = "length";
  }
  if (refused != nullptr) {
    CSysLogSync::static_syslog_to_server(
        1, "[%s] LivePTPServer,subscribe,fail to save data to task(%s)!ts:%u,piece:[%u,%u,%u,%u]", name(), refused,
        tsIdx, piece, res->pieceCount, highest, distinct);
    return;
  }
  std::memcpy(img + ptp::kPieceHead, content, length);
  // The old bound tells a gap filler from a new highest piece. If it was 8 (highest index 7),
  // piece 3 gives 4 < 8 and is pushed now, while piece 8 gives 9 and is left to the normal walk.
  const uint32_t before = res->available;
  res->sub[0] = std::min(prefix, res->pieceCount);
  res->available = std::min(highest + 1, res->pieceCount);
  // Counts calls, not distinct indexes. sync_ts_data_finish compares it with pieceCount, so the
  // client must hand in each piece once.
  ++res->sub[1];
  res->linger = static_cast<uint16_t>(4 * lingerTicks);
  // A piece below the highest one fills a gap: subscribers whose range passed it get it now.
  if (piece + 1 < before) check_and_send_try_ps(res, piece);
}

// Skips a task whose peer is gone or has reconnected, one without a tag, one already finished and
// one with a percentRange. With nextPiece 6, piece 3 goes out now; with nextPiece 3 the walk has
// still to reach it.
void CLivePTPServer::check_and_send_try_ps(ResDataTask* res, uint32_t piece) {
  for (PeerTask* t = res->tasks.front(); t != nullptr; t = res->tasks.next(t)) {
    Peer* p = t->peer.get();
    if (p == nullptr || p->connectId != t->connectId || t->downTag == 0 || t->allSent != 0) continue;
    if (t->percentRange != 0 || t->nextPiece <= piece) continue;
    // sub[2] notes the push, which trySendResendPieceInSyncTask later charges to the burst.
    if (send_task_piece(res, t, piece, PttMessage::CODE_PIECE)) t->sub[2] = inc8(t->sub[2]);
  }
}

// Success needs a result of 0 and as many saved pieces as the segment has. A kServed segment loses
// its bit set but keeps its state.
void CLivePTPServer::sync_ts_data_finish(uint32_t tsIdx, uint32_t result) {
  ResDataTask* res = findSegment(tsIdx);
  if (res == nullptr) return;
  res->subPtr = nullptr;
  if (res->growing == kServed) return;
  if (result != 0 || res->pieceCount == 0 || segSaved(res) != res->pieceCount) {
    res->growing = kEndedShort;
    CSysLogSync::static_syslog_to_server(
        1, "[%s] LivePTPServer,subscribe,down finish(fail),but not finish to push!ts:%u,res:%u,piece:[%u,%u,%u]",
        name(), tsIdx, result, segSaved(res), res->pieceCount, segPrefix(res));
  } else {
    res->growing = kArrived;
    // With prefix and bound at the total, arrived says yes for each piece without the client's bit
    // set, which was dropped above.
    res->sub[0] = res->pieceCount;
    res->available = res->pieceCount;
  }
}

// ---- subscribers ----

bool CLivePTPServer::notifySubscriber(uint32_t tsIdx, uint32_t downTag, uint32_t msgSeq, uint32_t askTs,
                                      Peer* peer) {
  if (peer == nullptr || stopped()) return false;
  ResDataTask* res = getAndCreateResData(tsIdx);
  if (res == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPServer,subscribe,fail to build client-task(null data-task)!tsId:%u,tag:%u,%llx",
                     name(), tsIdx, downTag, ull(peer->connectId));
    return false;
  }
  // A repeated confirm from the same connection adds no second task, so the segment is not pushed
  // to it twice.
  for (PeerTask* t = res->tasks.front(); t != nullptr; t = res->tasks.next(t)) {
    if (t->connectId == peer->connectId) return true;
  }
  PeerTask* t = nullptr;
  // The task is not in the list yet, so a failed set-up must free it here; it may still be null,
  // which delete accepts.
  if (!buildOrInitTask(t, downTag)) {
    delete t;
    return false;
  }
  t->percentRange = 0;
  t->allSent = 0;
  t->peer = peer->handle();
  t->requestSeq = msgSeq;
  t->clientStamp = askTs;
  t->connectId = peer->connectId;
  t->nextPiece = 0;
  // 0 marks the range as open: updateTaskRange fills it below, or later once the total is known.
  t->end = 0;
  t->subWord = ++syncPeerTasks;
  t->status = kSubscriberStatus;
  res->tasks.push_back(t);
  if (res->pieceCount != 0) updateTaskRange(res);
  sendSyncActive(res, t);
  return true;
}

// Serves one subscriber for one tick. True hands the task back as over, false keeps it for a later
// tick.
bool CLivePTPServer::check_sync_task(ResDataTask* res, PeerTask* t) {
  const CBitSet* bits = liveBits(res);
  if (res->growing == kArriving && bits == nullptr) res->growing = kEndedShort;
  Peer* p = t->peer.get();
  // An ended-short segment is not served from its incomplete images; the base reports the end.
  if (res->growing == kEndedShort || p == nullptr) return true;
  // The peer object now stands for another connection, so it must not get pieces meant for the old
  // one.
  if (p->connectId != t->connectId) {
    t->peer.reset();
    return true;
  }
  if (res->growing == kArrived || bits == nullptr) return check_task(res, t);

  if (activeTick != 0) {
    // Counts ticks, not messages sent; proc_msg_task_active_ack logs it times kActiveMs.
    t->sub[0] = inc8(t->sub[0]);
    if (res->pieceCount == 0) sendSyncActive(res, t);
  }
  if (res->pieceCount == 0) return false;
  // With the range sent and no resend waiting, the task stays finishDelayMs longer, so late resend
  // requests still find it.
  if (t->allSent != 0 && t->resend.unread() == 0) return nowMs >= t->dueMs + finishDelayMs;
  if (nowMs < t->dueMs + kServiceMs) return false;
  // Moves dueMs to the last full period instead of to now, so late ticks don't add up. With a
  // period of 10, for example, dueMs 100 and nowMs 125 give 125 - 5 = 120.
  t->dueMs = nowMs - ((nowMs - t->dueMs) % kServiceMs);

  // Must be read before the next call, which clears sub[2] and counts those pushes in its result.
  // With 2 pushed and a result of 5, retries is 3.
  const uint32_t pushed = t->sub[2];
  uint32_t n = trySendResendPieceInSyncTask(res, t);
  const uint32_t retries = n - std::min(n, pushed);
  if (t->nextPiece < t->end && n < t->burst) n += sendNormalPieceInSyncTask(res, t, n);
  const bool missing = segPrefix(res) < res->pieceCount;
  const bool sent = n > pushed;
  // A subscriber that got nothing hears that the segment is still coming. One that got pieces puts
  // the next notice off for the whole server, as activeTimer is shared.
  if (!sent && missing && activeTick != 0) sendSyncActive(res, t);
  if (sent && missing) activeTimer.reset();
  // A pass that had to resend leaves the task open; a later pass without resends closes it.
  if (t->nextPiece >= t->end && retries == 0 && !missing) t->allSent = 1;
  return false;
}

uint32_t CLivePTPServer::trySendResendPieceInSyncTask(ResDataTask* res, PeerTask* t) {
  const CBitSet* bits = liveBits(res);
  // Starts at the pieces check_and_send_try_ps already pushed, so pushes and resends share one
  // burst.
  uint32_t n = t->sub[2];
  t->sub[2] = 0;
  while (n < t->burst && t->resend.unread() > 0) {
    uint32_t v = t->resend.at(t->resend.readIdx());
    // A piece not yet as far as the download got stays queued.
    if (v >= segHighest(res)) break;
    // Taken off before the checks, so a gap can't block the queue. If nextPiece is past it,
    // sync_ts_data_save pushes it on arrival.
    t->resend.pop(v);
    if (!arrived(res, bits, v)) {
      QZ_LOG_LEVEL_RECORD(6, "PTPServer,sync-task,send-try,but no ps!ts:%u,ps:[%u,%u,%u],cid:%llx", res->tsIdx, v,
                          segPrefix(res), res->pieceCount, ull(t->connectId));
      continue;
    }
    if (!sendable(res, v)) {
      CSysLogSync::static_syslog_to_server(1, "[%s] send maybe error piece(try)!ts:%u,ps:[%u,%u,%u,%u],cid:%llx",
                                           name(), res->tsIdx, v, segPrefix(res), segHighest(res), res->pieceCount,
                                           ull(t->connectId));
      continue;
    }
    if (send_task_piece(res, t, v, PttMessage::CODE_PIECE_AGAIN)) ++n;
  }
  if (t->resend.unread() == 0) t->resend.reset(t->resend.capacity());
  // n includes the earlier pushes, which were not added to sent when they went out.
  t->sent += n;
  return n;
}

uint32_t CLivePTPServer::sendNormalPieceInSyncTask(ResDataTask* res, PeerTask* t, uint32_t alreadySent) {
  const CBitSet* bits = liveBits(res);
  // Above the prefix the bit set alone tells which pieces are there, so an incomplete segment
  // sends nothing without it.
  if (segPrefix(res) < res->pieceCount && bits == nullptr) {
    QZ_LOG_LEVEL_RECORD(6, "PTPServer,sync-task,but no pss.ts:%u,cid:%llx", res->tsIdx, ull(t->connectId));
    return 0;
  }
  const uint32_t stop = std::min(t->end, segHighest(res));
  uint32_t i = t->nextPiece;
  uint32_t walked = 0;
  uint32_t sent = 0;
  // Gaps and unsendable pieces use up the burst too, which bounds the walk. With a burst of 8 and
  // 3 already sent, a walk from 10 covers 10 to 14; if 12 is missing, up to 4 go out and nextPiece
  // becomes 15, leaving 12 to be pushed when it arrives.
  while (i < stop && alreadySent + walked < t->burst) {
    if (arrived(res, bits, i)) {
      if (!sendable(res, i)) {
        CSysLogSync::static_syslog_to_server(
            1, "[%s] send maybe error piece(normal)!ts:%u,ps:[%u,%u,%u,%u,%u],cid:%llx", name(), res->tsIdx, i,
            segPrefix(res), segHighest(res), res->pieceCount, t->end, ull(t->connectId));
      } else if (send_task_piece(res, t, i, PttMessage::CODE_PIECE)) {
        ++sent;
      }
    }
    ++i;
    ++walked;
  }
  t->nextPiece = i;
  t->sent += sent;
  return sent;
}

void CLivePTPServer::sendSyncActive(ResDataTask* res, PeerTask* t) {
  Peer* p = t->peer.get();
  ICommBase* comm = task_ != nullptr ? task_->getCommCtrl() : nullptr;
  uint32_t cap = 0;
  unsigned char* buf = task_ != nullptr ? task_->getMsgSendBuf(cap) : nullptr;
  // Tested before craft is called, so a notice that can't be sent uses up no sequence number.
  if (p == nullptr || comm == nullptr || buf == nullptr) return;
  qz_sock_addr* to = p->find_valid_addrs();
  if (to == nullptr || p->addrCount == 0) return;
  uint32_t len = PttMessage::PieceSyncSubsAcive::craft(
      buf, cap, task_->getConnectId(), p->remoteCertifyCode, p->nextMsgSeq(), res->tsIdx, t->downTag, task_->m_chanId,
      segPrefix(res), res->pieceCount, t->tryIdx, segLevel(res), syncNotices(t), t->clientStamp, subscriberSerial(t),
      res->resType);
  if (len < 66) {
    QZ_LOG_LEVEL_ERR(1, "[%s] LivePTPServer,error packet syncActive!ts:%u,tag:%u,%llx", name(), res->tsIdx,
                     t->downTag, ull(t->connectId));
    return;
  }
  PttMessage::buildOrd(buf, len);
  comm->sendmsg_to(buf, static_cast<int>(len), &to[0], PttMessage::SERVER_ID, PttMessage::CODE_SUBS_ACTIVE, false,
                   false);
  PttMessage::cleanOrd(buf, len);
}

void CLivePTPServer::proc_msg_task_active_ack(const uint8_t* data, uint32_t len, qz_sock_addr&, uint32_t tsIdx,
                                              uint64_t cid) {
  PttMessage::Header h;
  PttMessage::PieceSyncSubsAciveAck::Fields f;
  if (!PttMessage::parse_header(data, len, h) || !PttMessage::PieceSyncSubsAciveAck::parse(data, len, f)) return;
  PeerTask* t = nullptr;
  ResDataTask* res = getTask(tsIdx, h.downTag, t, cid);
  if (res == nullptr || t == nullptr) return;
  Peer* p = t->peer.get();
  if (p == nullptr || p->ownCertifyCode != h.cc) return;
  t->sub[1] = inc8(t->sub[1]);
  // Kept for the next sendSyncActive, which sends it back.
  t->clientStamp = f.timestamp;
  if (f.result != 0) {
    // The subscriber holds no task for the segment: result and tag say what it last finished.
    QZ_LOG_LEVEL_RECORD(6,
                        "[%s] LivePTPServer,fail to send task!tsId:[%u,%u],use:[%u,%u],tag:%u,piece:%u,ctrl:%u,%llx",
                        name(), tsIdx, f.result, f.clientTag, syncNotices(t) * kActiveMs, t->downTag, res->pieceCount,
                        acksReceived(t), ull(cid));
    // Without its peer the task is over at the next check_sync_task.
    t->peer.reset();
  } else if (f.clientTag != 0 && f.clientTag != t->downTag) {
    // The subscriber now uses another tag, and later notices must carry it: tag 5 answered with 9
    // becomes 9. A clientTag of 0 changes nothing.
    t->downTag = f.clientTag;
    ++clientTagChanges;
  }
}

void CLivePTPServer::getChanMetric_sub(CChanMetric& metric) {
  if (metric.liveBlock == nullptr) return;
  // Running totals, not the numbers alive now: they are not lowered when a segment or task goes.
  metric.liveBlock->syncServerD = syncDataTasks;
  metric.liveBlock->syncServerP = syncPeerTasks;
  metric.liveBlock->syncServerX = clientTagChanges;
}
