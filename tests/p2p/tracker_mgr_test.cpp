// ctest-labels: tsan
// The process-wide tracker holder: one tracker per kind, made on first use by
// the factory the upper layer installs, shared by concurrent callers.
#include "p2p/tracker_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "tests/p2p/support/test_tracker_kind.h"

namespace {

// Both are atomic because the factory runs on whichever thread first asks for a kind and the
// destructor on whichever closes it, and in the churn test that is not the main thread.
std::atomic<int> g_made{0};
std::atomic<int> g_freed{0};

class CountedKind : public qztest::TestTrackerKind {
 public:
  explicit CountedKind(uint32_t kind) : TestTrackerKind(static_cast<uint8_t>(kind), nullptr, 7) { ++g_made; }
  ~CountedKind() override { ++g_freed; }
};

TrackerBase* make(uint32_t kind) { return new CountedKind(kind); }

class TrackerMgrTest : public ::testing::Test {
 protected:
  // The holder outlives each test, so a tracker left in a slot would be handed to the next one.
  // The factory is installed again because one test sets kind 0's to null, and the counters are
  // zeroed last because closing a leftover tracker raises g_freed.
  void SetUp() override {
    for (uint32_t k = 0; k < CTrackerMgr::kKinds; ++k) {
      CTrackerMgr::set_factory(k, make);
      mgr->closeTracker(k);
    }
    g_made = 0;
    g_freed = 0;
  }
  void TearDown() override {
    for (uint32_t k = 0; k < CTrackerMgr::kKinds; ++k) mgr->closeTracker(k);
  }
  CTrackerMgr* mgr = CTrackerMgr::instance();
};

TEST_F(TrackerMgrTest, OneTrackerPerKindMadeOnFirstUse) {
  EXPECT_EQ(mgr->getTracker(3), nullptr);
  EXPECT_EQ(g_made, 0) << "kind 3 makes nothing";
  TrackerBase* vod = mgr->getTracker(1);
  ASSERT_NE(vod, nullptr);
  EXPECT_EQ(vod->kind(), 1);
  EXPECT_EQ(mgr->getTracker(1), vod);
  EXPECT_EQ(g_made, 1);
  EXPECT_STREQ(mgr->getTracker(2)->getScheduleName(), "TrackerBaseCatchUp");
  EXPECT_STREQ(vod->getScheduleName(), "TrackerBase");
  mgr->closeTracker(1);
  EXPECT_EQ(g_freed, 1);
  TrackerBase* again = mgr->getTracker(1);
  ASSERT_NE(again, nullptr);
  // Three in all: kind 1, kind 2, and kind 1 again after its slot was emptied.
  EXPECT_EQ(g_made, 3) << "a new one after close";
  mgr->closeTracker(2);
  mgr->closeTracker(2);
  EXPECT_EQ(g_freed, 2) << "closing an empty slot does nothing";
  mgr->closeTracker(7);
}

TEST_F(TrackerMgrTest, AKindWithoutAFactoryIsNotMade) {
  CTrackerMgr::set_factory(0, nullptr);
  EXPECT_EQ(mgr->getTracker(0), nullptr);
  EXPECT_EQ(g_made, 0);
  CTrackerMgr::set_factory(0, make);
  EXPECT_NE(mgr->getTracker(0), nullptr);
}

TEST_F(TrackerMgrTest, ConcurrentCallersShareOneTrackerPerKind) {
  constexpr int kThreads = 12;
  std::vector<std::vector<TrackerBase*>> seen(kThreads);
  // Holds the threads back until the last one exists, so that their first calls meet at the empty
  // slots.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      // Thread t asks at step i for kind (t + i) % 4, so the threads mix kinds, and kind 3 adds
      // the null answer. No lock guards seen: its outer vector is already sized and a thread
      // appends to its own row alone.
      for (int i = 0; i < 2000; ++i) seen[t].push_back(mgr->getTracker(static_cast<uint32_t>((t + i) % 4)));
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  std::set<TrackerBase*> byKind[4];
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < 2000; ++i) byKind[(t + i) % 4].insert(seen[t][i]);
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(byKind[k].size(), 1u) << "kind " << k;
    EXPECT_EQ((*byKind[k].begin())->kind(), k);
  }
  EXPECT_EQ(byKind[3], (std::set<TrackerBase*>{nullptr}));
  EXPECT_EQ(g_made, 3);
}

TEST_F(TrackerMgrTest, ClosingOneKindLeavesTheOthersToTheirUsers) {
  TrackerBase* catchUp = mgr->getTracker(2);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    for (int i = 0; i < 300; ++i) {
      mgr->getTracker(1);
      mgr->closeTracker(1);
    }
    stop = true;
  });
  std::thread reader([&] {
    while (!stop.load()) {
      TrackerBase* t = mgr->getTracker(2);
      EXPECT_EQ(t, catchUp);
      EXPECT_EQ(t->kind(), 2);
    }
  });
  churn.join();
  reader.join();
  // The 300 rounds make and free kind 1 once each, so with the catch-up tracker 301 were made and
  // 300 freed.
  EXPECT_EQ(g_made - g_freed, 1) << "only the catch-up tracker is left";
}

}  // namespace
