/*
 * Feeds the monotonic clock from one process-wide microsecond counter, so advance(5) adds 5000.
 */
#include "tests/p2p/support/fake_mono_clock.h"

#include <atomic>

#include "runtime/qz_time.h"

namespace qztest {

namespace {

std::atomic<uint64_t> g_fake_us{0};
uint64_t fake_us() { return g_fake_us.load(); }

}  // namespace

FakeMonoClock::FakeMonoClock(uint64_t startMs) {
  g_fake_us = startMs * 1000;
  qz_set_mono_clock_source(fake_us);
}
// The counter keeps its last value until the next constructor sets it.
FakeMonoClock::~FakeMonoClock() { qz_set_mono_clock_source(nullptr); }
void FakeMonoClock::advance(uint64_t ms) { g_fake_us += ms * 1000; }
uint64_t FakeMonoClock::ms() const { return g_fake_us.load() / 1000; }

}  // namespace qztest
