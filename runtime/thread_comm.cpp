#include "runtime/thread_comm.h"

#include "runtime/event_handler.h"
#include "runtime/log.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"

void CThreadComm::open() {
  quit_.store(0);
  timers_.open(kSlots, "Comm");
}

uint32_t CThreadComm::schedule_timer(call_handler* handler, const char* name, uint32_t period_ms) {
  return timers_.add(handler, period_ms, name);
}

void CThreadComm::cancel_timer(call_handler* handler, const char* name) { timers_.del(handler, name); }

void CThreadComm::run_loop() {
  qz_set_and_clear_soft_timer(1);
  for (;;) {
    if (quit_.load() != 0) {
      QZ_LOG_LEVEL_RECORD(1, "ThreadComm quit!");
      // Nobody refreshes the cache any more: every thread reads the real clock again.
      qz_set_and_clear_soft_timer(0);
      return;
    }
    uint64_t wait = run_once();
    if (wait != 0) qz_thread_usleep(uint32_t(wait));
  }
}

uint64_t CThreadComm::run_once() {
  uint64_t start = qz_clock_ums();
  bool first = true;
  int fired = timers_.run_pass<call_handler>(start / 1000, [&first](const char*, call_handler*, auto&& call) {
    // The comm thread's own callbacks read the real clock.
    if (first) {
      qz_set_and_clear_soft_timer(0);
      first = false;
    }
    try {
      call();
    } catch (...) {
      QZ_LOG_LEVEL_ERR(1, "ThreadComm::proc_timer,cache exception!!!!");
    }
  });
  passes_.fetch_add(1, std::memory_order_relaxed);
  if (fired == 0) return kTickUs;
  qz_set_and_clear_soft_timer(1);
  uint64_t used = qz_clock_ums() - start;
  return used > kBusyUs ? 0 : kTickUs - used;
}
