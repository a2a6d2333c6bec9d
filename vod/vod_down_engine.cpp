/*
 * Turns a planned list of blocks into paced download starts, driven by a repeating timer tick.
 * Each tick checks the pacing clock, then tries the urgent file if there is one, otherwise the
 * list entry at next_, and hands it to the P2P engine as a CDN or a peer download. Results come
 * back through notifyResult, which moves a failed block back to the head of the waiting entries or
 * makes it urgent. Entries before next_ have been started or passed over, and those from next_ to
 * size_ still wait. The engine must be initialized with a reactor and a task before ticks arrive.
 */
#include "vod/vod_down_engine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "delivery/index_filename_id_map.h"
#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/log.h"
#include "runtime/qz_redact.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "vod/i_vod_down_task.h"
#include "vod/i_vod_p2p_engine.h"

namespace {

constexpr int kMaxPeers = 8;

// For these types the block number is not looked up in the name map, so such a file may go out
// with an empty path.
bool is_index_type(uint8_t resType) { return resType == 1 || resType == 3 || resType == 5; }

// b - 2, never below 0: b is unsigned, and 0 or 1 must not wrap to the end of the item.
uint32_t two_back(uint32_t b) { return b >= 2 ? b - 2 : 0; }

}  // namespace

CVodDownEngine::CVodDownEngine() { std::fill(list_, list_ + kListSize, kNone); }

// Covers an owner that never called close: a timer left in the reactor would call back into a
// destroyed object.
CVodDownEngine::~CVodDownEngine() {
  if (scheduled_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
}

const char* CVodDownEngine::name() const { return task_ != nullptr ? task_->m_shortName : ""; }

// On failure scheduled_ stays 0, so neither close nor the destructor cancels a timer that was
// never registered.
int CVodDownEngine::initialize(qz_select_reactor* reactor, IChanTask* task) {
  set_reactor(reactor);
  task_ = task;
  vodTask_ = vod_down_task(task);
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTimerMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "VodDownEngine registor timer!");
    return 1;
  }
  scheduled_ = 1;
  return 0;
}

void CVodDownEngine::close(bool /*force*/) {
  if (closed_ == 1 && !scheduled_) return;
  closed_ = 1;
  if (scheduled_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  scheduled_ = 0;
}

IVodP2PEngine* CVodDownEngine::p2p() const { return vodTask_ != nullptr ? vodTask_->vodP2PEngine() : nullptr; }

bool CVodDownEngine::taskActive() const { return task_ != nullptr && task_->m_active.load() != 0; }

// Replaces the whole plan, the urgent file included, but does not stop downloads already running.
// If one of those fails later and is not in the new list, notifyResult makes it urgent.
void CVodDownEngine::downloadTsList(uint32_t /*first*/, const uint32_t* list, uint32_t count, uint16_t delayMs) {
  std::fill(list_, list_ + kListSize, kNone);
  next_ = 0;
  failStreak_ = 0;
  blocked_.store(0, std::memory_order_relaxed);
  urgent_ = FileRef();
  if (list == nullptr) count = 0;
  size_ = static_cast<uint8_t>(std::min<uint32_t>(count, kListSize));
  // Due at the next tick, but never sooner than a period after the last start; only a list
  // that waits for a peer query's answers holds its start longer.
  const int64_t now = static_cast<int64_t>(qz_clock());
  // With the last start at 10000 and now at 10200, the larger of 9700 and 10000 is taken, so the
  // next start falls due around 10500. With now at 11000 it is 10500, a full period ago, so the
  // list is due at once.
  startStamp_.start = std::max(now - kStartPeriodMs, lastStartMs_);
  firstDelayMs_ = 0;
  if (size_ != 0) {
    std::copy(list, list + size_, list_);
    firstDelayMs_ = delayMs;
    if (delayMs != 0) startStamp_.reset();
  }
}

// Overwrites an urgent file that has not started yet and leaves the list as it is. With a zero
// delay, a delay already running stays in force.
void CVodDownEngine::urgentDownTs(uint32_t block, uint16_t delayMs) {
  urgent_ = FileRef();
  urgent_.block = block;
  if (delayMs != 0) {
    firstDelayMs_ = delayMs;
    startStamp_.reset();
  }
}

void CVodDownEngine::setToNotDownloading() {
  next_ = 0;
  size_ = 0;
  std::fill(list_, list_ + kListSize, kNone);
  blocked_.store(0, std::memory_order_relaxed);
  failStreak_ = 0;
  urgent_ = FileRef();
}

// Judges starts, not arrivals: blocks before next_ may still be downloading. Only the entry at
// next_ is compared with end, so the answer relies on the list being in ascending order.
bool CVodDownEngine::isAllTsDownTaskFinished(uint32_t /*start*/, uint32_t end) const {
  if (next_ >= size_) return true;
  return list_[next_] >= end;
}

bool CVodDownEngine::isInWaitDown(uint32_t block) const {
  // An empty urgent slot holds kNone, so without the second test asking for kNone would report a
  // waiting block.
  if (urgent_.block == block && block != kNone) return true;
  for (int i = next_; i < size_; ++i)
    if (list_[i] == block) return true;
  return false;
}

void CVodDownEngine::updateGetCdnDataTime() {
  if (IVodP2PEngine* engine = p2p()) engine->updateGetCdnDataTime();
}

int CVodDownEngine::handle_timeout(void* /*name*/) {
  if (closed_) {
    // Cleared so that a later close or the destructor does not cancel this timer again.
    scheduled_ = 0;
    return -1;
  }
  if (task_ != nullptr && task_->isAllTasksFreed()) return 0;
  const int64_t now = static_cast<int64_t>(qz_clock());
  if (firstDelayMs_ != 0) {
    // Both waits must be over, because the delay is counted from the request and the period from
    // the last start. With a start at 1000 and a 200 ms delay set at 1100, the delay ends at 1300
    // but the start waits until 1500.
    if (startStamp_.elapsed(now) >= firstDelayMs_ && now - lastStartMs_ >= kStartPeriodMs) {
      const uint16_t delay = firstDelayMs_;
      firstDelayMs_ = 0;
      startStamp_.rearm(delay, now);
      try_start_download_head();
    }
  } else if (startStamp_.timeout(kStartPeriodMs, now)) {
    try_start_download_head();
  }
  return 0;
}

// Falls back to type 2 and an empty path when the task does not download by name or the map has no
// entry, even if another type was asked for. On a hit the type is read back from kind after the
// lookup.
CVodDownEngine::FileRef CVodDownEngine::blockFile(uint32_t block, uint8_t resType) const {
  FileRef f;
  f.block = block;
  f.resType = 2;
  if (task_ != nullptr && task_->m_downloadKind == 2) {
    unsigned char kind = resType;
    const char* n = qz_singleton<CIndexFilenameIdMap>::instance()->getFilename(static_cast<int>(task_->m_chanId),
                                                                            block, kind);
    if (n != nullptr) {
      f.path = n;
      f.resType = kind;
    }
  }
  return f;
}

// A ring with one slot per block and type: a repeat updates its slot in place, and the fifth
// distinct file overwrites the first.
void CVodDownEngine::keepFile(const FileRef& file) {
  for (FileRef& k : kept_)
    if (k.block == file.block && k.resType == file.resType) {
      k.path = file.path;
      return;
    }
  kept_[keptNext_] = file;
  keptNext_ = static_cast<uint8_t>((keptNext_ + 1) % kKeptFiles);
}

// The result points into kept_, where a later keepFile may overwrite it, so callers copy the path
// at once.
const CVodDownEngine::FileRef* CVodDownEngine::keptFile(uint32_t block, uint8_t resType) const {
  for (const FileRef& k : kept_)
    if (k.block == block && k.resType == resType && !k.path.empty()) return &k;
  return nullptr;
}

void CVodDownEngine::try_start_download_head() {
  if (!taskActive() || vodTask_ == nullptr) return;
  if (urgent_.block != kNone) {
    const uint32_t block = urgent_.block;
    // The list waits as long as an urgent file is pending, even when that file cannot start yet.
    if (!vodTask_->canDownloadImmediately(block)) return;
    if (isRunning(block)) {
      QZ_LOG_LEVEL_ERR(3, "[%s] block:%u is downloading", name(), block);
      urgent_ = FileRef();
      return;
    }
    // A file made urgent with its own type and name keeps them.
    const FileRef file =
        (!urgent_.path.empty() || is_index_type(urgent_.resType)) ? urgent_ : blockFile(block, urgent_.resType);
    if (start_download_file(block, file.resType, file.path)) urgent_ = FileRef();
    return;
  }
  // An entry whose block came meanwhile, or whose download runs (the plan was made while
  // another fetch of it was finishing), is passed over: a block is never fetched twice.
  while (next_ < size_) {
    const uint32_t b = list_[next_];
    const bool held = vodTask_->isBlockHeld(b);
    if (!held && !isRunning(b)) break;
    QZ_LOG_LEVEL_ERR(3, held ? "[%s] block:%u is held, passed over" : "[%s] block:%u is downloading", name(), b);
    // The request for the next area at the end of this function follows a successful start only,
    // so a list whose last entry is passed over has to ask here or the plan would run dry.
    if (++next_ == size_) {
      vodTask_->download_next_blocks(two_back(b), false, 1);
      return;
    }
  }
  if (next_ >= size_) return;
  const uint32_t b = list_[next_];
  if (!vodTask_->canDownloadImmediately(b)) return;
  const FileRef file = blockFile(b, 2);
  // next_ moves only after a successful start, so a refused entry stays at the head.
  if (!start_download_file(b, file.resType, file.path)) return;
  ++next_;
  // With 10 entries this fires when the sixth starts, with 5 when the third does. If that block is
  // 107, peers are asked about 10 blocks from 105.
  if (size_ >= 5 && next_ - 1 == size_ / 2) vodTask_->queryBlocksFromPeers(two_back(b), kListSize);
  if (next_ == size_) vodTask_->download_next_blocks(two_back(b), false, 1);
}

bool CVodDownEngine::isRunning(uint32_t block) const {
  unsigned int running[kMaxRunning] = {kNone, kNone};
  IVodP2PEngine* engine = p2p();
  // The cap keeps the search inside the two-element array if the engine reports more downloads
  // than fit.
  const int n = engine != nullptr ? std::min(engine->getDownNums(running, kMaxRunning), kMaxRunning) : 0;
  return std::find(running, running + n, block) != running + n;
}

// Returning false leaves the retry to the caller. Refusals before a start is attempted, such as
// two running downloads or no peer, leave the pacing clock untouched.
bool CVodDownEngine::start_download_file(uint32_t block, uint8_t resType, const std::string& path) {
  IVodP2PEngine* engine = p2p();
  if (engine == nullptr || task_ == nullptr) return false;
  if (engine->getDownNums(nullptr, 0) >= kMaxRunning) return false;
  const char* uri = path.empty() ? nullptr : path.c_str();
  if (task_->m_cdnMode) {
    // Stamped before the call, so a start the CDN path refuses still uses up its period.
    lastBlock_ = block;
    startStamp_.reset();
    lastStartMs_ = startStamp_.start;
    lastStartTime_ = qz_time_minute_second();
    // A refused start is a failure: the entry stays and is tried again.
    return engine->downloadBlockFromCdn(uri, block, kCdnValue, kCdnTimeoutSec, resType) != 0;
  }
  Peer* peers[kMaxPeers] = {nullptr};
  unsigned int kind = 0;
  uint32_t waitMs = 0;
  const int count = engine->selectPeer(block, resType, task_->m_chanHash, peers, &kind, waitMs, 0);
  if (count <= 0) return false;
  StorageObject* obj = create_storage_object(task_->m_chanHash, task_->m_chanHash, kStorageOwnerCreator, kObjectTtl);
  if (obj == nullptr) return false;
  if (obj->data == nullptr) obj->data = new (std::nothrow) CObjectValue();
  obj->flag = 1;
  obj->source = 1;
  obj->resType = resType;
  obj->duration = kObjectDuration;
  obj->tsIdx = block;
  if (uri != nullptr) {
    const size_t n = path.size();
    obj->name = static_cast<char*>(QZ_MALLOC(n + 1));
    if (obj->name != nullptr) std::memcpy(obj->name, uri, n + 1);
  }
  // Read before the engine receives the object, since the release below needs it afterwards.
  const uint32_t hashV = obj->hashV;
  const bool started = engine->startDownloadFile(obj, peers, peerValue_, static_cast<uint32_t>(count),
                                                 kPeerTimeoutFactor, 0) != 0;
  if (!started)
    QZ_LOG_LEVEL_ERR(1, "VodDownEngine,failed to start down ts:(%u), type:%d, file:%s", block, int(resType),
                     qz_redact_secrets(uri).c_str());
  // Gives up the creator's hold under the owner tag used at creation, whether or not the download
  // started.
  free_storage_object(obj, hashV, kStorageOwnerCreator, false);
  lastBlock_ = block;
  startStamp_.reset();
  lastStartMs_ = startStamp_.start;
  lastStartTime_ = qz_time_minute_second();
  return started;
}

// Tries at once without waiting for the 500 ms period. The name comes from the caller, then from
// the kept files, then from the name map for types that are not index types. A failed start
// overwrites any urgent file already waiting.
bool CVodDownEngine::downloadFile(uint32_t block, uint8_t resType, const char* path) {
  if (!taskActive()) return false;
  FileRef file;
  file.block = block;
  file.resType = resType;
  if (path != nullptr && *path != '\0') {
    file.path = path;
  } else if (const FileRef* kept = keptFile(block, resType)) {
    // A retry: the name the file was first asked with.
    file.path = kept->path;
  } else if (!is_index_type(resType)) {
    file = blockFile(block, resType);
  }
  if (!file.path.empty()) keepFile(file);
  const std::string shown = qz_redact_secrets(file.path.c_str());
  QZ_LOG_LEVEL_ERR(3, "[%s] vod download file:%s, type:%d", name(), shown.c_str(), int(file.resType));
  if (start_download_file(block, file.resType, file.path)) return true;
  urgent_ = file;
  QZ_LOG_LEVEL_ERR(3, "[%s] vod download file:%s, type:%d failed, set to urgent:%u", name(), shown.c_str(),
                   int(file.resType), block);
  return false;
}

void CVodDownEngine::notifyResult(uint32_t block, uint32_t result, uint32_t downTag, unsigned char resType) {
  if (result == 0) {
    // Only the most recently started entry clears the blocked state; an older block arriving late
    // leaves it set.
    if (next_ != 0 && list_[next_ - 1] == block) blocked_.store(0, std::memory_order_relaxed);
    if (failStreak_ != 0) --failStreak_;
    return;
  }
  ++failTotal_;
  for (int i = next_; i-- > 0;) {
    if (list_[i] != block) continue;
    // Takes one entry back from the started part and swaps the failed block into it, so it is next
    // to start. With A B C D and next_ at 3, a failure of B gives A C B D with next_ at 2, and C
    // still counts as started.
    --next_;
    if (i != next_) std::swap(list_[i], list_[next_]);
    QZ_LOG_LEVEL_ERR(1, "[%s] VodDownEngine,fail to download ts!%u,%u,%u,%u", name(), block, result, downTag,
                     unsigned(next_));
    ++failStreak_;
    return;
  }
  // A block still waiting its turn (its start was refused) is tried again in its place.
  if (isInWaitDown(block)) return;
  QZ_LOG_LEVEL_ERR(1, "[%s] VodDownEngine,fail to download ts!not find record!%u,%u,%u,%u", name(), block, result,
                   downTag, unsigned(resType));
  // Asked again as an urgent file with its type and name: the timer starts it at the next
  // period, so a retry never comes sooner than the pace allows.
  if (!taskActive()) return;
  FileRef file;
  file.block = block;
  file.resType = resType;
  if (const FileRef* kept = keptFile(block, resType))
    file.path = kept->path;
  else if (!is_index_type(resType))
    file = blockFile(block, resType);
  urgent_ = file;
}

void CVodDownEngine::getChanMetric(CChanMetric& metric) {
  VodMetricBlock* vb = metric.vodBlock;
  if (vb == nullptr) return;
  vb->blockDown = lastBlock_;
  vb->startMs = lastStartTime_;
  vb->downTry = failTotal_;
  // Counts the unstarted entries plus the urgent file: size 10, next_ 7 and an urgent file give 4.
  const uint32_t waiting = (size_ > next_ ? uint32_t(size_ - next_) : 0u) + (urgent_.block != kNone ? 1u : 0u);
  vb->downWaitNum = static_cast<uint8_t>(waiting);
  // Carries the number of the block that goes next, the urgent one first, or kNone when nothing
  // waits.
  vb->downWaitTime = urgent_.block != kNone ? urgent_.block : (next_ < size_ ? list_[next_] : kNone);
  // The blocked state is reported here but holds back no start in this class. Relaxed order is
  // enough because no other data is passed between threads through it.
  vb->downState = blocked_.load(std::memory_order_relaxed);
}
