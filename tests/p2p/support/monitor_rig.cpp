/*
 * Runs the CThreadPolice singleton's loop on a thread of its own, under a fake or the real clock,
 * and logs released receivers. Under MonitorRig, the engine clock and the monitor's timers read
 * the same counter, g_ms, so one step moves both. The singleton and the counter are process-wide,
 * so rigs must not overlap.
 */
#include "tests/p2p/support/monitor_rig.h"

#include <atomic>
#include <chrono>
#include <mutex>

#include "runtime/qz_time.h"
#include "runtime/thread_police.h"
#include "tests/runtime/support/loopback_udp.h"

namespace qztest {

namespace {

std::atomic<uint64_t> g_ms{FakeClock::kStart};
uint64_t fake_us() { return g_ms.load() * 1000; }
uint64_t fake_ms() { return g_ms.load(); }

// Guards both lists, whose entries at the same index describe one release.
std::mutex g_released_mu;
std::vector<ChanReciever*> g_released;
std::vector<std::thread::id> g_release_threads;

}  // namespace

FakeClock::FakeClock() {
  g_ms = kStart;
  qz_set_mono_clock_source(fake_us);
}

FakeClock::~FakeClock() { qz_set_mono_clock_source(nullptr); }

uint64_t FakeClock::now() { return g_ms.load(); }

void FakeClock::set(uint64_t ms) { g_ms = ms; }

MonitorRig::MonitorRig() {
  CThreadPolice* police = CThreadPolice::instance();
  // Set before the loop's thread starts, so its timers run on fake time from the beginning.
  police->set_clock(fake_ms);
  police->open();
  monitor_ = std::thread([police] { police->run_loop(); });
}

MonitorRig::~MonitorRig() {
  // Closing comes before the join, which waits for run_loop to return; the clock is reset once
  // that thread is gone.
  CThreadPolice::instance()->close();
  monitor_.join();
  CThreadPolice::instance()->set_clock(nullptr);
}

void MonitorRig::advance(const std::function<uint32_t()>& ticks, uint64_t ms, uint64_t step,
                         const std::function<void()>& between) {
  if (ticks && ticks() == 0) {
    // The first tick comes one period after the monitor thread took the timer request.
    wait_until([] { return CThreadPolice::instance()->pending_requests() == 0; }, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Moves in whole steps: 120 ms with a step of 50 takes three and ends 150 ms on. A step of 0
  // would loop forever.
  for (uint64_t done = 0; done < ms; done += step) {
    // Read before the clock moves, or a quick tick could be counted as old and the wait would miss
    // it.
    uint32_t before = ticks ? ticks() : 0;
    g_ms += step;
    if (ticks)
      wait_until([&] { return ticks() != before; }, std::chrono::seconds(20));
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    if (between) between();
  }
}

RealMonitor::RealMonitor() {
  CThreadPolice* police = CThreadPolice::instance();
  police->set_clock(nullptr);
  police->open();
  thread_ = std::thread([police] { police->run_loop(); });
}

RealMonitor::~RealMonitor() {
  CThreadPolice::instance()->close();
  thread_.join();
}

std::vector<ChanReciever*> released() {
  std::lock_guard<std::mutex> hold(g_released_mu);
  return g_released;
}

std::vector<std::thread::id> release_threads() {
  std::lock_guard<std::mutex> hold(g_released_mu);
  return g_release_threads;
}

void record_release(ChanReciever* reader) {
  std::lock_guard<std::mutex> hold(g_released_mu);
  g_released.push_back(reader);
  // Runs on the releasing thread, so its own id is the one to log.
  g_release_threads.push_back(std::this_thread::get_id());
}

void clear_released() {
  std::lock_guard<std::mutex> hold(g_released_mu);
  g_released.clear();
  g_release_threads.clear();
}

}  // namespace qztest
