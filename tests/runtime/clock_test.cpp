// ctest-labels: tsan
#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/qz_time.h"

namespace {

// Both fakes count microseconds, while qz_clock and qz_get_real_clock answer in milliseconds.
std::atomic<uint64_t> g_mono_us{0};
std::atomic<uint64_t> g_wall_us{0};
uint64_t fake_mono() { return g_mono_us.load(); }
uint64_t fake_wall() { return g_wall_us.load(); }

// Rounds down to whole milliseconds: 2 s and 1999999 ns give 2001. Rounding up would put the lower
// bound above a correct reading.
uint64_t system_ms(clockid_t id) {
  timespec ts;
  clock_gettime(id, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Installs the fake clocks for one test and restores the system's afterwards.
class FakeClocks : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mono_us = 5000000000ull;             // 5,000 s after boot
    g_wall_us = 1766361600000000ull;       // 2025-12-22 00:00:00 UTC
    qz_set_mono_clock_source(fake_mono);
    qz_set_wall_clock_source(fake_wall);
    qz_set_and_clear_soft_timer(0);
  }
  void TearDown() override {
    qz_set_and_clear_soft_timer(0);
    // A null source selects the system clock again. With the fakes left in place, later tests
    // would read a frozen time.
    qz_set_mono_clock_source(nullptr);
    qz_set_wall_clock_source(nullptr);
  }
};

TEST(Clock, SystemClocksByDefault) {
  // Reading the system clock on both sides of the call gives a range the result must fall in,
  // whatever the load on the machine.
  uint64_t before = system_ms(CLOCK_MONOTONIC);
  uint64_t c = qz_clock();
  uint64_t after = system_ms(CLOCK_MONOTONIC);
  EXPECT_GE(c, before);
  EXPECT_LE(c, after);
  before = system_ms(CLOCK_REALTIME);
  uint64_t w = qz_get_real_clock();
  after = system_ms(CLOCK_REALTIME);
  EXPECT_GE(w, before);
  EXPECT_LE(w, after);
  EXPECT_GE(qz_time_sec(), before / 1000);
  // This call comes after the upper reading was taken, so the second may have turned and one more
  // is allowed.
  EXPECT_LE(qz_time_sec(), after / 1000 + 1);
}

// The clock is read when asked: with the comm thread's soft timer set or not, a read is
// never behind the clock (no thread refreshes a cache every millisecond).
TEST_F(FakeClocks, SoftTimerNeverServesAStaleClock) {
  g_mono_us = 1000000;  // 1,000 ms
  EXPECT_EQ(qz_clock_ums(), 1000000u);
  g_mono_us = 7000000;
  qz_set_and_clear_soft_timer(1);
  EXPECT_EQ(qz_clock(), 7000u);
  EXPECT_EQ(qz_get_soft_timer(), 1);
  // 999 microseconds on is still the same millisecond; the next microsecond turns it to 7001.
  g_mono_us = 7000999;
  EXPECT_EQ(qz_clock(), 7000u);
  g_mono_us = 7001000;
  EXPECT_EQ(qz_clock(), 7001u);
  qz_set_and_clear_soft_timer(0);
  g_mono_us = 9000000;
  EXPECT_EQ(qz_clock(), 9000u);
}

TEST_F(FakeClocks, GettimeofdaySplitsTheWallClock) {
  g_wall_us = 1766361600123456ull;
  qz_time_val tv{};
  // The return value is the microseconds left over: 1766361600123456 splits into 1766361600 s, 123
  // ms and 456 us.
  EXPECT_EQ(qz_gettimeofday(&tv), 456);
  EXPECT_EQ(tv.sec, 1766361600);
  EXPECT_EQ(tv.msec, 123);
  EXPECT_EQ(qz_get_real_clock(), 1766361600123ull);
  EXPECT_EQ(qz_time_sec(), 1766361600ull);
}

TEST_F(FakeClocks, WallClockStepsDoNotMoveTheEngineClock) {
  uint64_t start = qz_clock();
  const int64_t steps_us[] = {-3600000000ll, +3600000000ll, -86400000000ll};
  for (int64_t step : steps_us) {
    // The sum is done in signed numbers because two of the steps go back. Only g_mono_us may show
    // in qz_clock, which makes 3 ms over the three steps.
    g_wall_us = static_cast<uint64_t>(static_cast<int64_t>(g_wall_us.load()) + step);
    g_mono_us += 1000;  // 1 ms passes
  }
  EXPECT_EQ(qz_clock(), start + 3);
}

TEST(Clock, CacheIsSafeAcrossThreads) {
  std::atomic<bool> stop{false};
  // Keeps a second thread inside the clock code while this one reads, so that a thread sanitizer
  // run can see a race. The loop itself asserts only that the time is not 0.
  std::thread refresher([&] {
    while (!stop) qz_clock_ums();
  });
  uint64_t last = 0;
  for (int i = 0; i < 20000; ++i) {
    uint64_t now = qz_clock();
    EXPECT_GT(now, 0u);
    last = now;
  }
  stop = true;
  refresher.join();
  EXPECT_GT(last, 0u);
}

}  // namespace

namespace {

TEST(Clock, TimeTextBufferIsPerThread) {
  const char* mine = get_unsafe_time();
  const char* other = nullptr;
  std::thread t([&] {
    other = get_unsafe_time();
    for (int i = 0; i < 1000; ++i) get_unsafe_time();
  });
  for (int i = 0; i < 1000; ++i) get_unsafe_time();
  t.join();
  // The other thread has ended by now, so its pointer is compared but not read.
  EXPECT_NE(mine, other);  // another thread never overwrites this thread's text
  EXPECT_EQ(std::strlen(mine), 23u);
}

}  // namespace
