// ctest-labels: tsan
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime/ring_buffer_fix.h"
#include "runtime/ring_buffer_fix_ex.h"
#include "runtime/ring_statistic.h"

namespace {

// Follows nodes through one full round: taken from the free pool, pushed as used, popped as one
// list and recycled. The requested count of 4 is raised to 16.
TEST(RingBufferFix, ShapeAndTheThreeNodeReserve) {
  CRingBufferFix r;
  ASSERT_TRUE(r.initialize(20, 4));
  EXPECT_EQ(r.node_size(), 32);   // 20 + 12 rounded up to 8
  EXPECT_EQ(r.node_count(), 16u);  // at least 16
  EXPECT_FALSE(r.initialize(20, 4));  // only once
  std::vector<CRingBufferFix::Node*> taken;
  while (CRingBufferFix::Node* n = r.getEmptyNode()) taken.push_back(n);
  // A take that finds three free nodes still succeeds and leaves two; the next is refused. From 16
  // nodes that makes 14 takes.
  EXPECT_EQ(taken.size(), 14u);  // refused once fewer than three are free
  EXPECT_EQ(r.free_count(), 2u);
  for (CRingBufferFix::Node* n : taken) r.pushUsed(n);
  // One call detaches the whole used list, so a second call finds nothing.
  CRingBufferFix::Node* list = r.popList();
  EXPECT_EQ(r.popList(), nullptr);
  // recycleList takes both ends of the list, so the walk looks for the tail and counts the nodes
  // on its way.
  CRingBufferFix::Node* last = list;
  int n = 1;
  while (last->next.load() != nullptr) {
    last = last->next.load();
    ++n;
  }
  EXPECT_EQ(n, 14);
  EXPECT_EQ(list, taken.back());  // newest first
  r.recycleList(list, last);
  EXPECT_EQ(r.free_count(), 16u);
}

// The reader must see the numbers 0 to 19,999 in order, though the pool holds only 32 nodes and
// each popped batch arrives newest first.
TEST(RingBufferFix, OneWriterOneReaderKeepOrder) {
  CRingBufferFix r;
  ASSERT_TRUE(r.initialize(sizeof(int), 32));
  constexpr int kItems = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kItems; ++i) {
      CRingBufferFix::Node* n;
      while ((n = r.getEmptyNode()) == nullptr) std::this_thread::yield();
      std::memcpy(CRingBufferFix::data(n), &i, sizeof i);
      r.pushUsed(n);
    }
  });
  int expect = 0;
  while (expect < kItems) {
    CRingBufferFix::Node* list = r.popList();
    if (list == nullptr) {
      std::this_thread::yield();
      continue;
    }
    // The nodes are gathered so that the batch can be read backwards, in the order of writing. The
    // last one gathered is the tail that recycleList needs.
    std::vector<CRingBufferFix::Node*> nodes;
    for (CRingBufferFix::Node* it = list; it != nullptr; it = it->next.load()) nodes.push_back(it);
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
      int v;
      std::memcpy(&v, CRingBufferFix::data(*it), sizeof v);
      ASSERT_EQ(v, expect++);
    }
    // Recycled only after the whole batch is read, because a free node may go straight back to the
    // writer and be overwritten.
    r.recycleList(list, nodes.back());
  }
  writer.join();
  // With the writer joined and the last batch recycled, all 32 nodes must be free again; fewer
  // would mean that a node was lost.
  EXPECT_EQ(r.free_count(), 32u);
}

// Element sizes go up to a multiple of 4 (5 becomes 8, 1 becomes 4), and counts from 1 to 128
// become 128, while 129 becomes 256. A count of 0 stays 0, and such a ring hands out no buffer.
TEST(RingBufferFixEx, ShapeRounding) {
  struct Case {
    uint32_t size, count, want_size, want_count;
  } cases[] = {{5, 1, 8, 128}, {8, 128, 8, 128}, {1, 129, 4, 256}, {12, 0, 12, 0}};
  for (const Case& c : cases) {
    CRingBufferFixEx r(c.size, c.count);
    EXPECT_EQ(r.element_size(), c.want_size) << c.size;
    EXPECT_EQ(r.count(), c.want_count) << c.count;
    uint32_t idx = 0;
    EXPECT_EQ(r.getBuffer(idx) != nullptr, c.want_count != 0);
  }
}

TEST(RingBufferFixEx, StatesGuardEachElement) {
  CRingBufferFixEx r(4, 128);
  uint32_t idx = 99, ridx = 99;
  EXPECT_EQ(r.readData(ridx), nullptr);  // nothing written
  void* w = r.getBuffer(idx);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(idx, 0u);
  EXPECT_EQ(r.readData(ridx), nullptr);  // written but not yet pushed
  r.push(idx);
  EXPECT_EQ(r.readData(ridx), w);
  EXPECT_EQ(ridx, 0u);
  // Fills elements 1 to 127, so the writer's next turn comes round to element 0, which was read
  // but not yet popped.
  for (int i = 1; i < 128; ++i) {
    ASSERT_NE(r.getBuffer(idx), nullptr);
    r.push(idx);
  }
  EXPECT_EQ(r.getBuffer(idx), nullptr);  // element 0 is still being read
  r.pop(ridx);
  EXPECT_NE(r.getBuffer(idx), nullptr);
  EXPECT_EQ(idx, 0u);
}

// Neither side waits inside the ring: null means full for the writer and nothing pushed for the
// reader, and both yield and try again.
TEST(RingBufferFixEx, OneWriterOneReaderKeepOrder) {
  CRingBufferFixEx r(sizeof(int), 128);
  constexpr int kItems = 20000;
  std::thread writer([&] {
    for (int i = 0; i < kItems; ++i) {
      uint32_t idx;
      void* p;
      while ((p = r.getBuffer(idx)) == nullptr) std::this_thread::yield();
      std::memcpy(p, &i, sizeof i);
      r.push(idx);
    }
  });
  for (int expect = 0; expect < kItems;) {
    uint32_t idx;
    void* p = r.readData(idx);
    if (p == nullptr) {
      std::this_thread::yield();
      continue;
    }
    int v;
    std::memcpy(&v, p, sizeof v);
    ASSERT_EQ(v, expect++);
    // Popped after the copy, since pop gives the element back to the writer.
    r.pop(idx);
  }
  writer.join();
}

TEST(RingStatistic, ResetShapesAndFills) {
  RingStatistic s;
  int32_t init = 7;
  ASSERT_TRUE(s.reset(4, sizeof(int32_t), &init));
  EXPECT_EQ(s.valid, 1);
  EXPECT_EQ(s.position, 0);
  for (uint16_t i = 0; i < 4; ++i) EXPECT_EQ(*static_cast<int32_t*>(s.at(i)), 7);
  EXPECT_EQ(s.at(4), nullptr);
  uint8_t* same = s.data;
  // Moved off 0 so that the reset below has a position to clear.
  s.position = 3;
  ASSERT_TRUE(s.reset(4, sizeof(int32_t), nullptr));  // same shape: kept, cleared
  EXPECT_EQ(s.data, same);
  EXPECT_EQ(*static_cast<int32_t*>(s.at(2)), 0);
  EXPECT_EQ(s.position, 0);
  // The shape is the count and the element size, not the total: 4 elements of 4 bytes and 8 of 2
  // both take 16 bytes, yet the count must become 8.
  ASSERT_TRUE(s.reset(8, 2, nullptr));
  EXPECT_EQ(s.count, 8);
  EXPECT_NE(s.at(7), nullptr);
  ASSERT_TRUE(s.reset(0, 2, nullptr));
  EXPECT_EQ(s.data, nullptr);
  EXPECT_EQ(s.at(0), nullptr);
}

}  // namespace
