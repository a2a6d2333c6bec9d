/*
 * Takes segments, index entries, playlists and events from the channel's side and passes them, in
 * index order, to the pacer and the receiver on the monitor thread. Producers only park their data
 * under lock_ or set an atomic flag; each tick of handle_timeout moves the parked data into the
 * tick's own lists, matches segments to the rows of an index table and pushes out the head of that
 * table. While the pacer is idle, a subscription can feed it the growing prefix of a segment still
 * being fetched. Closing has two stages: close() detaches the task and marks the state, then the
 * next tick tears down and deletes the object.
 */
#include "live/live_chan_publisher.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "delivery/rpd_playlist_base.h"
#include "engine/chan_reciever.h"
#include "engine/i_p2p_engine.h"
#include "engine/res_idx_info.h"
#include "engine/object_value.h"
#include "live/i_live_play_subscribe.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/crc32.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_system.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"
#include "runtime/thread_police.h"

// The releaser given last to any publisher; safe_close falls back to it when its own publisher was
// given none.
std::atomic<chan_reader_releaser> CLiveChanPublisher::s_live_chan_releaser{nullptr};

namespace {

// Publishers that may still be called back by the P2P side, by a key that is never reused:
// the subscriber's context outlives the publisher, so it is looked up, never dereferenced.
struct Registry {
  std::mutex mu;
  std::map<uint64_t, CLiveChanPublisher*> live;
  uint64_t last = 0;
  int hook = 0;  // the shut-down hook of this run, 0 when none is registered
};
Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: threads may call back during exit
  return *r;
}

// Copies exactly len bytes and adds a NUL; the caller owns the result. The size is computed in 64
// bits so that adding one to the largest len cannot wrap to zero.
char* copy_text(const char* text, uint32_t len) {
  if (text == nullptr) return nullptr;
  char* out = static_cast<char*>(QZ_MALLOC(uint64_t(len) + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text, len);
  out[len] = '\0';
  return out;
}

// snprintf returns the length it wanted to write, not what fitted. With size 100 and a result of
// 150 this gives 99, so a caller can append at buf + n and still be inside the buffer.
uint32_t clamp_written(int n, uint32_t size) {
  if (n < 0 || size == 0) return 0;
  return uint32_t(n) < size ? uint32_t(n) : size - 1;
}

}  // namespace

// Drops the oldest slot and opens an empty newest one. sum must stay the total of all slots, so
// the oldest is subtracted before the move overwrites it.
void CLiveChanPublisher::MinuteWindow::shift() {
  sum -= slots[0];
  std::memmove(slots, slots + 1, sizeof(slots) - sizeof(slots[0]));
  slots[kWindowSlots - 1] = 0;
}

CLiveChanPublisher::CLiveChanPublisher()
    : instance_(uint32_t(qz_rand()) % 100000u),
      closeShared_(std::make_shared<std::atomic<uint8_t>>(kOpen)),
      drmRing_(sizeof(uint32_t), kDrmRing, 0),
      metric_(10) {
  drmRing_.fixed = 1;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mu);
  // Incremented before use, so the first key is 1. The key, not the object's address, is what the
  // P2P side gets as its context.
  serial_ = ++r.last;
  r.live[serial_] = this;
}

CLiveChanPublisher::~CLiveChanPublisher() {
  // The subscriber callback holds the registry mutex for its whole call, so the erase below waits
  // for a running call and later ones find no entry.
  marker_.store(0);
  {
    // From here on no subscriber call can reach this publisher.
    Registry& r = registry();
    std::lock_guard<std::mutex> hold(r.mu);
    r.live.erase(serial_);
  }
  // Covers a publisher deleted without having passed through the tick's close, such as one that
  // was never scheduled.
  if (receiver_ != nullptr || pendingReceiver_ != nullptr || closeState_.load() != kClosed) safe_close();
  free_ex(metric_.liveBlock);
  metric_.liveBlock = nullptr;
  free_ex(appVer_);
  free_ex(releaseName_);
  free_ex(userAccountId_);
  free_ex(indexText_);
  free_ex(pendingSubs_.data);
  free_ex(workSubs_.data);
  closeShared_->store(kClosed);
}

// Sets up every field the tick reads and only then schedules it. Returns -1 for a null task or
// when the timer cannot be registered. The pacer starts without a receiver; the tick gives it one
// after a reader registers.
int CLiveChanPublisher::initialize(IChanTask* task, const char* appVer, const char* releaseName) {
  if (task == nullptr) return -1;
  metric_.liveBlock = static_cast<LiveMetricBlock*>(QZ_ZALLOC(sizeof(LiveMetricBlock)));
  metric_.pubTsList = "engineHash";
  metric_.LoginTime = uint32_t(qz_time_sec());
  uint16_t len = 0;
  const unsigned char* account = task->getAccountId(&len);
  char accountText[64] = {0};
  // At most 63 bytes are copied, so the zeroed last byte still ends the text when the account id
  // is longer. The text is then read as a hexadecimal number.
  if (account != nullptr) std::memcpy(accountText, account, len < sizeof(accountText) - 1 ? len : sizeof(accountText) - 1);
  metric_.selfDid = uint64_t(StringUtils::strtoul64(accountText, 0, nullptr, 16));
  std::snprintf(shortName_, sizeof(shortName_), "%s", task->m_shortName);
  stopped_.store(0);
  chanId_ = int(task->m_chanId);
  lock_.initialize();
  appVer_ = StringUtils::strdup(appVer != nullptr ? appVer : "");
  releaseName_ = StringUtils::strdup(releaseName != nullptr ? releaseName : "");
  len = 0;
  const char* user = task->getUserAccountId(&len);
  userAccountId_ = copy_text(user != nullptr ? user : "", user != nullptr ? uint32_t(strnlen(user, len)) : 0);
  createdClock_ = task->m_created;
  solutionType_ = task->m_solutionType;
  // A DRM channel may not subscribe to prefixes until its first playlist arrives; pushRpdPlaylist
  // lifts this.
  subsAllowed_.store(isDrm() ? 0 : 1);
  flower_.init(this, nullptr, chanId_);
  clock1s_.reset();
  windowClock_.reset();
  metricClock_.reset();
  stateClock_.reset();
  task_.store(task);
  // Last: from here on the monitor thread may tick, and sees everything set above.
  ticket_ = CThreadPolice::instance()->async_schedule_timer(this, kTimerName, kTickMs);
  if (ticket_ == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] live publisher, init failed to register timer", shortName_);
    return -1;
  }
  // Tells force_close and the shut-down hook that the monitor thread will finish this publisher,
  // so they wait for it instead of deleting it themselves.
  scheduled_ = 1;
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mu);
  // One hook serves all publishers. closeAllAtShutdown sets it back to 0, so the first publisher
  // of a later run registers it again.
  if (r.hook == 0) r.hook = qz_add_shutdown_hook(closeAllAtShutdown, nullptr);
  return 0;
}

void CLiveChanPublisher::closeAllAtShutdown(void*) {
  // The engine stops: every driven publisher is closed and the monitor thread, still
  // running, deletes them; none may outlive the run.
  Registry& r = registry();
  {
    // Here and in the subscriber callback the registry mutex is taken first and a publisher's
    // lock_ second. Code that holds lock_ must not take the registry mutex, or the two could wait
    // for each other.
    std::lock_guard<std::mutex> hold(r.mu);
    r.hook = 0;
    for (auto& entry : r.live)
      if (entry.second->scheduled_) entry.second->close();
  }
  size_t left = 0;
  // Ten rounds of 10 ms for each unit of kForceCloseSleeps, which is the same limit as the 100 ms
  // sleeps of force_close.
  for (int i = 0; i < kForceCloseSleeps * 10; ++i) {
    {
      std::lock_guard<std::mutex> hold(r.mu);
      left = 0;
      for (auto& entry : r.live) left += entry.second->scheduled_ != 0;
    }
    if (left == 0) return;
    // Sleeps without the mutex, because each destructor needs it to remove its own entry.
    qz_thread_sleep(10);
  }
  QZ_LOG_LEVEL_ERR(1, "live publisher, %u left open at shut-down", unsigned(left));
}

// Returns 1 with the lock held, or 0 without it, so a caller unlocks only after a 1. The state is
// tested again after the wait because close() may have changed it while this thread was blocked.
int CLiveChanPublisher::lock(const char* /*label*/) {
  if (!isOpen()) return 0;
  lock_.lock();
  if (!isOpen()) {
    lock_.unlock();
    return 0;
  }
  return 1;
}

// Like lock(), but waits kLockTryMs at most. The monitor thread uses it where work can stay parked
// until a later tick or be done another way.
int CLiveChanPublisher::lock_try(const char* /*label*/) {
  if (!isOpen()) return 0;
  if (lock_.try_lock(kLockTryMs) != 0) return 0;
  if (!isOpen()) {
    lock_.unlock();
    return 0;
  }
  return 1;
}

// A quick test on atomics alone, made before any copying. It is no substitute for lock(), which
// tests the open state again once the lock is held.
bool CLiveChanPublisher::accepting() const {
  return isOpen() && task_.load() != nullptr && registered_.load() != nullptr && stopped_.load() == 0;
}

// Only parks the reader. The monitor thread adopts it on its next tick, when it sees that
// registered_ differs from receiver_, so receiver_ is not changed under a running tick.
int CLiveChanPublisher::register_reader(ChanReciever* reader) {
  if (reader == nullptr) return 0;
  lock_.lock();
  pendingReceiver_ = reader;
  registered_.store(reader);
  lock_.unlock();
  return 1;
}

void CLiveChanPublisher::release_reader(chan_reader_releaser releaser) {
  if (releaser == nullptr) return;
  releaser_.store(releaser);
  s_live_chan_releaser.store(releaser);
}

void CLiveChanPublisher::setTaskStatus(uint16_t status) {
  // close() clears task_ under this same lock, so the task cannot be detached between the load and
  // the store.
  lock_.lock();
  if (IChanTask* task = task_.load()) task->m_quitReason.store(status);
  lock_.unlock();
}

// ---------------------------------------------------------------- nodes

void CLiveChanPublisher::freeNode(PTS_NODE*& node) {
  if (node == nullptr) return;
  free_ex(node->data);
  free_ex(node);
  node = nullptr;
}

void CLiveChanPublisher::freeNodes(Qz_List<PTS_NODE>& nodes) {
  while (PTS_NODE* n = nodes.pop_front()) freeNode(n);
}

// Must be called with the lock held. The node may still carry an old buffer with its capacity,
// which the caller can reuse; null means that no memory was left.
PTS_NODE* CLiveChanPublisher::getEmpty(uint32_t /*size*/) {
  PTS_NODE* node = pool_.pop_front();
  // poolBuffered_ counts only the nodes in the pool that own a buffer, so it drops when such a
  // node leaves.
  if (node != nullptr && node->data != nullptr) --poolBuffered_;
  if (node == nullptr) {
    if (received_.count > kReceivedKeep) {
      // The monitor thread is not keeping up: the oldest waiting segment is sacrificed.
      node = received_.pop_front();
      // A long backlog may mean that the tick is no longer scheduled, so the timer is asked for
      // again.
      checkRegister();
    } else {
      node = static_cast<PTS_NODE*>(QZ_ZALLOC(sizeof(PTS_NODE)));
    }
  }
  if (node != nullptr) node->playLen = node->recvLen = node->totalLen = 0;
  return node;
}

void CLiveChanPublisher::returnNode(PTS_NODE* node) {
  Qz_List<PTS_NODE> one;
  one.push_back(node);
  returnToFreePool(one);
}

// Takes the lock itself, so callers come here after releasing it. When the lock cannot be had in
// time the nodes are freed: the pool is only a saving, and the list must be emptied either way.
void CLiveChanPublisher::returnToFreePool(Qz_List<PTS_NODE>& nodes) {
  if (nodes.empty()) return;
  if (lock_try("returnToFreePool")) {
    while (PTS_NODE* n = nodes.pop_front()) {
      // A few buffers stay with their nodes for the next segments; the rest are freed.
      if (n->data != nullptr && poolBuffered_ < kPoolBuffers) {
        ++poolBuffered_;
      } else {
        free_ex(n->data);
        n->data = nullptr;
        n->capacity = 0;
      }
      pool_.push_back(n);
    }
    unlock();
  } else {
    freeNodes(nodes);
  }
}

// Takes ownership of the node: it is queued for the next tick, or freed when the publisher is no
// longer open.
void CLiveChanPublisher::appendReceived(PTS_NODE* node) {
  if (!lock("appendReceived")) {
    freeNode(node);
    return;
  }
  received_.push_back(node);
  unlock();
}

void CLiveChanPublisher::checkRegister() {
  // Asks again with the same object and name. Getting the known ticket back is taken as the timer
  // still being in place, and nothing is logged.
  uint32_t ticket = CThreadPolice::instance()->async_schedule_timer(this, kTimerName, kTickMs);
  if (ticket == 0) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] live publisher, check failed to register timer", shortName_);
  } else if (ticket != ticket_) {
    CSysLogSync::static_syslog_to_server(2, "[%s] live register timer again:[%u,%u,%u]", shortName_, ticket_, ticket,
                                         unsigned(received_.count));
  }
}

// ---------------------------------------------------------------- main-thread feed

void CLiveChanPublisher::pushTs(StorageObject* object) {
  // Counts every offer, including a null object and one made while nothing is accepted; those two
  // do not count as dropped.
  offered_.fetch_add(1, std::memory_order_relaxed);
  if (object == nullptr || !accepting()) return;
  uint32_t len = object->data != nullptr ? object->data->getLength() : 0;
  // Points into the object's own storage, which is why the bytes are copied into the node before
  // this call returns.
  const unsigned char* bytes = len != 0 ? object->data->getValueBuf(0, len) : nullptr;
  if (bytes == nullptr || !lock("pushTs")) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  PTS_NODE* node = getEmpty(len);
  unlock();
  if (node != nullptr) {
    // The buffer is sized and filled outside the lock: the node is this thread's until appended.
    uint32_t need = len < kMinBuffer ? kMinBuffer : (len + kBufferStep - 1) / kBufferStep * kBufferStep;
    // need is len rounded up to a whole buffer step, with kMinBuffer as the floor: two steps and
    // one byte take three steps. The rounding lets a reused buffer fit segments of slightly
    // different sizes.
    if (node->capacity < need || node->data == nullptr) {
      free_ex(node->data);
      node->data = static_cast<unsigned char*>(QZ_MALLOC(need));
      node->capacity = node->data != nullptr ? need : 0;
    }
    if (node->data == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] publisher,failed to malloc,discard ts,datalen:%d", shortName_, int(len));
      // The node goes back without a buffer and with capacity 0, so its next user allocates one.
      returnNode(node);
      node = nullptr;
    }
  }
  if (node == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] publisher,failed to getEmpty,ts:%d", shortName_, int(object->tsIdx));
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  node->tsIdx = object->tsIdx;
  node->duration = object->duration;
  node->recvClock = qz_clock();
  std::memcpy(node->data, bytes, len);
  // All three lengths are equal for a whole segment; a playLen below totalLen is what later sends
  // a node to adjustPartDataBuffer.
  node->playLen = node->recvLen = node->totalLen = len;
  node->type = object->resType;
  appendReceived(node);
}

void CLiveChanPublisher::notifyFailed(uint32_t tsIdx, uint32_t /*err*/) {
  if (!lock("notifyFailed")) return;
  bool listed = false;
  // A segment is listed once, and further failures beyond kFailures are not kept in this list. The
  // DRM ring below gets every report, repeated ones too.
  for (uint32_t i = 0; i < failureCount_; ++i) listed = listed || failures_[i] == tsIdx;
  if (!listed && failureCount_ < kFailures) failures_[failureCount_++] = tsIdx;
  if (stopped_.load() == 0 && isDrm()) drmRing_.append(&tsIdx);
  unlock();
}

void CLiveChanPublisher::notifyFailedWithPartData(uint32_t tsIdx, uint32_t duration, unsigned char* data,
                                                  uint32_t minRecvPt, uint32_t maxRecvPt, uint32_t totalLen) {
  // From here on data belongs to this call: each path frees it or passes it on with the node.
  if (data == nullptr) return;
  if (!accepting() || totalLen == 0) {
    free_ex(data);
    return;
  }
  PTS_NODE* node = static_cast<PTS_NODE*>(QZ_ZALLOC(sizeof(PTS_NODE)));
  if (node == nullptr) {
    free_ex(data);
    return;
  }
  node->tsIdx = tsIdx;
  node->recvClock = qz_clock();
  // The buffer must really hold totalLen bytes, because this capacity is trusted when the buffer
  // is used again for another segment.
  node->capacity = node->totalLen = totalLen;
  node->recvLen = maxRecvPt < totalLen ? maxRecvPt : totalLen;
  // Both marks are capped at the total. With a total of 1000, a minRecvPt of 400 and a maxRecvPt
  // of 1200, playLen is 400 and recvLen is 1000. The tick later replaces playLen by what is really
  // playable.
  node->playLen = minRecvPt < totalLen ? minRecvPt : totalLen;
  node->duration = duration;
  node->type = 2;
  node->data = data;
  QZ_LOG_LEVEL_RECORD(3, "[%s] notify failed, part data, ts:%u, total:%u, minRecvPt:%u, maxRecvPt:%u, %u,%u",
                      shortName_, tsIdx, totalLen, minRecvPt, maxRecvPt, node->playLen, node->recvLen);
  appendReceived(node);
}

void CLiveChanPublisher::pushM3U8(const RESIDXINFO_S* entries, uint32_t n) {
  if (entries == nullptr || n == 0 || !accepting()) return;
  if (!lock("pushM3U8")) return;
  // Keeps the last kStaging entries: with two entries too many, copying starts at index 2. A list
  // not yet collected by the tick is replaced, not extended.
  uint32_t from = n <= kStaging ? 0 : n - kStaging;
  uint32_t k = 0;
  for (uint32_t i = from; i < n; ++i) staging_[k++] = IndexPair{entries[i].tsIdx, entries[i].duration};
  // A tsIdx of 0 ends the list, so the array needs one place more than kStaging.
  staging_[k] = IndexPair{0, 0};
  unlock();
}

void CLiveChanPublisher::pushIndexContent(const unsigned char* text, uint16_t len, uint32_t value) {
  if (text == nullptr || !accepting()) return;
  // The copy is made before locking to keep the lock short. A text still waiting is replaced, and
  // the tick takes ownership by setting indexText_ to null.
  char* copy = copy_text(reinterpret_cast<const char*>(text), len);
  if (copy == nullptr) return;
  if (!lock("pushIndexContent")) {
    free_ex(copy);
    return;
  }
  free_ex(indexText_);
  indexText_ = reinterpret_cast<unsigned char*>(copy);
  indexTextLen_ = len;
  indexTextValue_ = value;
  unlock();
}

// Returns 1 when the playlist was taken; after a 0 it still belongs to the caller. A playlist
// pushed out of the mailbox by the new one is deleted after the lock is released.
int CLiveChanPublisher::pushRpdPlaylist(RPDPlaylistBase* playlist) {
  if (playlist == nullptr || !accepting()) return 0;
  if (!lock("pushRpdPlaylist")) return 0;
  RPDPlaylistBase* dropped = mailbox_.putPlaylist(playlist);
  subsAllowed_.store(1);
  playlistPending_.store(1);
  unlock();
  if (dropped != nullptr) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] publisher, previous rpd playlist still not push, seq:%u", shortName_,
                        dropped->sequence);
    delete dropped;
  }
  return 1;
}

void CLiveChanPublisher::notifyReceverEvent(int code, const char* name, const char* value) {
  if (!lock("notifyReceverEvent")) return;
  mailbox_.putEvent(code, name, value);
  eventsPending_.store(1);
  unlock();
}

void CLiveChanPublisher::onSwitchStream(uint32_t type) {
  if (!lock("onSwitchStream")) return;
  // Only a request: ProcTimer_moveChanData acts on it once index entries or segments are waiting.
  // A second request before that replaces the type.
  switchType_ = uint8_t(type);
  switchRequested_ = 1;
  unlock();
}

void CLiveChanPublisher::onExternIPChange(const qz_sock_addr& addr, uint16_t port) {
  if (!lock("onExternIPChange")) return;
  externAddr_ = addr;
  externPort_ = port;
  // Port 0 means there is no address to report and withdraws one not yet delivered.
  addrPending_.store(port != 0 ? 1 : 0);
  unlock();
}

uint32_t CLiveChanPublisher::genQelLog(char* buf, uint32_t size) {
  if (buf == nullptr || size <= 64) return 0;
  uint32_t n = clamp_written(
      std::snprintf(buf, size, "Pub='%u,%u,%u,%u,%u,%u:%u,%u',", offered_.load(), failedReported_.load(),
                    dropped_.load(), lastRecv_.load(), lastPushed_.load(), waitIdx_.load(), trimmed_.load(),
                    subsPieces_.load()),
      size);
  // n is less than size after clamping, so the pacer's part gets a valid position and at least one
  // byte of room.
  return n + flower_.genQelLog(buf + n, size - n);
}

uint32_t CLiveChanPublisher::build_logsrv_log(char* buf, uint32_t size) {
  if (buf == nullptr || size <= 64) return 0;
  uint32_t n = clamp_written(
      std::snprintf(buf, size, ",Pub=[%u,%u,%u]", offered_.load(), trimmed_.load(), dropped_.load()), size);
  return n + flower_.build_logsrv_log(buf + n, size - n);
}

// ---------------------------------------------------------------- subscription

int CLiveChanPublisher::callback_subsribte_data_from_trans_protocol(uint32_t tsIdx, const unsigned char* data,
                                                                    uint32_t len, uint32_t totalLen, uint8_t type,
                                                                    void* user) {
  Registry& r = registry();
  std::lock_guard<std::mutex> hold(r.mu);  // keeps the publisher from being deleted meanwhile
  // user carries the serial number of a publisher, not a pointer to it.
  auto it = r.live.find(uint64_t(reinterpret_cast<uintptr_t>(user)));
  // A zero result cancels the subscription, so a prefix for a deleted publisher also stops the
  // ones after it.
  if (it == r.live.end() || it->second->marker_.load() != kLiveMarker) return 0;
  return it->second->trans_subscribte_data(tsIdx, data, len, totalLen, type);
}

int CLiveChanPublisher::trans_subscribte_data(uint32_t tsIdx, const unsigned char* data, uint32_t len,
                                              uint32_t totalLen, uint8_t type) {
  // Returns 0 to cancel and 1 to go on. Only the newest prefix is kept: it contains the earlier
  // ones, so overwriting one the tick has not taken loses nothing.
  if (data == nullptr || len == 0 || len > totalLen || len > kQzMaxAlloc) return 0;
  if (!lock("trans_subscribte_data")) return 0;
  // The monitor thread clears this flag when it no longer wants the segment; the refusal here is
  // how the sender learns of it.
  if (!subscribing_) {
    unlock();
    return 0;
  }
  // The sender keeps its buffer: the monitor thread reads this copy.
  if (pendingSubs_.capacity < len) {
    free_ex(pendingSubs_.data);
    pendingSubs_.data = static_cast<unsigned char*>(QZ_MALLOC(len));
    pendingSubs_.capacity = pendingSubs_.data != nullptr ? len : 0;
  }
  if (pendingSubs_.data == nullptr) {
    pendingSubs_.has = 0;
    unlock();
    // Out of memory costs only this prefix; the subscription goes on and the next prefix tries to
    // allocate again.
    return 1;
  }
  std::memcpy(pendingSubs_.data, data, len);
  pendingSubs_.tsIdx = tsIdx;
  pendingSubs_.len = len;
  pendingSubs_.totalLen = totalLen;
  pendingSubs_.type = type;
  pendingSubs_.has = 1;
  unlock();
  return 1;
}

void CLiveChanPublisher::beginSubscribeProtocolTsData() {
  if (stopped_.load() != 0) return;
  // Under the lock the task cannot be closed and freed while its P2P engine is asked.
  lock_.lock();
  IChanTask* task = task_.load();
  if (task != nullptr) {
    // Set before the engine is asked, because a callback that finds it 0 is refused and ends the
    // subscription.
    subscribing_ = 1;
    if (auto* sub = dynamic_cast<ILivePlaySubscribe*>(task->getP2PEngine()))
      sub->subscribe_data_from_proto(lastRecv_.load(), callback_subsribte_data_from_trans_protocol,
                                     reinterpret_cast<void*>(uintptr_t(serial_)));
  }
  lock_.unlock();
}

void CLiveChanPublisher::ProcSubscribeData(const unsigned char* data, uint32_t tsIdx, uint32_t len,
                                           uint32_t totalLen, uint8_t type) {
  if (tsIdx != subsTs_) {
    // A prefix is of use only for a segment newer than the last one pushed. Otherwise the
    // subscription is given up, and the next callback gets 0.
    if (!P2PUtils::isNewTs(tsIdx, lastPushed_.load(), nullptr)) {
      subscribing_ = 0;
      return;
    }
    subsTs_ = tsIdx;
    parser_.reset();
  }
  if (stopped_.load() == 0 && isDrm()) {
    // A DRM prefix goes on at its received length, without the scan for a playable end used below.
    flower_.pushTsGopsData(data, tsIdx, len, totalLen, type);
    return;
  }
  parser_.append_data(data, len);
  // p is read before the scan so that the new end e can be compared with the former one.
  uint32_t p = parser_.playableEnd;
  uint32_t e = parser_.get_continuous_play_able_areas();
  uint32_t s = parser_.packetSize;
  // A prefix goes on only when its playable part is longer than two packets and has grown. With
  // 188-byte packets the limit is 376: an end of 376 is held back, 3760 goes on, a second 3760 is
  // skipped and 5640 goes on.
  if (e <= 2 * s || (p > 2 * s && e <= p)) return;
  subsPieces_.fetch_add(1, std::memory_order_relaxed);
  flower_.pushTsGopsData(data, tsIdx, e, totalLen, type);
}

// ---------------------------------------------------------------- monitor tick

int CLiveChanPublisher::handle_timeout(void* /*name*/) {
  // The teardown runs here, on the monitor thread, so it cannot overlap the rest of a tick.
  if (closeState_.load() == kClosing) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] publisher(%u),handle_timeout->safe_close!(%u)", shortName_, instance_,
                        unsigned(chanId_));
    safe_close();
  }
  if (closeState_.load() == kClosed) {
    QZ_LOG_LEVEL_RECORD(3, "[%d] live publisher, delete self", chanId_);
    // Nothing of the object may be touched after this, so the tick returns at once.
    delete this;
    return 1;
  }
  IChanTask* task = task_.load();
  // Checked on every tick, because close() can clear the task at any time from another thread.
  if (task == nullptr || stopped_.load() != 0) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] publisher(%u),timer check(closed)!(%d)", shortName_, instance_, chanId_);
    ticks_.fetch_add(1, std::memory_order_release);
    return 0;
  }
  // Comparing the atomic first saves taking the lock on ticks without a new reader. The pacer is
  // set up again because it keeps its own link to the receiver.
  if (registered_.load() != receiver_) {
    lock_.lock();
    if (pendingReceiver_ != nullptr) {
      receiver_ = pendingReceiver_;
      pendingReceiver_ = nullptr;
    }
    lock_.unlock();
    flower_.init(this, receiver_, chanId_);
  }
  if (receiver_ != nullptr) {
    if (addrPending_.load() != 0) {
      lock_.lock();
      // Address and port are copied together under the lock and reported after it, so the
      // receiver's call does not hold up the producers.
      qz_sock_addr addr = externAddr_;
      uint16_t port = externPort_;
      externPort_ = 0;
      addrPending_.store(0);
      lock_.unlock();
      char host[32];
      if (port != 0) receiver_->onUpdateInternetIP(chanId_, P2PUtils::socketAddrToHost(&addr, host), port);
    }
    if (eventsPending_.load() != 0) ProcNotifyEvent();
    // A switch has the tick to itself; new data is looked at again from the next tick on.
    if (switchPending_) {
      switchPending_ = 0;
      ProcSwitchStream();
    } else {
      if (playlistPending_.load() != 0) ProcPushRpdPlaylist();
      uint64_t now = qz_clock();
      ProcTimer_report(now);
      // The order matters: this step fills the index table and the list of new segments, the next
      // one matches and pushes them, and the pacer then works on what was pushed in the same tick.
      ProcTimer_moveChanData(now);
      ProcTimer_publishTsData(now);
      flower_.proc_timer(now, buffered_);
      // A prefix is asked for only when no subscription is running, the channel allows one and the
      // pacer has run idle.
      if (!subscribing_ && subsAllowed_.load() != 0 && flower_.idle()) {
        flower_.clearIdle();
        beginSubscribeProtocolTsData();
      }
    }
  }
  ticks_.fetch_add(1, std::memory_order_release);
  return 0;
}

void CLiveChanPublisher::ProcNotifyEvent() {
  // Taken out under the lock and delivered after it, in order: a host that calls the API
  // from inside onEvent never waits on this publisher.
  CPublisherMailbox::Events events;
  lock_.lock();
  mailbox_.takeEvents(events);
  // Cleared under the same lock as the take, so an event stored just afterwards sets the flag
  // again and is not missed.
  eventsPending_.store(0);
  lock_.unlock();
  CPublisherMailbox::deliver(receiver_, chanId_, events);
}

// The caller holds the lock, since the pool and the received list are shared with the producers.
// It empties every place where a segment can wait: rows, pool, sorted input and received list.
void CLiveChanPublisher::freeSegments() {
  for (uint32_t i = 0; i < rowCount_; ++i) freeNode(row(i).node);
  rowCount_ = rowHead_ = 0;
  freeNodes(pool_);
  poolBuffered_ = 0;
  freeNodes(new_);
  freeNodes(received_);
}

void CLiveChanPublisher::ProcPushRpdPlaylist() {
  CPublisherMailbox::Playlists taken;
  // When the lock is busy playlistPending_ stays set, so the next tick tries again.
  if (!lock_try("ProcPushRpdPlaylist")) return;
  mailbox_.takePlaylists(taken);
  playlistPending_.store(0);
  unlock();
  if (CPublisherMailbox::handOver(taken, flower_)) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] publisher,rpd track change, restart player!(%u)", shortName_, unsigned(chanId_));
    receiver_->onEvent(chanId_, kEventTrackChanged, nullptr, nullptr);
  }
}

// Tells the host first, then drops everything of the old stream, then resets the pacer and last
// the receiver. Staged entries and received segments were already dropped when the switch was
// taken up in ProcTimer_moveChanData.
void CLiveChanPublisher::ProcSwitchStream() {
  receiver_->onEvent(chanId_, pendingSwitchType_ == 0 ? kEventTrackChanged : kEventSwitch, nullptr, nullptr);
  lock_.lock();
  freeSegments();
  apply_[0] = IndexPair{0, 0};
  failureCount_ = 0;
  handOver_[0] = 0;
  // The index marks return to 0 so that the new stream's numbers are not compared with those of
  // the old one.
  lastEntered_.store(0);
  lastPushed_.store(0);
  lastRecv_.store(0);
  waitIdx_.store(0);
  subscribing_ = 0;
  subsTs_ = 0;
  queued_ = 0;
  pendingSubs_.has = workSubs_.has = 0;
  parser_.reset();
  CPublisherMailbox::Playlists stale;
  mailbox_.takePlaylists(stale);
  playlistPending_.store(0);
  drmRing_.clear(-1);
  lock_.unlock();
  // The playlists are deleted after unlocking, so producers do not wait for it.
  CPublisherMailbox::drop(stale);
  flower_.ProcSwitchStream();
  receiver_->onSwitchStream(chanId_);
}

void CLiveChanPublisher::ProcDrmFailures() {
  // The receiver empties the ring as it handles entries; what it leaves is offered again.
  vs_vector ring(sizeof(uint32_t), kDrmRing, 0);
  ring.fixed = 1;
  lock_.lock();
  for (uint32_t i = 0; i < drmRing_.count; ++i) ring.append(drmRing_.at(i));
  drmRing_.clear(-1);
  lock_.unlock();
  // Runs on a private copy without the lock, so notifyFailed can add entries meanwhile.
  flower_.updateRpdIndex(ring);
  if (ring.count == 0) return;
  lock_.lock();
  // What was left over goes back ahead of what arrived meanwhile. If 7 and 8 were taken, 7 was
  // handled and 9 came in, the ring ends as 8, 9.
  vs_vector later(sizeof(uint32_t), kDrmRing, 0);
  for (uint32_t i = 0; i < drmRing_.count; ++i) later.append(drmRing_.at(i));
  drmRing_.clear(-1);
  for (uint32_t i = 0; i < ring.count; ++i) drmRing_.append(ring.at(i));
  for (uint32_t i = 0; i < later.count; ++i) drmRing_.append(later.at(i));
  lock_.unlock();
}

// The one place where parked segments and index entries pass from the producers to the monitor
// thread. Everything is taken in a single locked stretch and worked on after it; when the lock is
// busy it all stays for the next tick.
void CLiveChanPublisher::ProcTimer_moveChanData(uint64_t /*now*/) {
  if (!lock_try("ProcTimer_moveChanData")) return;
  bool tookSubs = false;
  if (pendingSubs_.has) {
    // Swapping the two buffers avoids a copy: the sender refills one while this thread reads the
    // other without the lock.
    std::swap(pendingSubs_, workSubs_);
    pendingSubs_.has = 0;
    tookSubs = true;
  }
  unsigned char* text = indexText_;
  uint16_t textLen = indexTextLen_;
  uint32_t textValue = indexTextValue_;
  indexText_ = nullptr;
  uint32_t applied = 0;
  Qz_List<PTS_NODE> inits;
  // A switch waits until there is something to drop, and then discards the staged list and the
  // received segments instead of passing them on.
  if (staging_[0].tsIdx != 0 || !received_.empty()) {
    if (switchRequested_) {
      switchRequested_ = 0;
      switchPending_ = 1;
      pendingSwitchType_ = switchType_;
      staging_[0] = IndexPair{0, 0};
      freeNodes(received_);
    } else {
      // Copies up to the 0 entry and ends the copy with one of its own; the staged list is then
      // emptied by zeroing its first entry.
      for (; applied < kStaging && staging_[applied].tsIdx != 0; ++applied) apply_[applied] = staging_[applied];
      apply_[applied] = IndexPair{0, 0};
      staging_[0] = IndexPair{0, 0};
      bool first = true;
      while (PTS_NODE* node = received_.pop_front()) {
        // Type 4 is a DRM init. It has no place in the playing order, so it is set aside for the
        // pacer.
        if (node->type == 4) {
          inits.push_back(node);
          continue;
        }
        if (first && tookSubs) {
          // The whole segment is here: the prefix taken this tick is not needed any more.
          subscribing_ = 0;
          tookSubs = false;
        }
        first = false;
        new_.push_back(node);
      }
    }
  }
  bool drm = stopped_.load() == 0 && drmRing_.count != 0 && isDrm();
  uint32_t failures = failureCount_;
  // The failures are copied with a closing 0, so handOver_ needs one place more than kFailures.
  for (uint32_t i = 0; i < failures; ++i) handOver_[i] = failures_[i];
  handOver_[failures] = 0;
  failureCount_ = 0;
  unlock();

  // DRM inits skip the index table.
  for (PTS_NODE* node = inits.front(); node != nullptr; node = inits.next(node)) handToPacer(node);
  if (drm) ProcDrmFailures();
  // Must come before the segments are sorted in this tick, so that a segment arriving together
  // with its index entry finds its row.
  if (applied > 0) updateTsIndexTable(applied);
  if (tookSubs && subscribing_) ProcSubscribeData(workSubs_.data, workSubs_.tsIdx, workSubs_.len, workSubs_.totalLen,
                                                  workSubs_.type);
  if (text != nullptr) flower_.pushM3u8(text, textLen, textValue);
  returnToFreePool(inits);
}

// ---------------------------------------------------------------- index table

TsIndexEntry* CLiveChanPublisher::findRow(uint32_t tsIdx) {
  // The rows form a ring and row(i) counts from its oldest entry. The returned pointer holds only
  // until that row is popped.
  for (uint32_t i = 0; i < rowCount_; ++i)
    if (row(i).tsIdx == tsIdx) return &row(i);
  return nullptr;
}

void CLiveChanPublisher::popRow() {
  // Clears the slot without freeing its node, so the caller must have copied the row out first.
  // The table must not be empty. The head wraps from kIndexRows - 1 back to 0.
  row(0) = TsIndexEntry{0, 0, 0, nullptr};
  rowHead_ = (rowHead_ + 1) % kIndexRows;
  --rowCount_;
}

void CLiveChanPublisher::updateTsIndexTable(uint32_t count) {
  for (uint32_t i = 0; i < count && apply_[i].tsIdx != 0; ++i) {
    const IndexPair entry = apply_[i];
    // Index lists overlap, so entries already entered are skipped: after 12, a list of 11, 12, 13,
    // 14 adds only 13 and 14.
    if (!P2PUtils::isNewTs(entry.tsIdx, lastEntered_.load(), nullptr)) continue;
    // A full table gives up its oldest row. If that row has its segment it is pushed early; if it
    // was still waiting it counts as lost.
    if (rowCount_ == kIndexRows) {
      TsIndexEntry old = row(0);
      popRow();
      if (old.node != nullptr && old.node->tsIdx == old.tsIdx) {
        pushTsToProxy(old.node, "force-push");
        returnNode(old.node);
      } else {
        if (old.state == 0 && old.node == nullptr) {
          CSysLogSync::static_syslog_to_server(2, "[%s] publisher,force-erase,discard(idx) ts:%u,state:%d,size:%d",
                                               shortName_, old.tsIdx, int(old.state), int(rowCount_));
          ++erased_;
          countLost();
        }
        freeNode(old.node);
      }
    }
    // Row states used here: 0 is waiting, 1 is reported failed, 2 is received.
    row(rowCount_++) = TsIndexEntry{entry.tsIdx, entry.duration, 0, nullptr};
    lastEntered_.store(entry.tsIdx);
  }
  apply_[0] = IndexPair{0, 0};
}

void CLiveChanPublisher::ProcTimer_sortnewTs(uint64_t now) {
  Qz_List<PTS_NODE> spent;
  while (PTS_NODE* node = new_.pop_front()) {
    ++periodSorted_;
    if (node->totalLen > periodMaxLen_) periodMaxLen_ = node->totalLen;
    if (node->duration > periodMaxDuration_) periodMaxDuration_ = node->duration;
    TsIndexEntry* r = findRow(node->tsIdx);
    // The state is not asked for, so a segment that arrives late still fills a row already marked
    // as failed, as long as that row has not been popped.
    if (r != nullptr && r->node == nullptr) {
      r->state = 2;
      r->node = node;
      queued_ += node->duration;
      countReceived();
      if (P2PUtils::isNewTs(node->tsIdx, lastRecv_.load(), nullptr)) lastRecv_.store(node->tsIdx);
      continue;
    }
    if (r != nullptr) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] publisher,repeat to recv ts:%d,state:%d,cache:%d", shortName_, int(node->tsIdx),
                          int(r->state), int(buffered_));
    } else if (P2PUtils::isNewTs(node->tsIdx, lastPushed_.load(), nullptr)) {
      // Newer than anything listed: it goes out at once.
      ++exceed_;
      // Added first because pushTsToProxy subtracts the same duration again.
      queued_ += node->duration;
      CSysLogSync::static_syslog_to_server(
          3, "[%s] publisher,exceed recv ts:%d,tsMs:%u,minLen:%d,tsLen:%d,cache:%d,crc32:%u,%ums", shortName_,
          int(node->tsIdx), node->duration * 100, int(node->playLen), int(node->totalLen), int(buffered_),
          qz_crc32_calc(node->data, node->playLen), unsigned(now - node->recvClock));
      pushTsToProxy(node, "exceed");
      countReceived();
      spent.push_back(node);
      continue;
    } else {
      ++unlisted_;
      CSysLogSync::static_syslog_to_server(2, "[%s] publisher,fail to find ts:%u,err:%u,cache:%d", shortName_,
                                           node->tsIdx, lastPushed_.load(), int(buffered_));
    }
    // Repeated and outdated segments end here. Whole ones go back to the pool with their buffers;
    // partial ones are freed.
    if (node->playLen == node->totalLen)
      spent.push_back(node);
    else
      freeNode(node);
  }
  returnToFreePool(spent);
}

void CLiveChanPublisher::updateFailTs() {
  for (uint32_t i = 0; i <= kFailures && handOver_[i] != 0; ++i) {
    TsIndexEntry* r = findRow(handOver_[i]);
    // Segments were sorted just before, so a failure reported for one that has arrived after all
    // changes nothing.
    if (r != nullptr && r->node == nullptr) {
      r->state = 1;
      failedReported_.fetch_add(1, std::memory_order_relaxed);
      CSysLogSync::static_syslog_to_server(2, "[%s] publisher,recv fail ts!cur:%u,last-index:%u,recv:%u,push:%u,play-sec:%u",
                                           shortName_, handOver_[i], lastEntered_.load(), lastRecv_.load(),
                                           lastPushed_.load(), buffered_ / 10);
    }
  }
  // Wiped so that the next tick does not report the same failures again.
  std::memset(handOver_, 0, sizeof(handOver_));
}

// Empties the table from its oldest row up to the first one still waiting. With 10 received, 11
// failed, 12 waiting and 13 received, it pushes 10, counts 11 as lost and stops at 12; 13 stays
// until 12 is decided.
void CLiveChanPublisher::ProcTimer_publishTsData(uint64_t now) {
  ProcTimer_sortnewTs(now);
  if (handOver_[0] != 0) updateFailTs();
  Qz_List<PTS_NODE> spent;
  while (rowCount_ != 0) {
    TsIndexEntry& head = row(0);
    if (head.state == 0 && head.node == nullptr) {
      waitIdx_.store(head.tsIdx);
      break;
    }
    // A copy, because popRow clears the slot that head refers to.
    TsIndexEntry e = head;
    popRow();
    if (e.node != nullptr) {
      pushTsToProxy(e.node, "auto-push");
      spent.push_back(e.node);
    } else {
      QZ_LOG_LEVEL_RECORD(3, "[%s] publisher,ts failed:%u for ts:%u,state:%d,size:%d", shortName_, e.tsIdx,
                          rowCount_ != 0 ? row(0).tsIdx : 0u, int(e.state), int(rowCount_));
      countLost();
    }
  }
  if (rowCount_ == 0) waitIdx_.store(0);
  returnToFreePool(spent);
}

// Hands one segment to the pacer and updates the marks. The node stays with the caller, which
// returns or frees it, by then often with a different buffer or none.
void CLiveChanPublisher::pushTsToProxy(PTS_NODE* node, const char* /*reason*/) {
  if (task_.load() == nullptr) return;
  if (buffered_ == 0) clock1s_.reset();
  // Only part of the segment came, so it is cut down to its playable stretches first; playLen may
  // become 0.
  if (node->playLen < node->totalLen) adjustPartDataBuffer(node);
  if (node->playLen > 0) {
    handToPacer(node);
    buffered_ += node->duration;
    // Stops at 0 instead of wrapping: 30 queued less a duration of 40 gives 0.
    queued_ = queued_ > node->duration ? queued_ - node->duration : 0;
    if (node->totalLen > kLargeSegment) ++largeHandedOn_;
  } else {
    free_ex(node->data);
    node->data = nullptr;
    node->capacity = 0;
  }
  // Moves on even when nothing was playable, so that an older segment or prefix is not let in
  // afterwards.
  lastPushed_.store(node->tsIdx);
  // The segment has gone out, so its prefix is of no more use; a later tick may subscribe again.
  subscribing_ = 0;
}

void CLiveChanPublisher::handToPacer(PTS_NODE* node) {
  // The buffer moves to the pacer without a copy; the spent one it gives back is the node's
  // next buffer.
  uint32_t capacity = node->capacity;
  unsigned char* back =
      flower_.pushTs(node->data, node->playLen, node->tsIdx, node->duration, buffered_, capacity, 0, node->type);
  // Without a buffer in return the capacity must be 0, or pushTs would take the node for one that
  // has room.
  node->data = back;
  node->capacity = back != nullptr ? capacity : 0;
}

void CLiveChanPublisher::adjustPartDataBuffer(PTS_NODE* node) {
  CTsParserTools tools;
  tools.append_data(node->data, node->recvLen);
  // A stream the parser does not accept cannot be cut at packets or key frames, so the whole
  // segment is discarded.
  if (tools.checkStreamType() != 0) {
    node->playLen = 0;
    dropped_.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Keep the playable stretches, each resumed at a key frame, packed to the front.
  uint32_t write = 0;
  uint32_t start = 0;
  for (;;) {
    uint32_t end = tools.get_continuous_play_able_areas();
    if (end <= start) {
      CSysLogSync::static_syslog_to_server(
          2, "[%s] publisher adjust part data,ts:%u,range:[%u,%u,%u],tools:[%u,%u,%u,%u],func:[%u,%u,%u]", shortName_,
          node->tsIdx, start, end, write, tools.scanPos, tools.playableEnd, tools.holdPoint, unsigned(tools.failed),
          node->playLen, node->recvLen, node->totalLen);
      break;
    }
    // When every byte is here and the scan stopped within one packet of the end, the tail is kept.
    // With 188-byte packets and 1880 bytes, a scan position of 1692 is enough.
    if (node->recvLen == node->totalLen && uint64_t(tools.scanPos) + tools.packetSize >= node->recvLen)
      end = node->totalLen;
    // If 0 to 400 is playable, the next key frame is at 600 and play then lasts to 1000, bytes 600
    // to 1000 move to 400 and write ends at 800. memmove is needed because source and target can
    // overlap.
    if (write != start) std::memmove(node->data + write, node->data + start, end - start);
    write += end - start;
    if (end >= node->recvLen) break;
    unsigned bad = 0;
    uint32_t next = tools.get_next_key_frame(&bad);
    // A position before the current end means there is no further key frame to resume at; stopping
    // here also keeps the loop from going back.
    if (next < end) break;
    start = next;
  }
  node->playLen = write;
  if (write != 0)
    trimmed_.fetch_add(1, std::memory_order_relaxed);
  else
    dropped_.fetch_add(1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------- close

void CLiveChanPublisher::close() {
  uint8_t open = kOpen;
  // Only marks the publisher; the monitor thread does the teardown on its next tick. Once this
  // returns after a first call, the publisher no longer holds the task.
  if (closeState_.load() != kOpen) return;
  QZ_LOG_LEVEL_RECORD(3, "[%s] publisher,begin to close!(%u)", shortName_, unsigned(chanId_));
  // Under the lock: the monitor thread touches the task only while holding it.
  lock_.lock();
  task_.store(nullptr);
  // Changes only an open state, so a second caller that passed the test above cannot turn a closed
  // publisher back to closing.
  closeState_.compare_exchange_strong(open, kClosing);
  lock_.unlock();
}

// Closes and waits for the monitor thread to finish, up to kForceCloseSleeps times 100 ms. It must
// not be called on the monitor thread, whose own tick it waits for.
void CLiveChanPublisher::force_close() {
  // Nothing of the publisher is read once the monitor thread may have deleted it.
  std::shared_ptr<std::atomic<uint8_t>> state = closeShared_;
  char name[sizeof(shortName_)];
  std::memcpy(name, shortName_, sizeof(name));
  const unsigned instance = instance_;
  const bool driven = scheduled_ != 0;
  close();
  if (!driven) {
    // Never driven by the monitor thread: nobody else will finish it.
    delete this;
    return;
  }
  int sleeps = 0;
  // Waits on the shared copy of the state, which outlives the publisher.
  while (state->load() != kClosed && sleeps < kForceCloseSleeps) {
    qz_thread_sleep(100);
    ++sleeps;
  }
  if (state->load() != kClosed) {
    CSysLogSync::static_syslog_to_server(1, "[%s] publisher(force_close),can not safe close!(%u,%u)", name, instance,
                                         unsigned(sleeps));
  } else if (sleeps > kForceCloseQuiet) {
    CSysLogSync::static_syslog_to_server(2, "[%s] publisher(force_close),wait to safe close!(%u,%u,%u)", name,
                                         instance, unsigned(sleeps), unsigned(kForceCloseSleeps));
  }
}

// Cancels the timer, disposes of the receivers, frees the data and only then announces the closed
// state. With a releaser the receivers go to it and receiver_ becomes null, so clean() does not
// close them as well.
void CLiveChanPublisher::safe_close() {
  if (scheduled_) CThreadPolice::instance()->cancel_timer(this, kTimerName);
  lock_.lock();
  ChanReciever* pending = pendingReceiver_;
  pendingReceiver_ = nullptr;
  lock_.unlock();
  chan_reader_releaser releaser = releaser_.load();
  if (releaser == nullptr) releaser = s_live_chan_releaser.load();
  if (releaser != nullptr) {
    // A reader parked but not yet adopted is released too, unless it is the adopted one, which
    // would otherwise be released twice.
    if (pending != nullptr && pending != receiver_) releaser(pending);
    if (receiver_ != nullptr) releaser(receiver_);
    receiver_ = nullptr;
  } else if (pending != nullptr && receiver_ == nullptr) {
    receiver_ = pending;
  }
  registered_.store(nullptr);
  clean();
  QZ_LOG_LEVEL_RECORD(3, "[%s] publisher(%u),success to close", shortName_, instance_);
  closeState_.store(kClosed);
  // Comes last because a thread waiting in force_close goes on as soon as it sees this value.
  closeShared_->store(kClosed);
}

void CLiveChanPublisher::clean() {
  if (receiver_ != nullptr) {
    receiver_->close();
    receiver_ = nullptr;
  }
  CPublisherMailbox::Playlists stale;
  // Uses lock_ directly, because lock() refuses once the publisher is closing.
  lock_.lock();
  freeSegments();
  mailbox_.takePlaylists(stale);
  drmRing_.clear(-1);
  lock_.unlock();
  CPublisherMailbox::drop(stale);
  flower_.close();
}

// ---------------------------------------------------------------- metric record hand-over

CChanMetric* CLiveChanPublisher::beginMetricRecord() {
  // A new record may begin only after the reader has consumed the last one; null tells the caller
  // to leave it out this time. This keeps metric_ unchanged while it is being read.
  if (written_.load(std::memory_order_relaxed) != consumed_.load(std::memory_order_acquire)) return nullptr;
  // The 8-bit count wraps from 255 to 0, which does no harm because it is only compared for
  // equality.
  written_.store(uint8_t(written_.load(std::memory_order_relaxed) + 1), std::memory_order_relaxed);
  metric_.reset();
  return &metric_;
}

void CLiveChanPublisher::endMetricRecord() {
  // The record points at addresses held by whoever filled it in. They are copied here so that the
  // pointers stay valid until the reader is done; the source must be at least as large as the
  // copy.
  if (metric_.selfAddr != nullptr && metric_.selfAddr != selfAddrCopy_) {
    std::memcpy(selfAddrCopy_, metric_.selfAddr, sizeof(selfAddrCopy_));
    metric_.selfAddr = selfAddrCopy_;
  }
  if (metric_.trAddr != nullptr && metric_.trAddr != trAddrCopy_) {
    std::memcpy(trAddrCopy_, metric_.trAddr, sizeof(trAddrCopy_));
    metric_.trAddr = trAddrCopy_;
  }
  // The release store makes all fields written before it visible to a thread that reads ready_
  // with acquire, so it has to stay the last step.
  ready_.store(written_.load(std::memory_order_relaxed), std::memory_order_release);
}
