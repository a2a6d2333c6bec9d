#include "runtime/qz_random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

TEST(SecureRandom, FillsEveryLengthAndNeverRepeats) {
  const size_t lengths[] = {1, 4, 16, 255, 256, 257, 4096, 100000};
  for (size_t len : lengths) {
    std::vector<uint8_t> a(len + 2, 0xAA), b(len + 2, 0xAA);
    ASSERT_TRUE(qz_secure_random(a.data() + 1, len));
    ASSERT_TRUE(qz_secure_random(b.data() + 1, len));
    // Nothing written outside the buffer.
    EXPECT_EQ(a.front(), 0xAA);
    EXPECT_EQ(a.back(), 0xAA);
    if (len >= 16) {
      EXPECT_NE(std::memcmp(a.data() + 1, b.data() + 1, len), 0) << len;
    }
  }
  EXPECT_TRUE(qz_secure_random(nullptr, 0));
  EXPECT_FALSE(qz_secure_random(nullptr, 4));
}

TEST(SecureRandom, WordsAreDistinctAndBitsBalanced) {
  // 64-bit draws: a repeat among 10,000 has a chance of about 3e-12.
  std::set<uint64_t> seen;
  uint64_t ones = 0;
  for (int i = 0; i < 10000; ++i) {
    uint64_t v;
    ASSERT_TRUE(qz_secure_random(&v, sizeof v));
    EXPECT_TRUE(seen.insert(v).second);
    ones += static_cast<uint64_t>(__builtin_popcountll(v));
  }
  // 640,000 bits: the mean is 320,000 with a standard deviation of 400; allow 10 sigma.
  EXPECT_GT(ones, 316000u);
  EXPECT_LT(ones, 324000u);
}

}  // namespace
