// Jobs that any thread queues and the comm thread runs, one per "commJob" tick (10 ms)
// while more than one waits. A job still queued at its deadline is completed with -2
// without running. With no job queued the comm thread sleeps past the ticks; a push wakes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "runtime/event_handler.h"
#include "runtime/qz_singleton.h"
#include "runtime/timer_queue.h"

typedef uint32_t (*qz_job_work)(void* argument);
typedef void (*qz_job_done)(void* argument, uint32_t result);

struct JOB_NODE {
  JOB_NODE* next;
  qz_job_work work;
  qz_job_done completion;
  void* argument;
  uint64_t deadline;  // ms
};

// A list guarded by a spin flag that covers the list operations only, never a job's run.
template <class Node>
class CConLinkedQueue {
 public:
  CConLinkedQueue() = default;
  virtual ~CConLinkedQueue() = default;
  CConLinkedQueue(const CConLinkedQueue&) = delete;
  CConLinkedQueue& operator=(const CConLinkedQueue&) = delete;

  void push(Node* node) {
    node->next = nullptr;
    acquire();
    if (tail_ != nullptr) {
      tail_->next = node;
    } else {
      head_ = node;
    }
    tail_ = node;
    count_.fetch_add(1);
    release();
  }

  // The head alone while more than one node waits, else the whole list; null when empty.
  Node* take() {
    if (count_.load() <= 0) return nullptr;
    acquire();
    Node* taken = head_;
    if (count_.load() > 1 && head_ != tail_) {
      head_ = head_->next;
      taken->next = nullptr;
      count_.fetch_sub(1);
    } else {
      head_ = nullptr;
      tail_ = nullptr;
      count_.store(0);
    }
    release();
    return taken;
  }

  int32_t count() const { return count_.load(); }

 private:
  void acquire() {
    while (spin_.exchange(true, std::memory_order_acquire)) {
    }
  }
  void release() { spin_.store(false, std::memory_order_release); }

  std::atomic<int32_t> count_{0};
  std::atomic<bool> spin_{false};
  Node* head_ = nullptr;
  Node* tail_ = nullptr;
};

class CAsyncJobMng : public call_handler {
 public:
  static constexpr uint32_t kResultExpired = uint32_t(-2);

  CAsyncJobMng() = default;
  ~CAsyncJobMng() override;

  static CAsyncJobMng* instance() { return qz_singleton<CAsyncJobMng>::instance(); }

  // A null work function does nothing.
  void push_job(qz_job_work work, qz_job_done completion, void* argument, uint32_t timeout_ms);
  // Runs the jobs of this tick; the timer stays (0).
  int handle_timeout(void* name) override;
  bool timer_idle() override { return queue_.count() <= 0; }
  void set_timer_waker(qz_loop_waker* waker) override;

  int32_t count() const { return queue_.count(); }
  void set_clock(qz_ms_clock_fn clock) { clock_ = clock; }

 private:
  uint64_t now() const;

  CConLinkedQueue<JOB_NODE> queue_;
  qz_ms_clock_fn clock_ = nullptr;
  std::mutex waker_mutex_;  // a push never wakes a comm thread that is going away
  qz_loop_waker* waker_ = nullptr;
};
