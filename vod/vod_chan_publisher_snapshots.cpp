// The VOD publisher's metric (10 s) and state (3 s) snapshots (monitor thread). The task's
// record is borrowed through its metric lock and copied under the publisher's lock; the
// receiver is handed the copy, so no callback reads the task's memory and none runs under
// a lock.
#include <cstdio>
#include <cstring>

#include "engine/chan_reciever.h"
#include "runtime/qz_time.h"
#include "vod/vod_chan_publisher.h"

namespace {

void copy_text(char* out, size_t size, const char* text) { std::snprintf(out, size, "%s", text); }

}  // namespace

bool CVodChanPublisher::hasSelfAddrs(const CChanMetric& m) {
  if (m.selfAddr == nullptr) return false;
  for (int i = 0; i < kChanMetricSelfAddrs; ++i)
    if (m.selfAddr[i].ip != 0 || m.selfAddr[i].port != 0) return true;
  return false;
}

bool CVodChanPublisher::borrowMetric(bool& filled, uint32_t& passes) {
  filled = false;
  passes = 0;
  lock_.lock();
  IChanTask* task = task_.load();
  uint32_t seq = 0;
  CChanMetric* record = task != nullptr ? task->getLockChanMetric(seq, passes) : nullptr;
  if (record == nullptr) {
    lock_.unlock();
    return false;
  }
  filled = hasSelfAddrs(*record);
  if (filled) {
    static_cast<ChanMetricMain&>(metric_) = *record;
    static_cast<ChanMetricPeriod&>(metric_) = *record;
    metric_.peers.clear(-1);
    for (int i = 0; i < record->peerCount(); ++i) metric_.addPeer(*record->peerAt(i));
    std::memcpy(metric_.ltsRecords, record->ltsRecords, sizeof(metric_.ltsRecords));
    std::memcpy(selfAddrCopy_, record->selfAddr, sizeof(selfAddrCopy_));
    metric_.selfAddr = selfAddrCopy_;
    if (record->trAddr != nullptr) {
      std::memcpy(trAddrCopy_, record->trAddr, sizeof(trAddrCopy_));
      metric_.trAddr = trAddrCopy_;
    }
    if (record->downTsList != nullptr) {
      copy_text(downTsCopy_, sizeof(downTsCopy_), record->downTsList);
      metric_.downTsList = downTsCopy_;
    }
    if (record->serverDesc != nullptr) {
      copy_text(serverDescCopy_, sizeof(serverDescCopy_), record->serverDesc);
      metric_.serverDesc = serverDescCopy_;
    } else {
      metric_.serverDesc = nullptr;
    }
    if (record->vodBlock != nullptr)
      vodBlock_ = *record->vodBlock;
    else
      vodBlock_ = VodMetricBlock{};
    metric_.vodBlock = &vodBlock_;
    metric_.liveBlock = nullptr;
  }
  task->releaseMetric(seq);
  lock_.unlock();
  return true;
}

void CVodChanPublisher::ProcTimer_publishMetricData(uint64_t /*now*/) {
  // A play-information task has no play to report.
  if (taskType_ == kRequestInfoTask) return;
  bool filled = false;
  uint32_t passes = 0;
  if (!borrowMetric(filled, passes) || !filled) return;
  if (metricSeen_ != 0 && passes == lastMetricSeq_) return;
  lastMetricSeq_ = passes;
  metricSeen_ = 1;
  flower_.getChanMetric(metric_);
  vodBlock_.playSeconds = uint32_t(qz_time_sec() - metric_.LoginTime);
  receiver_->onPublishMetric(chanId_, static_cast<unsigned long>(createdClock_), metric_);
}

void CVodChanPublisher::ProcTimer_publishStateData(uint64_t /*now*/) {
  bool filled = false;
  uint32_t passes = 0;
  if (!borrowMetric(filled, passes)) {
    // Lent to someone else: the next try comes 2.8 s later.
    stateClock_.reset(kStateRetryBackMs);
    return;
  }
  if (!filled) return;
  vodBlock_.blockWant = uint32_t(want_.load());
  vodBlock_.blockBegin = uint32_t(begin_);
  vodBlock_.publishCount = uint8_t(sortedCount());
  flower_.getChanMetric(metric_);
  vodBlock_.updateTime = uint32_t(qz_time_sec());
  receiver_->onPublishState(chanId_, static_cast<unsigned long>(createdClock_), metric_);
}
