// The channel side of a VOD task: creation, the 50 ms timer, the metric pass, play and
// download states, closing, the base of the kinds' operations, the request-information
// protocol's common steps and the small operations.
#include "vod/vod_chan_task.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "engine/client_context.h"
#include "engine/i_comm_base.h"
#include "engine/i_tracker.h"
#include "p2p/peer_conn_base.h"
#include "runtime/alloc.h"
#include "runtime/data_utils.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/qz_redact.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/sys_log_sync.h"
#include "runtime/system_resource_utils.h"
#include "runtime/url_parser.h"
#include "runtime/zlib_utils.h"
#include "vod/i_vod_p2p_engine.h"
#include "vod/i_vod_task_cache.h"
#include "vod/i_vod_task_manager.h"
#include "vod/i_vod_task_mstore.h"
#include "vod/i_vod_task_publisher.h"
#include "vod/i_vod_task_tracker.h"

// Counter value shared by the tasks; the constructor copies it into m_connectId, so a later change
// reaches only tasks built after it.
uint64_t CVodChanTask::s_connectId = 0;
uint8_t CVodChanTask::s_allow_seeder = 0;
std::atomic<uint32_t> CVodChanTask::s_aheadLimit{0};
// One buffer serves all tasks: getMsgSendBuf lends it out and build_logsrv_log writes its line
// into it. What a caller puts there holds only until the next use, so it must be sent or copied
// before anything else can log or build a message.
unsigned char CVodChanTask::s_msgBuf[CVodChanTask::kMsgBufSize];

namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Twenty bytes give 40 digits, and the 41st place is for the terminator. The string is built with
// an explicit length, so it has 40 characters.
std::string hex40(const unsigned char* hash) {
  char text[41];
  CDataUtils::bytesToHexString(hash, 20, text, true);
  return std::string(text, 40);
}

// Appends a bounded formatted text at buf[off]; the offset never passes size - 1.
__attribute__((format(printf, 4, 5))) void append(char* buf, uint32_t size, uint32_t& off, const char* fmt, ...) {
  if (off + 1 >= size) return;
  va_list ap;
  va_start(ap, fmt);
  const int n = std::vsnprintf(buf + off, size - off, fmt, ap);
  va_end(ap);
  // vsnprintf returns the length the whole text would have had, not what fitted, hence the clamp.
  // With size 100, off 90 and a 30-character text, 120 is cut to 99, and the next append returns
  // at once.
  if (n > 0) off = std::min<uint32_t>(off + static_cast<uint32_t>(n), size - 1);
}

// A text into a fixed field, cut to fit and always ended.
void copy_text(char* field, size_t size, const std::string& text) {
  const size_t n = std::min(text.size(), size - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

// Drops the oldest slot and opens an empty newest one while keeping sum equal to the slots' total.
// Slots 3,0,2,0,1,4 with sum 10 become 0,2,0,1,4,0 with sum 7. The std::min keeps the unsigned sum
// from wrapping below zero if it ever disagrees with the slots.
void VodMinuteWindow::shift() {
  sum -= std::min(sum, slots[0]);
  std::memmove(slots, slots + 1, sizeof(slots) - sizeof(slots[0]));
  slots[5] = 0;
}

// A request-information task gets resource type 4, which switches on the tracker address changes
// and the default-address fallback in handle_timeout; an ordinary one gets 2. The VOD metric block
// is allocated separately and may be null, so code that uses it has to test it first.
CVodChanTask::CVodChanTask(const unsigned char* hash, uint32_t chanId, uint32_t blockSize_, uint32_t blockCount_,
                           uint64_t fileSize_, uint8_t solution, uint8_t inPlay, uint8_t requestInfo)
    : IChanTask(hash, chanId),
      blockSize(blockSize_),
      blockCount(blockCount_),
      fileSize(fileSize_),
      resourceType(requestInfo ? 4 : 2),
      metric_(10),
      speedStampMs_(qz_clock()) {
  m_playing = inPlay;
  m_solutionType = solution;
  m_connectId = s_connectId;
  // The "qel" setting: whether the channel's connection manager may link play servers.
  m_attribute = s_allow_seeder;
  m_taskType = 2;
  std::snprintf(m_shortName, sizeof(m_shortName), "%d", static_cast<int>(chanId));
  metric_.vodBlock = static_cast<VodMetricBlock*>(QZ_ZALLOC(sizeof(VodMetricBlock)));
  // Start value for the running minimum in the metric pass. The zero left by the allocation would
  // win each std::min and the low mark would stay at 0.
  if (metric_.vodBlock != nullptr) metric_.vodBlock->cpuLow = kNone;
}

// The timer goes first so that no tick reaches a task being taken apart, and the publisher is
// closed before the VOD metric block is freed, because its snapshots read that block through
// getLockChanMetric. After force_close the timer flag and the publisher are already cleared, but
// the engines and the storage get their close call a second time.
CVodChanTask::~CVodChanTask() {
  if (timerOn_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  closePublisher();
  downEngine.close(true);
  if (memStorage_) memStorage_->close(true);
  if (p2pEngine_) p2pEngine_->close();
  // The memory storage and the P2P engine hold the task: they go before its members.
  memStorage_.reset();
  p2pEngine_.reset();
  free_ex(metric_.vodBlock);
  metric_.vodBlock = nullptr;
}

// Builds and wires the task's parts. Returns 0, or -1 for the timer, 7 for the memory storage, 4
// for the download engine and 6 for the P2P engine. Parts made before a failure stay in place and
// are taken down by the destructor.
int CVodChanTask::create(qz_select_reactor* reactor, IVodTaskTracker* tracker) {
  set_reactor(reactor);
  publisher_.reset(createPublisher());
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTickMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "CVodChanTask registor timer!");
    return -1;
  }
  // Set only once the timer exists; force_close and the destructor cancel the timer only when they
  // find this flag.
  timerOn_ = 1;
  cache_.reset(createCache());
  memStorage_.reset(createMemStorage());
  p2pEngine_.reset(createP2PEngine());
  // A storage that cannot work would leave the task unable to load anything from disk.
  if (memStorage_ == nullptr || memStorage_->initialize(reactor, this) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] CVodChanTask mem_storage.initialize!", shortName());
    return 7;
  }
  if (downEngine.initialize(reactor, this) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] CVodChanTask down_engine.initialize!", shortName());
    return 4;
  }
  if (p2pEngine_ == nullptr || p2pEngine_->initialize(reactor, this) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] CVodChanTask peer_engine.initialize!", shortName());
    return 6;
  }
  // A publisher that cannot start does not fail the creation. The pointer is dropped, the users of
  // publisher_ test it for null, and a later changeDownState(0) tries to make a new one.
  if (publisher_ && publisher_->initialize(this, blockCount, blockSize, fileSize, m_solutionType) != 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] CVodChanTask publisher.initialize failed", shortName());
    publisher_.reset();
  }
  // Base of the play time: the publisher's metric snapshot subtracts it from the current time in
  // seconds.
  metric_.LoginTime = static_cast<uint32_t>(qz_time_sec());
  uint16_t len = 0;
  if (const unsigned char* aid = getAccountId(&len))
    metric_.selfDid = static_cast<uint64_t>(CDataUtils::hexStringToLong(reinterpret_cast<const char*>(aid)));
  tracker_ = tracker;
  const uint32_t addrs = tracker_ != nullptr ? tracker_->getTrackerGroupNum() : 0;
  // Splits kSwitchMs over the tracker's address groups, so one round through them takes about
  // kSwitchMs: with 4 groups each gets a quarter. No groups means the full time, which also avoids
  // a division by zero, and the next line sets a lower bound for many groups.
  switchPeriodMs = addrs != 0 ? kSwitchMs / addrs : kSwitchMs;
  if (switchPeriodMs < kMinSwitchMs) switchPeriodMs = kMinSwitchMs;
  metric_.serverDesc = "enginHash";
  // Work starts last: until tracker_ is set above, getCommCtrl and getTrackerCtrl return null to
  // whoever asks.
  downEngine.start_work();
  p2pEngine_->start_work();
  return 0;
}

// ---------------------------------------------------------------- IChanTask

ICommBase* CVodChanTask::getCommCtrl() {
  // Answers null as soon as the manager is leaving, even though tracker_ is still set, so callers
  // must test the result on each use instead of keeping it.
  if (isAllTasksFreed() || tracker_ == nullptr) return nullptr;
  return tracker_->getCommCtrl();
}

ITracker* CVodChanTask::getTrackerCtrl() {
  if (isAllTasksFreed() || tracker_ == nullptr) return nullptr;
  return tracker_->tracker();
}

IResStorage* CVodChanTask::getStorageCtrl() { return memStorage_ ? memStorage_->resStorage() : nullptr; }

IP2PEngine* CVodChanTask::getP2PEngine() { return p2pEngine_.get(); }

// Lends the metric record to a reader. On success the metric lock stays held until releaseMetric
// is called with the same sequence; null means the lock was busy and there is nothing to give
// back. count is the number of finished metric passes, by which the publisher skips a record it
// has already reported.
CChanMetric* CVodChanTask::getLockChanMetric(uint32_t& sequence, uint32_t& count) {
  if (!tryLockMetric()) return nullptr;
  ++metricSeq_;
  sequence = metricSeq_;
  count = metricPasses_;
  return &metric_;
}

void CVodChanTask::releaseMetric(uint32_t sequence) {
  // Only the latest loan can unlock. If the current number is 7, a late release with 6 changes
  // nothing.
  if (sequence == metricSeq_) unlockMetric();
}

int CVodChanTask::register_reader(ChanReciever* reader) {
  return publisher_ ? publisher_->register_reader(reader) : 0;
}

void CVodChanTask::release_reader(chan_reader_releaser releaser) {
  if (publisher_) publisher_->release_reader(releaser);
}

// The address is compared first because the tracker can serve several tasks: the first one to see
// the change updates it, and the others find it already equal. The P2P engine is this task's own,
// so it is told in either case.
void CVodChanTask::onUpdateLocalIP() {
  const uint32_t ip = qz_singleton<CClientContext>::instance()->local_ip();
  if (tracker_ != nullptr && tracker_->getSelfAddr().ip != ip) {
    qz_sock_addr addr = tracker_->getSelfAddr();
    addr.ip = ip;
    tracker_->setLocalAddr(addr);
    tracker_->onUpdateLocalIP();
    if (ICommBase* comm = tracker_->getCommCtrl()) comm->change_qel_port();
  }
  if (p2pEngine_) p2pEngine_->onUpdateLocalIP();
}

void CVodChanTask::onDownEngineFailed() {
  if (p2pEngine_) p2pEngine_->onDownEngineFailed();
}

void CVodChanTask::onExternIPChange(qz_sock_addr& addr) {
  if (publisher_) publisher_->onExternIPChange(addr, getSelfAddr().port);
  if (p2pEngine_) p2pEngine_->onExternIPChange(addr);
}

void CVodChanTask::notifyReceverEvent(int code, const char* name, const char* value, uint32_t /*arg*/) {
  if (publisher_) publisher_->notifyReceverEvent(code, name, value);
}

uint32_t CVodChanTask::genQelLog(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  uint32_t off = 0;
  buffer[0] = '\0';
  // The reported length is limited to size - 1, so off stays inside the buffer even if the
  // publisher returns more than it was given.
  if (publisher_) off += std::min(publisher_->genQelLog(buffer, size), size - 1);
  // Twelve bytes are what the longest play type needs: "pt=MPQPush;" is 11 characters plus the
  // terminator. A longer name in getPlayType would need a larger figure here, or append would cut
  // it.
  if (size - off >= 12) append(buffer, size, off, "pt=%s;", getPlayType());
  return off;
}

void CVodChanTask::notify_chan_buffering(int count, int ms) {
  if (VodMetricBlock* vb = metric_.vodBlock) {
    vb->playBufferingTimes = static_cast<uint32_t>(count);
    vb->playBufferingMs = static_cast<uint32_t>(ms);
  }
  if (p2pEngine_) p2pEngine_->notify_chan_buffering(count, ms);
}

unsigned char* CVodChanTask::getMsgSendBuf(uint32_t& size) {
  size = kMsgBufSize;
  return s_msgBuf;
}

qz_sock_addr CVodChanTask::getSelfAddr() { return tracker_ != nullptr ? tracker_->getSelfAddr() : qz_sock_addr{}; }

// The manager, when there is one, decides with the playing state in view. Without it only the
// task's own count matters: with a limit of 10, 9 peers allow another and 10 do not.
bool CVodChanTask::checkNewPeer(uint32_t own, uint32_t limit) {
  if (manager_ != nullptr) return manager_->checkNewPeer(own, limit, m_playing.load() != 0);
  return own < limit;
}

// False means there is no publisher, and ms is then left as the caller set it.
bool CVodChanTask::playerCachedMs(uint32_t& ms) {
  if (!publisher_) return false;
  ms = publisher_->playerCachedMs();
  return true;
}

int CVodChanTask::isAllTasksFreed() { return manager_ != nullptr && manager_->isLeaving() ? 1 : 0; }

unsigned char* CVodChanTask::getAccountId(uint16_t* length) {
  if (manager_ != nullptr) return manager_->getAccountId(length);
  *length = 0;
  return nullptr;
}

// Without a manager this returns an empty text, not null as getAccountId does, so it can be
// printed directly.
const char* CVodChanTask::getUserAccountId(uint16_t* length) {
  if (manager_ != nullptr) return manager_->getUserAccountId(length);
  *length = 0;
  return "";
}

unsigned char* CVodChanTask::get_system_attr(uint16_t* length) {
  if (manager_ != nullptr) return manager_->getSystemAttr(length);
  *length = 0;
  return nullptr;
}

qz_sock_addr* CVodChanTask::getLogServerAddr() { return manager_ != nullptr ? manager_->getLogServerAddr() : nullptr; }

unsigned char* CVodChanTask::getReleaseId(uint16_t* length) {
  *length = 0;
  return nullptr;
}

unsigned char* CVodChanTask::getMsId(uint16_t* length) {
  *length = 0;
  return nullptr;
}

void CVodChanTask::onUpdateResShare(uint32_t n) {
  if (cache_) cache_->updateShareBlockTime(n, tracker_ != nullptr ? tracker_->getServerTime() : 0);
}

// ---------------------------------------------------------------- timer

int CVodChanTask::handle_timeout(void* /*name*/) {
  // timerOn_ is cleared along with the -1, so the destructor does not try to cancel the timer
  // again.
  if (closed) {
    timerOn_ = 0;
    return -1;
  }
  if (isAllTasksFreed()) {
    // The manager frees the task here: nothing of it may be touched afterwards.
    if (manager_ != nullptr) manager_->clearUnexcepedTask(this);
    return 0;
  }
  const int64_t now = static_cast<int64_t>(qz_clock());
  // The exchange reads and clears the flag in one step. Several touches between two ticks make one
  // update, and a touch that arrives just after it is kept for the next tick.
  if (cdnDataTouched_.exchange(false)) downEngine.updateGetCdnDataTime();
  if (metricTimeout_.timeout(kMetricMs, now) && m_playing.load() && downState == 0) {
    // The metric lock was busy. Moving the start back brings the next try kMetricRetryBackMs
    // sooner than a full period would.
    if (ProcTimer_CheckMetric() == 0) metricTimeout_.start = now - kMetricRetryBackMs;
  }
  // Waiting requests are taken up before the advance check, so that check works from the newest
  // request in the same tick.
  takeUpRequests();
  if (advanceTimeout_.timeout(kAdvanceMs, now)) {
    if (isInBackgroundCache())
      check_and_request_next_blocks_in_cache();
    else
      check_and_request_next_blocks("timer-check");
  }
  wantedBlock.store(kNone);
  if (windowTimeout_.timeout(kWindowSlotMs, now)) shiftWindows();
  if (logTimeout_.timeout(kLogMs, now)) build_logsrv_log();
  if (rqxAnswered == 0) {
    if (requestInfoTimeout_.timeout(kRequestInfoMs, now)) sendRequestInfoToPlay(1);
    // rqxAnswered is tested again because sendRequestInfoToPlay, just called, is overridden by the
    // task kinds and may have changed it.
    if (resourceType == 4 && rqxAnswered == 0 && fromDefaultPm == 0) {
      // The fallback is tested before the address change: once kFallbackMs has passed the default
      // address is tried, and until then the tracker moves to its next address every
      // switchPeriodMs. A period of 0 would change the address on each tick that gets here.
      if (fallbackTimeout.timeout(kFallbackMs, now)) {
        startFromDefaultPmAddr();
      } else if (switchPeriodMs == 0 || switchTimeout.timeout(switchPeriodMs, now)) {
        QZ_LOG_LEVEL_ERR(3, "[%s] no rsp from tracker, change addr", shortName());
        if (tracker_ != nullptr) tracker_->changeNextAddr();
      }
    }
  }
  return 0;
}

void CVodChanTask::shiftWindows() {
  recvWindow.shift();
  loadWindow.shift();
  readWindow.shift();
  readMsWindow.shift();
  waitMsWindow.shift();
  // The extremes restart with each slot, while the windows above still sum six slots. Zero and
  // kNone are the start values that let the next reading become both the high and the low.
  cpuHigh_ = 0;
  cpuLow_ = kNone;
  memHigh_ = 0;
  memLow_ = kNone;
}

int CVodChanTask::ProcTimer_CheckMetric() {
  // Only a free lock is taken; a reader's loan is never cut short.
  if (!tryLockMetric()) return 0;
  // A new number for the pass makes any older loan number stale, so a late releaseMetric cannot
  // unlock the record while it is being filled.
  ++metricSeq_;
  // The record is rebuilt from nothing: the parts below add their own figures in turn, and later
  // steps read what earlier ones filled in, so their order matters.
  metric_.reset();
  VodMetricBlock* vb = metric_.vodBlock;
  if (vb != nullptr) {
    vb->recvBkFromStorageT = loadTotal;
    vb->recvOkP = recvWindow.sum;
    vb->recvBkFromStorageP = loadWindow.sum;
    vb->playBlocks = recvTotal;
  }
  if (p2pEngine_) p2pEngine_->getChanMetric(metric_);
  downEngine.getChanMetric(metric_);
  // Has to follow the engines' getChanMetric calls, because the reset above cleared send_ts_ok_t.
  if (cache_) cache_->updateShareBlockCount(metric_.send_ts_ok_t);
  if (memStorage_) {
    memStorage_->getChanMetric(metric_);
    const uint32_t freeMem = memStorage_->freeMemory();
    memHigh_ = std::max(memHigh_, freeMem);
    memLow_ = std::min(memLow_, freeMem);
    if (vb != nullptr) {
      vb->memLeftHighP = memHigh_;
      vb->memLeftLowP = memLow_;
    }
  }
  if (tracker_ != nullptr) {
    tracker_->getChanMetric(metric_);
    // Copies: the monitor thread reads the record while other tasks' passes refill the
    // tracker's own arrays.
    if (metric_.selfAddr != nullptr && metric_.selfAddr != selfAddrs_) {
      // The pointer comparison in the condition avoids copying the array onto itself when the
      // record still points at the task's own copy from an earlier pass.
      std::memcpy(selfAddrs_, metric_.selfAddr, sizeof selfAddrs_);
      metric_.selfAddr = selfAddrs_;
    }
    if (metric_.trAddr != nullptr && metric_.trAddr != trAddrs_) {
      std::memcpy(trAddrs_, metric_.trAddr, sizeof trAddrs_);
      metric_.trAddr = trAddrs_;
    }
  }
  if (manager_ != nullptr) manager_->getChanMetric(metric_);
  if (cache_) cache_->getChanMetric(metric_, isCatchupTask() != 0);
  if (vb != nullptr) {
    // Share of the window's blocks, received or loaded from storage, that is not covered by the
    // server figure, in percent. With 30 received, 10 loaded and 10 from the server, diff is 30
    // and the rate is 75. A server figure above the total is cut to it and gives 0; the result is
    // at most 100 and so fits the int8_t.
    const uint32_t got = recvWindow.sum + loadWindow.sum;
    const uint32_t fromServer = metric_.recv_ts_ok_qel_p;
    const uint32_t diff = got - std::min(got, fromServer);
    vb->recvRate = static_cast<int8_t>(got >= 1 && diff >= 1 ? diff * 100 / got : 0);
    const int cpu = CSystemResourceUtils::getCpuUsage();
    // A negative reading counts as 0; cast directly, it would become a huge unsigned value and
    // stick as the high mark.
    const uint32_t c = cpu > 0 ? static_cast<uint32_t>(cpu) : 0;
    vb->cpuUsage = c;
    vb->cpuHigh = std::max(vb->cpuHigh, c);
    vb->cpuLow = std::min(vb->cpuLow, c);
    cpuHigh_ = std::max(cpuHigh_, c);
    cpuLow_ = std::min(cpuLow_, c);
    vb->cpuHighP = cpuHigh_;
    vb->cpuLowP = cpuLow_;
    vb->storageReadP = readWindow.sum;
    // Averages per read: 600 ms of waiting over 20 reads gives 30. A window without reads gives 0
    // and no division.
    vb->readWaitMs = readWindow.sum ? waitMsWindow.sum / readWindow.sum : 0;
    vb->readMs = readWindow.sum ? readMsWindow.sum / readWindow.sum : 0;
    vb->playRequestId = curRequestId;
    vb->blockBegin = loadStart;
    vb->taskState = downBlocked.load();
    vb->taskLF = loadFailures;
    vb->taskLN = static_cast<uint8_t>(readyAmong(4));
    vb->zeroTsMs = firstRequestMs;
    vb->requestMethod = requestMethod.load();
    vb->updateTime = static_cast<uint32_t>(qz_time_sec());
    copy_text(vb->playHash, sizeof vb->playHash, playMetric_.hash);
    copy_text(vb->playTtNum, sizeof vb->playTtNum, playMetric_.ttNum);
    copy_text(vb->playNetDisk, sizeof vb->playNetDisk, playMetric_.netDisk);
    vb->playLength = playMetric_.length;
    vb->playType = playMetric_.solution;
  }
  // Counted under the lock: the monitor thread reads it with the record.
  ++metricPasses_;
  unlockMetric();
  return 1;
}

// ---------------------------------------------------------------- states

int CVodChanTask::changePlayState(bool play) {
  m_active = 1;
  if (play) {
    if (publisher_) publisher_->resume();
    m_playing = 1;
  } else {
    if (publisher_) publisher_->pause();
    m_playing = 0;
    m_active = 0;
    // Ends the repeated information requests, the tracker changes and the fallback in
    // handle_timeout, which run only while this is 0. Starting to play again does not set it back.
    rqxAnswered = 1;
  }
  return 1;
}

int CVodChanTask::changeDownState(uint8_t state) {
  m_active = 1;
  // A non-zero state pauses the publisher and also stops the metric passes, since handle_timeout
  // needs downState 0. State 3 marks the task inactive as well, after which storeIndex refuses
  // data.
  if (state != 0) {
    if (publisher_) publisher_->pause();
    downState = state;
    if (state == 3) m_active = 0;
    return 1;
  }
  // pre_close may have closed the publisher, so a restart makes a new one. If that fails the task
  // goes on without a publisher and the result is still 1.
  if (!publisher_) {
    QZ_LOG_LEVEL_ERR(3, "[%s] restart vod chan, new publisher", shortName());
    publisher_.reset(createPublisher());
    if (publisher_ && publisher_->initialize(this, blockCount, blockSize, fileSize, m_solutionType) != 0)
      publisher_.reset();
  }
  if (publisher_) publisher_->resume();
  downState = 0;
  return 1;
}

bool CVodChanTask::isDeadShare() {
  // A playing task is never dead. A request-information task has nothing to share and is dead as
  // soon as it stops playing; the others last until kShareLifeMs has run out on lastPeerMsg_.
  if (m_playing.load()) return false;
  if (resourceType == 4) {
    QZ_LOG_LEVEL_ERR(3, "[%s] vod task, request info to play, not for share", shortName());
    return true;
  }
  return lastPeerMsg_.timeout(kShareLifeMs);
}

void CVodChanTask::closePublisher() {
  // Does nothing when the publisher is already gone, which lets pre_close, force_close and the
  // destructor each call it.
  if (publisher_) {
    publisher_->close();
    publisher_.reset();
  }
}

int CVodChanTask::pre_close() {
  downEngine.close(false);
  if (memStorage_) memStorage_->close(false);
  closePublisher();
  // Counted after the storage was asked to close. The count is returned only while the P2P engine
  // is not ready and resources remain: 5 left gives 5, but 0 left gives 9 even if PreClose said
  // no. Calling again is expected, so the steps above run once more each time.
  const uint32_t left = memStorage_ ? memStorage_->getResNums() : 0;
  if (p2pEngine_ && !p2pEngine_->PreClose() && left != 0) return static_cast<int>(left);
  QZ_LOG_LEVEL_ERR(3, "[%s] VodChanTask pre_close!!!(%d)", shortName(), int(m_closeTicks));
  m_closeTicks = 9;
  return 9;
}

void CVodChanTask::force_close() {
  // A second call does nothing. The engines and the storage are closed here but not deleted; the
  // destructor does that, and any tick that still arrives sees closed and returns -1.
  if (closed) return;
  downEngine.close(true);
  if (memStorage_) memStorage_->close(true);
  if (p2pEngine_) p2pEngine_->close();
  closePublisher();
  if (timerOn_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  timerOn_ = 0;
  closed = 1;
  m_closeState = 3;
  QZ_LOG_LEVEL_ERR(3, "[%s] VodChanTask force_close!!!", shortName());
}

// ---------------------------------------------------------------- components

void CVodChanTask::close_all_seeder_connections() {
  if (p2pEngine_) p2pEngine_->close_all_seeder_connections();
}

uint32_t CVodChanTask::getLockCid(unsigned char* out, uint32_t capacity) {
  return p2pEngine_ ? p2pEngine_->getLockCid(out, capacity) : 0;
}

int CVodChanTask::proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from) {
  return p2pEngine_ ? p2pEngine_->proc_msg_p2p_manage(data, length, from) : 0;
}

int CVodChanTask::proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from) {
  return p2pEngine_ ? p2pEngine_->proc_msg_ptp_client(data, length, from) : 0;
}

int CVodChanTask::proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from) {
  return p2pEngine_ ? p2pEngine_->proc_msg_ptp_server(data, length, from) : 0;
}

void CVodChanTask::updateCacheResSharedTimes() {
  // Stands in for the metric pass, which the timer does not run while downState is non-zero;
  // without it the cache would miss blocks sent to peers in that time. In state 0 the pass itself
  // does this.
  if (downState == 0 || !p2pEngine_) return;
  metric_.reset();
  p2pEngine_->getChanMetric(metric_);
  if (cache_) cache_->updateShareBlockCount(metric_.send_ts_ok_t);
}

void CVodChanTask::check_next_conn_requirement(bool needed) {
  if (p2pEngine_) p2pEngine_->set_self_resource_requirement(needed);
}

uint32_t CVodChanTask::getDownSpeed() {
  const uint64_t now = qz_clock();
  // Taking the byte count also restarts the measurement, so the figure covers the time since the
  // previous call, and calls from two places would split the bytes between them.
  const uint64_t bytes = recvBytes_.exchange(0);
  const uint64_t elapsedMs = now > speedStampMs_ ? now - speedStampMs_ : 0;
  speedStampMs_ = now;
  // Nothing received, or no time passed: no speed (never a made-up figure).
  if (elapsedMs == 0) return 0;
  // Bytes per second, held to 32 bits: 3,000,000 bytes in 2,000 ms give 1,500,000. The
  // multiplication is done in 64 bits before the division to keep short intervals exact.
  return static_cast<uint32_t>(std::min<uint64_t>(bytes * 1000 / elapsedMs, 0xFFFFFFFFu));
}

void CVodChanTask::sendFrontLog(const char* text) {
  if (text == nullptr || *text == '\0') {
    QZ_LOG_LEVEL_ERR(1, "[%s] send front log, log is null, chan:%d", shortName(), int(m_chanId));
    return;
  }
  // strnlen limits both the reading and the length of the host's text. Secrets are removed before
  // the text goes to the log server.
  const std::string shown = qz_redact_secrets(std::string(text, strnlen(text, kFrontLogMax)).c_str());
  CSysLogSync::static_syslog_to_server(2, "[%s] front log:%s", shortName(), shown.c_str());
}

void CVodChanTask::build_logsrv_log() {
  // Only a playing task reports. The line grows part by part in the shared buffer, with off as its
  // length so far.
  if (!m_playing.load()) return;
  char* buf = reinterpret_cast<char*>(s_msgBuf);
  const uint32_t size = kLogLineMax;
  uint32_t off = 0;
  buf[0] = '\0';
  // Each part's reported length is held to the space left less one byte for the terminator: with
  // size 1000 and off 900, at most 99 is added. This keeps size - off at least 1 for the parts
  // that follow.
  if (cache_) off += std::min(cache_->build_logsrv_log(buf + off, size - off), size - 1 - off);
  if (memStorage_) off += std::min(memStorage_->build_logsrv_log(buf + off, size - off), size - 1 - off);
  int len = 0;
  append(buf, size, off, "%s,cpu:%u;", getEngineCompileInfo(len), metric_.vodBlock ? metric_.vodBlock->cpuUsage : 0u);
  std::string tt, nd;
  // The detailed figures go in only if the cache has labels for the item and more than 274 bytes
  // are left; otherwise the whole piece is left out.
  if (cache_ && cache_->recordLabels(tt, nd) && size - off > 274) {
    uint16_t psnLen = 0;
    const char* psn = getUserAccountId(&psnLen);
    const VodMetricBlock* vb = metric_.vodBlock;
    const uint32_t fromPeers = metric_.recv_ts_ok_t_fp;
    const uint32_t fromServer = metric_.recv_ts_ok_t_fs;
    // Percentage that came from peers: 30 from peers and 10 from the server give 75.0. The test
    // for 0 avoids dividing by zero before the first block.
    const double share = fromPeers != 0 ? fromPeers * 100.0 / (fromPeers + fromServer) : 0.0;
    // Host texts are cut so the line's own figures always fit.
    append(buf, size, off,
           "tt=%.64s#%.32s,peer:[%u,%u,%u],rn=%u,share:%.1f,rv:[%d,%d,%d,%u],load:[%u,%u],down:[%u,%u],player:%u;"
           "pt=%s;psn=%.*s;",
           tt.c_str(), nd.c_str(), p2pEngine_ ? unsigned(p2pEngine_->getCommPeerNums()) : 0u,
           manager_ != nullptr ? manager_->peerTotal() : 0u, CPeerConnBase::getMaxPeerNums(),
           vb != nullptr ? unsigned(vb->resNums) : 0u, share, int(fromServer), int(fromPeers), int(loadTotal),
           cache_->requestedBlock(), loadStart, loadEnd, downStart, downEnd, vb != nullptr ? vb->playerSecs : 0u,
           getPlayType(), int(std::min<uint16_t>(psnLen, 64)), psn != nullptr ? psn : "");
  }
  if (p2pEngine_) off += std::min(p2pEngine_->build_logsrv_log(buf + off, size - off), size - 1 - off);
  if (publisher_ && size - off >= 100)
    off += std::min(publisher_->build_logsrv_log(buf + off, size - off), size - 1 - off);
  // off is at most size - 1, so the terminator fits, and it ends the line at the counted length
  // whatever a part wrote behind it.
  buf[off] = '\0';
  CSysLogSync::static_syslog_to_server(2, "[%s] %s", shortName(), buf);
}

const char* CVodChanTask::getPlayType() const {
  // Solution 2 is split by the current request method, so its name can change during play. An
  // unknown solution gives an empty text, not null, because the log lines print the result
  // directly.
  switch (m_solutionType) {
    case 1:
      return "MPT";
    case 2:
      return requestMethod.load() == 0 ? "MPQPush" : "MPQPull";
    case 6:
      return "PRPD";
    case 7:
    case 8:
      return "DRM";
    default:
      return "";
  }
}

// ---------------------------------------------------------------- the kinds' base

void CVodChanTask::getIndexAndNotify(const unsigned char*, uint32_t, uint8_t) {}
void CVodChanTask::addrNotify(ChannelGroupNode*, const char*) {}
int CVodChanTask::startPlay(const char*, const char*) { return 0; }
// The base sends nothing; a task kind that asks for play information overrides this, and
// handle_timeout repeats the call with 1 until rqxAnswered is set.
void CVodChanTask::sendRequestInfoToPlay(int) {}
void CVodChanTask::requestIndexContent(const unsigned char*, uint32_t, const char*, uint32_t, const char*, uint32_t) {}

// ---------------------------------------------------------------- play hash and names

bool CVodChanTask::setPlayHash(const char* text) {
  // Accepts exactly 40 hex digits and checks them all before converting, so a refused text leaves
  // the earlier hash as it was.
  if (text == nullptr || std::strlen(text) != 40) return false;
  for (int i = 0; i < 40; ++i)
    if (!is_hex(text[i])) return false;
  unsigned char bytes[20];
  CDataUtils::hexStringToBytes(text, bytes, sizeof(bytes));
  setPlayHashBytes(bytes);
  return true;
}

void CVodChanTask::setPlayHashBytes(const unsigned char* hash20) {
  std::memcpy(playHash_, hash20, 20);
  hasPlayHash_ = true;
}

std::string CVodChanTask::playHashText() const { return hasPlayHash_ ? hex40(playHash_) : std::string(); }

std::string CVodChanTask::hashText() const { return hex40(m_chanHash); }

bool CVodChanTask::getPlayChanHash(unsigned char* out) {
  if (out == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod task, hash from tr is null", shortName());
    return false;
  }
  // A request-information task is created under a different hash than the item it plays: once the
  // play hash is known that one is given, until then the channel's own.
  std::memcpy(out, resourceType == 4 && hasPlayHash_ ? playHash_ : m_chanHash, 20);
  return true;
}

const char* CVodChanTask::get_login_info(uint32_t& length) const {
  // The returned pointer belongs to the task and is good only until initNetStorageAndResInfo
  // stores a new text.
  length = static_cast<uint32_t>(loginInfo_.size());
  return loginInfo_.c_str();
}

const char* CVodChanTask::get_net_storage_info(uint32_t& length) const {
  length = static_cast<uint32_t>(netStorageInfo_.size());
  return netStorageInfo_.c_str();
}

int CVodChanTask::initNetStorageAndResInfo(const char* params) {
  if (params == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] init net storage and res info failed!(str is null!)", shortName());
    return 0;
  }
  // The parameters carry net-disk accounts: the parser wipes its own pool when it goes.
  std::unique_ptr<char[]> pool(new (std::nothrow) char[kParamPool]);
  if (pool == nullptr) return 0;
  // The parser is declared after the pool and so is destroyed before it, which it needs in order
  // to wipe memory that still exists. The attributes it returns are copied into strings below,
  // because they do not outlive this call.
  url_parser parser(pool.get(), kParamPool);
  parser.parse(params, '&', '=', -1);
  const char* dm = parser.attribute("dminfo");
  const bool haveDm = dm != nullptr && *dm != '\0';
  if (m_solutionType == 1 && !haveDm) {
    QZ_LOG_LEVEL_ERR(1, "[%s] init net disk media info failed!", shortName());
    return 0;
  }
  // Required for MPT only, but a DRM item's play server gets the storage text on every
  // link: without the host's copy it got an empty one.
  if (haveDm) netStorageInfo_ = dm;
  const char* lg = parser.attribute("lginfo");
  if (lg == nullptr || *lg == '\0') {
    QZ_LOG_LEVEL_ERR(1, "[%s] init login info failed!", shortName());
    return 0;
  }
  loginInfo_ = lg;
  return 1;
}

void CVodChanTask::saveNewCdnAddr(const char* address, const char* header) {
  // The play hash is the key the address is kept under, so without one there is nothing to store.
  if (!hasPlayHash_ || cache_ == nullptr) return;
  cache_->saveCdnAddr(playHashText().c_str(), address, header);
}

void CVodChanTask::sendStartFastKeypoints(const char* name, uint64_t ms) {
  if (name == nullptr) return;
  char text[160];
  // Name and time travel together as the event's name, for example "start=1234", with "startfast"
  // as its value. A long name is cut to fit, and the time at the end is lost first.
  std::snprintf(text, sizeof(text), "%s=%llu", name, static_cast<unsigned long long>(ms));
  notifyReceverEvent(kEventKeyPoint, text, "startfast", 0);
}

bool CVodChanTask::queryValueAcceptable(const char* value) {
  if (value == nullptr) return true;
  for (const char* p = value; *p != '\0'; ++p) {
    // The cast matters: where char is signed, bytes from 0x80 up would be negative, fall below
    // 0x20 and make every UTF-8 value fail. Null and empty values pass, and so does
    // percent-encoded text, unchanged.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '&' || c == '=' || c == '#' || c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

void CVodChanTask::addQueryItem(const char* key, const char* value) {
  if (!rqxQuery_.empty()) rqxQuery_.push_back('&');
  rqxQuery_.append(key).push_back('=');
  // The key is already written at this point, so a refused value leaves an empty item: "ph" with
  // "a&b=1" becomes "ph=". The reader of the query still finds the key.
  if (!queryValueAcceptable(value)) {
    // The host hands this text back as start parameters: a value must not add or replace keys.
    QZ_LOG_LEVEL_ERR(1, "[%s] request info, value of %s refused", shortName(), key);
    return;
  }
  if (value != nullptr) rqxQuery_.append(value);
}

bool CVodChanTask::storeIndex(const unsigned char* data, uint32_t length, uint8_t resType) {
  if (data == nullptr || length == 0) return false;
  // Data that arrives after play stopped is dropped, and so is data without a play hash, since the
  // hash is the name the index is saved under.
  if (!m_active.load()) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod task is not playing!", shortName());
    return false;
  }
  if (!hasPlayHash_) {
    QZ_LOG_LEVEL_ERR(1, "[%s] get rpd index, but get hash from notify param is null, type:%d", shortName(),
                     int(resType));
    return false;
  }
  const std::string name = playHashText();
  int saved;
  // 1F 8B is the gzip signature. Two bytes are needed to test it, so a one-byte index goes the
  // plain way.
  if (length >= 2 && data[0] == 0x1F && data[1] == 0x8B) {
    QZ_LOG_LEVEL_ERR(3, "[%s] get compressed index, type:%d,len:%u", shortName(), int(resType), length);
    uint32_t outLen = 0;
    char* text = ZlibUtils::uncompress(data, length, outLen);
    if (text == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] uncompress index failed, type:%d,%u", shortName(), int(resType), length);
      return false;
    }
    // Having no cache counts as a failed save. The unpacked text is owned here and is freed right
    // after the save, whatever its result.
    saved = cache_ ? cache_->saveM3u8(name.c_str(), text, outLen) : -1;
    free_ex(text);
  } else {
    QZ_LOG_LEVEL_ERR(3, "[%s] get plain index, type:%d,len:%u", shortName(), int(resType), length);
    saved = cache_ ? cache_->saveM3u8(name.c_str(), reinterpret_cast<const char*>(data), length) : -1;
  }
  if (saved < 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] save m3u8 failed, type:%d, hash:%s", shortName(), int(resType), name.c_str());
    return false;
  }
  return true;
}

void CVodChanTask::finishRqxQuery() {
  uint64_t svrId = 0;
  std::string ckSum, desc;
  // The server data comes from the cache if it has any. Otherwise only a request-information task
  // may use the server that answered it, or the default address.
  bool known = cache_ && cache_->serverInfo(svrId, ckSum, desc);
  if (!known && resourceType == 4 && (answeredServer_.taken || fromDefaultPm)) {
    svrId = answeredServer_.svrId;
    // Sixteen bytes make 32 digits plus the terminator, but only the first 16 digits are kept, the
    // same length to which the cached checksum is cut below.
    char hex[33];
    CDataUtils::bytesToHexString(answeredServer_.ckSum, 16, hex, false);
    ckSum.assign(hex, 16);
    desc = answeredServer_.desc;
    known = true;
  }
  if (known) {
    if (fromDefaultPm) {
      // The default address always sends this fixed text, even when the cache knew a server. Like
      // the other direct appends here it begins with '&', so the caller must already have put at
      // least one item into the query.
      rqxQuery_.append("&cgSvrId=0&cgCkSum=&cgSvrDesc=defaultPm");
    } else {
      rqxQuery_.append("&cgSvrId=").append(std::to_string(svrId));
      addQueryItem("cgCkSum", ckSum.substr(0, 16).c_str());
      addQueryItem("cgSvrDesc", desc.c_str());
    }
  }
  // One kind of source is named: CDN mode comes first, then the default address with its play
  // host, then the hosts of the held servers. An empty host list adds no "ph" item.
  if (m_cdnMode) {
    rqxQuery_.append("&cdn=1&cdnucb=").append(std::to_string(p2pEngine_ ? p2pEngine_->getCdnUrlCombine() : 0));
  } else if (fromDefaultPm) {
    addQueryItem("ph", playHost.c_str());
  } else {
    const std::string hosts = heldServerHosts();
    if (!hosts.empty()) addQueryItem("ph", hosts.c_str());
  }
  // The time is taken only once, so a repeated answer keeps the first value and does not send the
  // key point again.
  if (keyPointMs[3] == 0) {
    keyPointMs[3] = qz_clock();
    sendStartFastKeypoints("event_play_request_play_index_file_end", keyPointMs[3]);
  }
  QZ_LOG_LEVEL_ERR(3, "[%s] request info ok, notify front ready to play,%d,cost:%llums,resType:%d", shortName(),
                   int(rqxQuery_.size()), static_cast<unsigned long long>(qz_clock() - m_created), int(resourceType));
  // The last step, as the query must be complete by now: the publisher copies the text, so later
  // changes to rqxQuery_ do not reach the receiver. Without a publisher the event is dropped.
  notifyReceverEvent(kEventRqxInfo, rqxQuery_.c_str(), "rqxInfoToPlay", 0);
}
