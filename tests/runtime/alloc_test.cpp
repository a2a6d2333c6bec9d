/*
 * Pins the edges of the allocator, namely its size cap, zero fill and refused frees, partly
 * through the text it logs. The last test checks that a repeated frame init leaves the C random
 * sequence alone.
 */
#include "runtime/alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/runtime/support/log_capture.h"

namespace {

TEST(Alloc, TwentyMebibyteBoundary) {
  qztest::LogCapture cap;
  void* p = mallocEx(20971520, "alloc", 3, 0);
  ASSERT_NE(p, nullptr);
  free_ex(p);
  EXPECT_FALSE(cap.contains("malloc"));
  // 20971520 is 20 * 1024 * 1024, so one byte more is the first refused size.
  EXPECT_EQ(mallocEx(20971521, "alloc", 3, 0), nullptr);
  EXPECT_TRUE(cap.contains("malloc too large memory!size:20971521,file:alloc,line:3"));
}

TEST(Alloc, ZeroFill) {
  auto* p = static_cast<unsigned char*>(mallocEx(4096, "alloc", 4, 1));
  ASSERT_NE(p, nullptr);
  for (int i = 0; i < 4096; ++i) ASSERT_EQ(p[i], 0) << i;
  free_ex(p);
}

TEST(Alloc, FreeRefusesNullAndLowAddresses) {
  qztest::LogCapture cap;
  free_ex(nullptr);
  EXPECT_TRUE(cap.lines().empty());
  free_ex(reinterpret_cast<void*>(16));
  EXPECT_TRUE(cap.contains("free failed!addr:0x10"));
}

}  // namespace

namespace {

TEST(FrameInit, OnlyTheFirstCallSeedsAndSetsUp) {
  // Whatever ran before, after one call the frame is up.
  EXPECT_EQ(qz_frame_init(nullptr, nullptr, nullptr), 0);
  uint16_t count = qz_frame_init_count();
  EXPECT_GE(count, 1);
  // Seeding with 7 twice gives the same four numbers, so an init that called srand in between
  // would make the second draw differ.
  std::srand(7);
  int expected[4];
  for (int& v : expected) v = std::rand();
  std::srand(7);
  EXPECT_EQ(qz_frame_init("path", "data", "extra"), 0);  // later calls do not reseed
  for (int v : expected) EXPECT_EQ(std::rand(), v);
  EXPECT_EQ(qz_frame_init_count(), count + 1);
  const int32_t* mask = qz_get_mask();
  ASSERT_NE(mask, nullptr);
}

}  // namespace
