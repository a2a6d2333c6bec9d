// The engine clock on a fake millisecond clock, the real monitor thread driven by it, and a
// recorder of the receivers a publisher hands to its releaser: what the publishers' tests
// of the live and VOD channels share.
#pragma once

#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

class ChanReciever;

namespace qztest {

// The engine clock (qz_clock) on a fake millisecond clock for the object's lifetime.
class FakeClock {
 public:
  static constexpr uint64_t kStart = 1000000;
  FakeClock();
  ~FakeClock();
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;
  static uint64_t now();
  static void set(uint64_t ms);
};

// The fake clock also driving the monitor thread's timers, with the monitor thread running
// for the rig's lifetime.
class MonitorRig : public FakeClock {
 public:
  MonitorRig();
  ~MonitorRig();
  // Moves the clock on by `ms` in steps of `step` ms. With `ticks` (a handler's tick
  // counter) each step waits (generously) until the handler ticked at the new time; without,
  // a short real pause. `between` runs after each step.
  void advance(const std::function<uint32_t()>& ticks, uint64_t ms, uint64_t step = 50,
               const std::function<void()>& between = nullptr);

 private:
  std::thread monitor_;
};

// The monitor thread on the real clock for the object's lifetime.
class RealMonitor {
 public:
  RealMonitor();
  ~RealMonitor();
  RealMonitor(const RealMonitor&) = delete;
  RealMonitor& operator=(const RealMonitor&) = delete;

 private:
  std::thread thread_;
};

// The receivers handed to the releaser, in order, and the thread each release ran on.
std::vector<ChanReciever*> released();
std::vector<std::thread::id> release_threads();
void record_release(ChanReciever* reader);
void clear_released();

}  // namespace qztest
