// Lets a loop thread sleep until its next due time and still be woken at once by another
// thread that hands it work (a new timer, a socket, a job, a quit). One descriptor, from
// open to close; a wake and the close exclude each other, so a late wake never writes into
// a number the system gave out again.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

class qz_loop_waker {
 public:
  qz_loop_waker() = default;
  ~qz_loop_waker();
  qz_loop_waker(const qz_loop_waker&) = delete;
  qz_loop_waker& operator=(const qz_loop_waker&) = delete;

  // False when the system gave no descriptor: wait() then sleeps its whole time.
  bool open();
  // When the loop no longer runs; a wake after it does nothing.
  void close();
  // Readable while a wake is pending; -1 before open.
  int fd() const { return fd_.load(std::memory_order_acquire); }

  // Any thread: the loop's current or next wait ends at once. Cheap when a wake is already pending.
  void wake();
  // The loop's thread: sleeps up to `ms` (negative: until woken); true when woken.
  bool wait(int64_t ms);
  // The loop's thread, after a wait of its own saw fd() readable: takes the wake.
  void clear();

 private:
  std::atomic<int> fd_{-1};
  std::atomic<bool> pending_{false};
  std::mutex mutex_;  // the descriptor's write against its close
};
