/*
 * Carries VOD blocks, playlists and events from the task's thread to the host's receiver, at a
 * pace kept by the monitor thread. The feeding calls only queue things under lock_ or set atomics;
 * handle_timeout picks them up, sorts the blocks by index and passes them one at a time to the
 * pacer flower_. received_ and the mailbox are shared under lock_, while sorted_, range_ and
 * lastInit_ belong to the monitor thread. Pause and close are requests that the tick carries out,
 * and after a close the publisher deletes itself there. So initialize comes first, and the owner
 * must not use the publisher after close().
 */
#include "vod/vod_chan_publisher.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "delivery/rpd_playlist_base.h"
#include "engine/chan_reciever.h"
#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_system.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/thread_police.h"
#include "vod/i_vod_publish_task.h"

namespace {

// Every publisher in existence, for the shut-down hook.
struct Registry {
  std::mutex mu;
  std::set<CVodChanPublisher*> all;
  int hook = 0;  // the shut-down hook of this run, 0 when none is registered
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: the monitor thread may delete a publisher during exit
  return *r;
}

}  // namespace

CVodChanPublisher::CVodChanPublisher() : metric_(10) {
  // The pacer shares lock_, the lock under which close() makes it forget the task.
  flower_.setTaskLock(&lock_);
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mu);
  r.all.insert(this);
}

// Leaves the registry first, so the shut-down hook, which walks the set under the same mutex,
// cannot meet a half-destroyed publisher.
CVodChanPublisher::~CVodChanPublisher() {
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mu);
    r.all.erase(this);
  }
  if (closeState_.load() != kClosed) safe_close();
  // No releaser took it: the receiver is closed so that it never calls the host again.
  if (receiver_ != nullptr) receiver_->close();
  receiver_ = nullptr;
}

// Returns -1 when the task is no IVodPublishTask or the timer is refused; in the second case the
// task pointers are taken back, so nothing calls the task.
int CVodChanPublisher::initialize(IChanTask* task, uint32_t blockCount, uint32_t blockSize, uint64_t /*fileSize*/,
                                  uint8_t solution) {
  auto* vodTask = dynamic_cast<IVodPublishTask*>(task);
  if (vodTask == nullptr) return -1;
  lock_.initialize();
  blockCount_ = blockCount;
  chanId_ = int(task->m_chanId);
  solution_ = solution;
  createdClock_ = task->m_created;
  taskType_ = task->m_taskType;
  vodTask_ = vodTask;
  flower_.init(task, chanId_, blockSize, blockCount, solution);
  metricClock_.reset();
  stateClock_.reset();
  pacerClock_.reset();
  lastPublish_ = qz_clock();
  task_.store(task);
  // Last: from here on the monitor thread may tick, and sees everything set above.
  if (CThreadPolice::instance()->async_schedule_timer(this, kTimerName, kTickMs) == 0) {
    QZ_LOG_LEVEL_ERR(1, "vod publisher,failed to register timer");
    task_.store(nullptr);
    flower_.forgetTask();
    return -1;
  }
  scheduled_ = 1;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mu);
  // One hook serves all publishers; it sets the field back to 0 when it runs, so a later publisher
  // registers a new one.
  if (r.hook == 0) r.hook = qz_add_shutdown_hook(closeAllAtShutdown, nullptr);
  return 0;
}

// Asks every scheduled publisher to close, then waits for the monitor thread to delete them. Those
// without a timer are skipped, since no tick would carry out the close. The mutex is held while
// close() takes lock_, so code holding lock_ must not ask for the registry.
void CVodChanPublisher::closeAllAtShutdown(void*) {
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> hold(r.mu);
    r.hook = 0;
    for (CVodChanPublisher* p : r.all)
      if (p->scheduled_) p->close();
  }
  size_t left = 0;
  for (int waited = 0; waited < kShutdownWaitMs; waited += 10) {
    {
      // Taken anew for each look and released during the sleep, because a destructor needs it to
      // leave the set; holding it throughout would make the wait run to its limit.
      std::lock_guard<std::mutex> hold(r.mu);
      left = 0;
      for (CVodChanPublisher* p : r.all) left += p->scheduled_ != 0;
    }
    if (left == 0) return;
    qz_thread_sleep(10);
  }
  QZ_LOG_LEVEL_ERR(1, "vod publisher, %u left open at shut-down", unsigned(left));
}

// Returns 1 with the lock held, or 0 without it once closed, and then the caller must not unlock.
// The state is read before the wait, so it may have changed by the time the lock is held; callers
// that depend on it test again.
int CVodChanPublisher::lock(const char* /*label*/) {
  if (closeState_.load() == kClosed) return 0;
  lock_.lock();
  return 1;
}

// As lock(), but gives up after kLockTryMs, so a tick is not held up by a busy feeder. try_lock
// reports success as 0, which is turned into 1 here.
int CVodChanPublisher::lock_try(const char* /*label*/) {
  if (closeState_.load() == kClosed) return 0;
  return lock_.try_lock(kLockTryMs) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------- receivers

int CVodChanPublisher::register_reader(ChanReciever* reader) {
  if (reader == nullptr) return 0;
  ChanReciever* unused = nullptr;
  chan_reader_releaser releaser = nullptr;
  lock_.lock();
  ChanReciever* held = registered_.load();
  if (releaser_.load() != nullptr && held != nullptr && held != reader) {
    QZ_LOG_LEVEL_RECORD(3, "[%d] publisher, restart same chan, release receiver", chanId_);
    releaser = releaser_.exchange(nullptr);
    if (toRelease_ == nullptr) {
      // The monitor thread may be inside it right now: released there on its next tick.
      toRelease_ = held;
      toReleaseWith_ = releaser;
    } else {
      // Registered after the last tick, so never served: nobody else uses it.
      unused = held;
    }
  }
  pendingReceiver_ = reader;
  registered_.store(reader);
  receiverChanged_.store(1);
  lock_.unlock();
  // The releaser is the host's code, so it runs after the unlock.
  if (unused != nullptr) releaser(unused);
  return 1;
}

// Just notes the wish. From then on pushTs refuses blocks and the tick publishes nothing; the
// releaser itself is called after a new receiver is registered, or by safe_close.
void CVodChanPublisher::release_reader(chan_reader_releaser releaser) { releaser_.store(releaser); }

void CVodChanPublisher::takeReceiver() {
  // An atomic test spares the lock on ticks where nothing has changed.
  if (receiverChanged_.load() == 0) return;
  lock_.lock();
  ChanReciever* incoming = pendingReceiver_;
  ChanReciever* old = toRelease_;
  chan_reader_releaser with = toReleaseWith_;
  pendingReceiver_ = nullptr;
  toRelease_ = nullptr;
  toReleaseWith_ = nullptr;
  receiverChanged_.store(0);
  // After a resume there is no incoming receiver: the present one stays and is handed to the pacer
  // again.
  if (incoming != nullptr) receiver_ = incoming;
  if (old == receiver_) receiver_ = nullptr;
  flower_.setReciever(task_.load(), receiver_);
  lock_.unlock();
  // Called once the pacer points to the new receiver, so nothing here still uses the old one.
  if (old != nullptr && with != nullptr) with(old);
}

// ---------------------------------------------------------------- main-thread feed

void CVodChanPublisher::freeNode(PTS_NODE*& node) {
  if (node == nullptr) return;
  free_ex(node->data);
  free_ex(node);
  node = nullptr;
}

void CVodChanPublisher::freeNodes(Qz_List<PTS_NODE>& nodes) {
  while (PTS_NODE* n = nodes.pop_front()) freeNode(n);
}

// Queues a copy of a finished block; the object stays the caller's. Blocks are ignored unless the
// publisher is open and has a receiver that is not being released.
void CVodChanPublisher::pushTs(StorageObject* object, int /*requestId*/) {
  if (object == nullptr || !stateOpen()) return;
  offered_.fetch_add(1, std::memory_order_relaxed);
  if (releaser_.load() != nullptr || registered_.load() == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%d] publisher,pushTs,ts:%d, release func or receiver is null", chanId_,
                     int(object->tsIdx));
    return;
  }
  const uint32_t len = object->data != nullptr ? object->data->getLength() : 0;
  const unsigned char* bytes = len != 0 ? object->data->getValueBuf(0, len) : nullptr;
  if (bytes == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%d] publisher,pushTs,ts:%d, data len is 0 or lock failed", chanId_, int(object->tsIdx));
    return;
  }
  // The copy is made before the lock: the node is this thread's until appended.
  auto* node = static_cast<PTS_NODE*>(QZ_ZALLOC(sizeof(PTS_NODE)));
  unsigned char* data = node != nullptr ? static_cast<unsigned char*>(QZ_MALLOC(len)) : nullptr;
  if (node == nullptr || data == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%d] publisher,failed to malloc,size:%u,", chanId_, len);
    QZ_LOG_LEVEL_ERR(1, "[%d] publisher,failed to getEmpty,ts:%d", chanId_, int(object->tsIdx));
    free_ex(node);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  std::memcpy(data, bytes, len);
  node->data = data;
  node->len = node->capacity = len;
  node->tsIdx = object->tsIdx;
  node->recvClock = qz_clock();
  node->type = object->resType;
  if (!lock("pushTs")) {
    QZ_LOG_LEVEL_ERR(1, "[%d] publisher,pushTs,ts:%d, data len is 0 or lock failed", chanId_, int(object->tsIdx));
    freeNode(node);
    return;
  }
  // A pause or close may have come between the first test and the lock. Its clean-up may already
  // have emptied received_, and a node added now would stay behind.
  if (!stateOpen()) {
    unlock();
    freeNode(node);
    return;
  }
  received_.push_back(node);
  unlock();
}

// Records a seek for the next tick; of two before one tick, the later wins. Blocks queued for the
// old position are freed here, and those arriving afterwards wait in received_ until
// ProcNewRequest has run, because ProcTimer_moveChanData moves nothing while a request is pending.
void CVodChanPublisher::onNewRequest(uint32_t startBlock, int requestId, int diff) {
  if (!lock("NewRequest")) return;
  pendingRequestId_.store(requestId);
  pendingStart_ = int(startBlock);
  pendingDiff_ = diff;
  freeNodes(received_);
  unlock();
}

void CVodChanPublisher::onContinuousRequest(int requestId) { flower_.ProcContinuousRequest(requestId); }

// The last value before a tick wins; -1 stands for no change.
void CVodChanPublisher::setPlayRange(int range) {
  if (closeState_.load() != kClosed) pendingRange_.store(range);
}

// Returns 1 when the publisher has taken ownership of the playlist, and 0 when it stays the
// caller's.
int CVodChanPublisher::pushRpdPlaylist(RPDPlaylistBase* playlist) {
  if (playlist == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%d] publisher, push rpd, playlist is null", chanId_);
    return 0;
  }
  if (registered_.load() == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%d] publisher, push rpd, receiver is null", chanId_);
    return 0;
  }
  // Paused or closing: the task keeps it (a paused publisher holds no playlists).
  if (!stateOpen() || !lock("pushRpdPlaylist")) return 0;
  // An undelivered playlist gives way to the newer one and is deleted after the unlock.
  RPDPlaylistBase* dropped = mailbox_.putPlaylist(playlist);
  playlistPending_.store(1);
  unlock();
  if (dropped != nullptr) {
    QZ_LOG_LEVEL_RECORD(3, "[%d] publisher, previous rpd playlist still not push, seq:%u", chanId_,
                        dropped->sequence);
    delete dropped;
  }
  return 1;
}

// Accepted while paused too, because the tick delivers events in that state as well.
void CVodChanPublisher::notifyReceverEvent(int code, const char* name, const char* value) {
  if (!lock("notifyReceverEvent")) return;
  mailbox_.putEvent(code, name, value);
  eventsPending_.store(1);
  unlock();
}

// True when the received blocks, the sorted blocks and the pacer can each take another round.
// sorted_ belongs to the monitor thread, so its length is read from an atomic copy rather than
// from the list.
bool CVodChanPublisher::canStartNewRound() {
  IChanTask* task = task_.load();
  if (task == nullptr || vodTask_ == nullptr) return false;
  // Called by the task itself, which is alive for the call.
  const uint32_t limit = vodTask_->isPullMode() ? kPullRound : kRound;
  if (!lock("canStartNewRound")) return false;
  const uint32_t received = uint32_t(received_.count);
  unlock();
  return received <= limit && sortedCount() <= limit && flower_.canStartNewRound();
}

// Acts on an open publisher; the queues are emptied by the monitor thread on its next tick.
void CVodChanPublisher::pause() {
  if (!lock("pause")) return;
  if (closeState_.load() == kOpen) {
    QZ_LOG_LEVEL_RECORD(3, "[%d] publisher,pause(%d)", chanId_, int(closeState_.load()));
    closeState_.store(kPauseRequested);
  }
  unlock();
}

// A resume that comes before the tick has acted on the pause loses no queued data, because clean()
// has not run yet.
void CVodChanPublisher::resume() {
  if (!lock("resume")) return;
  const uint32_t state = closeState_.load();
  if (state == kOpen) {
    unlock();
    return;
  }
  ChanReciever* held = registered_.load();
  // A close already asked for is never undone.
  if (held == nullptr || state == kCloseRequested || state > kPaused) {
    QZ_LOG_LEVEL_ERR(1, "[%d] publisher,failed to resume(0x%x,%d)", chanId_,
                     unsigned(reinterpret_cast<uintptr_t>(held) & 0xFFFFFFFFu), int(state));
    unlock();
    return;
  }
  QZ_LOG_LEVEL_RECORD(3, "[%d] publisher,resume(%d)", chanId_, int(state));
  // The pacer gets task and receiver back on the monitor thread's next tick.
  receiverChanged_.store(1);
  closeState_.store(kOpen);
  unlock();
}

// Once this returns, the tick no longer calls the task: it tests task_ under the same lock before
// asy_play_want_ts, so that call has either finished or does not happen. Repeated calls do
// nothing.
void CVodChanPublisher::close() {
  lock_.lock();
  const uint32_t state = closeState_.load();
  if (state != kCloseRequested && state != kClosed) {
    closeState_.store(kCloseRequested);
    // The task is never called again; the rest of the pacer closes on the monitor thread.
    flower_.forgetTask();
    task_.store(nullptr);
  }
  lock_.unlock();
}

uint32_t CVodChanPublisher::genQelLog(char* buf, uint32_t size) { return flower_.genQelLog(buf, size); }

uint32_t CVodChanPublisher::build_logsrv_log(char* buf, uint32_t size) { return flower_.build_logsrv_log(buf, size); }

void CVodChanPublisher::onExternIPChange(const qz_sock_addr& /*addr*/, uint16_t /*port*/) {}

void CVodChanPublisher::notifyExternIPToProxy() {}

// ---------------------------------------------------------------- monitor tick

int CVodChanPublisher::handle_timeout(void* /*name*/) {
  if (closeState_.load() != kOpen) {
    // Events go out before the state is acted on, so those queued before a close still reach the
    // receiver.
    if (eventsPending_.load() != 0) ProcNotifyEvent();
    if (stateControl()) {
      QZ_LOG_LEVEL_RECORD(3, "[%d] vod publisher, delete self", chanId_);
      // No member may be touched after this. The destructor takes the publisher out of the
      // registry, which is what the shut-down wait looks for.
      delete this;
      return 1;
    }
    ticks_.fetch_add(1, std::memory_order_release);
    return 0;
  }
  // Comes before the events, so they go to the newly registered receiver.
  takeReceiver();
  if (eventsPending_.load() != 0) ProcNotifyEvent();
  if (task_.load() == nullptr || receiver_ == nullptr || releaser_.load() != nullptr) {
    ticks_.fetch_add(1, std::memory_order_release);
    return 0;
  }
  // Comes before playlists and blocks, because it throws away what was queued for the old
  // position.
  if (pendingRequestId_.load() != -1) ProcNewRequest();
  const int range = pendingRange_.exchange(-1);
  if (range != -1) range_ = range;
  if (playlistPending_.load() != 0) ProcPushRpdPlaylist();
  const uint64_t now = qz_clock();
  const int64_t at = int64_t(now);
  if (metricClock_.timeout(kMetricMs, at)) ProcTimer_publishMetricData(now);
  if (stateClock_.timeout(kStateMs, at) && P2PUtils::isEnablePrintScreen()) ProcTimer_publishStateData(now);
  ProcTimer_moveChanData();
  ProcTimer_publishTsData(now);
  if (pacerClock_.timeout(solution_ == 2 ? kPacerFastMs : kPacerMs, at)) flower_.proc_timer(now);
  const int want = want_.load();
  // The cast turns -1, no position yet, into 4294967295, so it fails this test just like a
  // position past the last block. Otherwise the wanted block is asked for again after kWantAgainMs
  // without a publish, and setting lastPublish_ spaces the repeats.
  if (uint32_t(want) < blockCount_ && now - lastPublish_ >= uint64_t(kWantAgainMs)) {
    lock_.lock();
    if (task_.load() != nullptr) vodTask_->asy_play_want_ts(uint32_t(want));
    lock_.unlock();
    lastPublish_ = now;
  }
  ticks_.fetch_add(1, std::memory_order_release);
  return 0;
}

// Carries out a requested pause or close on the monitor thread. Returns true once closed, which
// tells the tick to delete the publisher.
bool CVodChanPublisher::stateControl() {
  const uint32_t state = closeState_.load();
  if (state == kPauseRequested) {
    if (lock("pause")) {
      // A resume may have come in meanwhile.
      if (closeState_.load() == kPauseRequested) {
        clean();
        closeState_.store(kPaused);
      }
      unlock();
    }
  } else if (state == kCloseRequested) {
    QZ_LOG_LEVEL_RECORD(3, "[%d] publisher,handle_timeout->safe_close!", chanId_);
    safe_close();
  }
  return closeState_.load() > kPaused;
}

void CVodChanPublisher::ProcNotifyEvent() {
  // Without a receiver the events stay in the mailbox for a later tick.
  if (receiver_ == nullptr) return;
  // Taken out under the lock and delivered after it: a host that calls the API from
  // inside onEvent never waits on this publisher.
  CPublisherMailbox::Events events;
  lock_.lock();
  mailbox_.takeEvents(events);
  eventsPending_.store(0);
  lock_.unlock();
  CPublisherMailbox::deliver(receiver_, chanId_, events);
}

void CVodChanPublisher::ProcPushRpdPlaylist() {
  CPublisherMailbox::Playlists taken;
  // On failure playlistPending_ stays set, so the next tick tries again.
  if (!lock_try("ProcPushRpdPlaylist")) return;
  mailbox_.takePlaylists(taken);
  playlistPending_.store(0);
  unlock();
  if (CPublisherMailbox::handOver(taken, flower_)) {
    QZ_LOG_LEVEL_RECORD(3, "[%d] publisher,rpd track change, restart player!(%u)", chanId_, unsigned(chanId_));
    receiver_->onEvent(chanId_, kEventTrackChanged, nullptr, nullptr);
  }
}

// Moves the pending request into the monitor thread's own fields under the lock, then restarts the
// pacer and empties sorted_ outside it. The wanted block becomes the requested start, and
// playlists still in the mailbox are dropped.
void CVodChanPublisher::ProcNewRequest() {
  lock_.lock();
  const int requestId = pendingRequestId_.load();
  QZ_LOG_LEVEL_RECORD(3, "[%d] publisher,newRequest,[%u,%u],[%u,%u],[%u,%u,%u]", chanId_, unsigned(requestId_),
                      unsigned(requestId), unsigned(begin_), unsigned(pendingStart_), unsigned(range_),
                      unsigned(want_.load()), unsigned(lastInit_));
  requestId_ = requestId;
  begin_ = pendingStart_;
  const int diff = pendingDiff_;
  pendingRequestId_.store(-1);
  pendingStart_ = -1;
  const int range = pendingRange_.exchange(-1);
  if (range != -1) range_ = range;
  CPublisherMailbox::Playlists stale;
  mailbox_.takePlaylists(stale);
  playlistPending_.store(0);
  lock_.unlock();
  want_.store(begin_);
  lastInit_ = -1;
  flower_.ProcNewRequest(requestId, diff);
  freeNodes(sorted_);
  sortedCount_.store(0, std::memory_order_relaxed);
  CPublisherMailbox::drop(stale);
}

// Keeps sorted_ in rising tsIdx with no index twice. With 5, 7, 9 queued, 8 walks back past 9 and
// goes in after 7; a second 7 is freed, whatever its type. In an empty list the walk stops at the
// head at once.
void CVodChanPublisher::insertSorted(PTS_NODE* node) {
  // Blocks mostly arrive in order: the place is found walking from the back.
  qz_list_node* at = sorted_.head.prev;
  while (at != &sorted_.head && static_cast<PTS_NODE*>(at)->tsIdx > node->tsIdx) at = at->prev;
  if (at != &sorted_.head && static_cast<PTS_NODE*>(at)->tsIdx == node->tsIdx) {
    QZ_LOG_LEVEL_RECORD(3, "[%d] Publisher, move data, duplicate ts:%d,resType:%d", chanId_, int(node->tsIdx),
                        int(node->type));
    freeNode(node);
    return;
  }
  qz_list_insert_after(at, node);
  ++sorted_.count;
  sortedCount_.store(uint32_t(sorted_.count), std::memory_order_relaxed);
}

void CVodChanPublisher::ProcTimer_moveChanData() {
  if (!lock_try("ProcTimer_moveChanData")) return;
  // The waiting blocks may belong to the new request, while sorted_ still holds the old one and is
  // about to be emptied; moved now, they would be lost with it.
  if (pendingRequestId_.load() != -1) {
    unlock();
    return;
  }
  // At most kMoveAtOnce nodes are unlinked per tick, so the feeder waits briefly; they are sorted
  // after the unlock.
  PTS_NODE* moving[kMoveAtOnce];
  uint32_t n = 0;
  while (n < kMoveAtOnce && !received_.empty()) moving[n++] = received_.pop_front();
  unlock();
  for (uint32_t i = 0; i < n; ++i) insertSorted(moving[i]);
}

// Handles one block per call, the lowest index. A block of type 4 goes out whatever its index;
// others must match want_.
void CVodChanPublisher::ProcTimer_publishTsData(uint64_t now) {
  PTS_NODE* head = sorted_.front();
  if (head == nullptr) return;
  const uint32_t want = uint32_t(want_.load());
  if (head->type != 4 && head->tsIdx != want) {
    // A block a little ahead waits for the ones before it; anything else is of no use.
    const uint32_t ahead = head->tsIdx - want;
    if (ahead >= 1 && ahead <= kAheadWindow) return;
    sorted_.erase(head);
    sortedCount_.store(uint32_t(sorted_.count), std::memory_order_relaxed);
    dropped_.fetch_add(1, std::memory_order_relaxed);
    freeNode(head);
    return;
  }
  sorted_.erase(head);
  sortedCount_.store(uint32_t(sorted_.count), std::memory_order_relaxed);
  // Steps over an index already used by a type 4 block. With 10 wanted, a type 4 block 11 goes out
  // early and want_ stays 10; once block 10 is published, 11 equals lastInit_ and want_ becomes
  // 12.
  if (head->type == 4) {
    lastInit_ = int(head->tsIdx);
    if (head->tsIdx == want) want_.store(int(want + 1));
  } else {
    want_.store(int(want + (int(want + 1) == lastInit_ ? 2 : 1)));
  }
  uint32_t capacity = head->capacity;
  unsigned char* back = flower_.pushTs(head->data, head->len, head->tsIdx, kPacerDuration, 0, capacity, 0, head->type);
  // The pacer has the buffer now, so it is cleared here to keep freeNode from freeing it; the
  // buffer handed back is freed instead.
  head->data = nullptr;
  free_ex(back);
  freeNode(head);
  published_.fetch_add(1, std::memory_order_relaxed);
  lastPublish_ = now;
}

// ---------------------------------------------------------------- close

void CVodChanPublisher::clean() {
  CPublisherMailbox::Playlists stale;
  lock_.lock();
  freeNodes(received_);
  mailbox_.takePlaylists(stale);
  playlistPending_.store(0);
  lock_.unlock();
  CPublisherMailbox::drop(stale);
  freeNodes(sorted_);
  sortedCount_.store(0, std::memory_order_relaxed);
  begin_ = -1;
  want_.store(-1);
  lastInit_ = -1;
  flower_.close();
}

// Ends the timer first, then takes both receivers and their releasers out under the lock and calls
// the releasers after it. A receiver registered but not yet picked up becomes the current one, so
// it is not lost. Without a releaser the receiver stays in receiver_ for the destructor to close.
void CVodChanPublisher::safe_close() {
  if (scheduled_) CThreadPolice::instance()->cancel_timer(this, kTimerName);
  lock_.lock();
  chan_reader_releaser releaser = releaser_.load();
  ChanReciever* pending = pendingReceiver_;
  ChanReciever* old = toRelease_;
  chan_reader_releaser oldWith = toReleaseWith_;
  pendingReceiver_ = toRelease_ = nullptr;
  toReleaseWith_ = nullptr;
  receiverChanged_.store(0);
  if (pending != nullptr) receiver_ = pending;
  if (old == receiver_) receiver_ = nullptr;
  ChanReciever* held = releaser != nullptr ? receiver_ : nullptr;
  if (held != nullptr) receiver_ = nullptr;
  registered_.store(receiver_);
  flower_.forgetTask();
  task_.store(nullptr);
  lock_.unlock();
  if (old != nullptr && oldWith != nullptr) oldWith(old);
  if (held != nullptr) releaser(held);
  clean();
  QZ_LOG_LEVEL_RECORD(3, "[%d] publisher,success to close", chanId_);
  // Set last: from here lock() refuses entry and stateControl lets the tick delete the publisher.
  closeState_.store(kClosed);
}
