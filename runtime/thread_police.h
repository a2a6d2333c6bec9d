// The monitor thread: runs the publishers' timers of the queue "Police" and, once a
// second, flags a watched reactor whose watchdog counter stopped counting down. Between
// passes it sleeps until its next timer or check; a request or a cancel wakes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "runtime/critical_section.h"
#include "runtime/loop_waker.h"
#include "runtime/qz_singleton.h"
#include "runtime/timer_queue.h"

class call_handler;
class qz_select_reactor;

class CThreadPolice {
 public:
  static constexpr uint32_t kSlots = 21;
  static constexpr uint32_t kHoldSeconds = 20;   // a refused request waits this long before its probe
  static constexpr uint32_t kProbeGrace = 10;    // a probe answering 0 buys this much more
  static constexpr uint32_t kDogValue = 4;
  // With an injected clock the real time to the next due time is unknown: the old pause.
  static constexpr int64_t kFakeClockPauseMs = 10;

  CThreadPolice() = default;
  CThreadPolice(const CThreadPolice&) = delete;
  CThreadPolice& operator=(const CThreadPolice&) = delete;

  static CThreadPolice* instance() { return qz_singleton<CThreadPolice>::instance(); }
  static CThreadPolice* peek() { return qz_singleton<CThreadPolice>::peek(); }
  static void destroy() { qz_singleton<CThreadPolice>::destroy(); }

  void open();
  void close();

  // Any thread: the timer is added by the monitor thread on its next pass. Returns the id
  // it is expected to get.
  uint32_t async_schedule_timer(call_handler* handler, const char* name, uint32_t period_ms);
  uint32_t schedule_timer(call_handler* handler, const char* name, uint32_t period_ms);
  uint32_t get_schedule_timer(call_handler* handler);
  // Removes the timer and any request still pending for the handler. From another thread
  // than the monitor's, the removal from the queue happens at the start of its next pass.
  void cancel_timer(call_handler* handler, const char* name);

  void register_node(qz_select_reactor* reactor);
  // A reactor that goes away stops being watched, so the monitor never reads a freed one.
  void unregister_node(qz_select_reactor* reactor);
  static void register_thread_monitor(qz_select_reactor* reactor);

  void run_loop();
  // One pass of the loop, after the wait the previous pass chose; true when a timer ran.
  bool run_once();
  // What the last pass chose to wait before the next (ms on the monitor's clock; -1: until
  // woken).
  int64_t last_wait_ms() const { return wait_ms_.load(std::memory_order_relaxed); }

  void set_clock(qz_ms_clock_fn clock);
  uint32_t pending_requests();
  // Cancels from other threads the monitor has not yet taken. Once it took one, the pass that
  // may have been running the handler has ended.
  uint32_t pending_cancels();
  uint32_t watched_count();
  j_timer_queue& timer_queue() { return timers_; }

 private:
  struct WatchNode {
    uint8_t suspended;
    uint8_t pause;
    uint8_t strike;
    qz_select_reactor* reactor;
  };
  struct TimerRequest {
    call_handler* handler;
    const char* name;
    uint32_t period;
    uint64_t second;
  };

  uint64_t now() const;
  void move_requests(uint64_t now_ms);
  void check_watchdogs();
  bool on_monitor_thread() const;
  int64_t next_wait(uint64_t now_ms);

  std::atomic<uint32_t> quit_{0};
  std::list<WatchNode> watched_;
  std::vector<TimerRequest> pending_;
  // A cancel from another thread; `pendingOnly` when it took back a request not yet added,
  // so a timer the monitor never added is no failure to remove.
  struct CancelRequest {
    call_handler* handler;
    const char* name;
    bool pendingOnly;
  };
  std::vector<CancelRequest> cancels_;
  std::atomic<uint32_t> pending_count_{0};  // requests and cancels waiting for the pass
  j_timer_queue timers_;
  critical_section lock_;
  qz_ms_clock_fn clock_ = nullptr;
  std::atomic<uint64_t> thread_{0};
  uint64_t last_check_second_ = 0;
  bool checked_ = false;
  bool ran_timer_ = true;
  std::atomic<int64_t> wait_ms_{0};
  qz_loop_waker waker_;
};
