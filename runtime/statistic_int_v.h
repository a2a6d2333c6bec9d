// Sliding-window sum over fixed buckets of `period` time units each.
#pragma once

#include <cstdint>

#include "runtime/vs_vector.h"

class StatisticIntV {
 public:
  // The third argument has no effect.
  StatisticIntV(int32_t period, uint8_t buckets, int32_t third = 0);

  // The sum over the kept buckets.
  int32_t getV(int64_t now);
  // Adds v to the newest bucket; returns the sum before.
  int32_t incrementV(int64_t now, int32_t v);
  void checkPeriod(int64_t now);

  int32_t sum;
  int32_t period;
  int64_t bucketStart;
  vs_vector buckets;

 private:
  int32_t* newest();
};
