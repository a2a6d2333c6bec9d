// The live publisher's reporting: the one-minute windows, the 1 s play and stall accounting,
// and the metric and state snapshots sent to the receiver (monitor thread).
#include <cstring>

#include "engine/chan_reciever.h"
#include "engine/reciever_data.h"
#include "engine/client_context.h"
#include "engine/rsa_bridge.h"
#include "live/live_chan_publisher.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"

// Runs on the monitor thread. Windows and play time advance on every call, but snapshots go out
// only while the task has handed over an unread record, because both are written into that same
// record.
void CLiveChanPublisher::ProcTimer_report(uint64_t now) {
  const int64_t at = int64_t(now);
  // value() leaves out the newest slot, so an event counted now appears in the one-minute figures
  // only once its 10 s period is complete.
  if (windowClock_.timeout(kWindowMs, at)) {
    playWindow_.shift();
    stallWindow_.shift();
    recvWindow_.shift();
    lostWindow_.shift();
  }
  if (clock1s_.timeout(kSecondMs, at)) {
    ++totalSeconds_;
    // buffered_ is in tenths, so one second costs 10. From 25 it goes 15, 5, 0: three played
    // seconds, and the fourth counts as a stall. The clamp keeps the unsigned value from wrapping.
    if (buffered_ != 0) {
      playWindow_.add();
      buffered_ = buffered_ <= 10 ? 0 : buffered_ - 10;
    } else {
      stallWindow_.add();
      ++stalledSeconds_;
    }
  }
  // The record is the publisher's only between the task's ready mark and our consumed mark.
  const uint8_t ready = ready_.load(std::memory_order_acquire);
  // Testing for equality rather than order lets the 8-bit counters wrap from 255 to 0.
  if (ready == consumed_.load(std::memory_order_relaxed)) return;
  // One record can feed both snapshots. The flag makes only the first of them pass true to the
  // pacer.
  fmtCounted_ = 0;
  // The first metric needs two large segments handed on and 2 s on the clock. The clock restarts
  // even if the publish call declined, so the next attempt waits again.
  if (!started_ && largeHandedOn_ > 1) {
    if (metricClock_.elapsed(at) >= kFirstMetricMs) {
      ProcTimer_publishMetricData(now);
      metricClock_.start = at;
    }
  } else if (metricClock_.timeout(kMetricMs, at)) {
    ProcTimer_publishMetricData(now);
  }
  if (stateClock_.timeout(kStateMs, at) && P2PUtils::isEnablePrintScreen()) ProcTimer_publishStateData(now);
  // Gives the record back even when nothing was sent. metric_ must not be touched after this
  // store, since the main thread may then refill it.
  consumed_.store(ready, std::memory_order_release);
}

// One entry with a nonzero ip or port is enough; a null list counts as having none.
bool CLiveChanPublisher::hasSelfAddrs() const {
  if (metric_.selfAddr == nullptr) return false;
  for (int i = 0; i < kChanMetricSelfAddrs; ++i)
    if (metric_.selfAddr[i].ip != 0 || metric_.selfAddr[i].port != 0) return true;
  return false;
}

// Dereferences liveBlock unchecked, so callers must test it first.
void CLiveChanPublisher::fillCommonFigures() {
  LiveMetricBlock* lb = metric_.liveBlock;
  lb->lastM3U8Ts = lastEntered_.load();
  lb->m_playOk_1min = playWindow_.value();
  lb->m_playFail_1min = stallWindow_.value();
  lb->recv_ts_ok_p = recvWindow_.value();
  lb->recv_ts_fail_p = lostWindow_.value();
  lb->updateTime = uint32_t(qz_time_sec());
  lb->cache1 = queued_;
  lb->lastRecvTs = lastRecv_.load();
  lb->lastPushTs = lastPushed_.load();
  lb->m_playAll = totalSeconds_;
  lb->m_playAll_Failed = stalledSeconds_;
  lb->pubTimeoutTs = erased_;
  lb->pubNotifyFailTs = failedReported_.load();
  lb->pubOverTimeTs = unlisted_;
  lb->pubOverTimeTsOk = exceed_;
  // The head row holds the lowest index still in the table; 0 means the table is empty.
  lb->pubWaitTs = rowCount_ != 0 ? rows_[rowHead_].tsIdx : 0;
}

void CLiveChanPublisher::ProcTimer_publishMetricData(uint64_t /*now*/) {
  if (stopped_.load() != 0 || task_.load() == nullptr || receiver_ == nullptr || metric_.liveBlock == nullptr ||
      !hasSelfAddrs())
    return;
  // The first download: a segment from peers, or a block from the CDN (whose path leaves the
  // segment time at 0, so a CDN channel would otherwise never report).
  if (!started_ && metric_.tsUseMs == 0 && metric_.cdnBlockRequestOk == 0) return;
  // The pacer sees state 0 on the first report, while the receiver already gets 1, set below.
  metric_.metricState = started_;
  fillCommonFigures();
  metric_.liveBlock->playSeconds = uint32_t(qz_time_sec() - metric_.LoginTime);
  flower_.getChanMetric(metric_, fmtCounted_ == 0);
  fmtCounted_ = 1;
  if (!started_) {
    IFirstPieceSource* firstPiece = CRecieverData::firstPieceSource();
    const CClientContext* context = qz_singleton<CClientContext>::instance();
    CSysLogSync::static_syslog_to_server(
        2,
        "[%s] ...start data-ex...!run:%u,tr:[%u,%u,%u],qel:[%u,%u,%u,%u],m3u8:%u,dnld:[%u,%u,%u,%u,%u],flow:[%u,%u],"
        "app:[sec:%u,pkg:%s,ver:%s,release:%s],psn:%s",
        shortName_, metric_.liveBlock->playSeconds, metric_.tRRtt, metric_.tRTimes, metric_.firstAddrTrMs,
        metric_.qelStart, metric_.qelRtt, metric_.qelTimes, metric_.firstConnMs, metric_.firstM3u8Ms,
        firstPiece != nullptr ? firstPiece->getFirstPieceMs() : 0u, metric_.tsRtt, metric_.tsTryTimes,
        metric_.tsLostRt, metric_.tsUseMs, metric_.flowGopMs, metric_.flowTsMs,
        unsigned(qz_time_sec() - context->start_sec()), qz_get_appname(), appVer_, releaseName_, userAccountId_);
    QZ_LOG_LEVEL_RECORD(3, "[%s] publisher,start by:%s,ver:%s,release:%s", shortName_, qz_get_appname(), appVer_,
                        releaseName_);
    // From here on ProcTimer_report uses the 10 s interval, and the start log is not repeated.
    started_ = 1;
    metric_.metricState = 1;
  }
  receiver_->onPublishMetric(chanId_, static_cast<unsigned long>(createdClock_), metric_);
}

void CLiveChanPublisher::ProcTimer_publishStateData(uint64_t /*now*/) {
  if (stopped_.load() != 0 || task_.load() == nullptr || receiver_ == nullptr || metric_.liveBlock == nullptr ||
      !hasSelfAddrs())
    return;
  fillCommonFigures();
  LiveMetricBlock* lb = metric_.liveBlock;
  lb->maxBkLen = periodMaxLen_;
  // Tenths of a second to milliseconds: 42 becomes 4200.
  lb->maxMs = periodMaxDuration_ * 100;
  lb->bks = periodSorted_;
  lb->partTs = trimmed_.load();
  lb->gopA = subsPieces_.load();
  metric_.pubStt = parser_.videoStreamType;
  metric_.pubBfs = parser_.nonRefFrameCount;
  flower_.getChanMetric(metric_, fmtCounted_ == 0);
  fmtCounted_ = 1;
  receiver_->onPublishState(chanId_, static_cast<unsigned long>(createdClock_), metric_);
  // Cleared only after a snapshot went out, so skipped calls keep accumulating. trimmed_ and
  // subsPieces_ are not reset here.
  periodSorted_ = periodMaxLen_ = periodMaxDuration_ = 0;
}
