// The engine's monotonic clock, driven by a test: while one exists, qz_clock()
// reads what the test set (one at a time per process).
#pragma once

#include <cstdint>

namespace qztest {

class FakeMonoClock {
 public:
  explicit FakeMonoClock(uint64_t startMs = 7000000000ull);
  ~FakeMonoClock();
  FakeMonoClock(const FakeMonoClock&) = delete;
  FakeMonoClock& operator=(const FakeMonoClock&) = delete;
  void advance(uint64_t ms);
  uint64_t ms() const;
};

}  // namespace qztest
