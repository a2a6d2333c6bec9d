/*
 * Fires the comm thread's timers and sleeps in between. After open(), run_loop() alternates
 * run_once(), which runs what is due and works out the time to the next timer, with a wait on
 * `waker_`. A scheduled handler is given that waker so it can end the sleep early. close() sets
 * `quit_` before waking, so the woken loop finds the flag set.
 */
#include "runtime/thread_comm.h"

#include "runtime/event_handler.h"
#include "runtime/log.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"

void CThreadComm::open() {
  quit_.store(0);
  timers_.open(kSlots, "Comm");
  waker_.open();
}

uint32_t CThreadComm::schedule_timer(call_handler* handler, const char* name, uint32_t period_ms) {
  uint32_t id = timers_.add(handler, period_ms, name);
  // An id of 0 means the queue refused the timer, so the handler gets no waker.
  if (id != 0) handler->set_timer_waker(&waker_);
  return id;
}

void CThreadComm::cancel_timer(call_handler* handler, const char* name) {
  timers_.del(handler, name);
  if (handler != nullptr) handler->set_timer_waker(nullptr);
}

void CThreadComm::close() {
  quit_.store(1);
  waker_.wake();
}

void CThreadComm::detach_wakers() {
  for (uint32_t i = 0; i < timers_.end(); ++i) {
    if (call_handler* handler = static_cast<call_handler*>(timers_.handler_at(i))) handler->set_timer_waker(nullptr);
  }
}

void CThreadComm::run_loop() {
  qz_set_and_clear_soft_timer(1);
  for (;;) {
    if (quit_.load() != 0) {
      QZ_LOG_LEVEL_RECORD(1, "ThreadComm quit!");
      qz_set_and_clear_soft_timer(0);
      // No thread is left to wake.
      detach_wakers();
      return;
    }
    uint64_t wait = run_once();
    if (wait == 0) continue;
    // Rounded up, since 400 microseconds cut down to 0 ms would make the loop spin; -1 sleeps
    // until woken.
    waker_.wait(wait == kNoLimit ? -1 : int64_t((wait + 999) / 1000));
  }
}

uint64_t CThreadComm::run_once() {
  uint64_t start = qz_clock_ums();
  bool first = true;
  int fired = timers_.run_pass<call_handler>(start / 1000, [&first](const char*, call_handler*, auto&& call) {
    // The soft timer is off while the comm thread's own callbacks run.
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
  uint64_t end = qz_clock_ums();
  if (fired != 0) {
    qz_set_and_clear_soft_timer(1);
    // Time has moved on during a long pass, so the queue is looked at again without sleeping.
    if (end - start > kBusyUs) return 0;
  }
  // Until the next timer that has something to do.
  uint64_t wait_ms = timers_.wait_ms(end / 1000, [](void* h) { return static_cast<call_handler*>(h)->timer_idle(); });
  if (wait_ms == j_timer_queue::kNoTimer) return kNoLimit;
  if (wait_ms == 0) return 0;
  // To the millisecond the timer is due on, not a millisecond counted from now.
  return wait_ms * 1000 - end % 1000;
}
