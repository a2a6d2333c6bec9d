/*
 * Queues media blocks and hands them to the player's receiver one at a time, holding the supplying
 * task back when the queue grows. A pushed block joins the queue and the head is offered at once;
 * the timer offers it again until it is taken or a new request empties the queue. Each offer first
 * asks for room, then transfers the block, and its outcome feeds the counters that decide when to
 * throttle. Receiver and task must both be set before anything flows, and closing drops the queue
 * and both pointers.
 */
#include "vod/vod_media_flower.h"

#include <cstdio>

#include "delivery/rpd_playlist_base.h"
#include "engine/chan_metric.h"
#include "engine/chan_reciever.h"
#include "engine/i_chan_task.h"
#include "runtime/alloc.h"
#include "runtime/critical_section.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "vod/i_vod_publish_task.h"

namespace {

// snprintf returns the length it wanted, not what fitted: 15 wanted in a buffer of 10 gives 9, and
// an error gives 0, so offsets built from this stay inside the buffer.
uint32_t clamp_written(int n, uint32_t size) {
  if (n < 0 || size == 0) return 0;
  return uint32_t(n) < size ? uint32_t(n) : size - 1;
}

}  // namespace

CVodMediaFlower::CVodMediaFlower() = default;

CVodMediaFlower::~CVodMediaFlower() { freeQueue(); }

void CVodMediaFlower::init(IChanTask* task, int chanId, uint32_t blockSize, uint32_t blockCount, uint8_t solution) {
  chanId_ = chanId;
  blockSize_ = blockSize;
  blockCount_ = blockCount;
  solution_ = solution;
  // The cast gives null for a task that does not implement the publish interface; pull mode then
  // reads as false and the throttle calls reach no one.
  vodTask_.store(dynamic_cast<IVodPublishTask*>(task));
  task_.store(task);
  const uint64_t now = qz_clock();
  // Backdating makes the idle time in the log start at kFirstPublishBackMs. The test keeps the
  // unsigned subtraction from wrapping on a small clock value.
  lastPublish_.store(now > kFirstPublishBackMs ? now - kFirstPublishBackMs : 0);
}

void CVodMediaFlower::setReciever(ChanReciever* receiver) { receiver_.store(receiver); }

void CVodMediaFlower::setReciever(IChanTask* task, ChanReciever* receiver) {
  vodTask_.store(dynamic_cast<IVodPublishTask*>(task));
  task_.store(task);
  receiver_.store(receiver);
}

// Queue and receiver stay as they are, but with no task pushTs frees what it is given and
// PulishData does nothing.
void CVodMediaFlower::forgetTask() {
  task_.store(nullptr);
  vodTask_.store(nullptr);
}

// ---------------------------------------------------------------- task calls

// Under the task lock: the task's owner forgets it under the same lock before freeing it.
bool CVodMediaFlower::pullMode() {
  if (taskLock_ != nullptr) taskLock_->lock();
  IVodPublishTask* t = vodTask_.load();
  bool pull = t != nullptr && t->isPullMode();
  if (taskLock_ != nullptr) taskLock_->unlock();
  return pull;
}

void CVodMediaFlower::blockDown(bool blocked) {
  // The flag is set even when no publish task is there to be told, since the queue logic goes by
  // it.
  throttle_.store(blocked ? 1 : 0, std::memory_order_relaxed);
  if (taskLock_ != nullptr) taskLock_->lock();
  if (IVodPublishTask* t = vodTask_.load()) t->blockDownTs(blocked);
  if (taskLock_ != nullptr) taskLock_->unlock();
}

void CVodMediaFlower::tellCdnDataTime() {
  if (taskLock_ != nullptr) taskLock_->lock();
  if (IVodPublishTask* t = vodTask_.load()) t->updateGetCdnDataTime();
  if (taskLock_ != nullptr) taskLock_->unlock();
}

void CVodMediaFlower::refreshPlayerCache() {
  ChanReciever* r = receiver_.load();
  if (r == nullptr) return;
  int ms = r->getPlayerCacheTimeMs(chanId_);
  playerCachedMs_.store(ms > 0 ? uint32_t(ms) : 0, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- queue

void CVodMediaFlower::enqueue(TsBlock* block) {
  // Type 4 jumps the queue and is the next block offered; the rest keep their order of arrival.
  if (block->type == 4)
    queue_.push_front(block);
  else
    queue_.push_back(block);
  queued_.store(uint32_t(queue_.count), std::memory_order_relaxed);
}

void CVodMediaFlower::dequeue(TsBlock* block) {
  // The queue owns both the node and its data, so the block must leave the list before either is
  // freed. Callers must not use it afterwards.
  queue_.erase(block);
  queued_.store(uint32_t(queue_.count), std::memory_order_relaxed);
  free_ex(block->data);
  free_ex(block);
}

void CVodMediaFlower::freeQueue() {
  while (TsBlock* b = queue_.front()) dequeue(b);
}

// Takes ownership of data on every path: it is either queued or freed here. The null return and
// the zeroed capacity tell the caller that its buffer is gone.
unsigned char* CVodMediaFlower::pushTs(unsigned char* data, uint32_t len, uint32_t tsIdx, uint32_t duration,
                                       uint32_t /*buffered*/, uint32_t& capacity, uint32_t /*extra*/, uint8_t type) {
  ChanReciever* r = receiver_.load();
  IChanTask* t = task_.load();
  if (r == nullptr || t == nullptr) {
    free_ex(data);
    capacity = 0;
    QZ_LOG_LEVEL_ERR(1, "MediaFlower,is quit in pushTs!,%p,%p", static_cast<void*>(r), static_cast<void*>(t));
    return nullptr;
  }
  auto* node = static_cast<TsBlock*>(QZ_ZALLOC(sizeof(TsBlock)));
  if (node == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%d] MediaFlower,create_node return null!", chanId_);
    free_ex(data);
    capacity = 0;
    return nullptr;
  }
  node->capacity = capacity;
  node->len = len;
  node->tsIdx = tsIdx;
  node->duration = duration;
  node->tries = 0;
  node->offset = 0;
  node->type = type;
  node->data = data;
  enqueue(node);
  capacity = 0;
  // Offers the head of the queue, which need not be the block just added.
  PulishData(qz_clock());
  return nullptr;
}

// ---------------------------------------------------------------- publishing

int CVodMediaFlower::PulishData(uint64_t now) {
  // Sends at most one block per call and returns 1 only if it went over; otherwise the head stays
  // queued for a later try.
  TsBlock* head = queue_.front();
  ChanReciever* r = receiver_.load();
  if (head == nullptr || r == nullptr || task_.load() == nullptr) return 0;
  // In the pull check below, request 40 with a diff_ of 2 lets only block 42 out; any other head
  // waits.
  const int requestId = requestId_.load(std::memory_order_relaxed);
  // A player pulling an MPQ item block by block gets exactly the block it asked for.
  if (solution_ == 2 && pullMode() && head->tsIdx != uint32_t(requestId + diff_)) return 0;
  if (!r->tryPublishTs(chanId_, head->tsIdx, head->len, totalOf(head), requestId, head->type)) {
    // A lack of room is not counted as a failure each time: only a run of kNoRoomReport refusals
    // adds one to failInARow_ and starts the count again.
    ++noRoomInARow_;
    updateBlockState(false, true);
    if (noRoomInARow_ % kNoRoomNotice == 0) tellCdnDataTime();
    if (noRoomInARow_ >= kNoRoomReport) {
      refreshPlayerCache();
      noRoomInARow_ = 0;
      failInARow_.store(uint8_t(failInARow_.load(std::memory_order_relaxed) + 1), std::memory_order_relaxed);
      QZ_LOG_LEVEL_ERR(1, "[%d] PulishData,fail to try,tsIdx:%u,bkSize:%u,times:%u,request:%d", chanId_,
                       head->tsIdx, head->len, head->tries, requestId);
    }
    return 0;
  }
  noRoomInARow_ = 0;
  if (PushDataToProxy(head)) {
    if (head->tsIdx == 0) zeroClock_ = now;
    // The stamps form a ring: stampCount_ keeps rising and its remainder picks the slot, so the
    // newest stamp replaces the oldest.
    stamps_[stampCount_ % kStamps] = qz_time_minute_second();
    ++stampCount_;
    // This frees head, so its index is read before. It also lowers the queue count that
    // updateBlockState compares with its limits.
    dequeue(head);
    lastPublish_.store(now, std::memory_order_relaxed);
    updateBlockState(true, false);
    return 1;
  }
  ++head->tries;
  updateBlockState(false, false);
  if (head->tries % kRetryNotice == 0) tellCdnDataTime();
  refreshPlayerCache();
  QZ_LOG_LEVEL_ERR(1, "[%d] PulishData failed,tsIdx:%d,bkSize:%u", chanId_, int(head->tsIdx), head->len);
  return 0;
}

uint32_t CVodMediaFlower::totalOf(const TsBlock* block) const {
  // A block goes over whole, so its own length is its total: an MPT item's last block is
  // shorter than the block size, and items without a fixed block size (RPD, DRM) have 0,
  // against which the player buffer could place no track range.
  return block->len;
}

bool CVodMediaFlower::PushDataToProxy(TsBlock* block) {
  // Set before the outcome is known, so the last index also names a block that was refused.
  lastIdx_.store(block->tsIdx, std::memory_order_relaxed);
  unsigned char ready = 0;
  ChanReciever* r = receiver_.load();
  int taken = r->onPublishTs(chanId_, block->tsIdx, block->data, block->len, 0, kHintMs, totalOf(block), 0,
                             requestId_.load(std::memory_order_relaxed), block->type, ready);
  // For a block of 1000 bytes, 600 or -1 means refused and 1000 accepted. If the receiver was
  // cleared during the call, the result is not judged and the block counts as delivered.
  if (receiver_.load() != nullptr && (taken < 0 || uint32_t(taken) < block->len)) {
    // A part taken is no use to the player: the block is offered whole again.
    if (taken <= 0)
      QZ_LOG_LEVEL_ERR(1, "MediaFlower,fail to push ts,ts:%u,cache:%u,Len(%u:%d),type:%d", block->tsIdx,
                       queuedCount(), block->len, taken, int(block->type));
    else
      QZ_LOG_LEVEL_ERR(1, "MediaFlower,exception to push ts,ts:%u,cache:%u,Len(%u:%d),type:%d", block->tsIdx,
                       queuedCount(), block->len, taken, int(block->type));
    return false;
  }
  accepted_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Switches the throttle with separate thresholds. After a success it is released below the mode's
// limit or set at kHoldQueued; after a failure it is set only when the queue is long and enough
// failures have come in a row.
void CVodMediaFlower::updateBlockState(bool success, bool refusedForRoom) {
  const uint32_t queued = queuedCount();
  if (success) {
    okInARow_.store(uint8_t(okInARow_.load(std::memory_order_relaxed) + 1), std::memory_order_relaxed);
    failInARow_.store(0, std::memory_order_relaxed);
    if (throttled()) {
      if (queued < limit(pullMode())) blockDown(false);
    } else if (queued >= kHoldQueued) {
      blockDown(true);
    }
    return;
  }
  // Tested before this failure is counted, so the current attempt weighs in only at the next call.
  if (!throttled() && queued >= kFailHoldQueued && failInARow_.load(std::memory_order_relaxed) >= kFailHoldInARow)
    blockDown(true);
  if (!refusedForRoom) {
    okInARow_.store(0, std::memory_order_relaxed);
    failInARow_.store(uint8_t(failInARow_.load(std::memory_order_relaxed) + 1), std::memory_order_relaxed);
  }
}

void CVodMediaFlower::proc_timer(uint64_t now) {
  ChanReciever* r = receiver_.load();
  if (r == nullptr || task_.load() == nullptr) return;
  // Emptying the queue for a new request does not lift the throttle, so the timer does it here,
  // even when no block gets published.
  if (throttled() && queuedCount() < limit(pullMode())) blockDown(false);
  PulishData(now);
  // The main thread reads the player's cached time from here, never from the receiver.
  refreshPlayerCache();
  r->procHttpProxyEvent(chanId_);
}

// ---------------------------------------------------------------- requests

void CVodMediaFlower::ProcNewRequest(int requestId, int diff) {
  // Blocks queued for the former request are dropped before the receiver hears of the new one, so
  // none of them can go out under the new id. Idle time restarts from now.
  requestId_.store(requestId, std::memory_order_relaxed);
  diff_ = diff;
  freeQueue();
  lastIdx_.store(0, std::memory_order_relaxed);
  lastPublish_.store(qz_clock(), std::memory_order_relaxed);
  if (ChanReciever* r = receiver_.load()) r->onNewRequest(chanId_, requestId);
}

void CVodMediaFlower::ProcContinuousRequest(int requestId) {
  // Only solution 2 takes over the id, because there it selects the block PulishData may send. The
  // queue is kept, unlike with a new request.
  if (solution_ == 2) requestId_.store(requestId, std::memory_order_relaxed);
}

// Takes over the playlist: without a receiver it is deleted here and changed keeps its value.
void CVodMediaFlower::pushRpdPlaylist(RPDPlaylistBase* playlist, unsigned char& changed) {
  ChanReciever* r = receiver_.load();
  if (r == nullptr) {
    delete playlist;
    return;
  }
  r->onPublishRPDPlaylist(chanId_, playlist, changed);
}

bool CVodMediaFlower::canStartNewRound() {
  if (task_.load() == nullptr) return false;
  // The limit is inclusive: a queue exactly at it still allows a new round.
  return queuedCount() <= (pullMode() ? kPullLimit : kRoundLimit);
}

uint32_t CVodMediaFlower::getPlayerCachedMs() {
  // Every queued block counts as one second whatever its duration: 3 blocks and 2500 ms in the
  // player give 5500.
  uint32_t ms = queuedCount() * 1000u;
  if (receiver_.load() != nullptr) ms += playerCachedMs_.load(std::memory_order_relaxed);
  return ms;
}

// ---------------------------------------------------------------- figures

void CVodMediaFlower::getChanMetric(CChanMetric& metric) {
  uint32_t n = 0;
  const uint32_t have = stampCount_ < kStamps ? stampCount_ : kStamps;
  for (uint32_t i = 0; i < have && n <= kStampText; ++i) {
    // Walks the ring from oldest to newest. With 4 slots and 6 stamps written, it reads slots 2,
    // 3, 0 and 1.
    uint32_t at = (stampCount_ - have + i) % kStamps;
    n += clamp_written(std::snprintf(stampText_ + n, sizeof(stampText_) - n, "%u ", unsigned(stamps_[at])),
                       uint32_t(sizeof(stampText_) - n));
  }
  stampText_[n] = '\0';
  metric.pubTsList = stampText_;
  metric.flowTsMs = 0;
  VodMetricBlock* vb = metric.vodBlock;
  // The publish times are filled in even when the metric carries no VOD block.
  if (vb == nullptr) return;
  vb->lastPushBk = lastIndex();
  vb->flowBlockNum = uint8_t(queuedCount());
  vb->flowerState = throttle_.load(std::memory_order_relaxed);
  vb->flowerCO = acceptedInARow();
  vb->flowerCF = failedInARow();
  vb->zeroTsMs = zeroClock_;
  vb->playerSecs = playerCachedMs_.load(std::memory_order_relaxed) / 1000u;
}

void CVodMediaFlower::close() {
  freeQueue();
  receiver_.store(nullptr);
  forgetTask();
}

uint32_t CVodMediaFlower::genQelLog(char* buf, uint32_t size) {
  if (buf == nullptr || size <= 64) return 0;
  const uint64_t now = qz_clock();
  const uint64_t last = lastPublish_.load(std::memory_order_relaxed);
  // Packs three figures into one decimal number: throttle on, 12 accepted and 3 failed in a row
  // give 11203.
  const uint32_t rows = uint32_t(acceptedInARow()) * 100u + uint32_t(throttle_.load()) * 10000u + failedInARow();
  return clamp_written(std::snprintf(buf, size, "flow='%u,%u,%u,%u,%u',", lastIndex(), acceptedCount(), rows,
                                     unsigned(now > last ? now - last : 0), queuedCount()),
                       size);
}

// Adds nothing to this log and leaves the buffer untouched.
uint32_t CVodMediaFlower::build_logsrv_log(char* /*buf*/, uint32_t /*size*/) { return 0; }
