// ctest-labels: tsan
#include "runtime/thread_police.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/qz_thread.h"
#include "runtime/select_reactor.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::wait_until;
using std::chrono::milliseconds;

std::atomic<uint64_t> g_clock{100000};
uint64_t fake_clock() { return g_clock.load(); }

struct Counter : call_handler {
  std::atomic<int> fired{0};
  std::atomic<int> result{0};
  std::atomic<bool> throw_next{false};
  int handle_timeout(void*) override {
    fired.fetch_add(1);
    if (throw_next.exchange(false)) throw std::runtime_error("publisher failure");
    return result.load();
  }
};

// A reactor timer that blocks the loop until released.
struct Blocker : qz_event_handler {
  std::mutex mu;
  std::condition_variable cv;
  bool blocked = false;
  bool released = false;
  int handle_timeout(void*) override {
    std::unique_lock<std::mutex> lk(mu);
    blocked = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return 1;
  }
  void wait_blocked() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait(lk, [&] { return blocked; });
  }
  void release() {
    std::lock_guard<std::mutex> lk(mu);
    released = true;
    cv.notify_all();
  }
};

int count_lines(const qztest::LogCapture& cap, const std::string& needle) {
  int n = 0;
  for (const auto& l : cap.lines()) n += l.text.find(needle) != std::string::npos;
  return n;
}

TEST(ThreadPolice, RunsPublisherTimersOnItsThread) {
  qztest::LogCapture cap;
  CThreadPolice police;
  police.open();
  Counter fast, slow;
  EXPECT_EQ(police.async_schedule_timer(&fast, "LiveChanPublisher", 50), 1u);
  EXPECT_EQ(police.async_schedule_timer(&slow, "VodMsgPublisher", 500), 2u);
  EXPECT_EQ(police.pending_requests(), 2u);
  auto started = std::chrono::steady_clock::now();
  std::thread monitor([&] { police.run_loop(); });
  ASSERT_TRUE(wait_until([&] { return slow.fired.load() >= 2; }));
  auto elapsed = std::chrono::steady_clock::now() - started;
  police.close();
  monitor.join();
  EXPECT_EQ(police.pending_requests(), 0u);
  // 50 ms and 500 ms periods: about ten fast firings per slow one, never more.
  int fast_fired = fast.fired.load();
  int most = int(std::chrono::duration_cast<milliseconds>(elapsed).count() / 50) + 1;
  EXPECT_LE(fast_fired, most);
  EXPECT_GE(fast_fired, 10);
  EXPECT_GE(std::chrono::duration_cast<milliseconds>(elapsed).count(), 1000) << "the 500 ms timer fired early";
}

class PoliceClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_clock = 100000;
    police.set_clock(fake_clock);
    police.open();
  }
  // One pass at `now`.
  bool pass_at(uint64_t now) {
    g_clock = now;
    return police.run_once();
  }
  CThreadPolice police;
  qztest::LogCapture cap;
};

// Between passes the monitor sleeps until its next timer or its next second's check, and no
// longer sleeps 10 ms after every pass that ran nothing.
TEST_F(PoliceClockTest, WaitsForItsNextTimerOrCheck) {
  Counter c;
  // (clock of the pass, wait it chose): the first pass checks second 100 and moves the
  // 50 ms request in (due 100050, 100100, ...).
  police.async_schedule_timer(&c, "pub", 50);
  const std::pair<uint64_t, int64_t> steps[] = {
      {100000, 50}, {100020, 30}, {100050, 50},
      {100990, 10},  // fired late, kept on its grid: 101000, with the check of second 101
      {101000, 50},  {101001, 49},
  };
  for (const auto& [clock, wait] : steps) {
    pass_at(clock);
    EXPECT_EQ(police.last_wait_ms(), wait) << "clock " << clock;
  }
  police.cancel_timer(&c, "pub");
  pass_at(101500);
  EXPECT_EQ(police.last_wait_ms(), 500) << "no timer: the next check";
}

TEST_F(PoliceClockTest, RequestedTimerFiresOnePeriodAfterItWasMoved) {
  Counter c;
  police.async_schedule_timer(&c, "pub", 50);
  pass_at(100010);  // moved into the queue now
  EXPECT_EQ(c.fired.load(), 0);
  EXPECT_EQ(police.get_schedule_timer(&c), 1u);
  pass_at(100059);
  EXPECT_EQ(c.fired.load(), 0);
  pass_at(100060);
  EXPECT_EQ(c.fired.load(), 1);
  pass_at(100130);
  pass_at(100159);
  EXPECT_EQ(c.fired.load(), 2) << "phase kept: 100110, then 100160";
  pass_at(100160);
  EXPECT_EQ(c.fired.load(), 3);
}

TEST_F(PoliceClockTest, FullQueueKeepsRequestsThenProbes) {
  std::vector<Counter> fill(CThreadPolice::kSlots);
  for (auto& f : fill) police.async_schedule_timer(&f, "fill", 1000000000);
  pass_at(100000);
  ASSERT_EQ(police.timer_queue().size(), 21u);

  struct Case {
    const char* what;
    int probe_result;
    // (seconds after the request, probes made so far, still pending)
    std::vector<std::tuple<uint64_t, int, bool>> steps;
  };
  const Case cases[] = {
      {"probe 0 keeps it 10 s more", 0, {{1, 0, true}, {20, 0, true}, {21, 1, true}, {31, 1, true}, {32, 2, true}}},
      {"probe non-zero drops it", 7, {{20, 0, true}, {21, 1, false}, {60, 1, false}}},
  };
  for (const Case& c : cases) {
    Counter extra;
    extra.result = c.probe_result;
    uint64_t base = g_clock.load() / 1000 * 1000 + 1000;
    g_clock = base;
    police.async_schedule_timer(&extra, "extra", 100);
    cap.clear();
    pass_at(base);
    EXPECT_EQ(police.pending_requests(), 1u) << c.what;
    EXPECT_TRUE(cap.contains("ThreadPolice,fail to add new timer!thread suspend!1")) << c.what;
    for (const auto& [after, probes, pending] : c.steps) {
      pass_at(base + after * 1000);
      EXPECT_EQ(extra.fired.load(), probes) << c.what << " at +" << after << " s";
      EXPECT_EQ(police.pending_requests(), pending ? 1u : 0u) << c.what << " at +" << after << " s";
    }
    police.cancel_timer(&extra, "extra");
    EXPECT_EQ(police.pending_requests(), 0u);
  }
}

// A probed handler that takes a lock of its own, while the thread holding that lock asks the
// monitor for a timer: neither may wait for the other.
struct LockingProbe : call_handler {
  std::mutex* mu;
  std::atomic<int> probes{0};
  explicit LockingProbe(std::mutex* m) : mu(m) {}
  int handle_timeout(void*) override {
    std::lock_guard<std::mutex> g(*mu);
    probes.fetch_add(1);
    return 1;
  }
};

TEST_F(PoliceClockTest, ProbeRunsWithoutTheMonitorLock) {
  std::vector<Counter> fill(CThreadPolice::kSlots);
  for (auto& f : fill) police.async_schedule_timer(&f, "fill", 1000000000);
  pass_at(100000);
  std::mutex publisher_lock;
  LockingProbe probe(&publisher_lock);
  police.async_schedule_timer(&probe, "probe", 50);
  pass_at(101000);
  ASSERT_EQ(police.pending_requests(), 1u);
  Counter late;
  std::thread monitor;
  {
    std::lock_guard<std::mutex> g(publisher_lock);
    g_clock = 130000;
    monitor = std::thread([&] { police.run_once(); });  // probes, and waits for publisher_lock
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_NE(police.async_schedule_timer(&late, "late", 50), 0u);
  }
  monitor.join();
  EXPECT_EQ(probe.probes.load(), 1);
  EXPECT_EQ(police.pending_requests(), 1u) << "the probed request dropped, the new one waits";
}

TEST_F(PoliceClockTest, CancelPurgesPendingRequestsAndQueuedTimers) {
  qztest::LogCapture cap;
  Counter pending, queued;
  police.async_schedule_timer(&queued, "queued", 10);
  pass_at(100000);
  police.async_schedule_timer(&pending, "pending", 10);
  police.cancel_timer(&pending, "pending");
  police.cancel_timer(&queued, "queued");
  for (uint64_t t = 100010; t <= 100100; t += 10) pass_at(t);
  EXPECT_EQ(pending.fired.load(), 0) << "a cancelled request is never added";
  EXPECT_EQ(queued.fired.load(), 0);
  EXPECT_EQ(police.timer_queue().size(), 0u);
  // Taking back a request that was never added is no failed removal.
  EXPECT_EQ(count_lines(cap, "fail to remove node"), 0);
}

TEST_F(PoliceClockTest, CancelFromAnotherThreadWhileTheMonitorRuns) {
  police.set_clock(nullptr);
  Counter c;
  police.async_schedule_timer(&c, "pub", 1);
  std::thread monitor([&] { police.run_loop(); });
  ASSERT_TRUE(wait_until([&] { return c.fired.load() > 3; }));
  police.cancel_timer(&c, "pub");
  // The removal takes effect at the start of the monitor's next pass.
  std::this_thread::sleep_for(milliseconds(50));
  int after = c.fired.load();
  std::this_thread::sleep_for(milliseconds(50));
  police.close();
  monitor.join();
  EXPECT_EQ(c.fired.load(), after);
  EXPECT_EQ(police.timer_queue().size(), 0u);
}

// A monitor timer that holds the monitor's pass until released.
struct HoldingHandler : call_handler {
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false;
  bool released = false;
  int handle_timeout(void*) override {
    std::unique_lock<std::mutex> lk(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lk, [&] { return released; });
    return 1;
  }
};

TEST_F(PoliceClockTest, RequestTakenBackFromAnotherThreadIsNoFailedRemoval) {
  qztest::LogCapture cap;
  police.set_clock(nullptr);
  HoldingHandler hold;
  Counter c;
  police.async_schedule_timer(&hold, "hold", 1);
  std::thread monitor([&] { police.run_loop(); });
  {
    std::unique_lock<std::mutex> lk(hold.mu);
    hold.cv.wait(lk, [&] { return hold.holding; });
  }
  // While the monitor's pass is held, a request is made and taken back before it is added.
  police.async_schedule_timer(&c, "pub", 1);
  police.cancel_timer(&c, "pub");
  {
    std::lock_guard<std::mutex> lk(hold.mu);
    hold.released = true;
    hold.cv.notify_all();
  }
  std::this_thread::sleep_for(milliseconds(100));
  police.close();
  monitor.join();
  EXPECT_EQ(c.fired.load(), 0);
  EXPECT_EQ(count_lines(cap, "fail to remove node"), 0);
}

TEST_F(PoliceClockTest, ThrowingPublisherIsLoggedAndKeepsItsTimer) {
  Counter c;
  c.throw_next = true;
  police.async_schedule_timer(&c, "pub", 50);
  pass_at(100000);
  pass_at(100050);
  EXPECT_EQ(c.fired.load(), 1);
  EXPECT_TRUE(cap.contains("ThreadPolice::proc_timer,cache exception!!!!pub,0x"));
  pass_at(100100);
  EXPECT_EQ(c.fired.load(), 2);
}

// Real time: a request from another thread wakes a monitor that sleeps towards its next
// check, so the publisher fires about one period after it asked, not after the sleep.
TEST(ThreadPolice, RequestWakesTheSleepingMonitor) {
  CThreadPolice police;
  police.open();
  std::thread monitor([&] { police.run_loop(); });
  Counter c;
  ASSERT_TRUE(wait_until([&] { return police.last_wait_ms() >= 500; })) << "asleep towards its next check";
  auto t0 = std::chrono::steady_clock::now();
  police.async_schedule_timer(&c, "LiveChanPublisher", 50);
  ASSERT_TRUE(wait_until([&] { return c.fired.load() > 0; }));
  auto taken = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(taken, 45);
  EXPECT_LT(taken, 300) << "the request waited for the monitor's next check";
  police.cancel_timer(&c, "LiveChanPublisher");
  std::this_thread::sleep_for(milliseconds(100));
  police.close();
  monitor.join();
  EXPECT_EQ(police.timer_queue().size(), 0u) << "the cancel from this thread was taken";
}

TEST_F(PoliceClockTest, FlagsAStalledReactorFirstThenEveryThirdCheck) {
  critical_section engine_lock;
  qz_select_reactor reactor;
  reactor.open(4, 1, "main", &engine_lock);
  Blocker blocker;
  reactor.schedule_timer(&blocker, "block", 1);
  police.register_node(&reactor);
  std::thread loop([&] { reactor.run_reactor_event_loop(); });
  blocker.wait_blocked();
  // Check k runs at second k. The first sees a counter the reactor never counted down
  // from, after a 4-check pause the stall shows, then every third check reports again.
  std::vector<int> reported_at;
  for (int check = 1; check <= 13; ++check) {
    int before = count_lines(cap, "ThreadPolice,error!thread suspend!main");
    pass_at(100000 + uint64_t(check) * 1000);
    if (count_lines(cap, "ThreadPolice,error!thread suspend!main") > before) reported_at.push_back(check);
  }
  EXPECT_EQ(reported_at, (std::vector<int>{6, 9, 12}));
  blocker.release();
  reactor.end_reactor_event_loop();
  loop.join();
  pass_at(200000);
  pass_at(201000);
  EXPECT_EQ(police.watched_count(), 0u) << "an ended loop is dropped";
}

TEST_F(PoliceClockTest, LiveReactorIsNeverFlagged) {
  critical_section engine_lock;
  qz_select_reactor reactor;
  reactor.set_clock(fake_clock);
  reactor.open(4, 1, "main", &engine_lock);
  police.register_node(&reactor);
  std::thread loop([&] { reactor.run_reactor_event_loop(); });
  for (int check = 1; check <= 15; ++check) {
    pass_at(100000 + uint64_t(check) * 1000);
    // The reactor sees the next second and counts down before that check.
    g_clock = g_clock.load() + 1000;
    if (reactor.get_soft_dog() == CThreadPolice::kDogValue) {
      ASSERT_TRUE(wait_until([&] { return reactor.get_soft_dog() < CThreadPolice::kDogValue; }));
    }
  }
  EXPECT_FALSE(cap.contains("thread suspend"));
  reactor.end_reactor_event_loop();
  loop.join();
  pass_at(g_clock.load() + 1000);
  EXPECT_EQ(police.watched_count(), 0u) << "an ended loop is dropped at the next check";
}

TEST(ThreadPoliceSingleton, ReactorLoopRegistersAndCloseUnregisters) {
  qz_select_reactor reactor;
  reactor.open(4, 1, "solo", nullptr);
  std::thread loop([&] { reactor.run_reactor_event_loop(); });
  ASSERT_TRUE(wait_until([&] { return CThreadPolice::peek() != nullptr && CThreadPolice::peek()->watched_count() == 1; }));
  reactor.end_reactor_event_loop();
  loop.join();
  reactor.close();
  EXPECT_EQ(CThreadPolice::peek()->watched_count(), 0u);
  CThreadPolice::destroy();
  EXPECT_EQ(CThreadPolice::peek(), nullptr);
  qz_select_reactor later;
  later.open(4, 1, "later", nullptr);
  later.close();
  EXPECT_EQ(CThreadPolice::peek(), nullptr) << "closing never creates the monitor";
}

}  // namespace
