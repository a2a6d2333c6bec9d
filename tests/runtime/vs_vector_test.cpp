/*
 * Checks an array of equally sized items that grows on demand, or holds its size once fixed is
 * set, and a sum over a sliding time window. Indexing raises count and, where needed, capacity,
 * while append and insert on a full fixed vector make room by discarding an item or overwriting
 * one.
 */
#include "runtime/vs_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/statistic_int_v.h"

namespace {

std::vector<int> ints(const vs_vector& v) {
  std::vector<int> out;
  for (uint32_t i = 0; i < v.count; ++i) out.push_back(*static_cast<int*>(v.at(i)));
  return out;
}

TEST(VsVector, FixedVectorDropsItsOldestOnAppend) {
  vs_vector v(sizeof(int), 3, 3);
  v.fixed = 1;
  for (int i = 1; i <= 4; ++i) EXPECT_TRUE(v.append(&i));
  EXPECT_EQ(ints(v), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(v.capacity, 3);
  EXPECT_EQ(v[3], nullptr);  // a fixed vector never grows
  EXPECT_FALSE(v.adjust_size(10));
}

TEST(VsVector, IndexingGrowsInSteps) {
  // A capacity that is too small becomes index + 1 rounded up to a multiple of the step: index 20
  // needs 21 places, which with step 16 makes 32, not 8 + 16.
  struct Case {
    uint16_t capacity;
    uint8_t step;
    int32_t index;
    uint16_t want_capacity, want_count;
  } cases[] = {
      {8, 16, 20, 32, 21},
      {0, 0, 7, 8, 8},     // defaults: capacity 8, step 16
      {0, 0, 8, 16, 9},
      {8, 16, -5, 8, 1},   // a negative index means 0
      {4, 5, 4, 5, 5},
  };
  for (const Case& c : cases) {
    vs_vector v(sizeof(int), c.capacity, c.step);
    int* p = static_cast<int*>(v[c.index]);
    ASSERT_NE(p, nullptr) << c.index;
    *p = 77;
    EXPECT_EQ(v.capacity, c.want_capacity) << c.index;
    EXPECT_EQ(v.count, c.want_count) << c.index;
    // The last item is left out because it holds the 77 just written.
    for (uint32_t i = 0; i + 1 < v.count; ++i) EXPECT_EQ(*static_cast<int*>(v.at(i)), 0);  // zero-filled
  }
}

TEST(VsVector, RefusesIndicesTheSixteenBitCountCannotHold) {
  // 65535 is 257 times 255, so the largest count is reached without rounding past 16 bits.
  vs_vector v(1, 8, 255);
  EXPECT_NE(v[65534], nullptr);
  EXPECT_EQ(v.count, 65535);
  EXPECT_LE(v.capacity, 65535);
  *static_cast<uint8_t*>(v[65534]) = 1;  // the last addressable item is inside the block
  EXPECT_EQ(v[65535], nullptr);
  EXPECT_EQ(v[100000], nullptr);
  EXPECT_EQ(v.count, 65535);
  vs_vector none;
  EXPECT_EQ(none[0], nullptr);  // no step: cannot grow
  EXPECT_FALSE(none.append("x"));
}

TEST(VsVector, ClearKeepsOrReallocates) {
  // A capacity above keep shrinks to keep rounded up to the step of 16, so 20 gives 32 and 0 gives
  // 0. A smaller capacity, or a negative keep, leaves it as it is.
  struct Case {
    uint16_t capacity;
    int32_t keep;
    uint16_t want_capacity;
  } cases[] = {{64, 20, 32}, {16, 20, 16}, {64, -1, 64}, {64, 0, 0}, {32, 32, 32}};
  for (const Case& c : cases) {
    vs_vector v(sizeof(int), c.capacity, 16);
    int x = 5;
    v.append(&x);
    v.clear(c.keep);
    EXPECT_EQ(v.count, 0) << c.capacity << "/" << c.keep;
    EXPECT_EQ(v.capacity, c.want_capacity) << c.capacity << "/" << c.keep;
    EXPECT_TRUE(v.append(&x));  // usable afterwards
  }
}

TEST(VsVector, InsertByMode) {
  auto make = [](bool fixed) {
    auto* v = new vs_vector(sizeof(int), 4, 4);
    for (int i = 1; i <= 4; ++i) v->append(&i);
    v->fixed = fixed;
    return v;
  };
  int nine = 9;
  // A growing vector accepts a position equal to its count, a fixed one only positions below it.
  // With mode -1 the items before the position move down, so 9 inserted at 2 ends up at index 1,
  // still in front of 3.
  struct Case {
    bool fixed;
    uint32_t pos;
    int mode;
    int result;
    std::vector<int> want;
  } cases[] = {
      {false, 1, 0, 1, {1, 9, 2, 3, 4}},
      {false, 4, 0, 1, {1, 2, 3, 4, 9}},
      {false, 5, 0, 0, {1, 2, 3, 4}},   // beyond the count
      {true, 2, -1, 1, {2, 9, 3, 4}},   // drops the first
      {true, 2, 1, 1, {1, 2, 9, 3}},    // drops the last
      {true, 2, 0, 1, {1, 2, 9, 4}},    // overwrites
      {true, 4, 0, 0, {1, 2, 3, 4}},
      {true, 5, -1, 0, {1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    vs_vector* v = make(c.fixed);
    EXPECT_EQ(v->insert(c.pos, &nine, c.mode), c.result) << c.fixed << c.pos << c.mode;
    EXPECT_EQ(ints(*v), c.want) << c.fixed << c.pos << c.mode;
    delete v;
  }
}

TEST(StatisticIntV, SlidingWindowSum) {
  // Three buckets, each 10 wide. incrementV returns the sum from before its own addition: the call
  // at 12 gives 5 + 2 = 7. At 31 the first bucket's 7 drops out of 11, leaving 4.
  StatisticIntV s(10, 3);
  EXPECT_EQ(s.incrementV(0, 5), 0);   // bucket [0, 10)
  EXPECT_EQ(s.incrementV(5, 2), 5);
  EXPECT_EQ(s.incrementV(12, 4), 7);  // bucket [10, 20)
  EXPECT_EQ(s.getV(25), 11);          // [20, 30) opens, all three kept
  EXPECT_EQ(s.getV(31), 4);           // [0, 10) left the window
  EXPECT_EQ(s.incrementV(31, 1), 4);
  EXPECT_EQ(s.getV(100), 0);          // the whole window passed
  EXPECT_EQ(s.incrementV(100, 3), 0);
  EXPECT_EQ(s.getV(101), 3);
}

}  // namespace
