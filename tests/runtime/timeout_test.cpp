#include "runtime/timeout.h"

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/qz_time.h"

namespace {

std::atomic<uint64_t> g_mono_us{0};
std::atomic<uint64_t> g_wall_us{0};
uint64_t fake_mono() { return g_mono_us.load(); }
uint64_t fake_wall() { return g_wall_us.load(); }

class Deadlines : public ::testing::Test {
 protected:
  void SetUp() override {
    g_mono_us = 1000000000ull;         // 1,000,000 ms
    g_wall_us = 1766361600000000ull;
    qz_set_mono_clock_source(fake_mono);
    qz_set_wall_clock_source(fake_wall);
  }
  void TearDown() override {
    qz_set_mono_clock_source(nullptr);
    qz_set_wall_clock_source(nullptr);
  }
  static void advance_ms(uint64_t ms) { g_mono_us += ms * 1000u; }
  static void step_wall_ms(int64_t ms) {
    g_wall_us = static_cast<uint64_t>(static_cast<int64_t>(g_wall_us.load()) + ms * 1000);
  }
};

TEST_F(Deadlines, RearmKeepsThePhaseAndSkipsMissedPeriods) {
  CTimeout t;
  EXPECT_EQ(t.start, 1000000);
  EXPECT_FALSE(t.timeout(100));
  advance_ms(99);
  EXPECT_FALSE(t.timeout(100));
  advance_ms(1);
  EXPECT_TRUE(t.timeout(100));
  EXPECT_EQ(t.start, 1000100);
  advance_ms(350);  // three and a half periods late
  EXPECT_TRUE(t.timeout(100));
  EXPECT_EQ(t.start, 1000400);  // phase kept, missed periods not made up
  EXPECT_FALSE(t.timeout(100));
  advance_ms(50);
  EXPECT_TRUE(t.timeout(100));
}

TEST_F(Deadlines, BackdateMakesADeadlineDueAtOnce) {
  CTimeout t(5000);
  EXPECT_EQ(t.elapsed(), 5000);
  EXPECT_TRUE(t.expired(3000));
  CTimeout far(2000000);  // larger than the clock itself: signed, no wrap
  EXPECT_TRUE(far.expired(1000));
  EXPECT_LT(far.start, 0);
  CTryInterval ti(10);
  EXPECT_EQ(ti.tries, 0);
  EXPECT_EQ(ti.elapsed(), 10);
}

TEST_F(Deadlines, WallClockStepsNeitherStallNorFireThem) {
  CTimeout t;
  struct Step {
    int64_t wall_ms;     // step of the wall clock
    uint64_t passes_ms;  // monotonic time that passes after it
    bool due;
  } steps[] = {
      {-3600000, 40, false},   // an hour back: nothing stalls ...
      {0, 60, true},           // ... the deadline still comes after 100 ms
      {+86400000, 10, false},  // a day forward: nothing fires early
      {-7200000, 90, true},
  };
  for (const Step& s : steps) {
    step_wall_ms(s.wall_ms);
    advance_ms(s.passes_ms);
    EXPECT_EQ(t.timeout(100), s.due) << s.wall_ms;
  }
}

}  // namespace
