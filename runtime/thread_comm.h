// The comm thread: a 1 ms tick over the timer queue "Comm" ("commJob", "sysLogSyn"), and the
// keeper of the cached clock that qz_clock serves to every thread while it runs.
#pragma once

#include <atomic>
#include <cstdint>

#include "runtime/qz_singleton.h"
#include "runtime/timer_queue.h"

class call_handler;

class CThreadComm {
 public:
  static constexpr uint32_t kSlots = 20;
  static constexpr uint64_t kTickUs = 1000;
  static constexpr uint64_t kBusyUs = 949;  // a pass that used more starts the next one at once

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
  void close() { quit_.store(1); }

  void run_loop();
  // One pass; returns the microseconds to wait before the next (0: at once).
  uint64_t run_once();

  j_timer_queue& timer_queue() { return timers_; }
  uint64_t passes() const { return passes_.load(); }

 private:
  std::atomic<uint32_t> quit_{0};
  j_timer_queue timers_;
  std::atomic<uint64_t> passes_{0};
};
