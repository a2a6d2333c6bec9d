/*
 * Caches an item's blocks in memory and reads missing ones from disk on job threads. A request
 * becomes a LoadJob; the job reads the file and parks the object in staged_, and the next timer
 * tick moves it to the owner, the table or both. staged_ and ended_ are exchanged under lock_,
 * while the table, useList_ and loading_ are used here without a lock and belong to the timer's
 * side. Jobs reach a storage only through the registry, holding its mutex, so clean can cut them
 * off by removing the entry. Where both locks are needed, the registry mutex is taken before
 * lock_.
 */
#include "vod/vod_mstorage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "delivery/index_filename_id_map.h"
#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/async_job_mng.h"
#include "runtime/log.h"
#include "runtime/qz_os.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/system_resource_utils.h"
#include "vod/i_vod_mstorage_task.h"
#include "vod/mfile_res_node.h"
#include "vod/vod_cache_files.h"
#include "vod/vod_file_storage.h"

namespace {

const char* const kTimerName = "VodMStorage";

uint32_t sys_figures(uint32_t& f, uint32_t& a, uint32_t& c) { return CSystemResourceUtils::getMemorySize(f, a, c); }
uint32_t sys_total() { return CSystemResourceUtils::getTotalMemorySize(); }
const CVodMStorage::MemoryProbe kSystemProbe{sys_figures, sys_total};
std::atomic<const CVodMStorage::MemoryProbe*> g_probe{&kSystemProbe};

// Live storages by generation id: a load job finds its storage here or learns it is gone.
// A job holds this lock only while it touches the storage, never while it reads or sleeps.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<uint32_t, CVodMStorage*>& registry() {
  static std::unordered_map<uint32_t, CVodMStorage*> r;
  return r;
}

uint64_t now_ms() { return qz_clock(); }

// Saturates instead of wrapping: 70000 ms becomes 65535, not 4464.
uint16_t clamp16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

// A block file's bytes (at most `limit` when non-zero) in a buffer for CObjectValue, or
// null when it cannot be read or is empty. Not cleared first: every byte kept is read.
unsigned char* read_block_file(const char* path, uint32_t limit, uint32_t& len) {
  len = 0;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  // The upper bound keeps the size within the 32-bit length used below.
  if (::fstat(fd, &st) != 0 || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > 0xFFFFFFFEull) {
    ::close(fd);
    return nullptr;
  }
  uint32_t want = static_cast<uint32_t>(st.st_size);
  if (limit != 0 && want > limit) want = limit;
  auto* buf = static_cast<unsigned char*>(mallocEx(want, "alloc", 5, 0));
  uint32_t done = 0;
  // Short reads are continued and interrupted ones retried. End of file or an error ends the loop
  // with the bytes read so far, so len can be less than the file's size.
  while (buf != nullptr && done < want) {
    ssize_t r = ::read(fd, buf + done, want - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    done += static_cast<uint32_t>(r);
  }
  ::close(fd);
  if (buf == nullptr || done == 0) {
    free_ex(buf);
    return nullptr;
  }
  len = done;
  return buf;
}

}  // namespace

// Holds copies of all the job needs from the storage, so the file can be read after the storage is
// gone. load_block_done deletes it.
struct CVodMStorage::LoadJob {
  uint32_t generation;
  uint32_t block;
  uint8_t handOver;
  uint8_t urgent;
  uint8_t mpt;
  uint64_t createdMs;
  uint64_t expectedLen;  // MPT only
  uint8_t hash[20];
  char path[CVodCacheFiles::kPathSize];
};

// Null restores the system probe, so g_probe is never null and its users call through it
// unchecked.
void CVodMStorage::setMemoryProbe(const MemoryProbe* probe) { g_probe.store(probe ? probe : &kSystemProbe); }

CVodMStorage::CVodMStorage() {
  handlers_.initialize(sizeof(Handler), 8, 16);
  for (uint8_t i = 0; i < kSlots; ++i) {
    // Cleared before init_slot, which logs an error for a slot that still has an object.
    table_[i].obj = nullptr;
    init_slot(i);
  }
  std::memset(staged_, 0, sizeof staged_);
  std::lock_guard<std::mutex> g(registry_mutex());
  // Never 0 and never one a live storage has: a job's id names one storage only.
  do {
    uint32_t a = static_cast<uint32_t>(qz_rand()), b = static_cast<uint32_t>(qz_rand()),
             c = static_cast<uint32_t>(qz_rand());
    // Joins three random values: a gives the top 8 bits, b the middle 12 and c the low 12.
    generation_ = (a << 24) | ((b << 12) & 0xFFFFFF) | (c & 0xFFF);
  } while (generation_ == 0 || registry().count(generation_) != 0);
  registry()[generation_] = this;
}

CVodMStorage::~CVodMStorage() {
  // clean looks up the registry entry by generation_, so the id is cleared only afterwards.
  clean();
  generation_ = 0;
}

int CVodMStorage::initialize(qz_select_reactor* reactor, IChanTask* task, IVodMStorageTask* owner) {
  set_reactor(reactor);
  lock_.initialize();
  task_ = task;
  owner_ = owner;
  // Read before the timer is requested, because each open tick calls expire_blocks, which decides
  // by freeMem_.
  read_memory();
  totalMem_ = g_probe.load()->total();
  memoryPeriod_.reset();
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTimerMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "VodMStorage,registor timer!");
    return -1;
  }
  timerOn_ = true;
  return 0;
}

void CVodMStorage::read_memory() { g_probe.load()->figures(freeMem_, availableMem_, cachedMem_); }

int CVodMStorage::handle_event() { return 0; }

// ---- handlers ----

int CVodMStorage::register_handler(uint32_t mask, storage_notify_fn callback, void* context) {
  Handler h{mask, callback, context};
  return handlers_.append(&h) ? 0 : -1;
}

int CVodMStorage::notifyMessage(STA_MSG* msg, storage_notify_fn skip) {
  if (msg == nullptr) return 0;
  for (uint32_t i = 0; i < handlers_.count; ++i) {
    // Works on a copy of the entry, so the callback and context stay valid here even if the
    // callback changes the list.
    Handler h = *static_cast<Handler*>(handlers_.at(i));
    if (h.callback == nullptr || h.callback == skip) continue;
    if (msg->type & h.mask) h.callback(msg, h.context);
  }
  return 0;
}

int CVodMStorage::putAndUpdate(StorageObject* obj) {
  // Stores nothing: an object with data is only announced to the handlers whose mask has bit 2.
  if (obj == nullptr || obj->data == nullptr) return 0;
  STA_MSG m{2, obj};
  notifyMessage(&m, nullptr);
  return 0;
}

// ---- the table ----

void CVodMStorage::init_slot(uint8_t s) {
  Slot& slot = table_[s];
  if (slot.obj != nullptr) QZ_LOG_LEVEL_ERR(1, "MStorage,initNode,object isn't null,tsIdx:%u!", slot.block);
  slot.block = kEmptyIndex;
  slot.prev = kNoSlot;
  slot.next = kNoSlot;
  slot.spare[0] = slot.spare[1] = 0;
  slot.obj = nullptr;
}

// Slots below kHeads are chain heads, chosen by block modulo kHeads, and the rest are overflow
// slots linked behind them. An empty head has no chain, which delete_slot maintains, so the walk
// can start at the head. The step limit bounds the walk.
uint8_t CVodMStorage::find_slot(uint32_t block) const {
  uint8_t s = static_cast<uint8_t>(block % kHeads);
  for (uint32_t steps = 0; steps < kMaxFindSteps; ++steps) {
    if (table_[s].obj != nullptr && table_[s].block == block) return s;
    if (table_[s].next == kNoSlot) return kNoSlot;
    s = table_[s].next;
  }
  return kNoSlot;
}

// Does not look for a duplicate, so the caller checks find_slot first. A taken head sends the
// block to the first free overflow slot, linked directly behind the head. kNoSlot means no
// overflow slot is free, even if other heads are empty.
uint8_t CVodMStorage::insert(uint32_t block, StorageObject* obj) {
  uint8_t head = static_cast<uint8_t>(block % kHeads);
  if (table_[head].obj == nullptr) {
    table_[head].block = block;
    table_[head].obj = obj;
    return head;
  }
  for (uint8_t s = kHeads; s < kSlots; ++s) {
    if (table_[s].obj != nullptr) continue;
    Slot& n = table_[s];
    n.block = block;
    n.obj = obj;
    n.prev = head;
    n.next = table_[head].next;
    if (n.next != kNoSlot) table_[n.next].prev = s;
    table_[head].next = s;
    return s;
  }
  return kNoSlot;
}

// The caller must have released the slot's object already. Slot numbers found earlier may be stale
// afterwards, since deleting a head moves its successor.
void CVodMStorage::delete_slot(uint8_t s) {
  Slot& slot = table_[s];
  if (s >= kHeads) {
    if (slot.prev != kNoSlot) table_[slot.prev].next = slot.next;
    if (slot.next != kNoSlot) table_[slot.next].prev = slot.prev;
    init_slot(s);
    return;
  }
  // A head cannot be left empty while blocks hang behind it, or find_slot would miss them. The
  // first successor is copied into the head and its overflow slot is freed instead.
  if (slot.next != kNoSlot) {
    uint8_t t = slot.next;
    Slot& succ = table_[t];
    slot.block = succ.block;
    slot.obj = succ.obj;
    slot.next = succ.next;
    // The block after the moved one now follows the head, so its back link must name the head.
    if (succ.next != kNoSlot) table_[succ.next].prev = s;
    // The head has the object now; clearing it here also keeps init_slot from logging an error.
    succ.obj = nullptr;
    init_slot(t);
    return;
  }
  init_slot(s);
}

// Keeps useList_ ordered from newest to oldest use, which drop_lru and expire_blocks rely on when
// they take from the back. The block gets a node whether or not the table holds it.
void CVodMStorage::use_block(uint32_t block) {
  MObjectTimeNode* node = nullptr;
  for (MObjectTimeNode* n = useList_.front(); n; n = useList_.next(n)) {
    if (n->block == block) {
      node = n;
      break;
    }
  }
  if (node != nullptr) {
    useList_.erase(node);
  } else {
    node = new MObjectTimeNode();
    node->block = block;
  }
  node->lastUse = now_ms();
  useList_.push_front(node);
  trackedBlocks_ = static_cast<uint32_t>(useList_.count);
}

// Removes the use node even if the table has no such block; expire_blocks and drop_lru need that
// to make progress.
void CVodMStorage::drop_block(uint32_t block) {
  for (MObjectTimeNode* n = useList_.front(); n; n = useList_.next(n)) {
    if (n->block == block) {
      useList_.erase(n);
      delete n;
      break;
    }
  }
  trackedBlocks_ = static_cast<uint32_t>(useList_.count);
  uint8_t s = find_slot(block);
  if (s == kNoSlot) return;
  StorageObject* obj = table_[s].obj;
  // Emptied before delete_slot, whose init_slot reports a slot with an object as an error.
  table_[s].obj = nullptr;
  if (obj != nullptr) free_storage_object(obj, obj->hashV, kStorageOwnerStorage, true);
  delete_slot(s);
}

void CVodMStorage::drop_lru() {
  if (MObjectTimeNode* n = useList_.back()) {
    // The number is passed by value, which matters because drop_block deletes n.
    drop_block(n->block);
    return;
  }
  // No use node names a block (should not happen): free any slot.
  for (uint8_t s = 0; s < kSlots; ++s) {
    if (table_[s].obj != nullptr) {
      drop_block(table_[s].block);
      return;
    }
  }
}

void CVodMStorage::remove_block(uint32_t block) { drop_block(block); }

StorageObject* CVodMStorage::object_get(uint32_t block) {
  uint8_t s = find_slot(block);
  if (s == kNoSlot) return nullptr;
  // Every successful lookup counts as a use and so postpones the block's expiry.
  use_block(block);
  return table_[s].obj;
}

// The table holds one item's blocks, so the index alone finds the object and the other arguments
// are ignored.
StorageObject* CVodMStorage::object_get(const unsigned char*, uint32_t, uint32_t tsIdx) { return object_get(tsIdx); }

// ---- loading ----

uint8_t CVodMStorage::block_res_type(uint32_t block) {
  // Type 2 is the default; only download kind 2 asks the filename map, and a block without a name
  // there stays at 2.
  if (task_ == nullptr || task_->m_downloadKind != 2) return 2;
  unsigned char kind = 2;
  const char* name = qz_singleton<CIndexFilenameIdMap>::instance()->getFilename(static_cast<int>(task_->m_chanId),
                                                                              block, kind);
  return name != nullptr ? kind : 2;
}

// Returns 0 for a refused request and 1 otherwise. A 1 does not prove that a read was started,
// since the result of queue_load is not passed on.
int CVodMStorage::loadBlock(uint32_t block, bool urgent, bool lookInMemory, bool checkDisk, bool handOver) {
  // Urgent requests pass this limit. The test is strict, so a plain request is still taken when
  // exactly kMaxInFlight loads are running.
  if (loadsInFlight() > kMaxInFlight && !urgent) {
    ++refusedLoads_;
    return 0;
  }
  if (lookInMemory) {
    if (StorageObject* obj = object_get(block)) {
      if (handOver && owner_ != nullptr) owner_->notify_file_loaded(obj);
      return 1;
    }
  }
  if (checkDisk && task_ != nullptr) {
    CVodFileStorage* fs = qz_singleton<CVodFileStorage>::peek();
    // With no local file a hand-over request gets 0, as nothing would reach the owner, while a
    // table-only request gets 1.
    if (fs == nullptr || !fs->isLocalResource(task_->m_chanHash, block)) return handOver ? 0 : 1;
  }
  queue_load(block, urgent, handOver);
  return 1;
}

// True only when a new job was pushed. False also covers a block already being loaded, where the
// request was merged into the running read.
bool CVodMStorage::queue_load(uint32_t block, bool urgent, bool handOver) {
  if (task_ == nullptr || closing_.load() != 0) return false;
  // One read per block until it lands: a second request only adds its hand-over.
  auto it = loading_.find(block);
  if (it != loading_.end()) {
    it->second |= handOver ? kWantHandOver : kWantTable;
    return false;
  }
  CVodFileStorage* fs = qz_singleton<CVodFileStorage>::peek();
  if (fs == nullptr) return false;
  auto* job = new LoadJob();
  job->generation = generation_;
  job->block = block;
  job->handOver = handOver ? 1 : 0;
  job->urgent = urgent ? 1 : 0;
  job->createdMs = now_ms();
  std::memcpy(job->hash, task_->m_chanHash, 20);
  if (!fs->get_ts_path(job->path, job->hash, block)) {
    delete job;
    return false;
  }
  job->mpt = task_->m_solutionType == 1 ? 1 : 0;
  if (job->mpt) {
    uint32_t bs = 0, bc = 0;
    uint64_t total = 0;
    // The resource record is read under the file storage's lock, and its three figures are copied
    // so the lock can be dropped before the length is computed.
    fs->lock();
    if (MFileResNode* r = fs->get_resource(job->hash)) {
      bs = r->blockSize, bc = r->blockCount, total = r->totalLen;
    } else if (owner_ != nullptr) {
      bs = owner_->getBlockSize(), bc = owner_->getBlockCount(), total = owner_->getFileSize();
    }
    fs->unlock();
    job->expectedLen = CVodCacheFiles::mptBlockLen(bs, bc, total, block);
  }
  // Marks the block as in progress. copy_load_object erases the entry once the block lands or its
  // job ends without one.
  loading_[block] = handOver ? kWantHandOver : kWantTable;
  loadsStarted_.fetch_add(1);
  CAsyncJobMng::instance()->push_job(do_load_block_from_file, load_block_done, job, kLoadDeadlineMs);
  return true;
}

// Lists, in input order, the blocks that are in memory or on disk; out needs room for n entries.
// maxLoads limits the reads, not the list: with one block in memory, two on disk and maxLoads 1,
// it returns 3 and starts at most one read.
uint32_t CVodMStorage::QueryAndLoadReadys(const uint32_t* blocks, uint32_t n, uint32_t maxLoads, uint32_t* out) {
  if (n == 0 || blocks == nullptr || out == nullptr) return 0;
  CVodFileStorage* fs = qz_singleton<CVodFileStorage>::peek();
  bool record = fs != nullptr && task_ != nullptr && fs->get_resource(task_->m_chanHash) != nullptr;
  uint32_t listed = 0, loads = 0;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t b = blocks[i];
    if (object_get(b) != nullptr) {
      out[listed++] = b;
      continue;
    }
    if (!record || !fs->isLocalResource(task_->m_chanHash, b)) continue;
    out[listed++] = b;
    // A block already being loaded returns false and does not use up the allowance.
    if (loads < maxLoads && queue_load(b, true, false)) ++loads;
  }
  return listed;
}

// The storage that queued the job, under the registry lock; null once it is gone or closing.
// The item's hash is compared too: a random id reused by a later storage never takes
// another item's block.
CVodMStorage* CVodMStorage::job_owner(const LoadJob& job) {
  // The caller must hold the registry mutex for this call and for as long as it uses the result,
  // since clean needs the same mutex to unregister the storage.
  auto it = registry().find(job.generation);
  if (it == registry().end()) return nullptr;
  CVodMStorage* s = it->second;
  if (s->closing_.load() != 0 || s->task_ == nullptr || std::memcmp(s->task_->m_chanHash, job.hash, 20) != 0)
    return nullptr;
  return s;
}

uint32_t CVodMStorage::do_load_block_from_file(void* arg) {
  auto* job = static_cast<LoadJob*>(arg);
  uint64_t start = now_ms();
  {
    std::lock_guard<std::mutex> g(registry_mutex());
    CVodMStorage* s = job_owner(*job);
    if (s == nullptr) return kLoadIgnored;
    // With staging full, a plain preload gives up before reading the file. Urgent and hand-over
    // jobs go on and wait for room after the read.
    if (s->stagedCount_.load() >= kStaging && !job->urgent && !job->handOver) return kLoadIgnored;
  }
  StorageObject* obj = create_storage_object(job->hash, job->hash, kStorageOwnerStorage, kBlockTtl);
  if (obj == nullptr) return kLoadNoObject;
  obj->tsIdx = job->block;
  // Provisional: copy_load_object sets the real type through block_res_type when the block lands.
  obj->resType = 2;
  // An MPT block is read one byte past its size, so an over-long file shows.
  const uint32_t limit = job->mpt ? static_cast<uint32_t>(job->expectedLen + 1) : 0;
  uint32_t len = 0;
  unsigned char* data = job->mpt && job->expectedLen == 0 ? nullptr : read_block_file(job->path, limit, len);
  // With 1000 bytes expected the limit is 1001: a 1200-byte file yields 1001 and a 900-byte one
  // 900, and both fail. Other kinds accept any non-empty length.
  bool ok = data != nullptr && (!job->mpt || len == job->expectedLen);
  if (!ok) {
    if (data != nullptr && job->mpt) {
      QZ_LOG_LEVEL_ERR(1, "fail to check block size in load block tsIdx:%u, file_len=%u bkSize=%u,%u", job->block, len,
                       static_cast<unsigned>(job->expectedLen), 0u);
    }
    free_ex(data);
    CVodFileStorage::notify_load_result_from_job(job->hash, job->block, false);
    free_storage_object(obj, obj->hashV, kStorageOwnerStorage, true);
    return kLoadFailed;
  }
  CVodFileStorage::notify_load_result_from_job(job->hash, job->block, true);
  obj->data = new CObjectValue(data, len);
  uint64_t readDone = now_ms();
  // waitMs is the time from queueing to the job's start; readMs runs from there until the data is
  // in the object.
  uint16_t waitMs = clamp16(start - job->createdMs), readMs = clamp16(readDone - start);

  uint64_t waitStart = now_ms();
  bool logged = false;
  // Looks the storage up again on each pass, because it may close or vanish during the sleep. In
  // that case the loop breaks and the object is freed below.
  for (;;) {
    {
      std::lock_guard<std::mutex> g(registry_mutex());
      CVodMStorage* s = job_owner(*job);
      if (s == nullptr) break;
      s->lock_.lock();
      // The count is also the next free index, so the entry is filled before the count is raised.
      if (s->stagedCount_.load() < kStaging) {
        Staged& st = s->staged_[s->stagedCount_.load()];
        st.obj = obj;
        st.urgent = job->urgent;
        st.handOver = job->handOver;
        st.waitMs = waitMs;
        st.readMs = readMs;
        s->stagedCount_.fetch_add(1);
        s->lock_.unlock();
        // The object now belongs to the staged entry, so this path must not free it.
        return kLoadStaged;
      }
      s->lock_.unlock();
    }
    if (now_ms() - waitStart >= kStageGiveUpMs) {
      QZ_LOG_LEVEL_ERR(1, "do_load_block_from_file,wait failed, tsIdx:%u,loadingNums:%u", job->block,
                       static_cast<unsigned>(kStaging));
      free_storage_object(obj, obj->hashV, kStorageOwnerStorage, true);
      return kLoadFailed;
    }
    if (!logged) {
      QZ_LOG_LEVEL_ERR(6, "do_load_block_from_file,try to wait,tsIdx:%u,loadingNums:%u", job->block,
                       static_cast<unsigned>(kStaging));
      logged = true;
    }
    qz_thread_sleep(kStageWaitMs);
  }
  free_storage_object(obj, obj->hashV, kStorageOwnerStorage, true);
  return kLoadIgnored;
}

// Runs after the job function with its result and ends the job's life. A staged block needs no
// ended_ entry, since its landing clears loading_.
void CVodMStorage::load_block_done(void* arg, uint32_t result) {
  auto* job = static_cast<LoadJob*>(arg);
  {
    std::lock_guard<std::mutex> g(registry_mutex());
    if (CVodMStorage* s = job_owner(*job)) {
      s->loadsFinished_.fetch_add(1);
      if (result != kLoadStaged) {
        // The main thread learns on its next tick that nothing will land for the block.
        s->lock_.lock();
        // The flag is set only for kLoadFailed. Ignored jobs and those without an object clear
        // loading_ too, but the owner is not told of a failure.
        s->ended_.emplace_back(job->block, result == kLoadFailed);
        s->endedCount_.fetch_add(1);
        s->lock_.unlock();
      }
    }
  }
  delete job;
}

void CVodMStorage::copy_load_object() {
  // If the lock is not free within 10 ms everything stays in place, and the next tick tries again.
  if (!lock_try("timeout", 10)) return;
  Staged staged[kStaging];
  uint32_t n = stagedCount_.load();
  // Entries are moved out under the lock and handled after it is released, so owner callbacks do
  // not hold up jobs waiting to stage.
  std::memcpy(staged, staged_, sizeof(Staged) * n);
  std::memset(staged_, 0, sizeof staged_);
  stagedCount_.store(0);
  std::vector<std::pair<uint32_t, bool>> ended;
  ended.swap(ended_);
  endedCount_.store(0);
  unlock();

  // Erasing the entry lets the block be requested again; only then is the owner told, if the load
  // failed.
  for (const auto& e : ended) {
    loading_.erase(e.first);
    if (e.second && owner_ != nullptr) owner_->asy_notify_load_failed(e.first);
  }
  for (uint32_t i = 0; i < n; ++i) {
    StorageObject* obj = staged[i].obj;
    uint32_t block = obj->tsIdx;
    obj->resType = block_res_type(block);
    uint8_t want = staged[i].handOver ? kWantHandOver : kWantTable;
    auto it = loading_.find(block);
    if (it != loading_.end()) {
      // Adds what later requests asked for while the read was running. A table load joined by a
      // hand-over request therefore does both.
      want |= it->second;
      loading_.erase(it);
    }
    // If the table does not take the object, the storage's hold on it ends at the bottom of this
    // loop, after this call has returned.
    if ((want & kWantHandOver) && owner_ != nullptr) owner_->notify_file_loaded(obj);
    if (want & kWantTable) {
      // If the block is already in the table, that object stays and the newly read one is freed;
      // only the use time is renewed.
      if (find_slot(block) == kNoSlot) {
        uint8_t s = insert(block, obj);
        // Dropping one block may not help: if it was alone in another head, the overflow slots
        // stay full. So the oldest blocks go one by one until the insert succeeds or no tracked
        // block is left.
        while (s == kNoSlot && trackedBlocks_ > 0) {
          drop_lru();
          s = insert(block, obj);
        }
        if (s != kNoSlot) obj = nullptr;  // the table holds the storage's lock now
      }
      use_block(block);
    }
    if (owner_ != nullptr) owner_->addMetricReadBk(block, staged[i].waitMs, staged[i].readMs);
    if (obj != nullptr) free_storage_object(obj, obj->hashV, kStorageOwnerStorage, true);
  }
  if (reactor() != nullptr) reactor()->registerEventCallBack(this);
}

// The back of the list is the oldest use, so the first block worth keeping ends the loop. freeMem_
// does not change inside it: at or below kLowMemoryMib all tracked blocks are dropped in one tick.
void CVodMStorage::expire_blocks() {
  uint64_t now = now_ms();
  while (MObjectTimeNode* n = useList_.back()) {
    if (freeMem_ > kLowMemoryMib && now - n->lastUse < kExpireMs) break;
    drop_block(n->block);
  }
}

int CVodMStorage::handle_timeout(void*) {
  // State 0 is open, 1 is closing, when ticks do nothing, and 2 is cleaned, when -1 is returned.
  uint8_t state = closing_.load();
  if (state == 2) return -1;
  if (state == 1) return 0;
  // The atomic counts are checked without the lock, so an idle tick does not take it.
  if (stagedCount_.load() != 0 || endedCount_.load() != 0) copy_load_object();
  if (memoryPeriod_.expired(kMemoryPeriodMs)) {
    memoryPeriod_.reset();
    read_memory();
  }
  expire_blocks();
  return 0;
}

// ---- figures and locks ----

void CVodMStorage::getChanMetric(CChanMetric& metric) {
  VodMetricBlock* vb = metric.vodBlock;
  if (vb == nullptr) return;
  vb->memTotal = totalMem_;
  vb->memFree = freeMem_;
  if (freeMem_ > vb->memLeftHigh) vb->memLeftHigh = freeMem_;
  // A stored 0 means no low mark yet. Free figures of 300, 200 and 250 leave the low mark at 200
  // and the high mark at 300.
  if (vb->memLeftLow == 0 || freeMem_ < vb->memLeftLow) vb->memLeftLow = freeMem_;
  vb->memAvail = availableMem_;
  vb->memCached = cachedMem_;
  vb->readDiscard = lockFailures_.load();
  vb->readWait = loadsInFlight();
}

uint32_t CVodMStorage::build_logsrv_log(char* buffer, uint32_t len) {
  if (buffer == nullptr || len <= 33) return 0;
  int n = std::snprintf(buffer, len, "memory:[%u,%u,%u,%u];", freeMem_, totalMem_, availableMem_, cachedMem_);
  if (n < 0) return 0;
  // snprintf returns the length it needed, so a cut text is reported as len - 1: with len 40 and
  // 45 characters needed, the result is 39.
  return static_cast<uint32_t>(n) < len ? static_cast<uint32_t>(n) : len - 1;
}

// Returns 1 when the lock was taken, the reverse of try_lock, which returns 0 then. Unlike
// lock_try, a timeout here does not raise lockFailures_.
int CVodMStorage::lock() {
  if (lock_.try_lock(2000) == 0) return 1;
  QZ_LOG_LEVEL_ERR(1, "mstorage,failed to try-lock,times:%u", lockFailures_.load());
  return 0;
}

int CVodMStorage::lock_try(const char* name, uint32_t ms) {
  if (lock_.try_lock(ms) == 0) return 1;
  uint32_t n = lockFailures_.fetch_add(1) + 1;
  QZ_LOG_LEVEL_ERR(1, "mstorage,failed to lock:%s,times:%u", name ? name : "", n);
  return 0;
}

void CVodMStorage::unlock() { lock_.unlock(); }

void CVodMStorage::close(int) {
  // Only marks the storage as closing, which stops new loads and makes jobs ignore it; clean does
  // the freeing. The test keeps a cleaned storage from going back to state 1.
  if (closing_.load() == 0) closing_.store(1);
}

// May run more than once, as the destructor calls it again: each part is emptied or flagged so
// that a repeat finds nothing to free.
void CVodMStorage::clean() {
  {
    // Jobs still queued find no storage from here on.
    std::lock_guard<std::mutex> g(registry_mutex());
    auto it = registry().find(generation_);
    // generation_ keeps its value after a clean, so on a second run a newer storage could have the
    // same id; the pointer check keeps that entry.
    if (it != registry().end() && it->second == this) registry().erase(it);
  }
  closing_.store(2);
  while (MObjectTimeNode* n = useList_.pop_front()) delete n;
  trackedBlocks_ = 0;
  // No job can add entries now that the registry entry is gone, but the lock is still taken to
  // read those already staged.
  if (stagedCount_.load() != 0 && lock_.try_lock(1000) == 0) {
    for (uint32_t i = 0; i < stagedCount_.load(); ++i) {
      if (staged_[i].obj != nullptr) free_storage_object(staged_[i].obj, staged_[i].obj->hashV, kStorageOwnerStorage, true);
      staged_[i].obj = nullptr;
    }
    stagedCount_.store(0);
    lock_.unlock();
  }
  // Frees the objects directly rather than through drop_block, because the use nodes were deleted
  // above.
  for (uint8_t s = 0; s < kSlots; ++s) {
    if (table_[s].obj != nullptr) {
      free_storage_object(table_[s].obj, table_[s].obj->hashV, kStorageOwnerStorage, true);
      table_[s].obj = nullptr;
    }
    init_slot(s);
  }
  loading_.clear();
  // timerOn_ limits the cancel to a timer that initialize really got, and to one time.
  if (timerOn_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  timerOn_ = false;
}
