/*
 * Runs queued jobs on the timer tick. push_job stamps a deadline, queues the node and wakes the
 * loop. handle_timeout takes nodes, runs those still in time, then completes and frees them.
 */
#include "runtime/async_job_mng.h"

#include "runtime/alloc.h"
#include "runtime/loop_waker.h"
#include "runtime/qz_time.h"

CAsyncJobMng::~CAsyncJobMng() {
  // Jobs never run are still completed, so their owners can free what they passed.
  while (JOB_NODE* node = queue_.take()) {
    while (node != nullptr) {
      JOB_NODE* next = node->next;
      if (node->completion != nullptr) node->completion(node->argument, kResultExpired);
      free_ex(node);
      node = next;
    }
  }
}

uint64_t CAsyncJobMng::now() const { return clock_ != nullptr ? clock_() : qz_clock(); }

void CAsyncJobMng::push_job(qz_job_work work, qz_job_done completion, void* argument, uint32_t timeout_ms) {
  if (work == nullptr) return;
  JOB_NODE* node = static_cast<JOB_NODE*>(QZ_ZALLOC(sizeof(JOB_NODE)));
  if (node == nullptr) {
    // Without a node the completion runs here, on the pushing thread, before push_job returns.
    if (completion != nullptr) completion(argument, kResultExpired);
    return;
  }
  node->work = work;
  node->completion = completion;
  node->argument = argument;
  node->deadline = now() + timeout_ms;
  queue_.push(node);
  // Queued before the wake, so the woken loop finds the node; the mutex keeps the waker from being
  // replaced mid-call.
  std::lock_guard<std::mutex> hold(waker_mutex_);
  if (waker_ != nullptr) waker_->wake();
}

void CAsyncJobMng::set_timer_waker(qz_loop_waker* waker) {
  std::lock_guard<std::mutex> hold(waker_mutex_);
  waker_ = waker;
}

int CAsyncJobMng::handle_timeout(void*) {
  JOB_NODE* node = queue_.take();
  while (node != nullptr) {
    JOB_NODE* next = node->next;
    uint32_t result = kResultExpired;
    // With timeout_ms 0 the deadline equals the push time, so the work is skipped.
    if (node->work != nullptr && now() < node->deadline) result = node->work(node->argument);
    if (node->completion != nullptr) node->completion(node->argument, result);
    free_ex(node);
    node = next;
  }
  return 0;
}
