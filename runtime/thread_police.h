// The monitor thread: runs the publishers' timers of the queue "Police" and, once a
// second, flags a watched reactor whose watchdog counter stopped counting down.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <utility>
#include <vector>

#include "runtime/critical_section.h"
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

  CThreadPolice() = default;
  CThreadPolice(const CThreadPolice&) = delete;
  CThreadPolice& operator=(const CThreadPolice&) = delete;

  static CThreadPolice* instance() { return qz_singleton<CThreadPolice>::instance(); }
  static CThreadPolice* peek() { return qz_singleton<CThreadPolice>::peek(); }
  static void destroy() { qz_singleton<CThreadPolice>::destroy(); }

  void open();
  void close() { quit_.store(1); }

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
  // One pass of the loop; true when a timer ran.
  bool run_once();

  void set_clock(qz_ms_clock_fn clock);
  uint32_t pending_requests();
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

  std::atomic<uint32_t> quit_{0};
  std::list<WatchNode> watched_;
  std::vector<TimerRequest> pending_;
  std::vector<std::pair<call_handler*, const char*>> cancels_;
  std::atomic<uint32_t> pending_count_{0};  // requests and cancels waiting for the pass
  j_timer_queue timers_;
  critical_section lock_;
  qz_ms_clock_fn clock_ = nullptr;
  std::atomic<uint64_t> thread_{0};
  uint64_t last_check_second_ = 0;
  bool checked_ = false;
  bool ran_timer_ = true;
};
