// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/alloc.h"
#include "runtime/critical_section.h"
#include "runtime/qz_mutex.h"

namespace {

using Clock = std::chrono::steady_clock;

long elapsed_ms(Clock::time_point since) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// True when another thread can take the lock right now.
template <class Lock>
bool free_elsewhere(Lock& lock) {
  // A second thread is needed because these locks are recursive: a try from the holder's own
  // thread would succeed and hide that the lock is held. The plain bool is enough, since join()
  // orders the write before the read.
  bool taken = false;
  std::thread t([&] {
    if (lock.try_lock(1000) == 0) {
      taken = true;
      lock.unlock();
    }
  });
  t.join();
  return taken;
}

// Holds `lock` on another thread until release() is called.
template <class Lock>
class Holder {
 public:
  // The constructor returns only once the thread has the lock, so a test can count on it being
  // held. The same thread also unlocks; release() merely raises the flag that it polls each
  // millisecond.
  explicit Holder(Lock& lock) : lock_(lock), thread_([this] {
    lock_.lock();
    held_ = true;
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock_.unlock();
  }) {
    while (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Holder() { release(); }
  void release() {
    release_ = true;
    // Because of the join the lock is free on return, and the joinable() check lets the destructor
    // call release() again after an explicit one.
    if (thread_.joinable()) thread_.join();
  }

 private:
  Lock& lock_;
  std::atomic<bool> held_{false};
  std::atomic<bool> release_{false};
  // Declared last so that the reference and both flags are initialized before the thread starts
  // using them.
  std::thread thread_;
};

TEST(CriticalSection, ReentersAndNeedsAsManyUnlocks) {
  critical_section cs;
  EXPECT_EQ(cs.lock(), 1);
  EXPECT_EQ(cs.lock(), 1);
  EXPECT_EQ(cs.try_lock(5), 0);  // the holder may take it again without waiting
  cs.unlock();
  cs.unlock();
  // Two lock() calls and one successful try_lock() need three unlocks, so after two the lock is
  // still held.
  EXPECT_FALSE(free_elsewhere(cs));
  cs.unlock();
  EXPECT_TRUE(free_elsewhere(cs));
}

TEST(CriticalSection, TryLockZeroNeverTakes) {
  critical_section cs;
  EXPECT_EQ(cs.try_lock(0), critical_section::kTimedOut);
  EXPECT_TRUE(free_elsewhere(cs));
}

TEST(CriticalSection, TryLockGivesUpAfterAboutTheTimeAsked) {
  critical_section cs;
  Holder<critical_section> holder(cs);
  struct Case {
    unsigned ms;
  } cases[] = {{12}, {100}};
  for (const Case& c : cases) {
    auto start = Clock::now();
    EXPECT_EQ(cs.try_lock(c.ms), critical_section::kTimedOut) << c.ms;
    long took = elapsed_ms(start);
    // elapsed_ms() drops the fraction and 2 ms of slack is allowed, so a 12 ms wait passes from 10
    // up. The wide upper bound tolerates a busy machine.
    EXPECT_GE(took, static_cast<long>(c.ms) - 2) << c.ms;
    EXPECT_LT(took, static_cast<long>(c.ms) + 2000) << c.ms;
  }
}

TEST(CriticalSection, TryLockTakesOnceReleased) {
  critical_section cs;
  Holder<critical_section> holder(cs);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    holder.release();
  });
  EXPECT_EQ(cs.try_lock(10000), 0);
  cs.unlock();
  // Joined before holder goes out of scope, so its destructor finds the thread already joined
  // instead of racing releaser inside release().
  releaser.join();
}

TEST(CriticalSection, InitializeLeavesAHeldLockAlone) {
  critical_section cs;
  cs.lock();
  cs.initialize();  // must not reset the lock under its holder
  EXPECT_FALSE(free_elsewhere(cs));
  cs.unlock();
  cs.initialize();
  cs.lock();
  cs.lock();
  cs.unlock();
  cs.unlock();
  EXPECT_TRUE(free_elsewhere(cs));
}

TEST(QzMutex, RecursiveAfterInitialize) {
  qz_mutex m;
  EXPECT_EQ(m.initialize("test"), 0);
  EXPECT_EQ(m.lock(), 1);
  EXPECT_EQ(m.lock(), 1);
  m.unlock();
  EXPECT_FALSE(free_elsewhere(m));
  m.unlock();
  EXPECT_TRUE(free_elsewhere(m));
}

TEST(QzMutex, TryLockReportsThePlatformErrorWhenHeld) {
  qz_mutex m;
  m.initialize(nullptr);
  EXPECT_EQ(m.try_lock(0), 0);  // one attempt on a free lock
  m.unlock();
  Holder<qz_mutex> holder(m);
  auto start = Clock::now();
  EXPECT_EQ(m.try_lock(0), EBUSY);
  EXPECT_EQ(m.try_lock(20), EBUSY);
  long took = elapsed_ms(start);
  EXPECT_GE(took, 18);
  EXPECT_LT(took, 2000);
}

TEST(QzMutex, WorksThroughTheLockInterface) {
  qz_mutex m;
  critical_section cs;
  m.initialize("x");
  ILock* locks[] = {&m, &cs};
  // A plain int guarded only by the locks, so a lost increment would leave it below 4000. Both
  // threads take m first and cs second, which keeps them from deadlocking.
  int counter = 0;
  std::thread a([&] {
    for (int i = 0; i < 2000; ++i) {
      for (ILock* l : locks) l->lock();
      ++counter;
      for (ILock* l : locks) l->unlock();
    }
  });
  for (int i = 0; i < 2000; ++i) {
    for (ILock* l : locks) l->lock();
    ++counter;
    for (ILock* l : locks) l->unlock();
  }
  a.join();
  EXPECT_EQ(counter, 4000);
}

TEST(SystemLock, RecursiveAndExclusive) {
  system_lock();
  system_lock();
  system_unlock();
  std::atomic<bool> got{false};
  std::thread t([&] {
    system_lock();
    got = true;
    system_unlock();
  });
  // One of the two holds is left, so the thread must still be blocked after this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(got.load());
  system_unlock();
  t.join();
  EXPECT_TRUE(got.load());
  init_system_lock();  // re-creating a free lock keeps it usable
  system_lock();
  system_unlock();
}

}  // namespace
