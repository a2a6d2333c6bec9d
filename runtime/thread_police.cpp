/*
 * Runs timers on a monitor thread and checks the watched reactors about once a second. Other
 * threads hand over timers and cancels through `pending_` and `cancels_` under `lock_`, raise
 * `pending_count_` and wake the thread. run_once() then sleeps as the previous pass decided, moves
 * those requests into the queue, fires due timers, checks the watchdogs and stores the next wait.
 * open() has to come before run_loop().
 */
#include "runtime/thread_police.h"

#include <algorithm>
#include <exception>

#include "runtime/event_handler.h"
#include "runtime/log.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"

void CThreadPolice::open() {
  quit_.store(0);
  timers_.open(kSlots, "Police");
  waker_.open();
}

void CThreadPolice::close() {
  quit_.store(1);
  waker_.wake();
}

void CThreadPolice::set_clock(qz_ms_clock_fn clock) {
  clock_ = clock;
  timers_.set_clock(clock);
}

uint64_t CThreadPolice::now() const { return clock_ != nullptr ? clock_() : qz_clock(); }

bool CThreadPolice::on_monitor_thread() const {
  // 0 means the loop isn't running, so the calling thread may touch the queue itself.
  uint64_t t = thread_.load();
  return t == 0 || t == uint64_t(qz_thread_this());
}

uint32_t CThreadPolice::async_schedule_timer(call_handler* handler, const char* name, uint32_t period_ms) {
  if (handler == nullptr || period_ms == 0) return 0;
  lock_.lock();
  // The name is kept as a pointer, so the string must stay valid while the request waits. The
  // second stamped here starts the hold time used in move_requests().
  pending_.push_back(TimerRequest{handler, name, period_ms, now() / 1000});
  pending_count_.fetch_add(1);
  // With a last id of 7 and two requests now pending, this one is expected to become 9.
  uint32_t id = uint32_t(pending_.size()) + timers_.last_id();
  lock_.unlock();
  waker_.wake();
  return id;
}

uint32_t CThreadPolice::schedule_timer(call_handler* handler, const char* name, uint32_t period_ms) {
  return timers_.add(handler, period_ms, name);
}

uint32_t CThreadPolice::get_schedule_timer(call_handler* handler) { return timers_.get_timer(handler); }

void CThreadPolice::cancel_timer(call_handler* handler, const char* name) {
  if (handler == nullptr) return;
  lock_.lock();
  // A request still pending would otherwise be added after its handler went away.
  bool was_pending = false;
  for (auto it = pending_.begin(); it != pending_.end();) {
    // Matches by handler alone, so its pending requests go whatever their names.
    if (it->handler == handler) {
      it = pending_.erase(it);
      pending_count_.fetch_sub(1);
      was_pending = true;
    } else {
      ++it;
    }
  }
  if (on_monitor_thread()) {
    // A position equal to capacity() means not in the queue. If only a pending request existed, it
    // is already gone and there is nothing to delete.
    if (timers_.find_node(handler) < timers_.capacity() || !was_pending) timers_.del(handler, name);
  } else {
    cancels_.push_back(CancelRequest{handler, name, was_pending});
    pending_count_.fetch_add(1);
    waker_.wake();
  }
  lock_.unlock();
}

void CThreadPolice::register_node(qz_select_reactor* reactor) {
  if (reactor == nullptr) return;
  lock_.lock();
  watched_.push_back(WatchNode{0, 0, 0, reactor});
  lock_.unlock();
}

void CThreadPolice::unregister_node(qz_select_reactor* reactor) {
  lock_.lock();
  watched_.remove_if([reactor](const WatchNode& n) { return n.reactor == reactor; });
  lock_.unlock();
}

void CThreadPolice::register_thread_monitor(qz_select_reactor* reactor) { instance()->register_node(reactor); }

uint32_t CThreadPolice::pending_requests() {
  lock_.lock();
  uint32_t n = uint32_t(pending_.size());
  lock_.unlock();
  return n;
}

uint32_t CThreadPolice::pending_cancels() {
  lock_.lock();
  uint32_t n = uint32_t(cancels_.size());
  lock_.unlock();
  return n;
}

uint32_t CThreadPolice::watched_count() {
  lock_.lock();
  uint32_t n = uint32_t(watched_.size());
  lock_.unlock();
  return n;
}

void CThreadPolice::run_loop() {
  thread_.store(uint64_t(qz_thread_this()));
  while (quit_.load() == 0) run_once();
  // Cleared after the last pass, so later cancels act on the queue directly instead of waiting for
  // a pass that won't come.
  thread_.store(0);
}

bool CThreadPolice::run_once() {
  if (quit_.load() != 0) return false;
  int64_t wait = wait_ms_.load(std::memory_order_relaxed);
  if (clock_ != nullptr && (wait < 0 || wait > kFakeClockPauseMs)) wait = kFakeClockPauseMs;
  if (wait != 0) waker_.wait(wait);
  // Read again because close() may be what ended the wait.
  if (quit_.load() != 0) return false;
  uint64_t now_ms = now();
  if (pending_count_.load() != 0) move_requests(now_ms);
  // Probes in move_requests() may have taken time, so the clock is read afresh.
  now_ms = now();
  int fired = timers_.run_pass<call_handler>(now_ms, [](const char* name, call_handler* handler, auto&& call) {
    try {
      call();
    } catch (...) {
      QZ_LOG_LEVEL_ERR(1, "ThreadPolice::proc_timer,cache exception!!!!%s,%p", name != nullptr ? name : "null name",
                       static_cast<void*>(handler));
    }
  });
  ran_timer_ = fired != 0;
  uint64_t second = now_ms / 1000;
  // `checked_` forces a check on the first pass, even if the clock is still in second 0.
  if (!checked_ || second != last_check_second_) {
    checked_ = true;
    last_check_second_ = second;
    check_watchdogs();
  }
  wait_ms_.store(next_wait(now()), std::memory_order_relaxed);
  return ran_timer_;
}

int64_t CThreadPolice::next_wait(uint64_t now_ms) {
  // Requests and cancels handed over meanwhile have woken it. The next timer, or the next second's watchdog check (which also retries requests kept
  // for a full queue).
  uint64_t wait = timers_.wait_ms(now_ms);
  // After a check in second 12, at 12400 ms there are 600 ms left until 13000; a timer due in 250
  // ms would shorten the wait to that.
  uint64_t next_second = (last_check_second_ + 1) * 1000;
  uint64_t to_second = next_second > now_ms ? next_second - now_ms : 0;
  return int64_t(to_second < wait ? to_second : wait);
}

void CThreadPolice::move_requests(uint64_t now_ms) {
  // The lists are taken and given back under the lock; the queue is this thread's own, and
  // a probe runs without the lock, so a handler that blocks on a lock of its own while
  // another thread holding that lock asks for a timer cannot deadlock the two.
  std::vector<CancelRequest> cancels;
  std::vector<TimerRequest> requests;
  lock_.lock();
  cancels.swap(cancels_);
  requests.swap(pending_);
  pending_count_.store(0);
  lock_.unlock();

  // Cancels come before requests, so a handler cancelled and then scheduled again keeps its new
  // timer.
  for (const CancelRequest& cancel : cancels) {
    if (!cancel.pendingOnly || timers_.find_node(cancel.handler) < timers_.capacity())
      timers_.del(cancel.handler, cancel.name);
  }
  uint64_t second = now_ms / 1000;
  std::vector<TimerRequest> kept;
  for (TimerRequest& request : requests) {
    if (timers_.add(request.handler, request.period, request.name) != 0) continue;
    // A refused request made in second 100 is simply retried through second 120; from 121 on its
    // handler is probed.
    if (second <= request.second + kHoldSeconds) {
      kept.push_back(request);
      continue;
    }
    // Stays 1 if the probe throws, which drops the request like any other nonzero answer.
    int probe = 1;
    if (request.handler != nullptr) {
      try {
        probe = request.handler->handle_timeout(const_cast<char*>(request.name));
      } catch (...) {
        QZ_LOG_LEVEL_ERR(1, "ThreadPolice::proc_timer,cache exception!!!!%s,%p",
                         request.name != nullptr ? request.name : "null name", static_cast<void*>(request.handler));
      }
    }
    if (probe == 0) {
      // Backdating leaves part of the hold time: a probe in second 121 stores 111, so the request
      // is held through 131. The subtraction can't wrap, as `second` is already above 20 here.
      request.second = second - kProbeGrace;
      kept.push_back(request);
    }
  }

  lock_.lock();
  // A handler cancelled meanwhile loses the requests this pass still held.
  for (const auto& cancel : cancels_) {
    // Only the kept requests are filtered. Those in `pending_` were made after any such cancel or
    // survived it, so they are added unfiltered.
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const TimerRequest& r) { return r.handler == cancel.handler; }),
               kept.end());
  }
  // Requests made meanwhile come after the kept ones.
  kept.insert(kept.end(), pending_.begin(), pending_.end());
  pending_.swap(kept);
  // Counts what is left over as well, so the next pass comes back here and retries.
  pending_count_.store(uint32_t(pending_.size() + cancels_.size()));
  uint32_t left = uint32_t(pending_.size());
  lock_.unlock();
  if (left != 0) QZ_LOG_LEVEL_RECORD(1, "ThreadPolice,fail to add new timer!thread suspend!%u", unsigned(left));
}

void CThreadPolice::check_watchdogs() {
  // Held for the whole walk, so once unregister_node() has returned the monitor no longer reads
  // that reactor.
  lock_.lock();
  for (auto it = watched_.begin(); it != watched_.end();) {
    WatchNode& node = *it;
    if (node.pause > 0) {
      --node.pause;
      ++it;
      continue;
    }
    // Read before clear_soft_dog() is called; a 0 from that call ends the watch on this reactor.
    uint32_t counter = node.reactor->get_soft_dog();
    if (node.reactor->clear_soft_dog(kDogValue) == 0) {
      it = watched_.erase(it);
      continue;
    }
    if (counter < kDogValue) {
      // A counter below kDogValue is the good case and skips the next four checks. After a report,
      // `strike` goes 2, 1, 0 over good checks, and the third one clears `suspended`.
      node.pause = kDogValue;
      if (node.strike > 0) {
        --node.strike;
      } else {
        node.suspended = 0;
        node.strike = 2;
      }
    } else if (node.strike > 0 && node.suspended != 0) {
      // Spaces out the reports for a reactor that stays stuck: two checks pass silently and the
      // third reports again.
      --node.strike;
    } else {
      QZ_LOG_LEVEL_ERR(1, "ThreadPolice,error!thread suspend!%s", node.reactor->get_name());
      node.reactor->print_thread_stack();
      node.strike = 2;
      node.suspended = 1;
    }
    ++it;
  }
  lock_.unlock();
}
