// The process-wide manager of the live channel tasks in work mode 1: it creates a task
// for each start, marks tasks for closing when the host stops or replaces them, and
// closes them from its 500 ms timer on the main reactor thread (the task's pre_close on
// every tick, the force-close and free on the tick with nothing pending or the ninth).
//
// Host calls arrive through the live facade under the engine lock, which the main
// reactor thread also holds for each of its passes: the manager needs no lock of its own.
#pragma once

#include <cstdint>

#include "engine/i_chan_task.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/qz_mutex.h"

class CLiveChanTask;
class qz_select_reactor;

// One channel of the list (zero-filled with mallocEx, freed with free_ex).
struct LChanListNode : qz_list_node {
  uint32_t stopRequested;  // 1: to be closed
  uint8_t waitTicks;       // close ticks seen, up to 255
  int32_t chanId;
  CLiveChanTask* task;  // owned from creation to the tick that frees it
};

class ZIKLiveTasks : public qz_event_handler {
 public:
  static constexpr const char* kTimerName = "ZIKLiveTasks";
  static constexpr uint32_t kTickMs = 500;
  static constexpr uint8_t kMaxCloseTicks = 8;  // forced on the tick that passes it
  static constexpr uint32_t kAttrBuffer = 20480;

  enum ManagerState : uint8_t { kOpen = 0, kClosing = 1, kClosed = 3 };

  ZIKLiveTasks();
  ~ZIKLiveTasks() override;
  ZIKLiveTasks(const ZIKLiveTasks&) = delete;
  ZIKLiveTasks& operator=(const ZIKLiveTasks&) = delete;

  // Binds to the reactor and schedules the close tick; 1, or 0 when the timer was refused
  // (no stopped channel would ever be closed).
  int open(qz_select_reactor* reactor);
  // Force-closes and frees every channel at once, cancels the tick and unbinds.
  void close();

  // A channel id > 0; -1 for a missing text or key; -2 when the task failed to start.
  int start_chan(const char* initAttr, const char* startAttr);
  void stop_chan(int chanId, chan_reader_releaser releaser);
  IChanTask* get_chan_byid(int chanId);
  LChanListNode* get_chan(int chanId);
  // With preferUnflagged: the first matching entry not flagged, else the last match.
  LChanListNode* get_chan(const unsigned char* hash, bool preferUnflagged);
  IChanTask* get_chan_inf(const unsigned char* hash);
  void update_chan(int chanId, const char* attributes);
  void notify_upnp_result(int chanId, const char* text);
  void notify_chan_buffering(int chanId, int count, int ms);
  void onUpdateLocalIP() { m_localIpChanged = 1; }
  void enterForeground() {}
  void enterBackground() {}
  void lock() {}
  void unlock() {}

  // The close tick; always 0.
  int handle_timeout(void* name) override;

  uint32_t count() const { return m_count; }
  uint8_t managerState() const { return m_managerState; }
  CLiveChanTask* lastTask() const { return m_lastTask; }
  int32_t lastChanId() const { return m_lastChanId; }
  // Tests: where the next id counts from.
  void setLastChanId(int32_t id) { m_lastChanId = id; }

 private:
  // The next channel id: 1 after 2,147,483,647 (and after anything not positive).
  int32_t nextChanId();
  // Force-closes, deletes and frees every entry; state becomes closed.
  void clear_all_res();
  void freeEntry(LChanListNode* node);

  uint32_t m_localIpChanged = 0;
  int32_t m_lastChanId = 0;
  uint32_t m_count = 0;
  Qz_List<LChanListNode> m_list;
  CLiveChanTask* m_lastTask = nullptr;
  uint8_t m_managerState = kClosed;
  uint8_t m_scheduled = 0;
  qz_mutex m_mutex;
};
