/*
 * Drives the timer queue with a hand-set clock, so its firing grid, waits, capacity and removal
 * rules are checked to the millisecond without sleeping. The fixture opens a queue of 8 slots at
 * time 1000, tests add handlers, and pass() runs one scan that calls what is due. Adding a timer
 * takes its starting point from the clock, while a scan is told its time, so g_now and the pass
 * time are moved together. Handlers record their firings and can return non-zero or run a hook,
 * which provokes removal by result and removal in the middle of a scan.
 */
#include "runtime/timer_queue.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "runtime/event_handler.h"
#include "tests/runtime/support/log_capture.h"

namespace {

uint64_t g_now = 0;
uint64_t fake_clock() { return g_now; }

// Records its firings; its result and side effect are set per test.
struct Probe : call_handler {
  std::vector<uint64_t> fired;
  int result = 0;
  // Runs after the firing is recorded and before the result is returned, so a hook can change the
  // queue while its scan is still under way.
  std::function<void()> on_fire;
  int handle_timeout(void*) override {
    fired.push_back(g_now);
    if (on_fire) on_fire();
    return result;
  }
};

struct EventProbe : qz_event_handler {
  std::vector<std::string> names;
  int handle_timeout(void* name) override {
    // For this handler type the argument is the name given when the timer was added.
    names.push_back(static_cast<const char*>(name));
    return 0;
  }
};

class TimerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_now = 1000;
    queue.set_clock(fake_clock);
    queue.open(8, "test");
  }
  int pass(uint64_t now) {
    g_now = now;
    // The queue hands each due call to this wrapper together with the timer's name and handler,
    // and the handler runs only when the wrapper invokes call(). The result is the number of calls
    // made in the scan. g_now is set first because Probe records it.
    return queue.run_pass<call_handler>(now, [](const char*, call_handler*, auto&& call) { call(); });
  }
  j_timer_queue queue;
  qztest::LogCapture cap;
};

TEST_F(TimerQueueTest, FirstFiresOnePeriodAfterAddAndKeepsPhase) {
  Probe p;
  ASSERT_NE(queue.add(&p, 100, "t"), 0u);
  // (now of a pass, firings so far): the grid is 1100, 1200, ... whatever the pass times.
  const std::pair<uint64_t, size_t> steps[] = {
      {1050, 0}, {1099, 0}, {1100, 1}, {1199, 1},
      {1350, 2},  // late: fires once, its last firing becomes 1300
      {1399, 2}, {1400, 3}, {1401, 3}, {2057, 4}, {2099, 4}, {2100, 5},
  };
  // At 2057 the six missed points from 1500 to 2000 give a single firing, and the last firing is
  // put at 2000. So 2099 stays quiet and 2100 fires, on the same grid as at the start.
  for (const auto& s : steps) {
    pass(s.first);
    EXPECT_EQ(p.fired.size(), s.second) << "now " << s.first;
  }
}

// What a loop sleeps before its next pass: exactly the time to the earliest due timer, so a
// timer is reached on its grid and not a tick later.
TEST_F(TimerQueueTest, WaitIsTheTimeToTheEarliestDueTimer) {
  EXPECT_EQ(queue.wait_ms(1000), j_timer_queue::kNoTimer) << "no timer: no limit";
  Probe slow, fast, idle;
  queue.add(&slow, 100, "slow");  // due 1100, 1200, ...
  queue.add(&fast, 30, "fast");   // due 1030, 1060, ...
  queue.add(&idle, 5, "idle");    // due 1005, ... but left out below
  // Returning true leaves a timer out of the wait, though not out of the scan: the passes below
  // still fire idle every 5 ms or later.
  auto skip_idle = [&](void* h) { return h == &idle; };
  // (pass at, or 0 for none; wait asked at; expected wait with the idle timer left out)
  const std::tuple<uint64_t, uint64_t, uint64_t> steps[] = {
      {0, 1000, 30},    {0, 1029, 1},  {0, 1030, 0},    {0, 1500, 0},  // a late look: due at once
      {1030, 1030, 30}, {1061, 1061, 29},                // fired at 1061, grid kept: next 1090
      {1100, 1100, 20},                                  // both fired; fast's next is 1120
  };
  for (const auto& [pass_at, asked, expected] : steps) {
    if (pass_at != 0) pass(pass_at);
    EXPECT_EQ(queue.wait_ms(asked, skip_idle), expected) << "asked at " << asked;
  }
  // The pass at 1100 fired idle as well, so it is next due at 1105.
  EXPECT_EQ(queue.wait_ms(1100), 5u) << "the 5 ms timer counts when not left out";
  queue.del(&fast, "fast");
  queue.del(&idle, "idle");
  // Only slow is left; it fired at 1100 and is next due at 1200.
  EXPECT_EQ(queue.wait_ms(1100), 100u);
  // A filter that leaves out everything gives the same answer as an empty queue.
  EXPECT_EQ(queue.wait_ms(1100, [](void*) { return true; }), j_timer_queue::kNoTimer);
}

TEST_F(TimerQueueTest, OneTimerPerHandlerWhateverTheName) {
  Probe p;
  uint32_t id = queue.add(&p, 100, "first");
  // A handler that already has a timer gets its existing id back, and the new period and name are
  // dropped.
  EXPECT_EQ(queue.add(&p, 10, "second"), id);
  EXPECT_EQ(queue.add(&p, 500, nullptr), id);
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.get_timer(&p), id);
  // Had the second add changed the period to 10, the timer would fire here.
  pass(1010);
  pass(1099);
  EXPECT_TRUE(p.fired.empty()) << "the period must stay 100";
  pass(1100);
  EXPECT_EQ(p.fired.size(), 1u);
}

TEST_F(TimerQueueTest, RefusalsReturnZeroAndLog) {
  Probe probes[9];
  struct Case {
    const char* what;
    call_handler* handler;
    uint32_t period;
    const char* name;
    const char* log;
  };
  // Takes all eight slots, so the first two cases fail for lack of room while the third fails on
  // its null handler and logs nothing.
  for (int i = 0; i < 8; ++i) ASSERT_NE(queue.add(&probes[i], 100, "fill"), 0u);
  const Case cases[] = {
      {"full queue", &probes[8], 100, "ninth", "test timer stlot is full!ninth"},
      {"full queue, no name", &probes[8], 100, nullptr, "test timer stlot is full!"},
      {"null handler", nullptr, 100, "x", nullptr},
  };
  for (const Case& c : cases) {
    cap.clear();
    EXPECT_EQ(queue.add(c.handler, c.period, c.name), 0u) << c.what;
    if (c.log != nullptr) {
      EXPECT_TRUE(cap.contains(c.log)) << c.what;
    } else {
      EXPECT_TRUE(cap.lines().empty()) << c.what;
    }
  }
  queue.del(&probes[0], "fill");
  cap.clear();
  // One slot is free by now, so the refusal comes from the period alone, yet it is logged with the
  // same text as a full queue.
  EXPECT_EQ(queue.add(&probes[8], 0, "zero"), 0u) << "period 0";
  EXPECT_TRUE(cap.contains("test timer stlot is full!zero"));
  EXPECT_NE(queue.add(&probes[8], 1, "one"), 0u) << "the freed slot is taken";

  // A queue that was never opened has no slots and logs under the name "default". Adding to it
  // writes two lines, one for the missing slots and one for the refusal.
  j_timer_queue closed;
  cap.clear();
  EXPECT_EQ(closed.add(&probes[0], 100, "x"), 0u);
  EXPECT_TRUE(cap.contains("default error!empty slot!"));
  EXPECT_TRUE(cap.contains("default timer stlot is full!x"));
  uint32_t cursor = 0;
  EXPECT_EQ(closed.get_timer_on(cursor, 5000), nullptr);
}

TEST_F(TimerQueueTest, IdsCountUpAndAreNeverReused) {
  Probe a, b, c;
  // Ids start at 1, which leaves 0 free to mean that no timer was added or found.
  EXPECT_EQ(queue.add(&a, 10, "a"), 1u);
  EXPECT_EQ(queue.add(&b, 10, "b"), 2u);
  queue.del(&a, "a");
  EXPECT_EQ(queue.add(&c, 10, "c"), 3u);
  // The returning handler gets 4 and not its old 1, so an id kept from before the removal cannot
  // hit a newer timer.
  EXPECT_EQ(queue.add(&a, 10, "a"), 4u);
  EXPECT_EQ(queue.get_timer(&b), 2u);
  queue.del(2u);
  EXPECT_EQ(queue.get_timer(&b), 0u);
  // find_node reports a missing handler by returning the capacity, an index just past the last
  // slot.
  EXPECT_EQ(queue.find_node(&b), queue.capacity());
}

TEST_F(TimerQueueTest, RemovingAbsentTimersLogsAndChangesNothing) {
  Probe a, b;
  queue.add(&a, 10, "a");
  cap.clear();
  queue.del(&b, "bee");
  EXPECT_TRUE(cap.contains("test:bee fail to remove node!(1,1)"));
  cap.clear();
  queue.del(77u);
  EXPECT_TRUE(cap.contains("test fail to remove node!(1,1)"));
  cap.clear();
  // Id 0 is ignored without a log line, so the result of a refused add can be passed straight to
  // del.
  queue.del(0u);
  EXPECT_TRUE(cap.lines().empty());
  EXPECT_EQ(queue.size(), 1u);
}

TEST_F(TimerQueueTest, NonZeroResultRemovesAndScanCompacts) {
  Probe a, b, c;
  queue.add(&a, 100, "a");
  queue.add(&b, 100, "b");
  queue.add(&c, 100, "c");
  b.result = 1;
  // The call that led to b's removal counts too, hence 3 here and 2 in the next pass.
  EXPECT_EQ(pass(1100), 3);
  EXPECT_EQ(queue.get_timer(&b), 0u);
  EXPECT_EQ(queue.end(), 2u) << "compacted at the end of the scan";
  EXPECT_EQ(queue.find_node(&a), 0u);
  // The slot that b left is closed by moving c from index 2 to 1, without changing who comes
  // first.
  EXPECT_EQ(queue.find_node(&c), 1u) << "occupied slots keep their order";
  EXPECT_EQ(pass(1200), 2);
  EXPECT_EQ(b.fired.size(), 1u);
}

TEST_F(TimerQueueTest, RemovalInsideAScanKeepsTheCursor) {
  Probe a, b, c, d;
  queue.add(&a, 100, "a");
  queue.add(&b, 100, "b");
  queue.add(&c, 100, "c");
  queue.add(&d, 100, "d");
  // b removes a (already fired) and c (not yet fired): d must still run in this pass.
  b.on_fire = [&] {
    queue.del(&a, "a");
    queue.del(&c, "c");
  };
  // The three calls are a, b and d. If a removal shifted the later slots down at once, d would
  // slide below the scan position and be missed, so the gaps are closed only when the scan ends,
  // as end() shows below.
  EXPECT_EQ(pass(1100), 3);
  EXPECT_EQ(a.fired.size(), 1u);
  EXPECT_EQ(b.fired.size(), 1u);
  EXPECT_TRUE(c.fired.empty());
  EXPECT_EQ(d.fired.size(), 1u);
  EXPECT_EQ(queue.end(), 2u);
}

TEST_F(TimerQueueTest, EventHandlersGetTheirTimerName) {
  EventProbe e;
  static const char kName[] = "ChanTick";
  queue.add(&e, 50, kName);
  g_now = 1050;
  // The template argument is the type the handler is called through, here the one whose timers
  // receive their name.
  queue.run_pass<qz_event_handler>(1050, [](const char*, qz_event_handler*, auto&& call) { call(); });
  ASSERT_EQ(e.names.size(), 1u);
  EXPECT_EQ(e.names[0], "ChanTick");
}

TEST_F(TimerQueueTest, OpenOnceCloseFrees) {
  Probe a;
  queue.open(100, "other");
  EXPECT_EQ(queue.capacity(), 8u) << "a second open does nothing";
  EXPECT_STREQ(queue.name(), "test");
  queue.add(&a, 10, "a");
  queue.close();
  EXPECT_EQ(queue.capacity(), 0u);
  EXPECT_EQ(queue.end(), 0u);
  // After close the queue refuses timers just as one that was never opened does.
  EXPECT_EQ(queue.add(&a, 10, "a"), 0u);
}

TEST_F(TimerQueueTest, FourHundredSlotsFireOncePerPeriod) {
  j_timer_queue main_queue;
  main_queue.set_clock(fake_clock);
  main_queue.open(400, "main");
  // Sized once and never grown, so the handler addresses held by the queue stay valid.
  std::vector<Probe> probes(401);
  // Periods run from 10 to 16 ms, so timers fall due in different mixes from tick to tick.
  for (int i = 0; i < 400; ++i) ASSERT_NE(main_queue.add(&probes[i], uint32_t(10 + i % 7), "t"), 0u) << i;
  EXPECT_EQ(main_queue.add(&probes[400], 10, "t"), 0u);
  int fired = 0;
  // All timers start at 1000 and every millisecond up to and including 2000 is scanned, so none is
  // late. A period of 10 fires 100 times, the last at 2000, and 13 fires 76 times, which is the
  // whole-number division used below.
  for (uint64_t t = 1001; t <= 2000; ++t) {
    g_now = t;
    fired += main_queue.run_pass<call_handler>(t, [](const char*, call_handler*, auto&& call) { call(); });
  }
  int expected = 0;
  for (int i = 0; i < 400; ++i) expected += 1000 / (10 + i % 7);
  EXPECT_EQ(fired, expected);
}

}  // namespace
