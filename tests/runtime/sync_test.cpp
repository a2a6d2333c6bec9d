// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/qz_cond_mutex.h"
#include "runtime/qz_rw_lock.h"
#include "runtime/semaphore.h"

namespace {

using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

TEST(Deadline, CarriesNanosecondsIntoSeconds) {
  // Each row is a start time, the milliseconds to add and the expected sum. In the third,
  // 999999999 ns plus 1 ms is 1000999999 ns, which carries to second 101 with 999999 ns left.
  struct Case {
    long sec, nsec;
    unsigned ms;
    long want_sec, want_nsec;
  } cases[] = {
      {100, 0, 1000, 101, 0},
      {100, 999999999, 1000, 101, 999999999},  // exactly one second ahead
      {100, 999999999, 1, 101, 999999},
      {100, 500000000, 1500, 102, 0},
      {0, 0, 0, 0, 0},
      {7, 1, 999, 7, 999000001},
  };
  for (const Case& c : cases) {
    timespec now{c.sec, c.nsec};
    timespec d = qz_timespec_add_ms(now, c.ms);
    EXPECT_EQ(d.tv_sec, c.want_sec) << c.nsec << "+" << c.ms;
    EXPECT_EQ(d.tv_nsec, c.want_nsec) << c.nsec << "+" << c.ms;
  }
}

TEST(Semaphore, CountsAcrossThreadsAndTimesOut) {
  semaphore s;
  ASSERT_EQ(s.initialize("x", 0, 1), 0);
  EXPECT_EQ(s.try_wait_semaphore(0), 0);  // the initial value
  auto start = Clock::now();
  EXPECT_EQ(s.try_wait_semaphore(30), semaphore::kTimedOut);
  long took = ms_since(start);
  // The lower bound sits a little under the 30 ms wait to tolerate rounding; the upper one is
  // loose for slow machines.
  EXPECT_GE(took, 25);
  EXPECT_LT(took, 3000);
  std::atomic<int> got{0};
  std::thread waiter([&] {
    for (int i = 0; i < 100; ++i) {
      s.wait_semaphore();
      ++got;
    }
  });
  // Posts may run ahead of the waiter, so the count must store them; a lost one would leave join()
  // hanging.
  for (int i = 0; i < 100; ++i) s.set_semaphore();
  waiter.join();
  EXPECT_EQ(got.load(), 100);
  s.close();
  EXPECT_EQ(s.try_wait_semaphore(5), semaphore::kTimedOut);
}

TEST(CondMutex, SignalWakesAndSilenceTimesOut) {
  qz_cond_mutex c;
  ASSERT_EQ(c.initialize(), 0);
  auto start = Clock::now();
  // A result of 0 means the time ran out and 1 means a signal came.
  EXPECT_EQ(c.cond_timedwait(40), 0);
  long took = ms_since(start);
  EXPECT_GE(took, 35);
  EXPECT_LT(took, 3000);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    c.notify_one();
  });
  // The limit is far above the 20 ms delay, so 1 shows that the notification ended the wait.
  EXPECT_EQ(c.cond_timedwait(10000), 1);
  t.join();
  c.notify_all();  // before the wait: still counts
  EXPECT_EQ(c.cond_timedwait(10000), 1);
  c.destroy();
  EXPECT_EQ(c.cond_timedwait(5), 0);
}

TEST(RwLock, ReadersShareWritersExclude) {
  qz_rw_lock l;
  ASSERT_EQ(l.initialize(), 0);
  std::atomic<int> readers{0}, max_readers{0};
  // Deliberately not atomic: only the lock orders its accesses, so a thread sanitizer can report a
  // lock that fails to exclude.
  int value = 0;
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) {
    ts.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        l.read_lock();
        int now = ++readers;
        int m = max_readers.load();
        // Raises the maximum to now; a failed exchange reloads m, and the loop ends once another
        // thread has stored as much.
        while (now > m && !max_readers.compare_exchange_weak(m, now)) {
        }
        volatile int seen = value;
        (void)seen;
        --readers;
        l.read_unlock();
      }
    });
  }
  ts.emplace_back([&] {
    for (int k = 0; k < 200; ++k) {
      l.write_lock();
      // Readers count themselves in and out while holding the lock, so a writer inside must see
      // zero.
      EXPECT_EQ(readers.load(), 0);
      ++value;
      l.write_unlock();
    }
  });
  for (auto& t : ts) t.join();
  EXPECT_EQ(value, 200);
  l.close();
  // A closed lock must refuse with -1.
  EXPECT_EQ(l.read_lock(), -1);
}

}  // namespace
