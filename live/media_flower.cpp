/*
 * Carries a channel's segments from the publisher to the player at a controlled pace. Whole
 * segments are queued by pushTs and sent by proc_timer, while pushTsGopsData sends the growing
 * front of a segment at once and leaves a block without a buffer that pushTs later completes.
 * Media bytes go through PushDataToProxy, which counts refusals; init blocks have their own queue,
 * served before media on each tick. Too many refusals or a long time without data ends in
 * notify_nosignal, which sets quit_ and stops further work. The receiver's calls may close the
 * flower, so several callers check receiver_ again after a push.
 */
#include "live/media_flower.h"

#include <cstdio>
#include <cstring>

#include "engine/chan_metric.h"
#include "engine/chan_reciever.h"
#include "delivery/rpd_playlist_base.h"
#include "live/live_chan_publisher.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"

namespace {

// The "flow" setting, written by the setting call and read on the monitor thread.
std::atomic<uint32_t> g_flow_step{CMediaFlower::kDefaultStep};
std::atomic<uint32_t> g_flow_threshold{CMediaFlower::kDefaultStep * CMediaFlower::kThresholdSteps};
std::atomic<uint8_t> g_freeze_caching{1};

// Returns 0 instead of wrapping to a huge value when the stored time is later than `now`, as can
// happen when the two clock readings are taken separately.
uint64_t since(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace

// Takes "step" or "step,freeze". A negative step or one above kMaxStep becomes the default, while
// 0 is kept and makes PulishData send whole segments. Without a comma the freeze setting stays as
// it was.
void set_live_flow(const char* text) {
  const char* end = nullptr;
  long n = StringUtils::strtol(text, long(CMediaFlower::kDefaultStep), &end, 0);
  uint32_t step = n > long(CMediaFlower::kMaxStep) || n < 0 ? CMediaFlower::kDefaultStep : uint32_t(n);
  g_flow_step.store(step);
  g_flow_threshold.store(step * CMediaFlower::kThresholdSteps);
  if (end != nullptr && *end == ',') g_freeze_caching.store(uint8_t(StringUtils::strtol(end + 1, 1, nullptr, 0)));
}

uint32_t CMediaFlower::flowStep() { return g_flow_step.load(); }
uint32_t CMediaFlower::flowThreshold() { return g_flow_threshold.load(); }
uint8_t CMediaFlower::freezeCaching() { return g_freeze_caching.load(); }

// The clocks start at the present, so the no-data timeout counts from construction and not from
// time zero.
CMediaFlower::CMediaFlower() {
  uint64_t now = qz_clock();
  firstBytesClock_.store(now);
  noDataClock_.store(now);
}

CMediaFlower::~CMediaFlower() {
  freeList(media_);
  freeList(inits_);
  freePool();
}

void CMediaFlower::init(CLiveChanPublisher* publisher, ChanReciever* receiver, int chanId) {
  publisher_ = publisher;
  receiver_ = receiver;
  chanId_ = chanId;
  if (publisher != nullptr) {
    solutionType = publisher->getSolutionType();
    std::snprintf(name, sizeof(name), "%s", publisher->getShortName());
    createdClock = publisher->getCreatedClock();
  }
  firstBytesClock_.store(qz_clock());
  // Without DRM both flags start set, so notifyToStartPlayer sees nothing change and sends no
  // start event. With DRM the event waits for an init block and a segment.
  initReady_ = segReady_ = isDrm() ? 0 : 1;
}

// A pooled node may still carry a buffer, and its index, duration and type are left from its last
// use, so the caller must set them. Null means that memory ran out.
TsBlock* CMediaFlower::takeNode() {
  TsBlock* node = pool_.pop_front();
  if (node == nullptr) return static_cast<TsBlock*>(QZ_ZALLOC(sizeof(TsBlock)));
  if (node->data != nullptr) --pooledBuffers_;
  return node;
}

// The block must already be off its list, because it is linked into the pool here.
void CMediaFlower::toPool(TsBlock* block) {
  // A few spent buffers stay with their nodes: pushTs hands them back to the publisher's
  // pool, so steady streaming allocates no segment buffers.
  if (block->data != nullptr && pooledBuffers_ < kPooledBuffers) {
    ++pooledBuffers_;
  } else {
    free_ex(block->data);
    block->data = nullptr;
    block->capacity = 0;
  }
  block->len = block->offset = block->tries = 0;
  pool_.push_back(block);
}

void CMediaFlower::freePool() {
  freeList(pool_);
  pooledBuffers_ = 0;
}

void CMediaFlower::freeList(Qz_List<TsBlock>& list) {
  while (TsBlock* b = list.pop_front()) {
    free_ex(b->data);
    free_ex(b);
  }
}

// Unlinks the block without freeing it; the caller must pool it, reuse it or put it back. queued_
// counts play time in units of 100 ms and stops at zero instead of wrapping.
void CMediaFlower::dropMedia(TsBlock* block) {
  media_.erase(block);
  queued_ = queued_ > block->duration ? queued_ - block->duration : 0;
}

TsBlock* CMediaFlower::findMedia(uint32_t tsIdx) {
  for (TsBlock* b = media_.front(); b != nullptr; b = media_.next(b))
    if (b->tsIdx == tsIdx) return b;
  return nullptr;
}

// Saturates at 65535 ms, a little over 65 seconds, to fit the 16-bit metric.
uint16_t CMediaFlower::sinceCreated(uint64_t now) const {
  uint64_t ms = since(now, createdClock);
  return ms > 0xFFFF ? 0xFFFF : uint16_t(ms);
}

// Gives a whole segment's buffer to a block that pushTsGopsData started. Null means the buffer was
// taken and `capacity` is cleared; otherwise the caller gets its own buffer back and must free it.
// The offset is kept, so sending goes on after the bytes the player already has.
unsigned char* CMediaFlower::attach(TsBlock* block, unsigned char* data, uint32_t len, uint32_t duration,
                                    uint32_t& capacity) {
  if (block->data != nullptr) return data;  // a duplicate: the caller frees it
  // The pieces already covered the whole segment, so the block is retired and the buffer is not
  // needed.
  if (block->offset >= len) {
    CSysLogSync::static_syslog_to_server(2, "[%s] MediaFlower,subs,already push finished!ts:%u,%u,len:[%u,%u,%u],times:%u",
                                         name, block->tsIdx, block->duration, block->offset, block->len, len,
                                         block->tries);
    dropMedia(block);
    toPool(block);
    return data;
  }
  // Swaps the provisional duration for the real one: with 60 queued, 40 provisional and 50 real,
  // the result is 70.
  queued_ = (queued_ > block->duration ? queued_ - block->duration : 0) + duration;
  block->data = data;
  block->len = len;
  block->duration = duration;
  block->capacity = capacity;
  // Pieces raised the count; back at zero, PulishData treats its next push as the block's first
  // and takes interval_ from the real duration.
  block->tries = 0;
  capacity = 0;
  return nullptr;
}

// The returned buffer belongs to the caller: null when there is none to give back, an old spent
// buffer for reuse, or `data` itself when the segment was not taken. `capacity` goes in with the
// new buffer and comes out describing the returned one, or 0 when the new one was taken and none
// comes back.
unsigned char* CMediaFlower::pushTs(unsigned char* data, uint32_t len, uint32_t tsIdx, uint32_t duration,
                                    uint32_t /*buffered*/, uint32_t& capacity, uint32_t /*extra*/, uint8_t type) {
  if (receiver_ == nullptr || quit_) {
    free_ex(data);
    capacity = 0;
    QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,is quit in pushTs!", name);
    return nullptr;
  }
  // With a limit of 0, as ProcSwitchStream leaves it, an empty queue would count as full and the
  // eviction below would work on a null front.
  if (blockMax_ == 0) blockMax_ = kBlockMax;
  // Format errors are only counted and logged; the segment is queued all the same.
  if (solutionType == 3) {
    uint32_t errs = P2PUtils::getTsFormatErrorNums(data, len);
    if (errs != 0) {
      ++fmtErrors_;
      CSysLogSync::static_syslog_to_server(2, "[%s] flower check error fmt data!ts:%u,num:%u,len:%u,err:%u", name,
                                           tsIdx, errs, len, fmtErrors_);
    }
  }
  // After a gap no previous segment sets the pace, so PulishData falls back to its shortest wait.
  if (media_.empty()) interval_ = 0;

  // Init blocks (type 4) skip the matching by index, since they never enter the media queue.
  if (type != 4 && !media_.empty()) {
    TsBlock* head = media_.front();
    // A head without a buffer was started by pushTsGopsData and waits for its whole segment.
    if (head->data == nullptr) {
      if (head->tsIdx == tsIdx) return attach(head, data, len, duration, capacity);
      if (!P2PUtils::isNewTs(tsIdx, head->tsIdx, nullptr)) {
        CSysLogSync::static_syslog_to_server(2, "[%s] fail to push ts,new-ts is older than subs ts!ts:[%u,%u]", name,
                                             tsIdx, head->tsIdx);
        return data;
      }
      if (head->offset < head->capacity)
        CSysLogSync::static_syslog_to_server(2, "[%s] fail to handle subs'ts,new ts come in,but maybe error!ts:%u,len:[%u,%u]",
                                             name, head->tsIdx, head->offset, head->capacity);
      // A newer segment has arrived, so the unfinished one is given up; what was not sent of it is
      // lost.
      dropMedia(head);
      toPool(head);
    } else if (head->tsIdx == tsIdx) {
      return attach(head, data, len, duration, capacity);
    }
  }
  if (type != 4) {
    if (TsBlock* same = findMedia(tsIdx)) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,error to find same node!ts:%u,%u,%u", name, tsIdx, same->offset,
                          same->len);
      return attach(same, data, len, duration, capacity);
    }
  }

  TsBlock* node = nullptr;
  // The limit counts media blocks only; init blocks are accepted even when the media queue is
  // full.
  if (type == 4 || uint32_t(media_.count) < blockMax_) {
    node = takeNode();
    if (node == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] MediaFlower, out of memory, ts:%u", name, tsIdx);
      return data;
    }
  } else {
    // A full queue: the oldest goes out whole now, or gives way to the next one.
    caching_ = 0;
    node = media_.front();
    dropMedia(node);
    // The block is already off the list here, so whatever happens to it must be settled below:
    // pooled, put back or reused for the new segment.
    if (node->data != nullptr && node->offset < node->len) {
      uint32_t before = node->offset;
      uint32_t rest = node->len - node->offset;
      unsigned hint = node->duration >= kLongDuration ? kHintFlushLong : kHintFlush;
      uint32_t taken = PushDataToProxy(node, node->data + node->offset, rest, node->offset, hint, node->len);
      // The receiver closed the flower during the push. close() could not reach this unlinked
      // node, so it is pooled here and the new buffer is freed.
      if (receiver_ == nullptr) {
        QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,in PulishDataToProxy-Continuous,not safely quit!", name);
        free_ex(data);
        capacity = 0;
        toPool(node);
        return nullptr;
      }
      // The player cleared its buffer in mid-segment, so the rest is useless and the node is
      // reused. If nothing had been sent before, the branch below keeps the block to start again.
      if (clearRequested_ && before > 0) {
        QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,clear half ts-1!ts:%u,offset:%u", name, node->tsIdx, before);
      } else if (taken < rest) {
        // The head keeps its place with what it could not send; the next block is dropped.
        node->offset += taken;
        media_.push_front(node);
        queued_ += node->duration;
        // For example, with 7, 8 and 9 queued at a limit of 3, a new 10 and a half-sent 7 leave 7,
        // 9 and 10.
        TsBlock* victim = media_.next(node);
        if (victim != nullptr) {
          QZ_LOG_LEVEL_RECORD(3,
                              "[%s] MediaFlower,fail to push_left(Continuous):ts:%u,DataLen:%u,PushLen:%u,tsMs:%u,"
                              "pushMs:%u,blockMax:%u,discard-ts(delTs:%u,delLen:%d)",
                              name, node->tsIdx, rest, taken, node->duration * 100, interval_, blockMax_,
                              victim->tsIdx, int(victim->len));
          dropMedia(victim);
          node = victim;
        } else {
          node = takeNode();
          if (node == nullptr) return data;
        }
      }
    }
  }

  // The reused node's old buffer goes back to the caller.
  unsigned char* old = node->data;
  uint32_t oldCapacity = node->capacity;
  node->capacity = capacity;
  node->data = data;
  node->len = len;
  node->tsIdx = tsIdx;
  node->duration = duration;
  node->tries = 0;
  node->offset = 0;
  node->type = type;
  if (type == 4) {
    inits_.push_back(node);
  } else {
    media_.push_back(node);
    queued_ += duration;
  }
  // The capacity is reported only together with a buffer, so the caller never sees a size without
  // memory behind it.
  capacity = old != nullptr ? oldCapacity : 0;
  return old;
}

// `data` starts at the segment's first byte and `len` grows from call to call; nothing is copied,
// and only the part beyond the block's offset is sent. If 600 of the first 1000 bytes were taken
// and the next call brings 2500, bytes 600 to 2499 follow. With more than one block queued the
// call does nothing, as pieces would overtake waiting segments.
void CMediaFlower::pushTsGopsData(const unsigned char* data, uint32_t tsIdx, uint32_t len, uint32_t totalLen,
                                  uint8_t type) {
  if (receiver_ == nullptr || quit_ || media_.count > 1) return;
  TsBlock* block = media_.front();
  if (block != nullptr && block->tsIdx != tsIdx) {
    // Another segment at the head gives way only if it has its buffer, has been started and is
    // older; otherwise this piece is ignored.
    if (block->offset == 0 || block->data == nullptr || !P2PUtils::isNewTs(tsIdx, block->tsIdx, nullptr)) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,subs,head error,ts:[%u,%u],len:[%u,%u],%u", name, block->tsIdx,
                          tsIdx, block->offset, block->len, len);
      return;
    }
    // The rest of the previous segment goes first.
    if (block->offset < block->len) {
      uint32_t rest = block->len - block->offset;
      uint32_t taken = PushDataToProxy(block, block->data + block->offset, rest, block->offset, kHintRestForSubs,
                                       block->len);
      // The old segment must be complete before a newer one begins, so this piece is skipped. A
      // later call can still deliver it, because it carries the segment from its start.
      if (taken < rest) {
        CSysLogSync::static_syslog_to_server(2, "[%s] fail to push pre-ts's data!ts:%u,len:[%u,%u]", name,
                                             block->tsIdx, block->offset, block->len);
        block->offset += taken;
        return;
      }
      block->offset += taken;
    }
    QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,subs,push cur all for subs,ts:[%u,%u],len:[%u,%u]", name, block->tsIdx,
                        tsIdx, block->offset, block->len);
    dropMedia(block);
    toPool(block);
    block = nullptr;
  } else if (block != nullptr) {
    // The whole segment is already queued and PulishData sends it; pushing pieces too would repeat
    // bytes.
    if (block->data != nullptr) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,subs,error buf,ts:%u,pos:%u,%u", name, tsIdx, block->offset,
                          block->len);
      return;
    }
    block->len = len;
  }
  if (block == nullptr) {
    block = takeNode();
    if (block == nullptr) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,subs,create_node return null!", name);
      return;
    }
    // A pooled buffer has to go, because a null data pointer is what marks the block as waiting
    // for its segment.
    free_ex(block->data);
    block->data = nullptr;
    block->capacity = 0;
    block->tsIdx = tsIdx;
    block->duration = kSubsDuration;
    block->offset = 0;
    // With no buffer, this field holds the segment's total length, which pushTs compares with the
    // offset to see whether the segment was finished.
    block->capacity = totalLen;
    block->len = len;
    block->tries = 0;
    block->type = type;
    media_.push_back(block);
    queued_ += block->duration;
    if (blockMax_ == 0) blockMax_ = kBlockMax;
  }
  // A repeated or shorter piece brings nothing new.
  if (block->len <= block->offset) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,subs,finished,ts:%u,pos:[%u,%u],len:%u,%u", name, tsIdx, block->offset,
                        block->len, len, totalLen);
    return;
  }
  uint32_t from = block->offset;
  uint32_t piece = block->len - from;
  uint32_t taken = PushDataToProxy(block, data + from, piece, from, kHintSubs, totalLen);
  ++block->tries;
  if (taken >= piece) {
    ++subsPieces_;
  } else {
    CSysLogSync::static_syslog_to_server(2, "[%s] fail to push sub's data!ts:%u,len:[%u,%u,%u,%u]", name, tsIdx, from,
                                         taken, block->len, totalLen);
  }
  QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,flower push ts's gop!ts:%u,from:%u,len:[%u,%u,%u,%u]", name, tsIdx, from,
                      taken, piece, block->len, totalLen);
  // Only accepted bytes move the offset, so the next piece repeats what was refused.
  block->offset += taken;
  if (type == 2 && flowTsMs_ == 0 && flowGopMs_ == 0) flowGopMs_ = sinceCreated(qz_clock());
}

// Takes over `text` and frees it even when closed, so the receiver may use it only during the
// call.
void CMediaFlower::pushM3u8(unsigned char* text, uint16_t len, uint32_t value) {
  if (receiver_ != nullptr) receiver_->onPublishM3u8(chanId_, text, len, value);
  free_ex(text);
}

// The playlist is deleted here only when there is no receiver; otherwise it is handed over and not
// touched again.
void CMediaFlower::pushRpdPlaylist(RPDPlaylistBase* playlist, unsigned char& changed) {
  if (receiver_ == nullptr) {
    delete playlist;
    return;
  }
  receiver_->onPublishRPDPlaylist(chanId_, playlist, changed);
}

void CMediaFlower::updateRpdIndex(vs_vector& ring) {
  if (receiver_ != nullptr) receiver_->onUpdateDrmIndex(chanId_, ring);
}

// One tick: note fresh data, update the caching state, send init data, send media, then check for
// silence. Init data goes first so that it can reach the player ahead of the segments queued with
// it.
void CMediaFlower::proc_timer(uint64_t now, uint32_t /*buffered*/) {
  if (quit_ || receiver_ == nullptr) return;
  // Reading the flag also clears it, so each report of data restarts the silence clock once.
  if (haveData_.exchange(0, std::memory_order_relaxed) != 0) noDataClock_.store(now, std::memory_order_relaxed);
  uint32_t freezes = freezeCount_.load(std::memory_order_relaxed);
  // A new freeze makes PulishData send a lone segment in small steps, until a second block is
  // queued and caching ends.
  if (freezes != freezeSeen_ && freezeCaching() != 0) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,after freeze,start cache!%u,%u,%u", name, freezes, freezeSeen_,
                        unsigned(media_.count));
    freezeSeen_ = freezes;
    caching_ = 1;
  }
  if (caching_ && media_.count > 1) {
    caching_ = 0;
    QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,after freeze,end cache!%u", name, unsigned(media_.count));
  }
  pushDrmInitData();
  // The calls to the receiver may have closed the flower or ended it with a no-signal notice.
  if (quit_ || receiver_ == nullptr) return;
  if (PulishData(now) != 0 && receiver_ == nullptr) return;
  CTimeout noData;
  // The timer works on a local copy because the shared start time is atomic; it is written back
  // once the timeout fires.
  noData.start = int64_t(noDataClock_.load(std::memory_order_relaxed));
  if (!quit_ && noData.timeout(kNoDataMs, int64_t(now))) {
    noDataClock_.store(uint64_t(noData.start), std::memory_order_relaxed);
    notify_nosignal("no data");
  }
}

// Sends at most one portion of the head block per call. Returns 0 when the queue was empty or a
// finished block had to be removed, otherwise 1, even if nothing was sent.
int CMediaFlower::PulishData(uint64_t now) {
  TsBlock* head = media_.front();
  if (head == nullptr) {
    // With nothing queued, leftover play time, such as ProcSwitchStream leaves, wears down one
    // unit per step.
    if (clock100_.timeout(kStepMs, int64_t(now)) && queued_ > 0) --queued_;
    if (clock500_.timeout(kIdleMs, int64_t(now))) idle_ = 1;
    return 0;
  }
  if (head->data == nullptr) return 1;  // a subscription block waits for its segment
  // A segment not started waits, its pacing untouched, until the player's buffer has room.
  if (head->offset == 0 && head->tries == 0 &&
      !receiver_->tryPublishTs(chanId_, head->tsIdx, head->len, head->len, 0, head->type))
    return 1;
  const uint32_t step = flowStep();
  const bool alone = media_.count == 1;
  if (head->tries == 0) {
    if (head->offset == 0 && step != 0 && alone) {
      // The live edge: start no sooner than the previous segment's duration after its start.
      uint32_t i = interval_ <= 200 ? 201 : interval_;
      // The wait is a little shorter than the previous segment: 4000 ms gives 3800, 10000 gives
      // 7800, and 0 is raised to 201 and gives 1.
      uint32_t wait = i - (i >= 5000 ? 2200 : 200);
      if (!pacingClock_.timeout(wait, int64_t(now))) return 1;
    }
    // Kept in milliseconds: it sets the wait before the next segment and caps the elapsed time in
    // getCacheMs.
    interval_ = head->duration * 100;
  } else if (alone) {
    if (!clock100_.timeout(kStepMs, int64_t(now))) return 1;
  }
  if (flowTsMs_ == 0) flowTsMs_ = sinceCreated(now);
  if (head->offset >= head->len) {
    CSysLogSync::static_syslog_to_server(2, "[%s] PulishData, ts:%u, wrong offset:%u,%u,%u,size:%u", name, head->tsIdx,
                                         head->offset, head->len, head->tries, unsigned(media_.count));
    dropMedia(head);
    toPool(head);
    return 0;
  }
  const uint32_t rest = head->len - head->offset;
  uint32_t size;
  // A zero step or DRM sends all that is left. A block with others behind it also goes whole
  // unless caching, so a held-back tail is released as soon as the next segment is queued.
  if (step == 0 || isDrm()) {
    size = rest;
  } else if (!alone) {
    size = caching_ ? step : rest;
  } else if (head->tries == 0) {
    // The first portion leaves one threshold's worth behind: with a threshold of 300000, a segment
    // of 1000000 bytes sends 700000 now. The comparison comes first so that the subtraction cannot
    // wrap for a short segment.
    size = caching_ ? step : (rest > flowThreshold() ? rest - flowThreshold() : step);
    if (size < step) size = step;
  } else {
    // The held-back tail trickles only once the segment's own duration has passed.
    if (pacingClock_.elapsed(int64_t(now)) < int64_t(head->duration) * 100) {
      if (clock500_.timeout(kIdleMs, int64_t(now))) idle_ = 1;
      return 1;
    }
    size = step;
  }
  if (size > rest) size = rest;
  const uint32_t before = head->offset;
  uint32_t taken = PushDataToProxy(head, head->data + head->offset, size, head->offset, kHintPaced, head->len);
  // close() has freed the queue, this block included, so `head` must not be touched any more.
  if (receiver_ == nullptr) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower,in PulishDataToProxy-PulishData,not safely quit!", name);
    return 1;
  }
  // A refused push counts too, so a lone block whose first push failed then follows the slower
  // rules for the tail.
  ++head->tries;
  head->offset += taken;
  // After a clear request a half-sent segment is dropped, as its beginning is gone from the
  // player. One not yet started stays and is sent from its first byte.
  const bool cleared = clearRequested_ && before > 0;
  if (head->offset >= head->len || cleared) {
    if (cleared) QZ_LOG_LEVEL_ERR(1, "[%s] MediaFlower,clear half ts!ts:%u,offset:%u", name, head->tsIdx, before);
    dropMedia(head);
    toPool(head);
  }
  return 1;
}

// Handles one init block per tick and calls the receiver directly, so a refusal here does not
// count towards the no-signal limit.
void CMediaFlower::pushDrmInitData() {
  TsBlock* head = inits_.front();
  if (head == nullptr) return;
  if (head->data == nullptr || head->offset >= head->len) {
    CSysLogSync::static_syslog_to_server(2, "[%s] MediaFlower push drm init data, ts:%u, wrong offset:%u,%u,%u,size:%u",
                                         name, head->tsIdx, head->offset, head->len, head->tries,
                                         unsigned(inits_.count));
    inits_.erase(head);
    toPool(head);
    return;
  }
  const uint32_t rest = head->len - head->offset;
  if (!receiver_->tryPublishTs(chanId_, head->tsIdx, rest, 0, 0, 4)) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] MediaFlower push drm init data, try pushish failed!ts:%u,offset:%u, len:%u", name,
                        head->tsIdx, head->offset, head->len);
    return;
  }
  // Reset here as in PushDataToProxy; an old request would otherwise drop a half-sent init block.
  clearRequested_ = 0;
  unsigned char ready = 0;
  const uint32_t before = head->offset;
  int r = receiver_->onPublishTs(chanId_, head->tsIdx, head->data + head->offset, rest, head->offset, head->duration,
                                 head->len, 0, 0, head->type, ready);
  if (r == -2) {
    clearRequested_ = 1;
    CSysLogSync::static_syslog_to_server(2, "[%s] MediaFlower push drm init data, player wants clear buffer! drm init ts:%u",
                                         name, head->tsIdx);
  }
  if (ready) notifyToStartPlayer(head->tsIdx, head->type);
  ++head->tries;
  if (r > 0) head->offset += uint32_t(r) < rest ? uint32_t(r) : rest;
  const bool cleared = clearRequested_ && before > 0;
  if (head->offset >= head->len || cleared) {
    if (cleared)
      QZ_LOG_LEVEL_ERR(1, "[%s] MediaFlower push drm init data,clear half ts!ts:%u,offset:%u", name, head->tsIdx,
                       before);
    // Erased directly and not through dropMedia, because init blocks were never added to queued_.
    inits_.erase(head);
    toPool(head);
  }
}

// Offers bytes to the player and returns how many it took, from 0 to `len`. A return of 0 may also
// mean a clear request, told apart by clearRequested_, or that the flower was closed during the
// call, so callers must look at receiver_ before using their block.
uint32_t CMediaFlower::PushDataToProxy(TsBlock* block, const unsigned char* data, uint32_t len, uint32_t offset,
                                       unsigned hint, uint32_t total) {
  const uint64_t now = qz_clock();
  clearRequested_ = 0;
  // The idle timer counts from the last attempt, whether or not the player takes the bytes.
  clock500_.start = int64_t(now);
  unsigned char ready = 0;
  // A new block goes to the player's buffer only when it has room for one.
  const bool room = offset != 0 || receiver_->tryPublishTs(chanId_, block->tsIdx, len, total, 0, block->type);
  // A lack of room is treated like a refusal by the player and adds to the same count.
  int r = room ? receiver_->onPublishTs(chanId_, block->tsIdx, data, len, offset, hint, total, 0, 0, block->type, ready)
               : 0;
  if (r > 0 && offset == 0) firstBytesClock_.store(now, std::memory_order_relaxed);
  lastPushTs_.store(block->tsIdx, std::memory_order_relaxed);
  if (ready) notifyToStartPlayer(block->tsIdx, block->type);
  if (r == -2) {
    clearRequested_ = 1;
    CSysLogSync::static_syslog_to_server(2, "[%s] player wants clear buffer!ts:%u,cache:%ums", name, block->tsIdx,
                                         getCacheMs());
    return 0;
  }
  // Any accepted byte ends the run of refusals, so only refusals in a row reach the limit.
  if (r > 0) {
    refused_.store(0, std::memory_order_relaxed);
    return uint32_t(r) < len ? uint32_t(r) : len;
  }
  if (len == 0) return 0;
  uint32_t refused = refused_.load(std::memory_order_relaxed);
  // Only the first refusal of a run is logged.
  if (refused == 0)
    CSysLogSync::static_syslog_to_server(2, "[%s] flower fail to push data!ts:%u,cache:%ums,times:%u", name,
                                         block->tsIdx, getCacheMs(), refused);
  ++refused;
  if (refused >= kRefusalLimit) {
    notify_nosignal("push data");
    refused = 0;
  }
  refused_.store(refused, std::memory_order_relaxed);
  return 0;
}

// Sends the start event once, on the change from not both ready to both ready, in whichever order
// the init block and the segment arrive.
void CMediaFlower::notifyToStartPlayer(uint32_t tsIdx, uint8_t type) {
  bool wasBoth = initReady_ && segReady_;
  if (type == 2 && !segReady_) {
    segReady_ = 1;
    if (!initReady_) QZ_LOG_LEVEL_RECORD(3, "[%s] receive enough segment:%u, first init is not ready", name, tsIdx);
  } else if (type == 4 && !initReady_) {
    initReady_ = 1;
    if (!segReady_) QZ_LOG_LEVEL_RECORD(3, "[%s] receive enough init:%u, first segment is not ready", name, tsIdx);
  }
  if (!wasBoth && initReady_ && segReady_) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] receive enough init and segment:%u, send start player event, cost:%u", name, tsIdx,
                        unsigned(since(qz_clock(), createdClock)));
    receiver_->onEvent(chanId_, kEventStartPlayer, nullptr, nullptr);
  }
}

void CMediaFlower::notify_nosignal(const char* reason) {
  CSysLogSync::static_syslog_to_server(2, "[%s] no signal!%s", name, reason);
  if (publisher_ != nullptr) publisher_->setTaskStatus(2);
  receiver_->onEvent(chanId_, kEventNoSignal, nullptr, nullptr);
  // From here on proc_timer returns at once and pushTs frees what it is given.
  quit_ = 1;
}

// Queued play time less the time already run of the current segment, capped at that segment's
// length. With 80 units queued, an interval of 4000 and 1500 ms elapsed, the result is 6500; it
// never goes below 0.
uint32_t CMediaFlower::getCacheMs() {
  uint64_t now = qz_clock();
  int64_t e = pacingClock_.elapsed(int64_t(now));
  if (e < 0) e = -e;
  if (e > int64_t(interval_)) e = interval_;
  int64_t ms = int64_t(queued_) * 100 - int64_t(e);
  return ms > 0 ? uint32_t(ms) : 0;
}

void CMediaFlower::getChanMetric(CChanMetric& metric, bool addFormatErrors) {
  if (LiveMetricBlock* lb = metric.liveBlock) {
    lb->lastPlayTs = lastPushTs_.load(std::memory_order_relaxed);
    lb->cache2 = getCacheMs();
    lb->pushFailTimes = refused_.load(std::memory_order_relaxed);
    lb->gopB = subsPieces_;
    lb->bkNumsCur = uint32_t(media_.count);
    lb->bkNumsMax = blockMax_;
  }
  metric.flowTsMs = flowTsMs_;
  metric.flowGopMs = flowGopMs_;
  metric.downTsList = nullptr;
  // Format errors share the counter with its lower four digits: 3 errors added to 12 give 30012.
  if (addFormatErrors) metric.tsFmtError += fmtErrors_ * 10000u;
}

// Drops the old stream's media and pacing. Queued init blocks stay, and the zero limit is filled
// in again by the next push.
void CMediaFlower::ProcSwitchStream() {
  // The queued play time is left to decay.
  freeList(media_);
  freePool();
  lastPushTs_.store(0, std::memory_order_relaxed);
  interval_ = 0;
  blockMax_ = 0;
  clock100_.reset();
  pacingClock_.reset();
  // A new start event needs both an init block and a segment to be reported ready again.
  initReady_ = segReady_ = 0;
}

// May run inside a call to the receiver. The null receiver_ marks the closed state that the other
// methods test, and later pushes free their data.
void CMediaFlower::close() {
  freeList(inits_);
  freeList(media_);
  freePool();
  queued_ = 0;
  receiver_ = nullptr;
  publisher_ = nullptr;
  QZ_LOG_LEVEL_RECORD(3, "[%s] live flower close!(%u)", name, unsigned(chanId_));
}

uint32_t CMediaFlower::genQelLog(char* buf, uint32_t size) {
  if (buf == nullptr || size <= 64) return 0;
  uint64_t now = qz_clock();
  int n = std::snprintf(buf, size, "flow='%u,%u,%u,%u',", lastPushTs_.load(std::memory_order_relaxed),
                        refused_.load(std::memory_order_relaxed),
                        unsigned(since(now, noDataClock_.load(std::memory_order_relaxed))),
                        unsigned(since(now, firstBytesClock_.load(std::memory_order_relaxed))));
  if (n < 0) return 0;
  // snprintf reports the length it wanted, so a cut text is returned as what fits: 120 characters
  // wanted in a buffer of 100 give 99.
  return uint32_t(n) < size ? uint32_t(n) : size - 1;
}

uint32_t CMediaFlower::build_logsrv_log(char* /*buf*/, uint32_t /*size*/) { return 0; }
