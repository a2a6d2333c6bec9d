// The coordinator's accounting of finished downloads and sends: windows, counters, the
// per-peer records, the last six results and the process-wide smoothed figures.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/object_value.h"
#include "p2p/peer_links.h"
#include "p2p/peer_trans_base.h"
#include "p2p/ptp_client.h"
#include "p2p/ptp_server.h"
#include "p2p/storage_object.h"
#include "runtime/log.h"
#include "runtime/sys_log_sync.h"

namespace {

// Written only on the main reactor thread.
TransSmoothed g_smoothed;

// A zero divisor gives 0, so means and percentages over an empty window print as 0 instead of
// dividing by zero.
uint32_t quot(uint64_t a, uint64_t b) { return b == 0 ? 0 : static_cast<uint32_t>(a / b); }
// Saturates rather than wraps: 70000 becomes 65535, where a plain cast would leave 4464. The
// metric and history fields are narrower than the counters that feed them.
uint16_t sat16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }
uint8_t sat8(uint64_t v) { return v > 0xFF ? 0xFF : static_cast<uint8_t>(v); }
// A hundredth, rounded half up.
uint32_t hundredth(uint32_t v) { return (v + 50) / 100; }

// The sum is taken in 64 bits so 19 times a large average cannot overflow. The division truncates,
// so with an average of 100 a value of 119 still gives 100; lost rate and mode are passed in times
// 100 so that small changes still count.
void smooth(uint32_t& avg, bool& started, uint32_t v) {
  if (!started) {
    avg = v;
    started = true;
  } else {
    avg = static_cast<uint32_t>((19ull * avg + v) / 20);
  }
}

// The second flag follows the first, so the two sets share one starting rule.
void smooth_set(uint32_t& rate, uint32_t& lost, uint32_t& mode, bool& started, uint32_t r, uint32_t l, uint32_t m) {
  // The first two calls get a copy of the flag because smooth sets it. If the rate call set the
  // real flag, a first lost figure of 200 would be averaged with 0 and start at 10. Only the last
  // call, for mode, marks the whole set as started.
  bool s = started;
  smooth(rate, s, r);
  s = started;
  smooth(lost, s, l);
  smooth(mode, started, m);
}

// Each step clears the lowest 1 bit, so the loop runs once per set bit: binary 1011 gives 3.
int popcount32(uint32_t v) {
  int n = 0;
  for (; v != 0; v &= v - 1) ++n;
  return n;
}

}  // namespace

// Returns a copy of figures shared by every coordinator in the process; resetSmoothed clears them
// for all of them at once.
TransSmoothed CPeerTransBase::smoothed() { return g_smoothed; }
void CPeerTransBase::resetSmoothed() { g_smoothed = TransSmoothed(); }

// ---- per-peer records ----

void CPeerTransBase::free_peer(PeerTransV*& rec) {
  // Accepts null. A null next pointer marks a record that is not in the list, so only linked
  // records are erased before the delete. The caller's pointer is cleared, which is why loops must
  // fetch the following record first.
  if (rec == nullptr) return;
  if (rec->next != nullptr) peers_.erase(rec);
  delete rec;
  rec = nullptr;
}

// The lookup also cleans up: stale records met on the way are freed. It stops at the match, so
// stale ones behind it stay until a later lookup or onMetricTimer. Record pointers kept across a
// call may therefore dangle once their peer is gone.
PeerTransV* CPeerTransBase::find_peer(uint64_t connectId) {
  for (PeerTransV* r = peers_.front(); r != nullptr;) {
    PeerTransV* after = peers_.next(r);
    if (r->get() == nullptr) {
      free_peer(r);  // the peer is gone or carries another id
    } else if (r->connectId == connectId) {
      return r;
    }
    r = after;
  }
  return nullptr;
}

// Returns null for a null peer or when memory runs out, so callers must test the result. The
// record holds a handle plus the connect id, not a raw pointer, which lets get() notice a peer
// that has gone or changed its id.
PeerTransV* CPeerTransBase::getPeer(Peer* peer) {
  if (peer == nullptr) return nullptr;
  PeerTransV* r = find_peer(peer->connectId);
  if (r != nullptr) return r;
  r = new (std::nothrow) PeerTransV();
  if (r == nullptr) return nullptr;
  r->peer = peer->handle();
  r->connectId = peer->connectId;
  peers_.push_front(r);
  return r;
}

// ---- results ----

void CPeerTransBase::notifySendResult(Peer* peer, uint32_t result, uint32_t tsIdx, uint32_t sent, uint32_t,
                                      uint32_t sentPct, uint32_t validRt, uint8_t) {
  // The totals and windows count every send, failed ones included and also those with a null peer.
  // Only the per-peer results counter below depends on the result code.
  sentPiecesWindow.add(sent);
  validWindow.add(validRt);
  sendsWindow.add(1);
  ++sends;
  sentPctSum += sentPct;
  if (task_ != nullptr) task_->onUpdateResShare(sends);
  // Index 0 is skipped because it marks empty history slots and downloads without an object. The
  // counter stops at 255 so it cannot wrap back to 0.
  for (TransHistory& h : history) {
    if (h.tsIdx == tsIdx && h.tsIdx != 0 && h.served < 0xFF) ++h.served;
  }
  if (PeerTransV* r = getPeer(peer)) {
    r->shareSum += sentPct;
    r->shareWindow.add(sentPct);
    if (result == 0) ++r->results;
  }
}

void CPeerTransBase::updateRecentText() {
  size_t at = 0;
  recentText[0] = '\0';
  // Prints the ring oldest first. With recentCount 8, n is 6 and the slots read are 2, 3, 4, 5, 0,
  // 1; before six results exist, only the filled slots are read.
  uint32_t n = std::min<uint32_t>(recentCount, kHistory);
  // The limit of 50 keeps the text inside its 64 bytes: starting at 49 at the latest, a ten-digit
  // value and its space end at 60.
  for (uint32_t i = 0; i < n && at < 50; ++i) {
    uint32_t v = recentUsed[(recentCount - n + i) % kHistory];
    int w = std::snprintf(recentText + at, sizeof recentText - at, "%u ", v);
    if (w <= 0) break;
    at += static_cast<size_t>(w);
    if (at >= sizeof recentText) {
      at = sizeof recentText - 1;
      break;
    }
  }
  recentText[at] = '\0';
}

void CPeerTransBase::recordRecvHistory(uint32_t, uint32_t, const DownResultDetail& d, uint32_t usedMs, uint16_t rate,
                                       uint8_t upPct) {
  // The array is kept in time order with the newest record last, unlike the recentUsed ring, so
  // getChanMetric can copy it as one block. The oldest record drops out.
  std::memmove(history, history + 1, sizeof(TransHistory) * (kHistory - 1));
  TransHistory& h = history[kHistory - 1];
  // Clears the reused slot, which still holds the previous newest record. This also resets served,
  // which notifySendResult counts up later.
  std::memset(&h, 0, sizeof h);
  h.tsIdx = d.object != nullptr ? d.object->tsIdx : 0;
  h.pieceCount = sat16(d.pieceCount > 0 ? static_cast<uint32_t>(d.pieceCount) : 0);
  h.durationMs = d.durationMs;
  h.usedMs = sat16(usedMs);
  h.waitMs = d.waitMs;
  h.requests = d.requests;
  h.upRtt = d.upRtt;
  h.newPieces = sat16(d.newPieces > 0 ? static_cast<uint32_t>(d.newPieces) : 0);
  h.rate = rate;
  h.commonUsed = d.peersUsed;
  h.upShare = upPct;
  h.upRequests = d.upRequests;
  h.firstRound = d.firstRound;
  h.kind = d.kind;
  h.retryPieces = sat16(d.retryPieces > 0 ? static_cast<uint32_t>(d.retryPieces) : 0);
  h.firstPieceMs = d.firstPieceMs;
  h.startMinSec = d.startMinSec;
}

void CPeerTransBase::notifyRecvResult(uint32_t tag, uint32_t result, DownResultDetail* detail) {
  if (detail == nullptr) return;
  DownResultDetail& d = *detail;
  StorageObject* obj = d.object;
  // A download that reports no time gets the default, so usedMs is never 0 below. The rate
  // division relies on this, and so does firstUsedMs, where 0 means not yet set. With 1200000
  // bytes and no time, the rate is 100 bytes per ms.
  const uint32_t usedMs = d.usedMs != 0 ? d.usedMs : kDefaultUsedMs;
  const uint32_t dataLen = obj != nullptr && obj->data != nullptr ? obj->data->getLength() : 0;
  const uint16_t rate = sat16(dataLen / usedMs);
  const uint32_t pieceCount = d.pieceCount > 0 ? static_cast<uint32_t>(d.pieceCount) : 0;
  const uint32_t retry = d.retryPieces > 0 ? static_cast<uint32_t>(d.retryPieces) : 0;
  // Retried pieces as a percentage of the segment's pieces: 30 of 1200 gives 2. Pieces retried
  // more than once can push it above 100, and it saturates at 255.
  const uint8_t lostRt = sat8(pieceCount > 0 && retry > 0 ? static_cast<uint64_t>(retry) * 100 / pieceCount : 0);
  // The one-minute direct windows also take kind 4 downloads that used common peers, while the
  // smoothed direct set below takes only those with peersUsed 0. The two sets of figures can
  // therefore differ.
  const bool direct = d.kind == 4 || d.peersUsed == 0;
  const uint32_t tsIdx = obj != nullptr ? obj->tsIdx : 0;
  const uint8_t resType = obj != nullptr ? obj->resType : 0;

  if (direct) {
    directWindow.add(1);
    directMsWindow.add(usedMs);
    // Bytes per ms become bytes per second here, so getQosOneMin and the log report this rate in
    // another unit than the smoothed one.
    directRateWindow.add(static_cast<uint32_t>(rate) * 1000);
    directLostWindow.add(lostRt);
  }
  smooth_set(g_smoothed.rate, g_smoothed.lostRt, g_smoothed.mode, g_smoothed.started, rate, lostRt * 100u,
             d.mode * 100u);
  // The newest result is the lowest bit and the oldest falls off the top, so the set bits count
  // the direct downloads among the last 32 results, failed ones included.
  g_smoothed.history = (g_smoothed.history << 1) | (d.peersUsed == 0 ? 1u : 0u);
  if (d.peersUsed == 0) {
    smooth_set(g_smoothed.directRate, g_smoothed.directLostRt, g_smoothed.directMode, g_smoothed.directStarted, rate,
               lostRt * 100u, d.mode * 100u);
  }
  if (firstUsedMs == 0) {
    firstUsedMs = usedMs;
    firstMode = d.mode;
    firstUpRtt = d.upRtt;
    firstLostRt = lostRt;
  }
  recentUsed[recentCount % kHistory] = usedMs;
  ++recentCount;
  updateRecentText();

  recordRecvHistory(tag, result, d, usedMs, rate, d.upPct);
  if (task_ != nullptr && obj != nullptr) {
    // Turns piece numbers into a byte range whose end is exclusive: with pieces of 1024 bytes,
    // nextMissing 3 and highestPiece 9 give 3072 to 10240. The products are made in 64 bits and
    // capped, so a large value cannot wrap to a small offset.
    uint64_t from = static_cast<uint64_t>(d.nextMissing) * d.pieceSize;
    uint64_t to = d.pieceSize + static_cast<uint64_t>(d.highestPiece) * d.pieceSize;
    task_->notifyRecvResult(obj, result, tag, static_cast<uint32_t>(std::min<uint64_t>(from, 0xFFFFFFFFu)),
                            static_cast<uint32_t>(std::min<uint64_t>(to, 0xFFFFFFFFu)));
  }
  // Cleared only after the task has been told. Everything below uses the index, type and length
  // copied at the top, so do not use obj after this point.
  d.object = nullptr;

  if (d.upPeer != nullptr) {
    // A round-trip time of 0 means none was measured, so the peer's previous hint is kept.
    if (d.upRtt != 0) d.upPeer->capacityHint = d.upRtt;
    // The rate covers the whole segment, so it is credited to the upload peer only when no common
    // peer shared in the download. lastServerRate is what getDFSData returns.
    if (d.peersUsed == 0) {
      lastServerRate = rate;
      d.upPeer->speedFigure = rate;
      notifySelfDFSData(tsIdx, rate);
    }
  }
  switch (d.kind) {
    case 1:
      ++kind1;
      break;
    case 3:
      ++kind3;
      break;
    case 4:
      ++kind4;
      break;
    default:
      ++kindOther;
      break;
  }
  const char* upText = d.upPeer != nullptr ? "up" : "no";
  const uint32_t idx = resType == 1 || resType == 3 || resType == 5 ? 1 : 0;
  if (result != 0) {
    ++failed;
    if (d.kind > 2) ++failedAbove2;
    failWindow.add(1);
    QZ_LOG_LEVEL_RECORD(6,
                        "[%s] xxx----> QelEngine finish to recv ts,type:%u,%s,result:0x%x,ts:%d,idx:%d,tag:%u,"
                        "tsLen:%u,times:[%u,%u,%u],tP:%d,fP:%u,tRP:%u,lostRt:%u,wH:%u,Qel(P:%u,R:%u),Peers:[%u,%u],"
                        "use:[%u,%u],wait:%ums",
                        shortName(), d.kind, upText, result, static_cast<int>(tsIdx), static_cast<int>(idx), tag,
                        dataLen, d.firstPieceMs, usedMs, d.durationMs, d.pieceCount, d.newPieces, retry, lostRt,
                        d.highestPiece, d.upPct, d.upRequests, d.peersUsed, d.requests, usedMs, d.durationMs, d.waitMs);
    CSysLogSync::static_syslog_to_server(
        3,
        "[%s] fail to recv bk!type:%u,%s,result:0x%x,ts:%d,idx:%d,tag:%u,times:[%u,%u,%u],tP:%d,tRP:%u,lostRt:%u,"
        "wP:%u,wH:%u,Qel(P:%u,R:%u),Peers:[%u,%u],use:[%u,%u],wait:%ums,maxRtt:%ums",
        shortName(), d.kind, upText, result, static_cast<int>(tsIdx), static_cast<int>(idx), tag, d.firstPieceMs,
        usedMs, d.durationMs, d.pieceCount, retry, lostRt, d.nextMissing, d.highestPiece, d.upPct, d.upRequests,
        d.peersUsed, d.requests, usedMs, d.durationMs, d.waitMs, d.upRtt);
  } else {
    okWindow.add(1);
    // Both share windows hold percentages: each success adds 100 here and the upload peer's part
    // below. Three successes with parts of 50, 100 and 0 leave sums of 300 and 150, which the log
    // divides by 100 to get segments.
    recvWindow.add(100);
    upShareWindow.add(d.upPct);
    piecesWindow.add(pieceCount);
    retryWindow.add(retry);
    lastUsedMs = usedMs;
    ++received;
    if (d.upPeer != nullptr) ++okWithUp;
    commonUsed += d.peersUsed;
    upShare += d.upPct;
    if (d.fmtErrors != 0) ++fmtErrorSegments;
    QZ_LOG_LEVEL_RECORD(6,
                        "[%s] vvv----> QelEngine finish to recv ts,type:%u,%s,ts:%d,idx:%d,tag:%u,len:%u,"
                        "try[%u,%u,%u],tP:%d,fP:%u,tRP:%u,lostRt:%u,Qel(P:%u,R:%u),Peers:[%u,%u],use:[%u,%u],"
                        "wait:%ums,crc32=%u,fmt:%d",
                        shortName(), d.kind, upText, static_cast<int>(tsIdx), static_cast<int>(idx), tag, dataLen,
                        d.firstRound, d.retryRound, d.requests, d.pieceCount, d.newPieces, retry, lostRt, d.upPct,
                        d.upRequests, d.peersUsed, d.requests, usedMs, d.durationMs, d.waitMs, 0u,
                        static_cast<int>(d.fmtErrors));
    CSysLogSync::static_syslog_to_server(
        4,
        "[%s] success to recv bk!type:%u,%s,ts:%d,idx:%d,tag:%u,try[%u,%u,%u],tP:%d,fP:[%u,%u],tRP:%u,lostRt:%u,"
        "Qel(P:%u,R:%u),Peers:[%u,%u],use:[%u,%u],wait:%ums,maxRtt:%ums",
        shortName(), d.kind, upText, static_cast<int>(tsIdx), static_cast<int>(idx), tag, d.firstRound, d.retryRound,
        d.requests, d.pieceCount, d.newPieces, d.firstPieceMs, retry, lostRt, d.upPct, d.upRequests, d.peersUsed,
        d.requests, usedMs, d.durationMs, d.waitMs, d.upRtt);
  }

  // Runs after failures too, so the per-peer results count every download the peer took part in,
  // not just the good ones. pctSum has 16 bits and therefore saturates.
  if (d.upPeer != nullptr) {
    if (PeerTransV* r = getPeer(d.upPeer)) {
      ++r->results;
      r->pctSum = sat16(static_cast<uint32_t>(r->pctSum) + d.upPct);
      r->pctWindow.add(d.upPct);
      r->resultsWindow.add(1);
    }
  }
  // The slots are filled from the front, so the first one without a peer ends the list.
  for (int i = 0; i < DownResultDetail::kCommonSlots && d.commonResult[i].peer != nullptr; ++i) {
    const DownResultDetail::Common& c = d.commonResult[i];
    if (c.rttMs != 0) c.peer->capacityHint = c.rttMs;
    if (PeerTransV* r = getPeer(c.peer)) {
      ++r->results;
      r->pctSum = sat16(static_cast<uint32_t>(r->pctSum) + c.pct);
      r->pctWindow.add(c.pct);
      r->resultsWindow.add(1);
    }
    // The share of asked pieces that arrived as new, capped at 100, is averaged equally with the
    // old rate: 30 new of 40 asked is 75, and with an old rate of 25 gives 50. The first value is
    // taken as it is, and a peer asked for nothing keeps its rate.
    if (c.askedPieces > 0) {
      uint8_t ratio = sat8(std::min<uint64_t>(100, static_cast<uint64_t>(c.newRecv) * 100 / c.askedPieces));
      c.peer->ownRate = c.peer->ownRate == Peer::kRateUnset
                            ? ratio
                            : static_cast<uint8_t>((static_cast<uint32_t>(ratio) + c.peer->ownRate) / 2);
    }
  }
}

void CPeerTransBase::countCdnBlock(uint16_t usedMs) {
  ++received;
  recvWindow.add(100);
  // A CDN block counts as fully served from above, which keeps it out of the peer part that
  // build_logsrv_log and getChanMetric derive as received minus upShare / 100.
  upShareWindow.add(100);
  upShare += 100;
  if (firstUsedMs == 0) firstUsedMs = usedMs != 0 ? usedMs : kDefaultUsedMs;
}

// ---- timers ----

void CPeerTransBase::onMetricTimer() {
  // sendsWindow, okWindow and failWindow are left out because metricTimer shifts them on its own
  // period; shifting them here as well would age them twice.
  for (OneMinWindow* w : {&recvWindow, &upShareWindow, &piecesWindow, &retryWindow, &sentPiecesWindow, &validWindow,
                          &directWindow, &directMsWindow, &directLostWindow, &directRateWindow}) {
    w->shift();
  }
  if (CPTPServer* s = getServer()) s->metricTimer();
  if (CPTPClient* c = getClient()) c->metricTimer();
  for (PeerTransV* r = peers_.front(); r != nullptr;) {
    // The next record is taken before free_peer can delete this one. This sweep also removes dead
    // peers that no lookup has passed.
    PeerTransV* after = peers_.next(r);
    if (r->get() == nullptr) {
      free_peer(r);
    } else {
      r->resultsWindow.shift();
      r->shareWindow.shift();
      r->pctWindow.shift();
    }
    r = after;
  }
}

void CPeerTransBase::metricTimer() {
  sendsWindow.shift();
  okWindow.shift();
  failWindow.shift();
}

// ---- figures read by others ----

uint16_t CPeerTransBase::getSendMetricOneMin(uint16_t& sendTimes) const {
  // The sums are 32-bit and the results 16-bit, so a busy minute reads as 65535 instead of
  // wrapping.
  sendTimes = sat16(sendsWindow.sum);
  return sat16(validWindow.sum);
}

uint32_t CPeerTransBase::getQosOneMin(uint8_t& lostRt, uint32_t& rate) const {
  // Both means divide by the number of direct downloads in the window. That holds because the
  // direct windows are added to and shifted together; with none, both are 0.
  lostRt = sat8(quot(directLostWindow.sum, directWindow.sum));
  rate = quot(directRateWindow.sum, directWindow.sum);
  return directWindow.sum;
}

uint32_t CPeerTransBase::genQelLog(char* buf, uint32_t len) {
  // Buffers of 64 bytes or less are left untouched, whereas build_logsrv_log writes an empty
  // string into a short buffer.
  if (buf == nullptr || len <= 64) return 0;
  CPTPClient* c = getClient();
  int n = std::snprintf(buf, len, "trans:(%u,%u,%u,%u,%u,%u,cdn:%u,%u,%u,%u,%u,%u) ", okWindow.sum, failWindow.sum,
                        sendsWindow.sum, c != nullptr ? c->getDownTsList(nullptr, 0) : 0u, directWindow.sum,
                        directMsWindow.sum, cdn.indexRequests, cdn.indexOk, quot(cdn.indexUsedMs, cdn.indexOk),
                        cdn.blockRequests, cdn.blockOk, quot(cdn.blockUsedMs, cdn.blockOk));
  if (n < 0) return 0;
  // snprintf returns the length the full text would need, so a cut text is reported as len - 1,
  // the characters really in the buffer.
  return static_cast<uint32_t>(n) < len ? static_cast<uint32_t>(n) : len - 1;
}

uint32_t CPeerTransBase::build_logsrv_log(char* buf, uint32_t len) {
  if (buf == nullptr || len < 64) {
    if (buf != nullptr && len > 0) buf[0] = '\0';
    return 0;
  }
  // upShare is a sum of percentages, so dividing by 100 gives whole segments. With 10 received and
  // upShare 350, up100 is 3, the peer part 7 and its share 70 percent. The comparison on the next
  // line stops the unsigned subtraction from wrapping.
  uint32_t up100 = upShare / 100;
  uint32_t peerPart = up100 < received ? received - up100 : 0;
  uint32_t recvMin = recvWindow.sum / 100;
  uint32_t upMin = upShareWindow.sum / 100;
  uint32_t peerMin = upMin < recvMin ? recvMin - upMin : 0;
  TransSmoothed s = g_smoothed;
  int n = std::snprintf(
      buf, len,
      "TRt:[%u,%u,%u],PRt:[%u,%u,%u],SND:[%u,%u,%u],Lost:[%u,%u,%u,%u],CDN:[%d,%u,%u,%u,%u,%u,%u],"
      "Nat:[%u,%u,%u,%u,%u,%u,%u];",
      peerPart, received, quot(static_cast<uint64_t>(peerPart) * 100, received), peerMin, recvMin,
      quot(static_cast<uint64_t>(peerMin) * 100, recvMin), sendsWindow.sum, validWindow.sum, sentPiecesWindow.sum,
      directWindow.sum, directMsWindow.sum, quot(directRateWindow.sum, directWindow.sum),
      quot(directLostWindow.sum, directWindow.sum), task_ != nullptr ? static_cast<int>(task_->m_cdnMode) : 0,
      cdn.indexRequests, cdn.indexOk, quot(cdn.indexUsedMs, cdn.indexOk), cdn.blockRequests, cdn.blockOk,
      quot(cdn.blockUsedMs, cdn.blockOk), hundredth(s.lostRt), hundredth(s.mode), hundredth(s.directLostRt),
      hundredth(s.directMode), s.rate, s.directRate, static_cast<unsigned>(popcount32(s.history)));
  if (n < 0) return 0;
  return static_cast<uint32_t>(n) < len ? static_cast<uint32_t>(n) : len - 1;
}

void CPeerTransBase::getChanMetric(CChanMetric& m) {
  m.recv_ts_ok_t = received;
  m.recv_ts_ok_t_fs = okWithUp;
  // The min keeps the unsigned difference from going below zero.
  m.recv_ts_ok_t_fp = received - std::min(received, okWithUp);
  m.recv_ts_failed_t = failed;
  m.recv_ts_failed_t_fs = failed / 2;
  m.recv_ts_failed_t_fp = failed - failed / 2;
  m.recv_ts_ok_peer_p = okWindow.sum;
  m.recv_ps_all_p = piecesWindow.sum;
  m.recv_ps_try_p = retryWindow.sum;
  m.send_ts_ok_t = sends;
  m.send_ts_ok_p = sendsWindow.sum;
  m.send_ps_all_p = sentPiecesWindow.sum;
  m.send_ps_t_total = sentPctSum;
  m.downTsUsedMs = lastUsedMs;
  m.downTsUsedMsDFS = firstUsedMs;
  m.tsUseMs = sat16(lastUsedMs);
  m.tsRtt = firstUpRtt;
  m.tsLostRt = firstLostRt;
  m.tsTryTimes = firstMode;
  m.tsFmtError = fmtErrorSegments;
  m.pttResFailed = failedAbove2;
  m.cdnM3u8Request = cdn.indexRequests;
  m.cdnM3u8RequestOk = cdn.indexOk;
  m.cdnM3u8RequestOkUseMs = cdn.indexUsedMs;
  m.cdnBlockRequest = cdn.blockRequests;
  m.cdnBlockRequestOk = cdn.blockOk;
  m.cdnBlockRequestOkUseMs = cdn.blockUsedMs;
  m.cdnMode = task_ != nullptr ? task_->m_cdnMode : 0;
  TransSmoothed s = g_smoothed;
  m.longSpeedQel = sat16(s.directRate);
  m.longSpeedT = sat16(s.rate);
  m.longLostRtT = sat8(hundredth(s.lostRt));
  m.longTryTimeT = sat8(hundredth(s.mode));
  m.longLostRtQel = sat8(hundredth(s.directLostRt));
  m.longTryTimeQel = sat8(hundredth(s.directMode));
  m.latestTsNumsQel = static_cast<uint8_t>(popcount32(s.history));
  static_assert(sizeof(TransHistory) == sizeof(LtsRecord), "history records copy as the metric's unit");
  // A raw block copy, oldest record first. Both record types must keep the same field layout,
  // since the assertion above checks only their size.
  std::memcpy(m.ltsRecords, history, sizeof history);
  if (m.liveBlock != nullptr) {
    m.liveBlock->recv_ts_ok_p = kind1;
    m.liveBlock->recv_ts_fail_p = kind3 + kind4 + kindOther;
  }
  // Read only: stale records are not freed here, and one whose peer is gone still reports its
  // counts with a round-trip time of 0. Peers for which the metric offers no entry are skipped.
  for (PeerTransV* r = peers_.front(); r != nullptr; r = peers_.next(r)) {
    PMData* e = m.getPeer(r->connectId);
    if (e == nullptr) continue;
    Peer* p = r->get();
    e->tsOut = r->results;
    // The sum of percentages becomes whole segments, rounded down: shares of 60, 70 and 50 give 1.
    e->tsIn = r->pctSum / 100u;
    e->rttA = p != nullptr ? p->capacityHint : 0;
    e->tsBusy = r->resultsWindow.sum;
    e->piecesValid = r->shareWindow.sum;
    e->piecesPending = r->pctWindow.sum;
  }
  if (CPTPClient* c = getClient()) c->getChanMetric(m);
  if (CPTPServer* sv = getServer()) sv->getChanMetric(m);
  uint32_t up100 = upShare / 100;
  uint32_t peerPart = up100 < received ? received - up100 : 0;
  // Building the metric also has a side effect: it hands the connection manager the current peer
  // share in percent, or 0 while nothing has been received.
  if (links_ != nullptr) links_->setShareRate(peerPart == 0 || received == 0 ? 0 : peerPart * 100 / received);
}
