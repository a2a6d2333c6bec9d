// A sum over the last six periods: values go into the sum and the newest bucket, a shift
// drops the oldest bucket from the sum. Shifted every 10 s it covers one minute.
#pragma once

#include <cstdint>
#include <cstring>

struct OneMinWindow {
  static constexpr int kBuckets = 6;

  uint32_t sum = 0;
  uint32_t buckets[kBuckets] = {0, 0, 0, 0, 0, 0};

  void add(uint32_t v) {
    sum += v;
    buckets[kBuckets - 1] += v;
  }
  void shift() {
    sum -= buckets[0];
    std::memmove(buckets, buckets + 1, sizeof(uint32_t) * (kBuckets - 1));
    buckets[kBuckets - 1] = 0;
  }
};
