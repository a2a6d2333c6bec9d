/*
 * Keeps a list of cached video items in memory, with their blocks, records and index files on
 * disk, and evicts items when space runs short. start_work queues an analysis that fills the list
 * from the directories; pushBlock copies a block into a job, and save_block writes it and then
 * marks it stored. handle_timeout measures the space, evicts items and moves the write counters
 * on. lock_ guards the list and life_mutex() keeps the object alive under a job; where both are
 * needed, life_mutex() is taken first. The root has to be set before start_work, which fails
 * without one.
 */
#include "vod/vod_file_storage.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/chan_metric.h"
#include "runtime/alloc.h"
#include "runtime/async_job_mng.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_os.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/sys_log_sync.h"
#include "runtime/system_resource_utils.h"
#include "vod/vod_cache_files.h"

namespace {

const char* const kTimerName = "MFileStorage";
constexpr uint32_t kAnalyseDeadlineMs = 10000;
constexpr uint32_t kSaveDeadlineMs = 100000;
constexpr uint32_t kRecordDeadlineMs = 10000;
constexpr uint32_t kRemoveDeadlineMs = 10000;
constexpr uint32_t kAbnormalTotalMib = 5;
constexpr uint32_t kLocalResTextMax = 600;
constexpr uint32_t kLogsrvMin = 57;

// The root that set_dir_root stores; a new cache object takes it at start_work.
std::mutex& root_mutex() {
  // A static inside a function is built at the first call, so the lock exists even when another
  // static object asks for it before main.
  static std::mutex m;
  return m;
}
std::string& process_root() {
  static std::string r;
  return r;
}
std::atomic<uint32_t> g_preload{CVodFileStorage::kDefaultPreload};
std::atomic<CVodFileStorage::event_sink_fn> g_eventSink{nullptr};

uint32_t sys_total() { return CSystemResourceUtils::getWorkPathTotalSize(); }
uint32_t sys_available() { return CSystemResourceUtils::getWorkPathAvailableSize(); }
uint32_t sys_work_used() { return CSystemResourceUtils::getWorkPathUsedSize(); }
uint32_t sys_used_for(const char* dir) { return CSystemResourceUtils::getUsedSizeForPathSysApi(dir); }
const CVodFileStorage::SizeProbe kSystemProbe{sys_total, sys_available, sys_work_used, sys_used_for};
std::atomic<const CVodFileStorage::SizeProbe*> g_probe{&kSystemProbe};

// The cache the comm thread's jobs may use: the live one, with the serial its jobs carry.
// A job holds this lock while it runs, so the cache cannot go away under it.
std::mutex& life_mutex() {
  static std::mutex m;
  return m;
}
// Both are guarded by life_mutex(). When a job's serial differs from that of the live cache, the
// job was queued by a cache that is gone or replaced, and it leaves the live one alone.
CVodFileStorage* g_live = nullptr;
uint32_t g_serial = 0;

// Copies up to max characters, stopping at "&" (texts may point into a query string).
void copy_item_text(char* dst, uint32_t max, const char* src) {
  uint32_t i = 0;
  // The zero byte follows up to max characters, so dst needs max + 1 bytes. From "AB12&x=1" the
  // copy is AB12.
  for (; src[i] != '\0' && src[i] != '&' && i < max; ++i) dst[i] = src[i];
  dst[i] = '\0';
}

// areaNums counts the runs of neighbouring stored blocks; bit n itself is not read. A block with
// no stored neighbour opens a run, one with both neighbours joins two runs, and one with a single
// neighbour just lengthens a run. With 3 and 5 stored, adding 4 takes the count from 2 to 1.
void update_area_on_store(MFileResNode& r, uint32_t n) {
  bool left = n > 0 && r.blockSet.get_bit(n - 1);
  bool right = n + 1 < r.blockCount && r.blockSet.get_bit(n + 1);
  if (!left && !right) {
    r.areaNums = static_cast<uint16_t>(r.areaNums + 1);
  } else if (left && right) {
    if (r.areaNums > 1) r.areaNums = static_cast<uint16_t>(r.areaNums - 1);
  }
}

// The reverse of update_area_on_store: losing a block between two stored ones splits the run. With
// 3, 4 and 5 stored, losing 4 takes the count from 1 to 2, while losing 3 leaves it at 1.
void update_area_on_loss(MFileResNode& r, uint32_t n) {
  bool left = n > 0 && r.blockSet.get_bit(n - 1);
  bool right = n + 1 < r.blockCount && r.blockSet.get_bit(n + 1);
  if (left && right) {
    r.areaNums = static_cast<uint16_t>(r.areaNums + 1);
  } else if (!left && !right) {
    if (r.areaNums > 1) r.areaNums = static_cast<uint16_t>(r.areaNums - 1);
  }
}

}  // namespace

// Allocated with QZ_ZALLOC and holding its own copy of the block in data. save_block_done releases
// both with free_ex, whatever the result.
struct CVodFileStorage::SaveJob {
  uint32_t serial;
  uint8_t hash[20];
  uint32_t n;
  uint32_t len;
  uint8_t* data;
};

// Names the item by its hash and not by a node pointer, because the node may be deleted before the
// job runs. The analysis uses the same struct for its serial and leaves the hash at zero.
struct CVodFileStorage::RecordJob {
  uint32_t serial;
  uint8_t hash[20];
};

// Carries a finished path, since the node has left the list by the time its directory is deleted.
struct CVodFileStorage::RemoveJob {
  uint32_t serial;
  char path[kPathSize];
};

// The pointer alone is kept, so a probe passed in has to outlive its use here. Null brings back
// the system figures.
void CVodFileStorage::setSizeProbe(const SizeProbe* probe) { g_probe.store(probe ? probe : &kSystemProbe); }

void CVodFileStorage::setEventSink(event_sink_fn sink) { g_eventSink.store(sink); }

CVodFileStorage::CVodFileStorage() {
  // The object constructed last becomes the live one; jobs queued by an earlier object then fail
  // the serial check.
  std::lock_guard<std::mutex> g(life_mutex());
  serial_ = ++g_serial;
  g_live = this;
}

// quitting_ is set before life_mutex() is asked for, because a running analysis holds that lock
// and would otherwise go through the whole root first. The records are written after that, when no
// job can change the list any more, so they hold the final state.
CVodFileStorage::~CVodFileStorage() {
  quitting_.store(true);
  {
    // Waits for a job that is running; later jobs find no cache and do nothing.
    std::lock_guard<std::mutex> g(life_mutex());
    // A newer cache may have taken over g_live already, and it must stay registered.
    if (g_live == this) g_live = nullptr;
  }
  close();
  lock_.lock();
  for (MFileResNode* r = resources_.front(); r; r = resources_.next(r)) CVodCacheFiles::writeRecord(root_.c_str(), *r);
  free_all();
  lock_.unlock();
}

void CVodFileStorage::free_all() {
  while (MFileResNode* r = resources_.pop_front()) delete r;
}

// ---- configuration ----

int CVodFileStorage::set_dir_root(const char* root) {
  if (root == nullptr || root[0] == '\0') {
    QZ_LOG_LEVEL_ERR(1, "root dir is not set");
    return 0;
  }
  std::string r(root);
  if (r.back() != '/') r += '/';
  // Every path of the cache must fit its buffer: a longer root is refused outright.
  if (r.size() > kMaxRootLen) {
    QZ_LOG_LEVEL_ERR(1, "root dir is too long:%u", static_cast<unsigned>(r.size()));
    return 0;
  }
  {
    std::lock_guard<std::mutex> g(root_mutex());
    process_root() = r;
  }
  lock_.lock();
  root_ = r;
  lock_.unlock();
  return CVodCacheFiles::makeDir(r.c_str());
}

int set_vod_file_storage_dir(const char* root) { return CVodFileStorage::instance()->set_dir_root(root); }

// The space figures are read by the comm thread's block writes under the lock; the main
// thread writes them under it too.
void CVodFileStorage::set_max_storage_size_percent(uint8_t percent) {
  // The new percentage takes effect at the next refresh_sizes(), where allowedSize_ is worked out.
  // minFree_, in contrast, is compared directly and counts from the next block on.
  lock_.lock();
  percent_ = percent;
  lock_.unlock();
}

void CVodFileStorage::set_min_free_storage_size(uint32_t mib) {
  lock_.lock();
  minFree_ = mib == 0 ? kDefaultMinFree : mib;
  lock_.unlock();
}

void CVodFileStorage::setCatchUpExpiredDays(uint16_t days) {
  lock_.lock();
  catchUpDays_ = days == 0 ? kDefaultCatchUpDays : days;
  lock_.unlock();
}

// save_block lets the first count blocks of an MPT item past the soft space limits. A new value
// applies to blocks written from then on.
void CVodFileStorage::setPreloadMaxBlockNum(uint32_t count) {
  g_preload.store(count);
  QZ_LOG_LEVEL_ERR(6, "preload num:%u", count);
}

uint32_t CVodFileStorage::getPreloadMaxBlockNum() { return g_preload.load(); }

// ---- life ----

int CVodFileStorage::start_work(qz_select_reactor* reactor) {
  lock_.lock();
  if (root_.empty()) {
    std::lock_guard<std::mutex> g(root_mutex());
    root_ = process_root();
  }
  bool noRoot = root_.empty();
  lock_.unlock();
  if (noRoot) {
    QZ_LOG_LEVEL_ERR(1, "root dir is not set");
    return 0;
  }
  close();  // a second start keeps one timer
  sizePeriod_.reset();
  set_reactor(reactor);
  // Cleared before refresh_sizes(), which then measures the whole work path instead of adding up
  // the directories of a list that is not filled yet.
  analysed_.store(0);
  uint32_t total = g_probe.load()->total();
  lock_.lock();
  totalSize_ = total;
  lock_.unlock();
  refresh_sizes();
  auto* job = new RecordJob{serial_, {0}};
  CAsyncJobMng::instance()->push_job(do_analyse, [](void* a, uint32_t) { delete static_cast<RecordJob*>(a); }, job,
                                     kAnalyseDeadlineMs);
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTimerMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "MFileStorage,registor timer!");
    return 0;
  }
  timerOn_ = true;
  return 1;
}

// Can be called repeatedly: timerOn_ keeps the timer from being cancelled twice.
void CVodFileStorage::close() {
  if (timerOn_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  timerOn_ = false;
}

uint32_t CVodFileStorage::now_sec() const { return static_cast<uint32_t>(qz_time_sec()); }

// The static entry for the job queue finds the object through g_live and not through a pointer in
// the job, since the object may be gone when the job runs. The other job entries follow the same
// pattern.
uint32_t CVodFileStorage::do_analyse(void* arg) {
  auto* job = static_cast<RecordJob*>(arg);
  std::lock_guard<std::mutex> g(life_mutex());
  if (g_live == nullptr || g_live->serial_ != job->serial) return 1;
  g_live->analyse();
  return 0;
}

// Turns the item directories that analyseDir accepts into nodes. The disk work runs without lock_,
// so channels can create records meanwhile; the lock is taken for short lookups and for putting a
// result into the list.
void CVodFileStorage::analyse() {
  QZ_LOG_LEVEL_ERR(6, "start analyse dir");
  lock_.lock();
  std::string root = root_;
  uint32_t days = catchUpDays_;
  lock_.unlock();
  int taken = 0;
  if (DIR* d = ::opendir(root.c_str())) {
    while (struct dirent* e = ::readdir(d)) {
      // A cache being destroyed waits for this job: it ends at the next item.
      if (quitting_.load()) break;
      const char* name = e->d_name;
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
      // Item directories are named by the hash as text, so a name of another length is passed over
      // before lstat is needed.
      if (std::strlen(name) != CVodCacheFiles::kHashTextLen) continue;
      std::string path = root + name;
      struct stat st;
      // lstat does not follow a symbolic link, so a link to a directory fails S_ISDIR and is
      // skipped.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      uint8_t hash[20];
      bool inUse = false;
      if (CVodCacheFiles::hashFromText(name, hash)) {
        lock_.lock();
        // An item is in use when a channel has created its record or when note_saved has entered
        // its name. The second case covers an item whose index or CDN files were saved in this
        // session before it had a record.
        inUse = find_locked(hash) != nullptr || savedItems_.count(name) != 0;
        lock_.unlock();
      }
      MFileResNode* node = nullptr;
      if (CVodCacheFiles::analyseDir(root.c_str(), name, days, now_sec(), &node, inUse) != CVodCacheFiles::kTaken)
        continue;
      ++taken;
      lock_.lock();
      // Looked up again, because the lock was free during analyseDir and a channel may have
      // created the record in between. A second node for one hash must not enter the list.
      MFileResNode* r = find_locked(node->resHash);
      if (r != nullptr) {
        // A channel created the record before the analysis reached its directory.
        r->hashV = node->hashV;
        r->blockSize = node->blockSize;
        r->cacheType = node->cacheType;
        r->areaNums = node->areaNums;
        r->minAreaBks = node->minAreaBks;
        r->lastVisit = node->lastVisit;
        r->totalLen = node->totalLen;
        r->downLen = node->downLen;
        // Rebuilt only when the block count changes: with the same count the set keeps the marks
        // of blocks whose writes are still queued, and pushBlock goes on refusing duplicates of
        // them.
        if (r->blockCount != node->blockCount) r->pendingSet.init(node->blockCount, false);
        r->blockCount = node->blockCount;
        r->readyBlocks = node->readyBlocks;
        r->solution = node->solution;
        r->requestMethod = node->requestMethod;
        r->blockSet.reset(node->blockSet, false);
        r->recordSaved = node->recordSaved;
        r->resVodType = node->resVodType;
        r->pushedBlocks = r->readyBlocks;
        // Added and not replaced, because the live record may have counted operations of its own
        // before the analysis reached it.
        r->readOps += node->readOps;
        r->writeOps += node->writeOps;
        r->shareTimes += node->shareTimes;
        if (node->lastShareMs > r->lastShareMs) r->lastShareMs = node->lastShareMs;
        char hex[41];
        CVodCacheFiles::hashToText(r->resHash, hex);
        QZ_LOG_LEVEL_ERR(6, "fstorage,analyse slower than start chan with the same res:%s[%u,%u,%u],solution:%d", hex,
                         static_cast<unsigned>(r->blockCount), static_cast<unsigned>(r->readyBlocks),
                         static_cast<unsigned>(r->areaNums), static_cast<int>(r->solution));
        delete node;
      } else {
        // The list takes over the node; remove_node_locked or free_all deletes it later.
        resources_.push_front(node);
      }
      lock_.unlock();
    }
    ::closedir(d);
  }
  lock_.lock();
  savedItems_.clear();
  lock_.unlock();
  // Set after the list is filled, with release order, so a thread that reads it with acquire order
  // and sees 1 also sees the nodes.
  analysed_.store(1, std::memory_order_release);
  QZ_LOG_LEVEL_ERR(6, "analyse dir ok!%d", taken);
}

// Removal and measurement are tied together by removalState_: queue_remove_dir sets 0,
// remove_dir_done sets 1, the next tick measures the space and sets 2, and state 2 is needed for
// an eviction. This lets the figures catch up with one eviction before the next is decided, and a
// tick evicts one item at most.
int CVodFileStorage::handle_timeout(void*) {
  // A total below this limit is measured again on each tick, without waiting for kSizePeriodMs to
  // pass.
  if (totalSize_ < kAbnormalTotalMib) {
    QZ_LOG_LEVEL_ERR(6, "total size:%u is abnormal, recalculate", totalSize_);
    refresh_sizes();
  }
  if (analysed() && logPeriod_.timeout(kLogPeriodMs)) sendLocalResToLogServer();
  if (sizePeriod_.expired(kSizePeriodMs)) {
    refresh_sizes();
    sizePeriod_.reset();
  }
  if (removalState_.load() == 1) {
    refresh_sizes();
    sizePeriod_.reset();
    removalState_.store(2);
  }
  if (removalState_.load() == 2) {
    if (autoUse_ >= allowedSize_ || freeSize_ <= minFree_ || resourceCount() >= kEvictCount) {
      clear_worst_resource(false);
    }
  }
  if (windowPeriod_.timeout(kWindowPeriodMs)) {
    lock_.lock();
    // writesMinute_ is the running sum of the windows: the oldest count leaves it, the others move
    // down one place and slot 5 starts at zero for new writes. With 4, 0, 2, 1, 0, 3 the sum falls
    // from 10 to 6 and the windows become 0, 2, 1, 0, 3, 0.
    writesMinute_ -= writeWindows_[0];
    std::memmove(writeWindows_, writeWindows_ + 1, sizeof writeWindows_ - sizeof writeWindows_[0]);
    writeWindows_[5] = 0;
    lock_.unlock();
  }
  return 0;
}

// Measures first and then stores the figures together under lock_, so save_block does not meet a
// new free size beside an old limit. The limit is a percentage of the cache's own use plus the
// free space, so it does not shrink as the cache fills the disk: at 50 percent, 300 MiB used and
// 700 free give 500, and so do 600 used and 400 free.
void CVodFileStorage::refresh_sizes() {
  const SizeProbe* probe = g_probe.load();
  uint32_t total = probe->total();
  uint32_t freeMib = probe->available();
  uint64_t used = 0;
  // The last figures are carried over while the list is incomplete; workUsed() then supplies the
  // used space for the limit.
  uint32_t autoUse = autoUse_, userUse = userUse_;
  if (analysed()) {
    // The directories are listed under the lock and measured without it.
    std::vector<std::pair<std::string, uint8_t>> dirs;
    lock_.lock();
    for (MFileResNode* r = resources_.front(); r; r = resources_.next(r)) {
      char hex[41];
      CVodCacheFiles::hashToText(r->resHash, hex);
      dirs.emplace_back(root_ + hex, r->cacheType);
    }
    lock_.unlock();
    autoUse = 0, userUse = 0;
    for (const auto& d : dirs) {
      if (d.second == MFileResNode::kAutoCache) autoUse += probe->usedForPath(d.first.c_str());
      else if (d.second == MFileResNode::kUserCache) userUse += probe->usedForPath(d.first.c_str());
    }
    used = static_cast<uint64_t>(autoUse) + userUse;
  } else {
    used = probe->workUsed();
  }
  lock_.lock();
  totalSize_ = total;
  freeSize_ = freeMib;
  autoUse_ = autoUse;
  userUse_ = userUse;
  // In 64 bits: the sum of large file systems times a percentage of up to 255 overflows 32.
  uint64_t allowed = (used + freeMib) * percent_ / 100;
  if (allowed > 0xFFFFFFFFull) allowed = 0xFFFFFFFFull;
  // A limit of 0, from a percentage of 0 or from no measured space, would put the automatic cache
  // over its limit at once, so the default is used.
  allowedSize_ = allowed == 0 ? kDefaultAllowedMib : static_cast<uint32_t>(allowed);
  lock_.unlock();
}

// ---- resources ----

MFileResNode* CVodFileStorage::find_locked(const uint8_t* hash) {
  if (hash == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "find resource, param is null");
    return nullptr;
  }
  uint32_t h = P2PUtils::calHaskV(hash, 20, 0);
  for (MFileResNode* r = resources_.front(); r; r = resources_.next(r)) {
    if (r->hashV == h && std::memcmp(r->resHash, hash, 20) == 0) return r;
  }
  return nullptr;
}

// The pointer is to the list's own node and stays valid only until that node is removed by an
// eviction, a change of state or remove_chan_node_and_data.
MFileResNode* CVodFileStorage::get_resource(const uint8_t* hash) {
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  lock_.unlock();
  return r;
}

// Fills out with pointers to the live nodes, not copies, up to max. kind 1 selects VOD items and 2
// catch-up items, and another value selects neither; withRequestItems adds the request items in
// each case.
uint32_t CVodFileStorage::get_resources(MFileResNode** out, uint32_t max, uint32_t kind, bool withRequestItems) {
  if (!analysed() || out == nullptr) return 0;
  uint32_t n = 0;
  lock_.lock();
  for (MFileResNode* r = resources_.front(); r && n < max; r = resources_.next(r)) {
    bool take = (withRequestItems && r->resVodType == MFileResNode::kRequestItem) ||
                (kind == 1 && r->resVodType == MFileResNode::kVodItem) ||
                (kind == 2 && r->resVodType == MFileResNode::kCatchUpItem);
    if (take) out[n++] = r;
  }
  lock_.unlock();
  return n;
}

uint32_t CVodFileStorage::resourceCount() {
  lock_.lock();
  uint32_t n = static_cast<uint32_t>(resources_.count);
  lock_.unlock();
  return n;
}

// When the hash is known, the existing node is returned untouched, whatever the other arguments
// say, so the call can be repeated for one item. Otherwise a new node enters the list and its
// directory is made. Null means a null hash, a block count out of range or bit sets that could not
// be set up.
MFileResNode* CVodFileStorage::create_resource(const uint8_t* hash, uint32_t blockCount, uint32_t blockSize,
                                               uint64_t totalLen, const char* ttNum, const char* netDisk,
                                               uint8_t solution) {
  if (hash == nullptr) return nullptr;
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  if (r != nullptr) {
    lock_.unlock();
    return r;
  }
  // The record keeps the count in 16 bits and refuses 0 on reading.
  if (blockCount == 0 || blockCount > 0xFFFF) {
    lock_.unlock();
    QZ_LOG_LEVEL_ERR(1, "create resource, wrong block count:%u", blockCount);
    return nullptr;
  }
  // The unique_ptr deletes the node on the early return below; release() hands it to the list once
  // it is complete.
  std::unique_ptr<MFileResNode> node(new MFileResNode());
  std::memcpy(node->resHash, hash, 20);
  node->hashV = P2PUtils::calHaskV(hash, 20, 0);
  node->solution = solution;
  node->requestMethod = solution == 1 ? 1 : 0;
  node->blockCount = static_cast<uint16_t>(blockCount);
  node->blockSize = blockSize;
  node->totalLen = totalLen;
  node->downLen = 0;
  if (!node->blockSet.init(blockCount, false) || !node->pendingSet.init(blockCount, false)) {
    lock_.unlock();
    return nullptr;
  }
  if (ttNum != nullptr) {
    copy_item_text(node->resTtNum, MFileResNode::kTtNumChars, ttNum);
  } else {
    QZ_LOG_LEVEL_ERR(1, "tt num is not passed");
    copy_item_text(node->resTtNum, MFileResNode::kTtNumChars, "unkonwTT");
  }
  if (netDisk != nullptr) {
    copy_item_text(node->resNetDisk, MFileResNode::kNetDiskChars, netDisk);
  } else {
    QZ_LOG_LEVEL_ERR(1, "net disk is not passed");
    copy_item_text(node->resNetDisk, MFileResNode::kNetDiskChars, "unkonwDisk");
  }
  r = node.release();
  resources_.push_front(r);
  char hex[41], dir[kPathSize];
  CVodCacheFiles::hashToText(hash, hex);
  if (CVodCacheFiles::resourceDir(dir, root_.c_str(), hex)) CVodCacheFiles::makeDir(dir);
  lock_.unlock();
  return r;
}

int CVodFileStorage::create_resource_dir(const uint8_t* hash) {
  if (hash == nullptr) return 0;
  char hex[41], dir[kPathSize];
  CVodCacheFiles::hashToText(hash, hex);
  lock_.lock();
  int made = CVodCacheFiles::resourceDir(dir, root_.c_str(), hex) ? CVodCacheFiles::makeDir(dir) : 0;
  if (MFileResNode* r = find_locked(hash)) r->readOps += 1;
  lock_.unlock();
  return made;
}

// Returns 1 while the item is still in the list, and 0 when it is unknown or was removed here.
// Closing drops an auto-cached item with fewer than kCloseKeepBlocks ready blocks, and
// kClosedAfterRequest drops an auto-cached item however much it holds. User-cached items survive
// both.
int CVodFileStorage::change_resource_state(const uint8_t* hash, uint8_t state) {
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  if (r == nullptr) {
    lock_.unlock();
    return 0;
  }
  r->state = state;
  uint32_t now = now_sec();
  r->lastVisit = now;
  int result = 1;
  bool writeRecord = false, remove = false;
  switch (state) {
    case MFileResNode::kInPlay:
      break;
    case MFileResNode::kClosed:
      if (r->cacheType == MFileResNode::kAutoCache && r->readyBlocks < kCloseKeepBlocks) {
        remove = true;
      } else {
        r->lastVisit = now - 5;
        writeRecord = true;
      }
      break;
    case MFileResNode::kClosedAfterRequest:
      if (r->cacheType == MFileResNode::kAutoCache) {
        remove = true;
      } else {
        r->lastVisit = now - 5;
      }
      break;
    case MFileResNode::kSharing:
      r->lastVisit = now - 5;
      writeRecord = true;
      break;
    default:
      r->lastVisit = now - 5;
      break;
  }
  uint8_t h[20];
  // Copied before the node is deleted, since the jobs below need the hash and the argument may
  // point into that very node.
  std::memcpy(h, r->resHash, 20);
  if (remove) {
    remove_node_locked(r);
    result = 0;
  }
  lock_.unlock();
  if (remove) queue_remove_dir(h);
  if (writeRecord) queue_record_write(h);
  return result;
}

// The caller holds lock_ and must not use the node pointer afterwards.
void CVodFileStorage::remove_node_locked(MFileResNode* node) {
  resources_.erase(node);
  if (resources_.count < 0) resources_.count = 0;
  delete node;
}

void CVodFileStorage::remove_chan_node_and_data(const uint8_t* hash) {
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  if (r == nullptr) {
    lock_.unlock();
    return;
  }
  uint8_t h[20];
  std::memcpy(h, r->resHash, 20);
  remove_node_locked(r);
  lock_.unlock();
  queue_remove_dir(h);
}

// Deletes nothing itself: the items become auto-cached, so refresh_sizes counts them as automatic
// use and clear_worst_resource may choose them from then on.
void CVodFileStorage::removeAllResourcesUserCached() {
  lock_.lock();
  for (MFileResNode* r = resources_.front(); r; r = resources_.next(r)) r->cacheType = MFileResNode::kAutoCache;
  lock_.unlock();
}

void CVodFileStorage::setServerInfo(const uint8_t* hash, const uint8_t* mediaId, uint64_t svrId, const uint8_t* ckSum,
                                    uint32_t value, uint32_t status, const char* desc) {
  lock_.lock();
  if (MFileResNode* r = find_locked(hash)) {
    r->cgSvrId = svrId;
    // A null ckSum leaves the stored checksum as it was, while a null desc clears the text. The
    // media id is passed on for request items alone; other items get null.
    if (ckSum != nullptr) std::memcpy(r->cgCkSum, ckSum, 16);
    r->serverValue = value;
    r->serverStatus = status;
    r->cgSvrDesc = desc != nullptr ? desc : "";
    r->setMediaId(mediaId != nullptr && r->resVodType == MFileResNode::kRequestItem ? mediaId : nullptr);
  }
  lock_.unlock();
}

void CVodFileStorage::updateShareBlockCount(const uint8_t* hash, uint32_t count) {
  lock_.lock();
  if (MFileResNode* r = find_locked(hash)) r->sharedBlocks = count;
  lock_.unlock();
}

void CVodFileStorage::updateShareBlockTime(const uint8_t* hash, uint32_t times, uint64_t lastShareMs) {
  lock_.lock();
  if (MFileResNode* r = find_locked(hash)) {
    r->shareTimes = times;
    r->lastShareMs = lastShareMs;
  }
  lock_.unlock();
}

// The caller holds lock_, as catchUpDays_ is read here. The higher the value, the longer an item
// stays; an expired catch-up item is worth 0. A closed, auto-cached item visited 2 hours ago, with
// 60 of 100 blocks in 7 areas, gets 1000 for its age, 500 for 60 percent and 750 for its areas:
// 2250.
uint32_t CVodFileStorage::calc_store_value(const MFileResNode& r, uint32_t nowSec) const {
  // A lastVisit ahead of now (the clock was set back) is age 0, not a wrapped huge age.
  uint32_t age = nowSec > r.lastVisit ? nowSec - r.lastVisit : 0;
  // Multiplied in 64 bits: 65535 days are 5662224000 seconds, more than a uint32_t holds.
  if (r.resVodType == MFileResNode::kCatchUpItem && static_cast<uint64_t>(age) >= uint64_t(catchUpDays_) * 86400u)
    return 0;
  uint32_t v = r.cacheType == MFileResNode::kUserCache ? kUserValue : 0;
  if (r.state == MFileResNode::kInPlay) v += 10000;
  if (age <= 43200) v += 1000;
  else if (age <= 86400) v += 400;
  else if (age <= 259200) v += 200;
  else if (age <= 604800) v += 100;
  if (r.blockCount != 0 && r.readyBlocks != 0) {
    uint32_t pct = static_cast<uint32_t>(r.readyBlocks) * 100u / r.blockCount;
    if (pct >= 90) v += 1000;
    else if (pct >= 50) v += 500;
    else if (pct >= 20) v += 200;
    else if (pct >= 5) v += 100;
  }
  if (r.areaNums <= 5) v += 1000;
  else if (r.areaNums <= 20) v += 750;
  else if (r.areaNums <= 50) v += 500;
  else if (r.areaNums <= 100) v += 250;
  return v;
}

uint32_t CVodFileStorage::get_store_value(const uint8_t* hash) {
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  uint32_t v = r != nullptr ? calc_store_value(*r, now_sec()) : 0;
  lock_.unlock();
  return v;
}

int64_t CVodFileStorage::get_visit_internal(const uint8_t* hash) {
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  // Subtracted as signed 64-bit values, so a clock that was set back gives a negative number and
  // not a huge wrapped one.
  int64_t v = r != nullptr ? static_cast<int64_t>(now_sec()) - static_cast<int64_t>(r->lastVisit) : -1;
  lock_.unlock();
  return v;
}

// Removes the item of lowest value and returns whether there was one. The first pass looks at
// catch-up items alone and the second at all kinds, if the first found none, so a catch-up item
// goes even before a VOD item of lower value. Without force and without a shortage, only closed
// items are candidates.
bool CVodFileStorage::clear_worst_resource(bool force) {
  lock_.lock();
  bool forced = force || static_cast<uint32_t>(resources_.count) >= kEvictCount || freeSize_ <= minFree_ ||
                autoUse_ >= allowedSize_;
  uint32_t now = now_sec();
  MFileResNode* chosen = nullptr;
  for (int pass = 0; pass < 2 && chosen == nullptr; ++pass) {
    uint32_t best = kUserValue;
    for (MFileResNode* r = resources_.front(); r; r = resources_.next(r)) {
      // The item being watched and the items the user cached are never evicted.
      if (r->state == MFileResNode::kInPlay || r->cacheType == MFileResNode::kUserCache) continue;
      if (!forced && r->state != MFileResNode::kClosed && r->state != MFileResNode::kClosedAfterRequest) continue;
      if (pass == 0 && r->resVodType != MFileResNode::kCatchUpItem) continue;
      uint32_t v = calc_store_value(*r, now);
      // The strict comparison keeps the first of several equal items in list order, and the
      // starting value shuts out items worth kUserValue or more.
      if (v < best) {
        best = v;
        chosen = r;
      }
    }
  }
  if (chosen == nullptr) {
    lock_.unlock();
    return false;
  }
  uint8_t h[20];
  std::memcpy(h, chosen->resHash, 20);
  remove_node_locked(chosen);
  lock_.unlock();
  queue_remove_dir(h);
  return true;
}

// ---- jobs ----

void CVodFileStorage::queue_record_write(const uint8_t* hash) {
  auto* job = new RecordJob{serial_, {0}};
  std::memcpy(job->hash, hash, 20);
  // save_record_done deletes the job, so it must not be touched here after this call.
  CAsyncJobMng::instance()->push_job(do_save_record, save_record_done, job, kRecordDeadlineMs);
}

uint32_t CVodFileStorage::do_save_record(void* arg) {
  auto* job = static_cast<RecordJob*>(arg);
  std::lock_guard<std::mutex> g(life_mutex());
  if (g_live == nullptr || g_live->serial_ != job->serial) return 1;
  g_live->save_record(job->hash);
  return 0;
}

void CVodFileStorage::save_record_done(void* arg, uint32_t) { delete static_cast<RecordJob*>(arg); }

void CVodFileStorage::save_record(const uint8_t* hash) {
  lock_.lock();
  if (MFileResNode* r = find_locked(hash)) {
    // A failed write leaves recordSaved as it was; while it is 0, save_block tries the record
    // again with the next stored block.
    if (CVodCacheFiles::writeRecord(root_.c_str(), *r) == 0) r->recordSaved = 1;
  }
  lock_.unlock();
}

void CVodFileStorage::queue_remove_dir(const uint8_t* hash) {
  auto* job = new RemoveJob{serial_, {0}};
  char hex[41];
  CVodCacheFiles::hashToText(hash, hex);
  lock_.lock();
  // The path is finished here under the lock, so a later change of the root does not redirect the
  // deletion.
  bool ok = CVodCacheFiles::resourceDir(job->path, root_.c_str(), hex);
  lock_.unlock();
  if (!ok) {
    delete job;
    return;
  }
  // Holds evictions back until remove_dir_done reports. The early return above leaves the state
  // alone, since without a job nothing would move it on from 0.
  removalState_.store(0);
  CAsyncJobMng::instance()->push_job(do_remove_dir, remove_dir_done, job, kRemoveDeadlineMs);
}

uint32_t CVodFileStorage::do_remove_dir(void* arg) {
  auto* job = static_cast<RemoveJob*>(arg);
  std::lock_guard<std::mutex> g(life_mutex());
  if (g_live == nullptr || g_live->serial_ != job->serial) return 1;
  return CVodCacheFiles::removeDir(job->path) == 0 ? 0 : 1;
}

// State 1 is set after a failed removal too; otherwise removalState_ would stay 0 and
// handle_timeout would stop evicting.
void CVodFileStorage::remove_dir_done(void* arg, uint32_t) {
  auto* job = static_cast<RemoveJob*>(arg);
  {
    std::lock_guard<std::mutex> g(life_mutex());
    if (g_live != nullptr && g_live->serial_ == job->serial) g_live->removalState_.store(1);
  }
  delete job;
}

// ---- blocks ----

void CVodFileStorage::pushBlock(const uint8_t* hash, uint32_t n, const uint8_t* data, uint32_t len) {
  if (hash == nullptr || data == nullptr || len == 0) return;
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  if (r == nullptr || n >= r->blockCount || r->blockSet.get_bit(n) || r->pendingSet.get_bit(n)) {
    lock_.unlock();
    return;
  }
  // An MPT block of another length would be thrown away by the next analysis and refused
  // by every load: it is never stored.
  if (r->isMpt() && len != CVodCacheFiles::mptBlockLen(r->blockSize, r->blockCount, r->totalLen, n)) {
    lock_.unlock();
    QZ_LOG_LEVEL_ERR(1, "async save block, wrong block size, tsIdx:%u, tsLen:%u", n, len);
    return;
  }
  r->pushedBlocks = static_cast<uint16_t>(r->pushedBlocks + 1);
  r->pendingSet.set_bit(n);
  lock_.unlock();
  auto* job = static_cast<SaveJob*>(QZ_ZALLOC(sizeof(SaveJob)));
  if (job == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "out of memory(alloc for res ts) in save block, tsIdx:%u, tsLen:%u", n, len);
  } else {
    job->data = static_cast<uint8_t*>(QZ_MALLOC(len));
    if (job->data == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "out of memory(alloc for ts data) in save block, tsIdx:%u, tsLen:%u", n, len);
      free_ex(job);
      job = nullptr;
    }
  }
  if (job == nullptr) {
    lock_.lock();
    // Takes back the pending mark and the count; the node is looked up again since it may have
    // been removed while the lock was free.
    if (MFileResNode* again = find_locked(hash)) {
      again->pendingSet.clear_bit(n);
      if (again->pushedBlocks > 0) again->pushedBlocks = static_cast<uint16_t>(again->pushedBlocks - 1);
    }
    lock_.unlock();
    return;
  }
  job->serial = serial_;
  std::memcpy(job->hash, hash, 20);
  job->n = n;
  job->len = len;
  std::memcpy(job->data, data, len);
  CAsyncJobMng::instance()->push_job(do_save_block, save_block_done, job, kSaveDeadlineMs);
}

uint32_t CVodFileStorage::do_save_block(void* arg) {
  auto* job = static_cast<SaveJob*>(arg);
  if (job == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "async save block, param is NULL");
    return kNoJob;
  }
  std::lock_guard<std::mutex> g(life_mutex());
  if (g_live == nullptr || g_live->serial_ != job->serial) return kNoResource;
  return g_live->save_block(*job);
}

void CVodFileStorage::save_block_done(void* arg, uint32_t result) {
  auto* job = static_cast<SaveJob*>(arg);
  if (job == nullptr) return;
  if (result != kSaved) {
    QZ_LOG_LEVEL_ERR(6, "async save block,fail to save bk!tsIdx:%u,result:%u", job->n, result);
    // The block may be handed over again.
    std::lock_guard<std::mutex> g(life_mutex());
    if (g_live != nullptr && g_live->serial_ == job->serial) {
      g_live->lock_.lock();
      if (MFileResNode* r = g_live->find_locked(job->hash)) {
        // save_block clears the pending bit itself once a block is marked stored. A bit still set
        // here means the block was not, and its share of pushedBlocks is taken back.
        if (r->pendingSet.get_bit(job->n)) {
          r->pendingSet.clear_bit(job->n);
          if (r->pushedBlocks > 0) r->pushedBlocks = static_cast<uint16_t>(r->pushedBlocks - 1);
        }
      }
      g_live->lock_.unlock();
    }
  }
  free_ex(job->data);
  free_ex(job);
}

void CVodFileStorage::send_event(int code, const char* name) { notifyReceverEvent(code, name, nullptr); }

// Works in three steps: decide under lock_ whether there is room, write the file without the lock,
// then lock again and mark the block. Lookups by other threads therefore do not wait for the disk,
// and the bit is set only after the whole file has been written.
uint32_t CVodFileStorage::save_block(const SaveJob& job) {
  lock_.lock();
  MFileResNode* r = find_locked(job.hash);
  if (r == nullptr) {
    lock_.unlock();
    QZ_LOG_LEVEL_ERR(1, "async save block, get res failed!");
    return kNoResource;
  }
  if (job.n >= r->blockCount || r->blockSet.get_bit(job.n)) {
    // A block that is stored already counts as saved and just loses its pending mark. The number
    // can lie past the end when the analysis changed the block count after the push.
    if (job.n < r->blockCount) r->pendingSet.clear_bit(job.n);
    lock_.unlock();
    return kSaved;
  }
  // These blocks pass the soft limits: with 4 preload blocks and 100 in all, they are 0 to 3 and
  // 99. The floor kFloorMib applies to them as well.
  bool exempt = r->isMpt() && (job.n < g_preload.load() || job.n + 1 == r->blockCount);
  int event = 0;
  const char* eventName = nullptr;
  uint32_t refused = kSaved;
  if (r->cacheType == MFileResNode::kAutoCache) {
    // The figures are those of the last refresh_sizes(), so blocks written since then are not
    // counted in them yet.
    if (!exempt && (autoUse_ >= allowedSize_ || freeSize_ <= minFree_)) {
      event = 8194, eventName = "autoCache", refused = kAutoFull;
    }
  } else if (r->cacheType == MFileResNode::kUserCache) {
    if (!exempt && freeSize_ <= minFree_) event = 8195, eventName = "userCache", refused = kUserFull;
  } else {
    refused = kWrongCacheType;
  }
  if (refused == kSaved && freeSize_ <= kFloorMib) event = 8195, eventName = "leftCache", refused = kDiskFloor;
  // The flag follows the soft limits: a refusal at the floor or for a wrong cache type leaves it
  // as it was.
  if (refused == kAutoFull || refused == kUserFull) spaceFlag_.store(0);
  if (refused == kSaved) spaceFlag_.store(1);
  char path[kPathSize];
  if (refused == kSaved && !CVodCacheFiles::blockPath(path, root_.c_str(), job.hash, job.n)) {
    QZ_LOG_LEVEL_ERR(1, "async save block, root dir is NULL");
    refused = kDiskFloor;
  }
  lock_.unlock();
  if (refused == kWrongCacheType) QZ_LOG_LEVEL_ERR(1, "async save block, wrong cache type!");
  // The sink is called with lock_ released, so it may use methods that take it. life_mutex() is
  // still held by do_save_block, so the sink must not create or destroy a cache.
  if (event != 0) send_event(event, eventName);
  if (refused != kSaved) return refused;

  uint32_t written = 0;
  int w = CVodCacheFiles::writeFileAtomic(path, job.data, job.len, &written);
  // Only -1, the failure to open the file, gets a second try; another failure is reported below as
  // a short write.
  if (w == -1) {
    // The item's directory went (removed by hand, or by an analysis that ran before the
    // item had its record): it is made again.
    char* slash = std::strrchr(path, '/');
    *slash = '\0';
    CVodCacheFiles::makeDir(path);
    *slash = '/';
    w = CVodCacheFiles::writeFileAtomic(path, job.data, job.len, &written);
  }
  if (w == -1) {
    QZ_LOG_LEVEL_ERR(1, "async save block, open file:%s failed!", path);
    return kOpenFailed;
  }
  if (w != 0) {
    // Nothing partial carries the block's name, and the block stays unmarked.
    QZ_LOG_LEVEL_ERR(1, "async save block,fail to write-file!tsIdx:%u,len[%u,%u]", job.n, written, job.len);
    return kShortWrite;
  }

  lock_.lock();
  // The earlier pointer is not used after the gap: the item may have been evicted during the
  // write, and its node deleted with it.
  r = find_locked(job.hash);
  if (r == nullptr) {
    lock_.unlock();
    char hex[41];
    CVodCacheFiles::hashToText(job.hash, hex);
    QZ_LOG_LEVEL_ERR(1, "async save block, get res:%s failed!", hex);
    return kResourceGone;
  }
  uint32_t result = kSaved;
  // The item may have been removed and created anew with another block count during the write, so
  // the range is tested again. The bit test keeps one block from being counted twice.
  if (job.n < r->blockCount && !r->blockSet.get_bit(job.n)) {
    r->writeOps += 1;
    writeWindows_[5] += 1;
    writesMinute_ += 1;
    r->readyBlocks = static_cast<uint16_t>(r->readyBlocks + 1);
    r->downLen += job.len;
    update_area_on_store(*r, job.n);
    // The item's record goes to disk before anyone can see the block as stored, so a
    // block reported stored always has a record that finds it after a restart.
    if (!r->recordSaved) {
      if (CVodCacheFiles::writeRecord(root_.c_str(), *r) == 0) {
        r->recordSaved = 1;
      } else {
        result = kShortWrite;
      }
    }
    r->blockSet.set_bit(job.n);
  }
  if (job.n < r->blockCount) r->pendingSet.clear_bit(job.n);
  lock_.unlock();
  return result;
}

// Answers from the bit set in memory, while isBlockCached asks the disk for the file. An unknown
// item or a number past the end gives 0.
int CVodFileStorage::isLocalResource(const uint8_t* hash, uint32_t n) {
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  int v = r != nullptr && n < r->blockCount ? r->blockSet.get_bit(n) : 0;
  lock_.unlock();
  return v;
}

// Takes the node itself and skips the search by hash, so the caller must know that the record is
// still in the list. caller serves the log line alone.
int CVodFileStorage::get_block_state(MFileResNode* record, uint32_t n, const char* caller) {
  if (record == nullptr) return 0;
  lock_.lock();
  int v = 0;
  if (n >= record->blockCount) {
    QZ_LOG_LEVEL_ERR(1, "fstorage,get state failed!%s,(cur:%u,total:%u)", caller ? caller : "", n,
                     static_cast<unsigned>(record->blockCount));
  } else {
    v = record->blockSet.get_bit(n);
  }
  lock_.unlock();
  return v;
}

// run gets the number of blocks from n on, n included, that share the state of block n; for an
// unknown item it stays 0. With 4, 5 and 6 stored out of 10, block 4 gives 1 with run 3, and block
// 7 gives 0 with run 3, cut at the block count.
int CVodFileStorage::get_resource_block_state(const uint8_t* hash, uint32_t n, uint32_t& run) {
  run = 0;
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  int v = 0;
  if (r != nullptr && n < r->blockCount) {
    v = r->blockSet.get_bit(n);
    uint32_t next = r->blockSet.nextBit(n, v == 0);
    if (next > r->blockCount) next = r->blockCount;
    run = next - n;
  }
  lock_.unlock();
  return v;
}

// Samples five blocks and does not test all n. For start 100 and n 20, q is 5, and blocks 100,
// 105, 110, 115 and 119 must be stored for a 1. With n of 10 or less, or a range that passes the
// block count, no block is tested and the answer is 1.
int CVodFileStorage::haveContinuousBlocks(MFileResNode* record, uint32_t start, uint32_t n) {
  if (record == nullptr) return 0;
  lock_.lock();
  int v = 1;
  if (n > 10 && start < record->blockCount && record->blockCount - start >= n) {
    uint32_t q = n / 4;
    const uint32_t at[5] = {start, start + q, start + 2 * q, start + 3 * q, start + 4 * q - 1};
    for (uint32_t b : at) v &= record->blockSet.get_bit(b);
  }
  lock_.unlock();
  return v;
}

// A failed load marks the block as lost: its bit is cleared and the counts are lowered, so
// pushBlock accepts the block again when it is downloaded anew. A good load just counts as a read.
void CVodFileStorage::notify_load_result(const uint8_t* hash, uint32_t n, bool ok) {
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  if (r == nullptr) {
    lock_.unlock();
    return;
  }
  r->readOps += 1;
  if (ok) {
    lock_.unlock();
    return;
  }
  QZ_LOG_LEVEL_ERR(6, "load block failed!%u", n);
  char hex[41], dir[kPathSize], inf[kPathSize], visit[kPathSize], block[kPathSize];
  CVodCacheFiles::hashToText(r->resHash, hex);
  if (CVodCacheFiles::resourceDir(dir, root_.c_str(), hex)) CVodCacheFiles::makeDir(dir);
  r->readOps += 1;
  bool keep = CVodCacheFiles::filePath(inf, root_.c_str(), hex, ".inf") &&
              CVodCacheFiles::filePath(visit, root_.c_str(), hex, "_visit.inf") && qz_file_exist(inf) &&
              qz_file_exist(visit);
  // With either record file missing the flag is dropped, so the next stored block writes the
  // record again.
  if (!keep) r->recordSaved = 0;
  if (n < r->blockCount && r->blockSet.get_bit(n)) {
    r->blockSet.clear_bit(n);
    // The counts follow the bits, so "complete" and the cache list stay true.
    if (r->readyBlocks > 0) r->readyBlocks = static_cast<uint16_t>(r->readyBlocks - 1);
    if (r->pushedBlocks > 0) r->pushedBlocks = static_cast<uint16_t>(r->pushedBlocks - 1);
    uint64_t size = 0;
    if (CVodCacheFiles::blockPath(block, root_.c_str(), r->resHash, n)) {
      // The length comes from the file if it still has one, otherwise from the layout of an MPT
      // item. downLen stops at 0 if the length is larger than what was counted.
      int64_t s = qz_file_attribe(block, nullptr);
      if (s > 0) size = static_cast<uint64_t>(s);
      else if (r->isMpt()) size = CVodCacheFiles::mptBlockLen(r->blockSize, r->blockCount, r->totalLen, n);
    }
    r->downLen = r->downLen > size ? r->downLen - size : 0;
    update_area_on_loss(*r, n);
  }
  lock_.unlock();
}

// Takes life_mutex() itself, so a caller must not hold it already: a std::mutex cannot be locked
// twice by one thread.
void CVodFileStorage::notify_load_result_from_job(const uint8_t* hash, uint32_t n, bool ok) {
  std::lock_guard<std::mutex> g(life_mutex());
  if (g_live == nullptr) return;
  g_live->lock_.lock();
  if (MFileResNode* r = g_live->find_locked(hash)) r->readOps += 1;
  g_live->lock_.unlock();
  g_live->notify_load_result(hash, n, ok);
}

// Forms the path and does not look for the file. The buffer is taken to hold kPathSize bytes, as
// in isBlockCached.
bool CVodFileStorage::get_ts_path(char* buffer, const uint8_t* hash, uint32_t n) {
  if (buffer == nullptr || hash == nullptr) return false;
  lock_.lock();
  bool ok = CVodCacheFiles::blockPath(buffer, root_.c_str(), hash, n);
  lock_.unlock();
  return ok;
}

int CVodFileStorage::isBlockCached(const uint8_t* hash, uint32_t n) {
  if (hash == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "get block, chan hash is null, blockId:%u", n);
    return 0;
  }
  char path[kPathSize];
  return get_ts_path(path, hash, n) && qz_file_exist(path) ? 1 : 0;
}

// ---- index and CDN files ----

int CVodFileStorage::saveM3u8(const char* hashText, const char* data, uint32_t len) {
  lock_.lock();
  // The root is copied so that lock_ is free again before the file is written; the other index and
  // CDN methods do the same.
  std::string root = root_;
  lock_.unlock();
  const int r = CVodCacheFiles::saveEnciphered(root.c_str(), hashText, data, len, "idx");
  if (r > 0) note_saved(hashText);
  return r;
}

void CVodFileStorage::note_saved(const char* hashText) {
  char hex[41];
  // Only the analysis still to come needs to know.
  if (analysed() || !CVodCacheFiles::parseHashText(hashText, hex)) return;
  std::lock_guard<critical_section> hold(lock_);
  savedItems_.insert(hex);
}

// The text is handed to the caller and no pointer to it is kept here. Null covers a bad hash text,
// a file without content and a lack of memory; oom just picks the log line.
char* CVodFileStorage::getM3u8(const char* hashText) {
  lock_.lock();
  std::string root = root_;
  lock_.unlock();
  char hex[41], path[kPathSize];
  if (!CVodCacheFiles::parseHashText(hashText, hex) || !CVodCacheFiles::filePath(path, root.c_str(), hex, ".idx")) {
    QZ_LOG_LEVEL_ERR(1, "get m3u8, params is null");
    return nullptr;
  }
  bool oom = false;
  char* text = CVodCacheFiles::loadEnciphered(path, nullptr, &oom);
  if (text == nullptr) QZ_LOG_LEVEL_ERR(1, oom ? "get m3u8, out of memory" : "get m3u8, file content is null");
  return text;
}

// The header is saved only after the address was, and the result is that of the last save made. A
// null address gives -1, and a null or empty header is left out.
int CVodFileStorage::saveCdnAddr(const char* hashText, const char* addr, const char* header) {
  lock_.lock();
  std::string root = root_;
  lock_.unlock();
  if (addr == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "save data, params is null");
    return -1;
  }
  int r = CVodCacheFiles::saveEnciphered(root.c_str(), hashText, addr, static_cast<uint32_t>(std::strlen(addr)),
                                         "cdnAddr");
  if (r > 0 && header != nullptr && header[0] != '\0') {
    r = CVodCacheFiles::saveEnciphered(root.c_str(), hashText, header, static_cast<uint32_t>(std::strlen(header)),
                                       "cdnHeader");
  }
  if (r > 0) note_saved(hashText);
  return r;
}

// Returns 0 for nothing, 1 for the address alone and 2 for address and header. On 1 *headerOut is
// not written, so the caller has to go by the result before reading it.
int CVodFileStorage::getCdnAddr(const char* hashText, char** addrOut, char** headerOut) {
  lock_.lock();
  std::string root = root_;
  lock_.unlock();
  char hex[41], addrPath[kPathSize], headerPath[kPathSize];
  if (addrOut == nullptr || !CVodCacheFiles::parseHashText(hashText, hex) ||
      !CVodCacheFiles::filePath(addrPath, root.c_str(), hex, ".cdnAddr") ||
      !CVodCacheFiles::filePath(headerPath, root.c_str(), hex, ".cdnHeader")) {
    QZ_LOG_LEVEL_ERR(1, "get cdn, params is null");
    return 0;
  }
  bool oom = false;
  char* addr = CVodCacheFiles::loadEnciphered(addrPath, nullptr, &oom);
  if (addr == nullptr) {
    QZ_LOG_LEVEL_ERR(1, oom ? "get cdn addr, out of memory" : "get cdn addr, file content is null");
    return 0;
  }
  *addrOut = addr;
  if (headerOut == nullptr) return 1;
  char* header = CVodCacheFiles::loadEnciphered(headerPath, nullptr, &oom);
  if (header == nullptr) {
    QZ_LOG_LEVEL_ERR(1, oom ? "get cdn token, out of memory" : "get cdn token, file content is null");
    return 1;
  }
  *headerOut = header;
  return 2;
}

// ---- reports ----

uint32_t CVodFileStorage::packetMessage(const uint8_t* hash, char* buffer, uint32_t size, uint32_t downState,
                                        uint32_t ready) {
  // Writes one JSON object with a comma after it, ready to be joined into the list of
  // packetAllResource. The return value is the length, with 0 for an unknown item or too little
  // room.
  if (buffer == nullptr || size == 0) return 0;
  lock_.lock();
  MFileResNode* r = find_locked(hash);
  if (r == nullptr) {
    lock_.unlock();
    return 0;
  }
  uint32_t down = r->pushedBlocks;
  // pushedBlocks also counts blocks still queued, so the full count is shown only when ready says
  // the item is complete. With 100 blocks, 100 pushed and 98 ready, down is 99, and for a solution
  // other than 2 the size is 99 * 512 = 50688.
  if (down >= r->blockCount) down = ready >= r->blockCount ? r->blockCount : r->blockCount - 1u;
  unsigned long long kb = r->solution == 2 ? r->downLen / 1024 : static_cast<unsigned long long>(down) * 512;
  const char* kind = r->solution == 2 ? (r->requestMethod == 1 ? "MPQPull" : "MPQPush") : "MPT";
  char hex[41];
  CVodCacheFiles::hashToText(r->resHash, hex);
  int n = std::snprintf(
      buffer, size,
      "{\"chanHash\":\"%s\",\"down\":%u,\"total\":%u,\"size\":%llu,\"downState\":%u,\"cacheState\":%u,\"resType\":\"%s\"},",
      hex, down, static_cast<unsigned>(r->blockCount), kb, downState, static_cast<unsigned>(r->cacheType), kind);
  lock_.unlock();
  // snprintf returns the length it wanted, so a result of size or more means the entry was cut.
  // Half an object would break the JSON, so the buffer is emptied.
  if (n < 0 || static_cast<uint32_t>(n) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<uint32_t>(n);
}

// Null when the list is empty or memory is short. Otherwise the text comes from QZ_MALLOC and
// passes to the caller.
char* CVodFileStorage::packetAllResource() {
  lock_.lock();
  uint32_t count = static_cast<uint32_t>(resources_.count);
  if (count == 0) {
    lock_.unlock();
    return nullptr;
  }
  // The extra 32 bytes cover the head, 28 characters at most with a ten-digit count, the two
  // closing brackets and the zero byte.
  uint64_t size = static_cast<uint64_t>(count) * kEntryBytes + 32;
  auto* text = static_cast<char*>(QZ_MALLOC(size));
  if (text == nullptr) {
    lock_.unlock();
    return nullptr;
  }
  int n = std::snprintf(text, size, "{\"total\":%u,\"list\":[", count);
  uint64_t used = n > 0 ? static_cast<uint64_t>(n) : 0;
  for (MFileResNode* r = resources_.front(); r && size - used > 259; r = resources_.next(r)) {
    // packetMessage takes lock_ again while it is held here, so lock_ has to let the same thread
    // in twice.
    used += packetMessage(r->resHash, text + used, static_cast<uint32_t>(size - used), 0, r->readyBlocks);
  }
  lock_.unlock();
  // An entry ends in a comma, so the one after the last entry is overwritten by the closing
  // brackets.
  if (used > 0 && text[used - 1] == ',') --used;
  std::snprintf(text + used, size - used, "]}");
  return text;
}

void CVodFileStorage::getChanMetric(CChanMetric& metric, bool catchUp) {
  VodMetricBlock* vb = metric.vodBlock;
  if (vb == nullptr) return;
  lock_.lock();
  uint32_t k = 0;
  for (MFileResNode* r = resources_.front(); r; r = resources_.next(r)) {
    bool isCatchUp = r->resVodType == MFileResNode::kCatchUpItem;
    // Entries are limited to the wanted kind and to kVodMetricResources, but the operation counts
    // below are summed over the whole list.
    if (k < kVodMetricResources && isCatchUp == catchUp) {
      VodResRecord& e = vb->resources[k++];
      std::memset(&e, 0, sizeof e);
      CVodCacheFiles::hashToText(r->resHash, e.resHash);
      std::snprintf(e.ttNum, sizeof e.ttNum, "%s", r->resTtNum);
      std::snprintf(e.netDisk, sizeof e.netDisk, "%s", r->resNetDisk);
      e.length = r->totalLen;
      e.resA = r->state;
      e.cacheType = r->cacheType;
      e.totalBk = r->blockCount;
      e.readyBk = r->readyBlocks;
      e.shareTimes = r->shareTimes;
      e.shareLast = r->lastVisit;
      e.resBits = r->hashV;
      e.shareBkP = r->sharedBlocks;
    }
    vb->storageReadT += r->readOps;
    vb->storageWriteT += r->writeOps;
    // Reset once added to the metric, so the next call reports just the operations since this one.
    r->readOps = 0;
    r->writeOps = 0;
    if (r->state == MFileResNode::kInPlay) vb->blockLocalMax = r->localMax;
  }
  vb->resNums = static_cast<uint8_t>(k);
  vb->storageTotal = totalSize_;
  vb->storageLeft = freeSize_;
  vb->storageAutoUsed = autoUse_;
  vb->storageUserUsed = userUse_;
  vb->storageAllowed = allowedSize_;
  vb->storageMinFree = minFree_;
  vb->storageWriteP = writesMinute_;
  lock_.unlock();
}

uint32_t CVodFileStorage::build_logsrv_log(char* buffer, uint32_t len) {
  if (buffer == nullptr || len < kLogsrvMin) return 0;
  int n = std::snprintf(buffer, len, "storage:[%u,%u,%u,%u,%u,%u,%u];", totalSize_, autoUse_, userUse_, minFree_,
                        allowedSize_, freeSize_, static_cast<unsigned>(percent_));
  if (n < 0) return 0;
  // For a cut text snprintf returns the full length, so the number of characters really in the
  // buffer is given instead: 70 wanted in 60 bytes gives 59.
  return static_cast<uint32_t>(n) < len ? static_cast<uint32_t>(n) : len - 1;
}

// Adds items until the text reaches kLocalResTextMax, then cuts it to that length, closing bracket
// included. df is 1 when all blocks of an item are ready, and an item with a block count of 0 gets
// 0.
std::string CVodFileStorage::localResText() {
  std::string text;
  char part[kLocalResTextMax + 1];
  lock_.lock();
  std::snprintf(part, sizeof part, "lrn:%u[", static_cast<unsigned>(resources_.count));
  text = part;
  for (MFileResNode* r = resources_.front(); r && text.size() < kLocalResTextMax; r = resources_.next(r)) {
    int done = r->blockCount != 0 && r->readyBlocks >= r->blockCount ? 1 : 0;
    std::snprintf(part, sizeof part, "%s,%s,ps=%d,ct=%d,br=%u,lmb=%u,st=%d,df=%d;", r->resTtNum, r->resNetDisk,
                  static_cast<int>(r->state), static_cast<int>(r->cacheType), static_cast<unsigned>(r->readyBlocks),
                  static_cast<unsigned>(r->localMax), static_cast<int>(r->solution), done);
    text += part;
  }
  lock_.unlock();
  text += "]";
  if (text.size() > kLocalResTextMax) text.resize(kLocalResTextMax);
  return text;
}

void CVodFileStorage::sendLocalResToLogServer() {
  // Before the analysis has ended, the list may lack items that are on disk.
  if (!analysed()) return;
  std::string text = localResText();
  // The text contains item names passed in by callers, so it goes in as an argument and not as the
  // format, where a percent sign would be interpreted.
  CSysLogSync::static_syslog_to_server(2, "[vod] %s", text.c_str());
}

void CVodFileStorage::notifyReceverEvent(int code, const char* name, const char* value) {
  // The pointer is loaded once, so a sink cleared by another thread between the test and the call
  // cannot lead to a call through null.
  if (event_sink_fn sink = g_eventSink.load()) sink(code, name, value);
}

// The sum includes the window still being filled, and it falls when handle_timeout drops the
// oldest one.
uint32_t CVodFileStorage::writesLastMinute() {
  lock_.lock();
  uint32_t n = writesMinute_;
  lock_.unlock();
  return n;
}
