// The comm thread: runs the timer queue "Comm" ("commJob", "sysLogSyn"), sleeping until its
// next due timer; a timer whose handler has nothing to do (no job queued) is slept past
// until the handler wakes the thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/loop_waker.h"
#include "runtime/qz_singleton.h"
#include "runtime/timer_queue.h"

class call_handler;

class CThreadComm {
 public:
  static constexpr uint32_t kSlots = 20;
  static constexpr uint64_t kTickUs = 1000;  // the shortest period a timer can have
  static constexpr uint64_t kBusyUs = 949;  // a pass that used more starts the next one at once
  static constexpr uint64_t kNoLimit = UINT64_MAX;  // nothing due: sleep until woken

  CThreadComm() = default;
  CThreadComm(const CThreadComm&) = delete;
  CThreadComm& operator=(const CThreadComm&) = delete;

  static CThreadComm* instance() { return qz_singleton<CThreadComm>::instance(); }

  // Opened, and its timers scheduled, before the thread starts; afterwards only the comm
  // thread touches the queue.
  void open();
  uint32_t schedule_timer(call_handler* handler, const char* name, uint32_t period_ms);
  void cancel_timer(call_handler* handler, const char* name);
  // The engine never stops the comm thread; hosts and tests that own one do.
  void close();

  void run_loop();
  // One pass; returns the microseconds to wait before the next (0: at once, kNoLimit:
  // until woken).
  uint64_t run_once();

  j_timer_queue& timer_queue() { return timers_; }
  uint64_t passes() const { return passes_.load(); }

 private:
  void detach_wakers();

  std::atomic<uint32_t> quit_{0};
  j_timer_queue timers_;
  std::atomic<uint64_t> passes_{0};
  qz_loop_waker waker_;
};
