/*
 * Runs the set of live channels: each list node owns one task, found by numeric id or by the SHA-1
 * of its stream key. Starting a channel creates and lists its task at once, but stopping only
 * flags the node. The periodic timer then walks the list, drives flagged tasks through their
 * closing states and frees them. open must come first, since start_chan needs its reactor and open
 * state; close skips the gradual path and frees everything immediately.
 */
#include "live/zik_live_tasks.h"

#include <atomic>
#include <cstring>

#include "engine/client_context.h"
#include "live/live_chan_task.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_redact.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_system.h"
#include "runtime/select_reactor.h"
#include "runtime/sha1.h"
#include "runtime/string_utils.h"
#include "runtime/url_parser.h"

namespace {

// The values all live tasks share are forgotten when the engine stops, so the next run
// starts as the first did.
std::atomic<int> g_sharedHook{0};

void forget_shared_values(void*) {
  // Clearing the hook value lets the next open register again.
  g_sharedHook.store(0);
  CLiveChanTask::resetSharedValues();
}

// The value of the first of `a`, `b` that is present and not empty; null otherwise.
const char* first_value(const char* text, const char* a, const char* b, int* len) {
  for (const char* key : {a, b}) {
    int n = 0;
    const char* v = url_parser::get_attribute_value(text, key, false, &n, '&');
    // An empty value counts as absent, so the second key still gets its turn. Callers must use the
    // returned length rather than expect a terminator.
    if (v != nullptr && n > 0) {
      *len = n;
      return v;
    }
  }
  *len = 0;
  return nullptr;
}

}  // namespace

ZIKLiveTasks::ZIKLiveTasks() {}

ZIKLiveTasks::~ZIKLiveTasks() {
  // After an explicit close the state is no longer kOpen, so the teardown is not repeated.
  if (m_managerState == kOpen) close();
}

int ZIKLiveTasks::open(qz_select_reactor* reactor) {
  m_managerState = kOpen;
  set_reactor(reactor);
  // The nonzero hook value doubles as the "already registered" mark, so reopening within one
  // engine run adds no second hook.
  if (g_sharedHook.load() == 0) g_sharedHook.store(qz_add_shutdown_hook(forget_shared_values, nullptr));
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTickMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "ZIKLiveTasks registor timer!");
    return 0;
  }
  m_scheduled = 1;
  m_mutex.initialize("ZIKLiveTasks-01");
  return 1;
}

void ZIKLiveTasks::close() {
  // The state must leave kOpen first, because clear_all_res returns without doing anything while
  // the manager is open.
  m_managerState = kClosing;
  QZ_LOG_LEVEL_RECORD(3, "live tasks close, set close flag!");
  clear_all_res();
}

int32_t ZIKLiveTasks::nextChanId() {
  // Counted in unsigned arithmetic: the id after the largest wraps to 1, never overflows.
  int32_t id = static_cast<int32_t>(static_cast<uint32_t>(m_lastChanId) + 1u);
  // After 2147483647 the sum turns negative as a signed value and becomes 1. Ids stay positive
  // because start_chan reports errors as negative numbers and stop_chan rejects anything below 1.
  if (id <= 0) id = 1;
  m_lastChanId = id;
  return id;
}

// Returns the new channel's positive id, -1 when an attribute text or the stream key is missing,
// or -2 when allocation, the manager's state or the task's start fails.
int ZIKLiveTasks::start_chan(const char* initAttr, const char* startAttr) {
  if (initAttr == nullptr || *initAttr == '\0') {
    QZ_LOG_LEVEL_ERR(1, "live tasks, start_chan failed!(init_attr is null!)");
    return -1;
  }
  if (startAttr == nullptr || *startAttr == '\0') {
    QZ_LOG_LEVEL_ERR(1, "live tasks, start_chan failed!(start_attr is null!)");
    return -1;
  }
  int keyLen = 0;
  // "stream" wins over "chan" when both are given. The key also serves as the display name if none
  // is supplied.
  const char* key = first_value(startAttr, "stream", "chan", &keyLen);
  if (key == nullptr) return -1;
  int nameLen = 0;
  const char* nameText = first_value(startAttr, "chname", "chname", &nameLen);
  if (nameText == nullptr) {
    nameText = key;
    nameLen = keyLen;
  }
  // The extra zeroed byte terminates the copy, since the value is known only by pointer and
  // length.
  char* name = static_cast<char*>(QZ_ZALLOC(static_cast<size_t>(nameLen) + 1));
  if (name == nullptr) return -2;
  std::memcpy(name, nameText, static_cast<size_t>(nameLen));

  unsigned char hash[20];
  qz_sha1_context sha;
  qz_sha1_init(&sha);
  qz_sha1_update(&sha, reinterpret_cast<const uint8_t*>(key), static_cast<uint32_t>(keyLen));
  qz_sha1_final(&sha, hash);

  // A start of the same key replaces the running channel: it is closed by the ticks like a
  // stopped one, and its receiver goes when its publisher closes.
  LChanListNode* same = get_chan(hash, true);
  // The lookup can fall back to a channel already being closed, hence the flag test. The running
  // channel is flagged before the new task is tried, so it stops even if that start fails.
  if (same != nullptr && same->stopRequested == 0) {
    same->stopRequested = 1;
    if (same->task != nullptr) same->task->m_active.store(0);
  }

  int result = -2;
  // The id is used up even when the start fails, so successful ids may have gaps.
  const int32_t id = nextChanId();
  if (reactor() == nullptr || m_managerState != kOpen) {
    QZ_LOG_LEVEL_FATERR(0, "create_chan failed!%s", name);
  } else {
    CLiveChanTask* task = new CLiveChanTask(hash, name, static_cast<uint32_t>(id));
    int err = task->start(reactor(), initAttr, startAttr);
    if (err != 0) {
      QZ_LOG_LEVEL_ERR(1, "error chan-factorys -> open. err:%d", err);
      // A task that failed to start is closed before deletion and never enters the list, so the
      // timer cannot meet it.
      task->force_close();
      delete task;
      QZ_LOG_LEVEL_FATERR(0, "create_chan failed!%s", name);
    } else {
      LChanListNode* node = static_cast<LChanListNode*>(QZ_ZALLOC(sizeof(LChanListNode)));
      if (node == nullptr) {
        task->force_close();
        delete task;
      } else {
        node->chanId = id;
        // From here the node owns the task, and freeEntry deletes both.
        node->task = task;
        m_list.push_back(node);
        ++m_count;
        m_lastTask = task;
        result = id;
      }
    }
  }
  free_ex(name);
  return result;
}

void ZIKLiveTasks::stop_chan(int chanId, chan_reader_releaser releaser) {
  if (chanId < 1) {
    QZ_LOG_LEVEL_ERR(1, "error chan-id!%d", chanId);
    return;
  }
  LChanListNode* node = get_chan(chanId);
  if (node == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "Find chan failed!chan:%d", chanId);
    return;
  }
  // A channel flagged by an earlier stop or by a start of the same key ends here, so this method
  // notifies the task and releases its reader at most once.
  if (node->stopRequested != 0) return;
  QZ_LOG_LEVEL_RECORD(3, "call stop_chan!%d", chanId);
  node->stopRequested = 1;
  if (node->task != nullptr) {
    // Stopped now, closed at the next tick: no more logins or index polls meanwhile.
    node->task->m_active.store(0);
    node->task->chanStopped();
    node->task->release_reader(releaser);
  }
}

LChanListNode* ZIKLiveTasks::get_chan(int chanId) {
  for (LChanListNode* n = m_list.front(); n != nullptr; n = m_list.next(n))
    if (n->chanId == chanId) return n;
  return nullptr;
}

// Also returns a channel that is being closed, unlike get_chan_inf. The pointer is valid only
// until the entry is freed.
IChanTask* ZIKLiveTasks::get_chan_byid(int chanId) {
  LChanListNode* n = get_chan(chanId);
  return n != nullptr ? n->task : nullptr;
}

// Two nodes can share a hash while a replaced channel is closing. With `preferUnflagged` the first
// running match wins; otherwise, or if none is running, the last match in the list is returned.
LChanListNode* ZIKLiveTasks::get_chan(const unsigned char* hash, bool preferUnflagged) {
  if (hash == nullptr) return nullptr;
  LChanListNode* last = nullptr;
  for (LChanListNode* n = m_list.front(); n != nullptr; n = m_list.next(n)) {
    if (n->task == nullptr || std::memcmp(n->task->m_chanHash, hash, 20) != 0) continue;
    if (preferUnflagged && n->stopRequested == 0) return n;
    last = n;
  }
  return last;
}

IChanTask* ZIKLiveTasks::get_chan_inf(const unsigned char* hash) {
  LChanListNode* n = get_chan(hash, true);
  // The flag is tested again because get_chan falls back to a stopping channel when no running one
  // matches.
  return n != nullptr && n->stopRequested == 0 ? n->task : nullptr;
}

void ZIKLiveTasks::update_chan(int chanId, const char* attributes) {
  // The id only has to exist: the token below goes into the shared client context, not into this
  // channel.
  if (get_chan(chanId) == nullptr || attributes == nullptr) return;
  url_parser params(nullptr, kAttrBuffer);
  if (params.parse(attributes) <= 0) {
    QZ_LOG_LEVEL_ERR(1, "live tasks, parse start attr:%s failed!", qz_redact_secrets(attributes).c_str());
    return;
  }
  if (const char* token = params.attribute("tkn"))
    qz_singleton<CClientContext>::instance()->update_config(CClientContext::kToken, token);
}

void ZIKLiveTasks::notify_upnp_result(int chanId, const char* text) {
  LChanListNode* n = get_chan(chanId);
  if (n == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "invalid chanId:%d", chanId);
    return;
  }
  if (n->task != nullptr) n->task->notify_upnp_result(text);
}

void ZIKLiveTasks::notify_chan_buffering(int chanId, int count, int ms) {
  LChanListNode* n = get_chan(chanId);
  if (n != nullptr && n->task != nullptr) n->task->notify_chan_buffering(count, ms);
}

// ---------------------------------------------------------------- closing

void ZIKLiveTasks::freeEntry(LChanListNode* node) {
  m_list.erase(node);
  if (m_count != 0) --m_count;
  // Forget the last-task pointer before the delete, or it would be left dangling.
  if (node->task != nullptr && m_lastTask == node->task) m_lastTask = nullptr;
  delete node->task;
  free_ex(node);
}

int ZIKLiveTasks::handle_timeout(void*) {
  // Clearing also drops the reactor, so the pointer is fetched afterwards and tested for null at
  // each use.
  if (m_managerState != kOpen) clear_all_res();
  qz_select_reactor* r = reactor();
  const unsigned socks = r != nullptr ? r->get_handler_count() : 0u;
  const unsigned errs = r != nullptr ? r->get_bad_count() : 0u;
  LChanListNode* n = m_list.front();
  while (n != nullptr) {
    // Taken before any work on the node, because freeEntry may release it in this pass.
    LChanListNode* following = m_list.next(n);
    if (n->stopRequested == 0) {
      if (m_localIpChanged && n->task != nullptr && n->task->m_closeState.load() < 2) n->task->onUpdateLocalIP();
      n = following;
      continue;
    }
    if (n->waitTicks == 0) {
      n->waitTicks = 1;
      // Logged once per channel: the tick counter stops at 255 instead of wrapping back to 0.
      QZ_LOG_LEVEL_RECORD(3, "--- first to async_close chan,idx:%d,socks:%u,err:%u ---", n->chanId, socks, errs);
    } else if (n->waitTicks != 255) {
      ++n->waitTicks;
    }
    CLiveChanTask* task = n->task;
    if (task != nullptr) {
      // Close states below 2 mean closing has not begun, 2 means in progress and 3 means finished.
      // The first tick moves the task to 2 and starts its count at 1; later ticks only raise the
      // count.
      if (task->m_closeState.load() < 2) {
        task->m_active.store(0);
        task->m_closeState.store(2);
        task->m_closeTicks = 1;
      } else {
        ++task->m_closeTicks;
      }
      task->pre_close();
      // The task gets a pre_close call on every tick and may reach state 3 by itself. Once the
      // count exceeds kMaxCloseTicks it is closed by force, so a stuck channel cannot stay listed
      // forever.
      if (task->m_closeTicks > kMaxCloseTicks) {
        task->m_closeState.store(3);
        task->force_close();
        task->m_closeState.store(3);
      } else if (task->m_closeState.load() != 3) {
        // Still closing, so the node stays in the list for the next tick.
        n = following;
        continue;
      }
    }
    QZ_LOG_LEVEL_RECORD(3,
                        "^^^^^^^^^^^^^^^^^ async close chan-ok!(%d),w:%u,socks:%u,err:%u,%p ^^^^^^^^^^^^^^^^^^",
                        n->chanId, unsigned(n->waitTicks), r != nullptr ? unsigned(r->get_handler_count()) : 0u,
                        r != nullptr ? unsigned(r->get_bad_count()) : 0u, static_cast<void*>(task));
    freeEntry(n);
    n = following;
  }
  // Cleared only after the whole walk, so that every running channel sees the address change.
  m_localIpChanged = 0;
  return 0;
}

void ZIKLiveTasks::clear_all_res() {
  if (m_managerState == kOpen) return;
  while (LChanListNode* n = m_list.front()) {
    // There is no waiting for ticks here: each task is forced closed and freed in the same pass,
    // whether or not it was flagged.
    if (n->task != nullptr) n->task->force_close();
    freeEntry(n);
  }
  m_count = 0;
  if (qz_select_reactor* r = reactor()) {
    // The timer is cancelled while the reactor is still known; after set_reactor(nullptr) it could
    // no longer be reached.
    if (m_scheduled) r->cancel_timer(this, kTimerName);
    set_reactor(nullptr);
  }
  m_scheduled = 0;
  m_lastTask = nullptr;
  m_managerState = kClosed;
  QZ_LOG_LEVEL_RECORD(3, "live tasks mgr close, close all res,%d!", 3);
}
