/*
 * Keeps a running total beside the buckets, so a read need not add them up. Time advances only
 * through the now that callers pass in, which opens new buckets or restarts the window.
 */
#include "runtime/statistic_int_v.h"

StatisticIntV::StatisticIntV(int32_t p, uint8_t n, int32_t)
    : sum(0), period(p), bucketStart(0), buckets(sizeof(int32_t), n == 0 ? 1 : n, n == 0 ? 1 : n) {
  buckets.fixed = 1;
}

int32_t* StatisticIntV::newest() {
  if (buckets.count == 0) return nullptr;
  return static_cast<int32_t*>(buckets.at(buckets.count - 1u));
}

void StatisticIntV::checkPeriod(int64_t now) {
  const int64_t window = static_cast<int64_t>(period) * buckets.capacity;
  // With period 10, capacity 3 and bucketStart 100, now = 125 opens buckets at 110 and 120. At 130
  // the whole window has passed, so counting restarts from there, as it does for a period of 0 or
  // less.
  if (period > 0 && now < bucketStart + window) {
    while (now >= bucketStart + period) {
      if (buckets.count >= buckets.capacity) sum -= *static_cast<int32_t*>(buckets.at(0));
      int32_t zero = 0;
      buckets.append(&zero);
      bucketStart += period;
    }
    if (sum < 0) {
      sum = 0;
      for (uint32_t i = 0; i < buckets.count; ++i) sum += *static_cast<int32_t*>(buckets.at(i));
    }
    return;
  }
  buckets.count = 0;
  int32_t zero = 0;
  buckets.append(&zero);
  bucketStart = now;
  sum = 0;
}

int32_t StatisticIntV::getV(int64_t now) {
  if (buckets.count > 0 && now >= bucketStart + period) checkPeriod(now);
  return sum;
}

int32_t StatisticIntV::incrementV(int64_t now, int32_t v) {
  if (buckets.count == 0) {
    int32_t zero = 0;
    buckets.append(&zero);
    bucketStart = now;
  } else if (now >= bucketStart + period) {
    checkPeriod(now);
  }
  int32_t before = sum;
  *newest() += v;
  sum += v;
  return before;
}
