/*
 * Keeps the VOD and catch-up tasks in a small chained hash table and drives their lives: a start
 * finds or makes a task, a stop turns it from playing to sharing, and the timer tick closes and
 * deletes it over several ticks. A task taken out of the table before it has closed waits in
 * m_closing, which has room for one. The entry's state, the task and the cache record describe the
 * same item, so a change to one usually needs the others changed in step. open builds the cache,
 * the record reader and the trackers; clear_all_res takes them down again, tasks first.
 */
#include "vod/zik_vod_tasks.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <strings.h>

#include "engine/chan_metric.h"
#include "engine/client_context.h"
#include "engine/i_p2p_engine.h"
#include "engine/vod_start_params.h"
#include "engine/work_mode_dispatch.h"
#include "p2p/tracker_mgr.h"
#include "runtime/alloc.h"
#include "runtime/data_utils.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_redact.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/string_utils.h"
#include "runtime/url_parser.h"
#include "vod/vod_catchup_chan_task.h"
#include "vod/vod_chan_task.h"
#include "vod/vod_drm_chan_task.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_mpt_mpq_chan_task.h"
#include "vod/vod_msg_publisher.h"
#include "vod/vod_task_tracker_link.h"
#include "vod/vod_tracker.h"
#include "vod/vod_tracker_records.h"

namespace {

// At file scope, so the value outlives the manager object. close moves it from none to requested,
// clear_all_res on to cleared and released, and open back to none. At any value but none, new
// plays and lookups for peers are refused.
std::atomic<uint8_t> g_switchState{ZIKVodTasks::kSwitchNone};

CVodChanTask* make_kind_task(uint8_t trackerKind, const unsigned char* hash, uint32_t chanId, uint32_t blockSize,
                             uint32_t blockCount, uint64_t fileSize, uint8_t solution, uint8_t requestInfo) {
  // Catch-up items come from the catch-up tracker; on the VOD tracker DRM HLS and DASH get
  // the DRM kind and every other solution the MPT/MPQ kind. A task starts not in play.
  if (trackerKind == 2)
    return new (std::nothrow) CVodCatchupChanTask(hash, chanId, blockSize, blockCount, fileSize, solution, 0,
                                                  requestInfo);
  // An unknown kind gives null just as a failed allocation does; create_chan answers both by
  // giving its table entry back.
  if (trackerKind != 1) return nullptr;
  if (solution == 7 || solution == 8)
    return new (std::nothrow) CVodDrmChanTask(hash, chanId, blockSize, blockCount, fileSize, solution, 0,
                                              requestInfo);
  return new (std::nothrow) CVodMptMpqChanTask(hash, chanId, blockSize, blockCount, fileSize, solution, 0,
                                               requestInfo);
}

std::atomic<vod_task_maker> g_maker{make_kind_task};

std::string hex_of(const unsigned char* hash) {
  // 40 hex digits for the 20 bytes, and the closing NUL.
  char text[41];
  CDataUtils::bytesToHexString(hash, 20, text, true);
  return text;
}

std::string value_of(const url_parser& p, const char* key) {
  const char* v = p.attribute(key);
  return v != nullptr ? v : "";
}

}  // namespace

ZIKVodTasks::ZIKVodTasks() {
  // The 0xFF fill is what a free entry looks like, with links that point nowhere; free_node
  // restores the same pattern. The task pointers need their own pass, because the code tests them
  // against null.
  std::memset(m_table, 0xFF, sizeof(m_table));
  for (VChanListNode& n : m_table) n.task = nullptr;
}

ZIKVodTasks::~ZIKVodTasks() {
  // Once a switch has begun, close has already run the teardown, and without a scheduled timer
  // open never got as far as building anything.
  if (g_switchState.load() == kSwitchNone && m_scheduled) close();
}

// Null puts the built-in maker back.
void ZIKVodTasks::setTaskMaker(vod_task_maker maker) { g_maker.store(maker != nullptr ? maker : make_kind_task); }

uint8_t ZIKVodTasks::switchState() { return g_switchState.load(); }

// Two items may share this value, so it only picks the bucket and speeds up the comparison;
// find_node_by_hash still compares the 20 bytes.
uint32_t ZIKVodTasks::hashValueOf(const unsigned char* hash) { return P2PUtils::calHaskV(hash, 20, 0); }

// A task waiting in m_closing has left the table and is not counted.
uint32_t ZIKVodTasks::taskCount() const {
  uint32_t n = 0;
  for (const VChanListNode& e : m_table)
    if (e.task != nullptr) ++n;
  return n;
}

// ---------------------------------------------------------------- opening and leaving

CVodTracker* ZIKVodTasks::tracker_of(uint8_t kind) {
  return static_cast<CVodTracker*>(CTrackerMgr::instance()->getTracker(kind));
}

IVodTaskTracker* ZIKVodTasks::tracker_link(uint8_t kind) {
  if (kind < 1 || kind > 2) return nullptr;
  // Made on first need and then shared by all tasks of the kind. clear_all_res drops the link
  // before it closes the tracker that the link points to.
  if (!m_links[kind]) {
    CVodTracker* t = tracker_of(kind);
    if (t == nullptr) return nullptr;
    m_links[kind].reset(new CVodTaskTrackerLink(t));
  }
  return m_links[kind].get();
}

void ZIKVodTasks::open(qz_select_reactor* reactor) {
  g_switchState.store(kSwitchNone);
  set_reactor(reactor);
  // The timer comes first because the tick is what finishes closing tasks. If it is refused,
  // nothing else is built and m_scheduled stays false, so the destructor skips close.
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTickMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "ZIKVodTasks,registor timer!");
    return;
  }
  m_scheduled = true;
  m_listTimeout.reset();
  m_vodCheck.reset();
  m_cuCheck.reset();
  m_mutex.initialize("ZIKVodTasks-01");
  CVodMsgPublisher::instance()->initialized();
  CVodFileStorage* storage = CVodFileStorage::instance();
  // Without a cache root nothing is cached, but the trackers still serve the items.
  if (storage->start_work(reactor) == 0) QZ_LOG_LEVEL_FATERR(0, "ZIKVodTasks,fail to init fstorage!");
  // Must exist before the loop below, which gives each tracker a bare pointer to it.
  m_records.reset(new CVodTrackerRecords(storage));
  for (uint8_t kind = 1; kind <= 2; ++kind) {
    CVodTracker* t = tracker_of(kind);
    const std::string& addr = kind == 1 ? m_th : m_cuth;
    m_trackerInit[kind] = false;
    if (t == nullptr) continue;
    t->set_host(this);
    t->set_records(m_records.get());
    // One kind failing does not stop the other. Its m_trackerInit stays false, which makes
    // tracker_upkeep pass it over and clear_all_res skip its close.
    if (t->initialize(reactor, nullptr, addr.empty() ? nullptr : addr.c_str()) != 0) {
      QZ_LOG_LEVEL_FATERR(0, kind == 1 ? "ZIKVodTasks,fail to init vod tracker!"
                                       : "ZIKVodTasks,fail to init catch up tracker!");
      continue;
    }
    t->start();
    m_trackerInit[kind] = true;
    (kind == 1 ? m_thStarted : m_cuthStarted) = true;
  }
}

void ZIKVodTasks::close() {
  // The flag goes up before the teardown: clear_all_res does nothing while the state is none, and
  // starts are refused from here on.
  g_switchState.store(kSwitchRequested);
  QZ_LOG_LEVEL_RECORD(3, "vod tasks close, set close flag!");
  clear_all_res();
}

// Force-closes and deletes every task in the table without waiting for the tick. `line` is the log
// format and must take three integers: channel id, resource type and switch state. The result
// tells whether `caller` was among the deleted tasks, so that the caller's owner does not delete
// it twice.
bool ZIKVodTasks::free_all_tasks(const char* line, IChanTask* caller) {
  bool among = false;
  // A deleted head takes over its next entry's task: the same index is looked at again
  // until it is empty, so no task in an overflow entry survives the trackers and the cache.
  for (uint32_t i = 0; i < kEntries; ++i) {
    while (m_table[i].state != kFree && m_table[i].task != nullptr) {
      CVodChanTask* t = m_table[i].task;
      if (t == caller) among = true;
      t->force_close();
      QZ_LOG_LEVEL_RECORD(3, line, m_table[i].chanId, int(t->resourceType), int(g_switchState.load()));
      // m_current is a second pointer to a task owned by the table; it must be dropped before the
      // delete or it would dangle.
      if (m_current == t) m_current = nullptr;
      m_table[i].task = nullptr;
      delete t;
      delete_node_from_hash_talbe(static_cast<uint8_t>(i));
    }
  }
  return among;
}

// Tears everything down in order of use. Tasks go first, since they were created with the tracker
// links; then links and trackers, which read the cache through m_records; then the cache, the
// record reader and the publisher. The timer is cancelled last, and only then does the state
// become released.
void ZIKVodTasks::clear_all_res() {
  if (g_switchState.load() == kSwitchNone) return;
  if (m_closing != nullptr) {
    m_closing->force_close();
    QZ_LOG_LEVEL_RECORD(3, "--- clear all res, wait remove task, force_close,idx:%d,%d,%d ---", m_closing->m_chanId,
                        int(m_closing->resourceType), int(g_switchState.load()));
    if (m_current == m_closing) m_current = nullptr;
    delete m_closing;
    m_closing = nullptr;
    m_closeMode = 2;
  }
  free_all_tasks("--- clear all res, mgr tasks, force_close,idx:%d,%d,%d ---", nullptr);
  m_current = nullptr;
  g_switchState.store(kSwitchCleared);
  QZ_LOG_LEVEL_RECORD(3, "vod mgr, clear all tasks");
  for (uint8_t kind = 1; kind <= 2; ++kind) {
    m_links[kind].reset();
    if (m_trackerInit[kind]) {
      if (CVodTracker* t = tracker_of(kind)) t->close(true);
    }
    CTrackerMgr::instance()->closeTracker(kind);
    m_trackerInit[kind] = false;
  }
  m_thStarted = m_cuthStarted = false;
  // Peeking avoids making a cache just to destroy it when none was opened.
  if (CVodFileStorage* s = qz_singleton<CVodFileStorage>::peek()) {
    s->close();
    qz_singleton<CVodFileStorage>::destroy();
  }
  m_records.reset();
  qz_singleton<CVodMsgPublisher>::destroy();
  if (m_scheduled && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  m_scheduled = false;
  g_switchState.store(kSwitchReleased);
  QZ_LOG_LEVEL_RECORD(3, "vod mgr, clear all res");
}

// Deletes the parked task, the whole table and `caller`, each once. The caller may be the parked
// task, one in the table, or one the manager does not hold, and each case has its own path. If it
// is the parked one, the call ends there and the table is left as it is. The caller's pointer must
// not be used after this returns.
void ZIKVodTasks::clearUnexcepedTask(IChanTask* caller) {
  if (m_closing != nullptr) {
    CVodChanTask* t = m_closing;
    t->force_close();
    QZ_LOG_LEVEL_RECORD(3, "--- clear unexceped task, wait remove task, force_close,idx:%d,%d,%d ---", t->m_chanId,
                        int(t->resourceType), int(g_switchState.load()));
    m_closing = nullptr;
    m_closeMode = 2;
    if (m_current == t) m_current = nullptr;
    delete t;
    if (t == caller) return;
  }
  const bool among = free_all_tasks("--- clear unexceped task, mgr tasks, force_close,idx:%d,%d,%d ---", caller);
  // The caller was neither parked nor in the table, so nobody has deleted it yet.
  if (!among && caller != nullptr) {
    caller->force_close();
    QZ_LOG_LEVEL_RECORD(3, "--- clear unexceped task, force_close,idx:%d,%d,%d ---", caller->m_chanId, 0,
                        int(g_switchState.load()));
    delete caller;
  }
}

// ---------------------------------------------------------------- the table

uint8_t ZIKVodTasks::find_node_by_hash(uint32_t hashValue, const unsigned char* hash) const {
  uint32_t i = hashValue % kBuckets;
  // A chain cannot be longer than the table, so the step limit ends the walk even if the links
  // ever formed a loop.
  for (uint32_t steps = 0; steps < kEntries; ++steps) {
    const VChanListNode& n = m_table[i];
    // Chains have no gaps: an empty head means an empty bucket, which is why
    // delete_node_from_hash_talbe refills a head that still has followers.
    if (n.state == kFree) return kNoLink;
    // A null `hash` accepts the first task with the same hash value.
    if (n.task != nullptr && n.hashValue == hashValue &&
        (hash == nullptr || std::memcmp(n.task->m_chanHash, hash, 20) == 0))
      return static_cast<uint8_t>(i);
    if (n.next >= kEntries) return kNoLink;
    i = n.next;
  }
  QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks,exception to find node!");
  return kNoLink;
}

uint8_t ZIKVodTasks::get_chan_list_node_byid(int32_t chanId) const {
  // Compared unsigned: a peer's play index of 2^31 or more is no id, not a negative index.
  const uint32_t id = static_cast<uint32_t>(chanId);
  if (id == 0 || id > static_cast<uint32_t>(kMaxChanId)) {
    QZ_LOG_LEVEL_ERR(1, "vod tasks, get chan, play id:%d to index,chan index >= max", chanId);
    return kNoLink;
  }
  // create_chan puts the bucket number in the top byte, so the id itself tells where its chain
  // begins. Bucket 3 with sequence 5 gives (3 << 24) + 5 = 50331653, and shifting that right by 24
  // gives 3 again.
  uint32_t i = id >> 24;
  for (uint32_t steps = 0; steps < kEntries + 1; ++steps) {
    const VChanListNode& n = m_table[i];
    if (n.state == kFree) return kNoLink;
    if (static_cast<uint32_t>(n.chanId) == id) return static_cast<uint8_t>(i);
    if (n.next >= kEntries) return kNoLink;
    i = n.next;
  }
  return kNoLink;
}

// Reserves an entry but fills in no task, id or hash value; the caller must do that or give the
// entry back. A bucket's first item sits in the head, later ones in the shared overflow entries
// from kBuckets up. With those used up the result is kNoLink, even if heads of other buckets are
// free.
uint8_t ZIKVodTasks::insert_node_to_hash_table(uint32_t hashValue) {
  const uint8_t head = static_cast<uint8_t>(hashValue % kBuckets);
  if (m_table[head].state == kFree) {
    m_table[head].state = kReserved;
    m_table[head].prev = m_table[head].next = kNoLink;
    return head;
  }
  for (uint8_t i = kBuckets; i < kEntries; ++i) {
    if (m_table[i].state != kFree) continue;
    VChanListNode& n = m_table[i];
    n.state = kReserved;
    // The new entry goes straight behind the head: head, X becomes head, new, X. The old second
    // entry must have its back link moved to the new one.
    n.next = m_table[head].next;
    n.prev = head;
    if (n.next < kEntries) m_table[n.next].prev = i;
    m_table[head].next = i;
    return i;
  }
  return kNoLink;
}

void ZIKVodTasks::free_node(uint8_t index) {
  // Drops the task pointer without deleting the task, so its owner must have deleted or parked it
  // before.
  std::memset(&m_table[index], 0xFF, sizeof(VChanListNode));
  m_table[index].task = nullptr;
}

// An overflow entry is simply unlinked. A head with followers takes over the contents of the next
// entry, and that entry is freed instead, because every search begins at the head. Indexes and
// references held across this call may therefore name another item or a free entry; channel ids
// stay valid, since they are searched for along the chain.
void ZIKVodTasks::delete_node_from_hash_talbe(uint8_t index) {
  VChanListNode& n = m_table[index];
  if (index >= kBuckets) {
    if (n.prev < kEntries) m_table[n.prev].next = n.next;
    if (n.next < kEntries) m_table[n.next].prev = n.prev;
    free_node(index);
    return;
  }
  if (n.next < kEntries) {
    const uint8_t moved = n.next;
    VChanListNode& m = m_table[moved];
    n.state = m.state;
    n.downState = m.downState;
    n.cacheType = m.cacheType;
    n.restartRefusals = m.restartRefusals;
    n.hashValue = m.hashValue;
    n.chanId = m.chanId;
    n.task = m.task;
    n.prev = kNoLink;
    n.next = m.next;
    // The third entry of the chain used to point back at the moved one and must now point at the
    // head.
    if (m.next < kEntries) m_table[m.next].prev = index;
    free_node(moved);
    return;
  }
  free_node(index);
}

// Makes room by parking the task with the lowest store value in m_closing; the tick closes and
// deletes it later. m_closing must be empty on entry, or the task waiting there would be lost.
// False means that no entry may be taken.
bool ZIKVodTasks::evict_one() {
  CVodFileStorage* storage = CVodFileStorage::instance();
  uint8_t best = kNoLink;
  uint32_t bestValue = 0;
  for (uint8_t i = 0; i < kEntries; ++i) {
    const VChanListNode& n = m_table[i];
    // The item being watched and items the user cached are never taken.
    if (n.task == nullptr || n.state == kPlaying || n.state == kReserved || n.cacheType == 1) continue;
    const uint32_t v = storage->get_store_value(n.task->m_chanHash);
    if (v >= CVodFileStorage::kUserValue) continue;
    // Strictly lower, so a tie goes to the lower index: of the values 30, 10 and 10 the second
    // entry is taken.
    if (best == kNoLink || v < bestValue) {
      best = i;
      bestValue = v;
    }
  }
  if (best == kNoLink) return false;
  m_closing = m_table[best].task;
  // Remembers whether the record is to be cleared (3) or only closed (2), since the entry that
  // says so is freed below.
  m_closeMode = m_table[best].state == kClosingClear ? 3 : 2;
  QZ_LOG_LEVEL_RECORD(3, "--- full chan, remove idx:%d ---", m_table[best].chanId);
  if (m_current == m_closing) m_current = nullptr;
  m_table[best].task = nullptr;
  delete_node_from_hash_talbe(best);
  return true;
}

// Reserves an entry, makes and creates the task, and returns the entry's index, or kNoLink with
// the entry given back. On success the entry is still only reserved: the caller must set its state
// and hash value, without which neither the tick nor find_node_by_hash would treat it properly.
uint8_t ZIKVodTasks::create_chan(const unsigned char* hash, uint32_t hashValue, uint32_t blockCount,
                                 uint32_t blockSize, uint64_t fileSize, bool createResource, const char* titleNumber,
                                 const char* netDiskLabel, uint8_t solution, uint8_t requestInfo,
                                 uint8_t trackerKind, bool mayEvict) {
  uint8_t index = insert_node_to_hash_table(hashValue);
  if (index == kNoLink) {
    if (m_closing != nullptr) {
      QZ_LOG_LEVEL_ERR(1, "chan is full,and wait for pre-close,can not start new chan!");
      QZ_LOG_LEVEL_ERR(1, "chan is full, create chan failed!");
      return kNoLink;
    }
    // A peer's Hello never pushes out an item of this device.
    if (!mayEvict || !evict_one()) {
      QZ_LOG_LEVEL_ERR(1, "chan is full, create chan failed!");
      return kNoLink;
    }
    index = insert_node_to_hash_table(hashValue);
    // Can still fail after an eviction: removing another bucket's lone head frees no overflow
    // entry, and this hash may need one.
    if (index == kNoLink) return kNoLink;
  }
  // Runs from 1 and wraps back to 1, so that even in bucket 0 no id is 0, which start_chan uses
  // for busy. It must fit in the low 24 bits, below the bucket number.
  if (++m_sequence > kMaxSequence) m_sequence = 1;
  const int32_t chanId = static_cast<int32_t>(((hashValue % kBuckets) << 24) + m_sequence);
  IVodTaskTracker* tracker = trackerKind == 1 || trackerKind == 2 ? tracker_link(trackerKind) : nullptr;
  if (trackerKind != 1 && trackerKind != 2) {
    QZ_LOG_LEVEL_ERR(1, "error to start chan:%d", -1);
    delete_node_from_hash_talbe(index);
    return kNoLink;
  }
  CVodChanTask* task = g_maker.load()(trackerKind, hash, static_cast<uint32_t>(chanId), blockSize, blockCount,
                                      fileSize, solution, requestInfo);
  if (task == nullptr) {
    delete_node_from_hash_talbe(index);
    return kNoLink;
  }
  task->set_manager(this);
  // Blocks or segments, as the player buffer of the solution takes them.
  task->m_downloadKind = static_cast<uint8_t>(getDownloadTsType(solution));
  m_table[index].task = task;
  const int result = task->create(reactor(), tracker);
  if (result != 0) {
    QZ_LOG_LEVEL_ERR(1, "error to start chan:%d", result);
    // Undone in this order: close the task, take it out of the entry, delete it, free the entry.
    // The last step may move another item into this index.
    task->force_close();
    m_table[index].task = nullptr;
    delete task;
    delete_node_from_hash_talbe(index);
    return kNoLink;
  }
  m_table[index].restartRefusals = 0;
  m_table[index].chanId = chanId;
  CVodFileStorage* storage = CVodFileStorage::instance();
  // Play-information tasks and tasks made for peers pass createResource false, so they only look
  // up a record that may already exist.
  MFileResNode* record = createResource ? storage->create_resource(hash, blockCount, blockSize, fileSize, titleNumber,
                                                                   netDiskLabel, solution)
                                        : storage->get_resource(hash);
  if (record != nullptr) {
    std::lock_guard<CVodFileStorage> hold(*storage);
    // The table keeps its own copy of the cache type, which evict_one reads; change_chan_state has
    // to keep both in step.
    m_table[index].cacheType = record->cacheType;
  } else {
    m_table[index].cacheType = 0;
  }
  return index;
}

// A play-information task makes no cache record: a record under its hash is the item's own
// (cached or just played), holding its blocks and the index the task saved. Closing it would
// drop both before the play the host starts next; it is left to share. A clear still clears.
uint8_t ZIKVodTasks::closed_state(const CVodChanTask* t, uint8_t state) {
  return t->resourceType == 4 && state == 2 ? 1 : state;
}

// The states used here are 0 while playing, 1 while sharing, 2 for closed and 3 for cleared.
// Peeking makes the call do nothing once the cache has been destroyed, instead of making a new
// one.
void ZIKVodTasks::switch_fstorage_state(const unsigned char* hash, uint8_t state) {
  if (CVodFileStorage* s = qz_singleton<CVodFileStorage>::peek()) s->change_resource_state(hash, state);
}

// ---------------------------------------------------------------- starts and stops

void ZIKVodTasks::tracker_upkeep(bool onStart, uint8_t requestInfo) {
  for (uint8_t kind = 1; kind <= 2; ++kind) {
    const std::string& addr = kind == 1 ? m_th : m_cuth;
    bool& started = kind == 1 ? m_thStarted : m_cuthStarted;
    // A kind without a configured address, or whose initialize failed, is left alone.
    if (addr.empty() || !m_trackerInit[kind]) continue;
    CVodTracker* t = tracker_of(kind);
    if (t == nullptr) continue;
    // An address not yet applied is taken up at once, whatever the check timer says.
    if (!started) {
      t->reset(addr.c_str());
      started = true;
      if (!onStart)
        QZ_LOG_LEVEL_RECORD(3, kind == 1 ? "new vod tr host, connect vod new tr"
                                         : "new catchup tr host, connect catchup new tr");
      continue;
    }
    CTimeout& check = kind == 1 ? m_vodCheck : m_cuCheck;
    // A start tries the main tracker only for kind 1 and only for a real play. From the tick, both
    // kinds are tried at intervals: a setting of 60 s gives 60000 ms, widened to 64 bits before
    // multiplying.
    const bool due = onStart ? (kind == 1 && requestInfo == 0) : check.timeout(int64_t(m_masterCheckSec) * 1000);
    // Only a tracker connected to a group other than the first is reset; one on the first group or
    // still connecting is not disturbed.
    if (due && t->isConnectedToBackupTracker()) {
      t->reset(addr.c_str());
      QZ_LOG_LEVEL_RECORD(3, onStart ? "try to connect master tr host"
                                     : (kind == 1 ? "try to connect vod master tr host"
                                                  : "try to connect catchup master tr host"));
    }
  }
}

// Answers the positive channel id, 0 when busy, or -1 and -2 for parameters that cannot work. The
// facade repeats the call only on 0, so a lasting error must not be reported as 0. The steps are:
// read the parameters, settle the geometry, then reuse, replace or create the task.
int ZIKVodTasks::start_chan(const char* item, const char* params) {
  if (params == nullptr || *params == '\0') {
    QZ_LOG_LEVEL_ERR(1, "vod tasks, start_chan failed!(chan_attr is null!)");
    return -1;
  }
  url_parser p(nullptr, kAttrBuffer);
  p.parse(params);
  const uint8_t requestInfo = static_cast<uint8_t>(p.attribute_u32("rqxinfo", 0) & 0xff);
  // Runs before the remaining checks, so a pending tracker address is applied even if this start
  // is refused.
  tracker_upkeep(true, requestInfo);
  const uint8_t solution = vod_solution_type(p.attribute("pt"), p.attribute_u32("soluty", 0));
  const char* chan = p.attribute("chan");
  // 40 hex digits make the 20-byte hash; a shorter text is turned away before it is converted.
  if (chan == nullptr || std::strlen(chan) < 40 || solution == 0) return -1;
  const std::string tt = value_of(p, "resTtNum");
  const std::string nd = value_of(p, "resNetDisk");
  unsigned char hash[20];
  if (!vod_hash_from_text(chan, hash)) return -2;
  CVodFileStorage* storage = CVodFileStorage::instance();
  uint32_t blockSize = 0, blockCount = 0;
  uint64_t fileSize = 0;
  std::string recTt = tt, recNd = nd;
  if (solution == 1) {
    blockSize = p.attribute_u32("usize", 0);
    const int64_t fs = p.attribute_i64("fsize", 0);
    fileSize = fs > 0 ? static_cast<uint64_t>(fs) : 0;
    // If either value is missing, both are taken from the cache record, along with its title
    // number and net-disk label, so that sizes from two sources are never mixed.
    if (blockSize == 0 || fileSize == 0) {
      bool found = false;
      if (MFileResNode* r = storage->get_resource(hash)) {
        std::lock_guard<CVodFileStorage> hold(*storage);
        blockSize = r->blockSize;
        fileSize = r->totalLen;
        recTt = r->resTtNum;
        recNd = r->resNetDisk;
        found = blockSize != 0 && fileSize != 0;
      }
      if (!found) {
        QZ_LOG_LEVEL_ERR(1, "get blockSize:%u, fileSize:%llu from local", blockSize,
                         static_cast<unsigned long long>(fileSize));
        QZ_LOG_LEVEL_ERR(1, "start_chan failed!(blockSize, fileSize is not in url!)");
        return -1;
      }
    }
    // Rounds up so that a short last block counts: 1000 bytes in blocks of 300 give 1299 / 300 =
    // 4.
    const uint64_t count = (fileSize + blockSize - 1) / blockSize;
    // 0xFFFFFFFF is kept free because it marks a play-information task further down.
    if (count > 0xFFFFFFFEull) return -1;
    blockCount = static_cast<uint32_t>(count);
  } else {
    // Solutions other than 1 are counted by `bt` alone; their block size and file size stay 0.
    // Without `bt` the record's count is used, and with no record it stays 0.
    blockCount = p.attribute_u32("bt", 0);
    if (blockCount == 0) {
      if (MFileResNode* r = storage->get_resource(hash)) {
        std::lock_guard<CVodFileStorage> hold(*storage);
        blockCount = r->blockCount;
      }
    }
  }
  if (requestInfo != 0) blockCount = 0xFFFFFFFFu;
  // Comes after the parameter checks, so a malformed start still gets its final -1 or -2 and only
  // a valid one is told to try again.
  if (g_switchState.load() != kSwitchNone) {
    QZ_LOG_LEVEL_ERR(1, "start chan, switching to live, will close all vod res,%d", int(g_switchState.load()));
    return 0;
  }
  const uint32_t hashValue = hashValueOf(hash);
  uint8_t index = find_node_by_hash(hashValue, hash);
  if (index != kNoLink) {
    VChanListNode& n = m_table[index];
    QZ_LOG_LEVEL_RECORD(3, "restart chan!%u,state:%u,%u,node v:%u, bkCnt:%u,bs:%u,rqxChan=%d", hashValue,
                        unsigned(n.state), unsigned(n.downState), n.hashValue, blockCount, blockSize, int(requestInfo));
    if (n.state == kClosing || n.state == kClosingClear) {
      // Counted so that the tick can hurry the close: from 3 refusals on it forces the task shut.
      // With the facade's four tries, the last one can then find the entry free.
      ++n.restartRefusals;
      QZ_LOG_LEVEL_FATERR(1, "create_chan failed!(%u)", hashValue);
      return 0;
    }
    CVodChanTask* t = n.task;
    // A play-information task, or a task of other geometry, is not the one to play: it is
    // closed (keeping the item's files) and a fresh task is made.
    const bool reuse = t->resourceType != 4 && requestInfo == 0 && t->getBlockSize() == blockSize &&
                       t->getBlockCount() == blockCount;
    if (!reuse) {
      // Only one task can be parked. While another is still closing, this one stays where it is
      // and the start is refused.
      if (m_closing != nullptr) {
        ++n.restartRefusals;
        QZ_LOG_LEVEL_FATERR(1, "create_chan failed!(%u)", hashValue);
        return 0;
      }
      if (m_current == t) m_current = nullptr;
      t->changePlayState(false);
      m_closing = t;
      m_closeMode = 2;
      n.task = nullptr;
      // After this `n` may describe another item or a free entry, so the code below goes on with a
      // new index.
      delete_node_from_hash_talbe(index);
      index = kNoLink;
    } else {
      // Asked for again on a restart, so that an item whose record has gone gets one and the
      // entry's cache type is brought up to date.
      if (MFileResNode* r = storage->create_resource(hash, blockCount, blockSize, fileSize, recTt.c_str(),
                                                     recNd.c_str(), solution)) {
        std::lock_guard<CVodFileStorage> hold(*storage);
        QZ_LOG_LEVEL_RECORD(3, "restart chan!%u,cacheType:%d, isDownFinished:%d, ready:%u", hashValue,
                            int(r->cacheType), int(r->readyBlocks == r->blockCount), unsigned(r->readyBlocks));
        n.cacheType = r->cacheType;
      }
      n.downState = 0;
      // The item had been stopped and was only sharing; its record and its entry go back to
      // playing together.
      if (n.state == kSharing) {
        switch_fstorage_state(hash, 0);
        n.state = kPlaying;
      }
      m_current = t;
      t->changeDownState(0);
      t->changePlayState(true);
      t->startPlay(item, params);
      return n.chanId;
    }
  }
  const uint8_t kind = vod_tracker_kind(p.attribute("crt") != nullptr, p.attribute_u32("crt", 0));
  // A play-information task knows no geometry yet: it makes no cache record.
  index = create_chan(hash, hashValue, blockCount, blockSize, fileSize, requestInfo == 0, recTt.c_str(),
                      recNd.c_str(), solution, requestInfo, kind);
  // Answered as busy: a full table may have room again once the tick has finished the parked task.
  if (index == kNoLink) {
    QZ_LOG_LEVEL_FATERR(1, "create_chan failed!(%u)", hashValue);
    return 0;
  }
  VChanListNode& n = m_table[index];
  n.state = kPlaying;
  n.downState = 0;
  n.hashValue = hashValue;
  m_current = n.task;
  QZ_LOG_LEVEL_RECORD(3, "start_chan success!chan-idx:%d,chan=%u, bkCnt:%u, solutionType:%d, bs:%u, rqxChan=%d",
                      n.chanId, hashValue, blockCount, int(solution), blockSize, int(requestInfo));
  // A play-information task must not switch a record under the same hash, which belongs to the
  // item itself.
  if (requestInfo == 0) switch_fstorage_state(hash, 0);
  n.task->startPlay(item, params);
  return n.chanId;
}

// Finds the task that serves a peer, or makes one in the sharing state from the cache record. The
// result is null when the item is not cached, is closing, or finds the table full, and also during
// a switch.
CVodChanTask* ZIKVodTasks::get_or_create_chan_from_local(const unsigned char* hash, uint8_t trackerKind) {
  if (g_switchState.load() != kSwitchNone) {
    QZ_LOG_LEVEL_ERR(1, "create local chan, switching to live, closing all vod res,%d", int(g_switchState.load()));
    return nullptr;
  }
  const uint32_t hashValue = hashValueOf(hash);
  const uint8_t index = find_node_by_hash(hashValue, hash);
  if (index != kNoLink) {
    const VChanListNode& n = m_table[index];
    return n.state == kClosing || n.state == kClosingClear ? nullptr : n.task;
  }
  CVodFileStorage* storage = CVodFileStorage::instance();
  uint32_t blockCount = 0, blockSize = 0;
  uint64_t total = 0;
  uint8_t solution = 0;
  std::string tt, nd;
  {
    MFileResNode* r = storage->get_resource(hash);
    if (r == nullptr) return nullptr;
    // The values are copied out so that the lock is released before create_chan runs.
    std::lock_guard<CVodFileStorage> hold(*storage);
    blockCount = r->blockCount;
    blockSize = r->blockSize;
    total = r->totalLen;
    solution = r->solution;
    tt = r->resTtNum;
    nd = r->resNetDisk;
  }
  const uint8_t created = create_chan(hash, hashValue, blockCount, blockSize, total, false, tt.c_str(), nd.c_str(),
                                      solution, 0, trackerKind, false);
  if (created == kNoLink) {
    QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks,fail to start chan!,hashV=%u,strHash=%s", hashValue, hex_of(hash).c_str());
    return nullptr;
  }
  VChanListNode& n = m_table[created];
  n.hashValue = hashValue;
  n.state = kSharing;
  // A refused change is only logged; the task is returned and shares all the same.
  if (storage->change_resource_state(hash, 1) == 0)
    QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks,fail to switch_fstorage(create for share)!, hashV=%u,strHash=%s", hashValue,
                     hex_of(hash).c_str());
  return n.task;
}

// Does not delete anything: the entry goes from playing to sharing, and the tick closes it once
// isDeadShare says so. Until then a new start with the same geometry picks the same task up again.
void ZIKVodTasks::stop_chan(int chanId, chan_reader_releaser releaser) {
  if (chanId < 1) {
    QZ_LOG_LEVEL_ERR(1, "error chan-id!%d", chanId);
    return;
  }
  const uint8_t index = get_chan_list_node_byid(chanId);
  if (index == kNoLink) {
    QZ_LOG_LEVEL_ERR(1, "Find chan failed!chan:%d", chanId);
    return;
  }
  VChanListNode& n = m_table[index];
  if (n.state == kPlaying) {
    QZ_LOG_LEVEL_RECORD(3, "call stop_chan!%d", chanId);
    n.state = kSharing;
    if (n.task != nullptr) {
      // A play-information task's hash may name a cached item: it goes on sharing too.
      switch_fstorage_state(n.task->m_chanHash, 1);
      n.task->onPeerMessage();
    }
  }
  // Done in every state, so a second stop still releases a reader.
  if (n.task != nullptr) {
    QZ_LOG_LEVEL_RECORD(3, "close seeders in stop_chan!%d", chanId);
    if (m_current == n.task) m_current = nullptr;
    n.task->changePlayState(false);
    n.task->close_all_seeder_connections();
    n.task->release_reader(releaser);
  }
}

// Finds tasks in any state, closing ones too. The manager keeps ownership, and a later tick may
// delete the task, so the pointer should not be stored.
CVodChanTask* ZIKVodTasks::get_chan(int chanId) {
  const uint8_t index = get_chan_list_node_byid(chanId);
  return index == kNoLink ? nullptr : m_table[index].task;
}

void ZIKVodTasks::update_chan(int chanId, const char* attributes) {
  // The id only has to name a live task; the token found below applies to the whole manager, not
  // to this channel.
  if (get_chan(chanId) == nullptr || attributes == nullptr) return;
  url_parser p(nullptr, kAttrBuffer);
  if (p.parse(attributes) <= 0) {
    QZ_LOG_LEVEL_ERR(1, "vod tasks, update chan, parse start attr:%s failed!", qz_redact_secrets(attributes).c_str());
    return;
  }
  // The token is the manager's own setting (the client context keeps no VOD token).
  if (const char* token = p.attribute("tkn")) update_config(5, token);
}

// A negative downState or cacheType leaves that value as it is. The result is the channel id, or
// -1 for an item without a task, and -1 can come back even though the cache record was changed.
int ZIKVodTasks::change_chan_state(const char* text, int downState, int cacheType) {
  if (text == nullptr) return -1;
  CVodFileStorage* storage = CVodFileStorage::instance();
  // Cannot be mistaken for a hash, since `l` is no hex digit.
  if (strncasecmp(text, "all", 3) == 0) {
    QZ_LOG_LEVEL_RECORD(3, "change all chan cache type:%d", 0);
    for (VChanListNode& n : m_table)
      if (n.state != kFree) n.cacheType = 0;
    storage->removeAllResourcesUserCached();
    return 0;
  }
  unsigned char hash[20];
  if (!vod_hash_from_text(text, hash)) {
    QZ_LOG_LEVEL_ERR(1, "change chan state failed!(error hash:%s!%d)", qz_redact_secrets(text).c_str(),
                     int(std::strlen(text)));
    return -1;
  }
  const uint32_t hashValue = hashValueOf(hash);
  const uint8_t index = find_node_by_hash(hashValue, hash);
  int result = -1;
  if (index != kNoLink) {
    VChanListNode& n = m_table[index];
    result = n.chanId;
    if (downState >= 0 && downState != n.downState) {
      if (n.task != nullptr) {
        n.task->changeDownState(static_cast<uint8_t>(downState));
        QZ_LOG_LEVEL_RECORD(3, "change chan downState!%d:%d->%d,v:%u", n.chanId, int(n.downState), downState,
                            hashValue);
      }
      n.downState = static_cast<uint8_t>(downState);
    }
  }
  if (MFileResNode* r = storage->get_resource(hash)) {
    bool changed = false;
    {
      std::lock_guard<CVodFileStorage> hold(*storage);
      if (cacheType >= 0 && cacheType != r->cacheType) {
        QZ_LOG_LEVEL_RECORD(3, "change chan cacheType!%d:%d->%d,v:%u", result, int(r->cacheType), cacheType,
                            hashValue);
        r->cacheType = static_cast<uint8_t>(cacheType);
        changed = true;
      }
    }
    // Brings the table's copy in line with the record, so evict_one judges the item by its new
    // type.
    if (changed && index != kNoLink) m_table[index].cacheType = static_cast<uint8_t>(cacheType);
  }
  return result;
}

void ZIKVodTasks::notify_chan_buffering(int chanId, int count, int ms) {
  if (CVodChanTask* t = get_chan(chanId)) t->notify_chan_buffering(count, ms);
}

int ZIKVodTasks::request_chan_data(int chanId, uint64_t offset) {
  const uint8_t index = get_chan_list_node_byid(chanId);
  // Only a playing item may ask for data; after stop_chan the task still exists but requests are
  // refused.
  if (index == kNoLink || m_table[index].state != kPlaying || m_table[index].task == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "error to request data:%d", chanId);
    return -1;
  }
  return m_table[index].task->request_block_by_offset(offset);
}

int ZIKVodTasks::request_chan_block(int chanId, uint32_t block, int method) {
  const uint8_t index = get_chan_list_node_byid(chanId);
  if (index == kNoLink || m_table[index].state != kPlaying || m_table[index].task == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "error to request chan block, chan:%d, block:%u, method:%u", chanId, block, unsigned(method));
    return -1;
  }
  CVodChanTask* t = m_table[index].task;
  // Method 1 pulls; any other value pushes.
  return method == 1 ? t->request_block_by_id_pull(block) : t->request_block_by_id_push(block);
}

int ZIKVodTasks::request_chan_isolated_block(int chanId, uint32_t block, uint8_t resType) {
  const uint8_t index = get_chan_list_node_byid(chanId);
  if (index == kNoLink || m_table[index].state != kPlaying || m_table[index].task == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "error to request chan isolated block, chan:%d, block:%u", chanId, block);
    return -1;
  }
  return m_table[index].task->request_isolated_block_by_id(block, resType);
}

char* ZIKVodTasks::getLocalChannels() {
  // Peeking gives null when the cache is not open, rather than opening one to list nothing.
  CVodFileStorage* s = qz_singleton<CVodFileStorage>::peek();
  return s != nullptr ? s->packetAllResource() : nullptr;
}

int ZIKVodTasks::saveM3u8(const char* hashText, const char* text, int length) {
  if (hashText == nullptr || text == nullptr || length <= 0) return -1;
  return CVodFileStorage::instance()->saveM3u8(hashText, text, static_cast<uint32_t>(length));
}

char* ZIKVodTasks::getM3u8(const char* hashText) {
  if (hashText == nullptr) return nullptr;
  return CVodFileStorage::instance()->getM3u8(hashText);
}

int ZIKVodTasks::isBlockCached(int chanId, uint32_t block) {
  CVodChanTask* t = get_chan(chanId);
  if (t == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "task mgr, get chan failed:%u,%u", unsigned(chanId), block);
    return 0;
  }
  return CVodFileStorage::instance()->isBlockCached(t->m_chanHash, block);
}

void ZIKVodTasks::sendFrontLog(int chanId, const char* text) {
  CVodChanTask* t = get_chan(chanId);
  if (t == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "task mgr, send front log, get chan failed:%d", chanId);
    return;
  }
  t->sendFrontLog(text);
}

int ZIKVodTasks::getDownSpeed(int chanId) {
  CVodChanTask* t = get_chan(chanId);
  if (t == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "task mgr, get speed, get chan failed:%d", chanId);
    return 0;
  }
  return static_cast<int>(t->getDownSpeed());
}

// Each task may hold a third of the limit. With a limit of 90, a task in play gets a new peer
// while it has 30 or fewer, even if the total is full, and beyond that while the total is under
// 90. A task not in play needs both. The total dates from the last tick, so it can lag behind.
bool ZIKVodTasks::checkNewPeer(uint32_t own, uint32_t limit, bool inPlay) {
  if (inPlay) return own <= limit / 3 || m_peerTotal < limit;
  if (own > limit / 3) return false;
  return m_peerTotal < limit;
}

// ---------------------------------------------------------------- the tick

bool ZIKVodTasks::close_step(CVodChanTask* t) {
  // The first call starts the close; later ones only count. The counter grows by 3 per call and is
  // tested in between: 1, 4, 7, 10. Going above 8, the fourth call forces the task shut unless its
  // state has reached 3 before. True means the task can be deleted.
  if (t->m_closeState.load() < 2) {
    t->m_active = 0;
    t->m_closeState = 2;
    t->m_closeTicks = 1;
  } else {
    ++t->m_closeTicks;
  }
  t->pre_close();
  if (t->m_closeTicks > 8) {
    t->m_closeState = 3;
    t->force_close();
  }
  t->m_closeTicks = static_cast<uint8_t>(t->m_closeTicks + 2);
  return t->m_closeState.load() == 3;
}

void ZIKVodTasks::free_task(uint8_t index, uint8_t state) {
  CVodChanTask* t = m_table[index].task;
  if (m_current == t) m_current = nullptr;
  // The record is switched first because the hash is read from the task, which is deleted below.
  switch_fstorage_state(t->m_chanHash, closed_state(t, state == kClosingClear ? 3 : 2));
  m_table[index].task = nullptr;
  delete t;
  delete_node_from_hash_talbe(index);
}

int ZIKVodTasks::handle_timeout(void*) {
  const int64_t now = static_cast<int64_t>(qz_clock());
  bool allGone = true;
  if (m_closing != nullptr) {
    // A parked task holds up a pending teardown until it has closed.
    allGone = false;
    if (close_step(m_closing)) {
      QZ_LOG_LEVEL_RECORD(3, "^^^^^^^^^^^^^^^^^ vod, wait and remove chan-ok!(%s) ^^^^^^^^^^^^^^^^^^",
                          m_closing->m_shortName);
      if (m_current == m_closing) m_current = nullptr;
      // A task replaced by a fresh one of the same item leaves the item's record to it: closing
      // the record would drop it, and with it what the new task caches.
      const unsigned char* hash = m_closing->m_chanHash;
      // Searched by the full hash, so another item with the same hash value does not keep this
      // record from being closed.
      if (find_node_by_hash(hashValueOf(hash), hash) == kNoLink)
        switch_fstorage_state(hash, closed_state(m_closing, m_closeMode == 3 ? 3 : 2));
      // Has to follow the switch above, since `hash` points into this task.
      delete m_closing;
      m_closing = nullptr;
      m_closeMode = 2;
      allGone = true;
    }
  }
  uint32_t peers = 0;
  uint32_t foreground = 0;
  for (uint32_t i = 0; i < kEntries; ++i) {
    // An entry freed here may pull its chain's next entry into this index: look again.
    for (int again = 0; again < 2; ++again) {
      VChanListNode& n = m_table[i];
      if (n.state == kFree || n.task == nullptr) break;
      CVodChanTask* t = n.task;
      if (n.state == kSharing) {
        // Only marked here; the closing itself starts on a later tick. Sharing items leave allGone
        // as it is, so they do not delay a pending teardown, and clear_all_res force-closes them.
        if (t->isDeadShare() || g_switchState.load() != kSwitchNone) n.state = kClosing;
        if (IP2PEngine* e = t->getP2PEngine()) peers += e->getCommPeerNums();
        break;
      }
      if (n.state == kPlaying) {
        if (m_localIpChanged) t->onUpdateLocalIP();
        if (IP2PEngine* e = t->getP2PEngine()) peers += e->getCommPeerNums();
        if (n.downState == 0) ++foreground;
        // An item in play keeps a pending teardown waiting.
        allGone = false;
        break;
      }
      if (n.state != kClosing && n.state != kClosingClear) break;
      const uint8_t state = n.state;
      bool done = close_step(t);
      // A start has been refused at least three times because of this entry, so the close is
      // forced instead of waiting for the counter.
      if (!done && n.restartRefusals >= 3) {
        t->force_close();
        QZ_LOG_LEVEL_RECORD(3, "--- force_close,idx:%d ---", n.chanId);
        done = t->m_closeState.load() == 3;
      }
      if (!done) {
        allGone = false;
        break;
      }
      QZ_LOG_LEVEL_RECORD(3, "^^^^^^^^^^^^^^^^^ vod, async close chan-ok!(%d) ^^^^^^^^^^^^^^^^^^", n.chanId);
      free_task(static_cast<uint8_t>(i), state);
      if (i >= kBuckets) break;  // an overflow entry is simply gone
    }
  }
  // Cleared only after the loop, so that every playing task met in it hears of the new address.
  m_localIpChanged = 0;
  if (allGone && g_switchState.load() != kSwitchNone) {
    clear_all_res();
    // The cache, trackers and timer are gone at this point, so nothing below may run.
    return 0;
  }
  // Held at 255, because 256 cast to 8 bits would be 0 and read as nothing playing.
  m_foreground = static_cast<uint8_t>(foreground > 255 ? 255 : foreground);
  // While something plays in the foreground and peers are connected, the trackers are left alone.
  if (m_foreground == 0 || peers == 0) tracker_upkeep(false, 0);
  if (m_listTimeout.timeout(kListMs, now)) check_message();
  // Stored after the loop, so checkNewPeer compares against a full count and not a partial one.
  m_peerTotal = peers;
  return 0;
}

// Sends the host a JSON list of the items whose downState is 2. With no such item, no cache, or no
// entry written, nothing is sent.
void ZIKVodTasks::check_message() {
  struct Item {
    uint32_t hashValue;
    CVodChanTask* task;
    uint8_t downState;
  };
  Item items[kEntries];
  uint32_t count = 0;
  for (const VChanListNode& n : m_table)
    if (n.state != kFree && n.task != nullptr && n.downState == 2) items[count++] = {n.hashValue, n.task, n.downState};
  if (count == 0) return;
  CVodFileStorage* storage = qz_singleton<CVodFileStorage>::peek();
  if (storage == nullptr) return;
  // The 32 extra bytes hold the opening text: for two items it is 19 characters and a NUL.
  const uint32_t size = count * kListEntryBytes + 32;
  std::string text(size, '\0');
  int used = std::snprintf(&text[0], size, "{\"total\":%u,\"list\":[", count);
  uint32_t pos = used > 0 ? static_cast<uint32_t>(used) : 0;
  uint32_t written = 0;
  // Stops when less than a full entry's room is left, so an entry is not begun near the end of the
  // buffer.
  for (uint32_t k = 0; k < count && size - pos > kListEntryBytes; ++k) {
    const uint32_t n = storage->packetMessage(items[k].task->m_chanHash, &text[pos], size - pos, items[k].downState,
                                              items[k].task->loadStart);
    // An item that yields no text is left out, but `total` was written before, so it can be higher
    // than the number of entries in the list.
    if (n == 0) continue;
    pos += n;
    if (pos < size - 1) text[pos++] = ',';
    ++written;
  }
  if (written == 0) return;
  // Cuts the comma behind the last entry: `A,B,` becomes `A,B` before the brackets are closed.
  text.resize(pos - 1);
  text += "]}";
  // Sent with -1 as the channel, since the list covers several items.
  CVodMsgPublisher::instance()->notify_message(-1, kEventCacheList, text.c_str(), nullptr);
}
