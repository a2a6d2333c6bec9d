// A process's resident size sampled over a play: at 1 minute, at the last sample and at its
// peak, in KiB (-1 until sampled). The memory benchmarks share it.
#pragma once

namespace qzbench {

struct RssSeries {
  long atMinute = -1, end = -1, peak = -1;
  // One sample of `kib` taken `at` seconds into the play; unreadable ones (<= 0) are skipped.
  void sample(long kib, double at) {
    if (kib <= 0) return;
    if (atMinute < 0 && at >= 60) atMinute = kib;
    end = kib;
    if (kib > peak) peak = kib;
  }
};

}  // namespace qzbench
