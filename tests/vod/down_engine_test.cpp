// The VOD download engine on the injectable clock: the start timeline of a list (first delay,
// the 500 ms pace, the peer query after the middle entry, the continuation plan), the
// failure table, urgent files, what a refused start leaves, and the at-most-two rule.
#include "vod/vod_down_engine.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "delivery/index_filename_id_map.h"
#include "runtime/qz_singleton.h"
#include "runtime/select_reactor.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/vod/support/vod_down_rig.h"

using qztest::RigDownTask;

namespace {

constexpr uint64_t kT0 = 5000000;

class VodDownEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reactor.open(16, 4, "test", nullptr);
    ASSERT_EQ(engine.initialize(&reactor, &task), 0);
    engine.start_work();
  }
  void TearDown() override { engine.close(true); }
  // Ticks of 100 ms up to `ms` after kT0.
  void runTo(uint64_t ms) {
    while (clock.ms() < kT0 + ms) {
      clock.advance(100);
      engine.handle_timeout(nullptr);
    }
  }
  void list(std::vector<uint32_t> blocks, uint16_t delay) {
    engine.downloadTsList(blocks.empty() ? 0 : blocks[0], blocks.data(), uint32_t(blocks.size()), delay);
  }
  std::vector<uint64_t> startTimes() const {
    std::vector<uint64_t> out;
    for (const auto& s : task.p2p.starts) out.push_back(s.ms - kT0);
    return out;
  }

  qztest::FakeMonoClock clock{kT0};
  qztest::LogCapture logs;
  qz_select_reactor reactor;
  RigDownTask task;
  CVodDownEngine engine;
};

TEST_F(VodDownEngineTest, ListTimelineTable) {
  struct Row {
    const char* name;
    std::vector<uint32_t> blocks;
    uint16_t delay;
    std::vector<uint64_t> starts;  // ms after the list came
    int queries;                   // peer queries asked for
    uint64_t queryAt;              // ms of the query (when one)
    uint32_t queryFirst;
    uint32_t planFirst;            // continuation plan after the last start
  };
  const std::vector<Row> rows = {
      {"ten with a peer-query delay", {20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, 200,
       {200, 700, 1200, 1700, 2200, 2700, 3200, 3700, 4200, 4700}, 1, 2700, 23, 27},
      // Without a delay the first start comes at the next tick, not a whole period later.
      {"ten without delay", {40, 41, 42, 43, 44, 45, 46, 47, 48, 49}, 0,
       {100, 600, 1100, 1600, 2100, 2600, 3100, 3600, 4100, 4600}, 1, 2600, 43, 47},
      {"four never query", {5, 6, 7, 8}, 0, {100, 600, 1100, 1600}, 0, 0, 0, 6},
      // b - 2 at the item's start stays 0.
      {"starts at block 0", {0, 1}, 0, {100, 600}, 0, 0, 0, 0},
      {"five query after index 2", {1, 2, 3, 4, 5}, 200, {200, 700, 1200, 1700, 2200}, 1, 1200, 1, 3},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    task.p2p.starts.clear();
    task.plans.clear();
    task.asked.clear();
    const uint64_t base = clock.ms();
    list(r.blocks, r.delay);
    while (clock.ms() < base + 6000) {
      clock.advance(100);
      engine.handle_timeout(nullptr);
    }
    std::vector<uint64_t> at;
    for (const auto& s : task.p2p.starts) at.push_back(s.ms - base);
    EXPECT_EQ(at, r.starts);
    EXPECT_EQ(task.p2p.startedBlocks(), r.blocks);
    ASSERT_EQ(int(task.asked.size()), r.queries);
    if (r.queries) {
      EXPECT_EQ(task.asked[0].ms - base, r.queryAt);
      EXPECT_EQ(task.asked[0].first, r.queryFirst);
      EXPECT_EQ(task.asked[0].max, 10u);
    }
    ASSERT_EQ(task.plans.size(), 1u);
    EXPECT_EQ(task.plans[0].first, r.planFirst);
    EXPECT_FALSE(task.plans[0].newRequest);
    EXPECT_EQ(task.plans[0].continuing, 1);
    EXPECT_EQ(task.plans[0].ms, base + r.starts.back());
  }
}

TEST_F(VodDownEngineTest, FailureTable) {
  struct Row {
    const char* name;
    uint32_t startsBefore;  // entries started before the failure
    uint32_t failed;
    uint8_t nextAfter;
    std::vector<uint32_t> listAfter;  // the first five entries
    bool urgent;                      // asked again alone, at the next period
  };
  const std::vector<Row> rows = {
      {"third started block fails", 3, 12, 2, {10, 11, 12, 13, 14}, false},
      {"first of three fails: swapped to the head", 3, 10, 2, {12, 11, 10, 13, 14}, false},
      {"a block still waiting: left in its place", 3, 14, 3, {10, 11, 12, 13, 14}, false},
      {"a block outside the list: asked again alone", 2, 99, 2, {10, 11, 12, 13, 14}, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    task.p2p.starts.clear();
    list({10, 11, 12, 13, 14, 15}, 0);
    while (engine.next() < r.startsBefore) {
      clock.advance(100);
      engine.handle_timeout(nullptr);
    }
    const size_t before = task.p2p.starts.size();
    engine.notifyResult(r.failed, 404, 0, 2);
    EXPECT_EQ(engine.next(), r.nextAfter);
    std::vector<uint32_t> head;
    for (int i = 0; i < 5; ++i) head.push_back(engine.entry(i));
    EXPECT_EQ(head, r.listAfter);
    EXPECT_EQ(task.p2p.starts.size(), before);
    EXPECT_EQ(engine.urgent(), r.urgent ? r.failed : CVodDownEngine::kNone);
    if (r.urgent) {
      runTo(clock.ms() - kT0 + 500);
      ASSERT_EQ(task.p2p.starts.size(), before + 1);
      EXPECT_EQ(task.p2p.starts.back().block, r.failed);
    }
  }
  // The failed block is started again at the next period.
  list({10, 11, 12}, 0);
  runTo(clock.ms() - kT0 + 700);
  engine.notifyResult(10, 404, 0, 2);
  task.p2p.starts.clear();
  runTo(clock.ms() - kT0 + 500);
  ASSERT_EQ(task.p2p.starts.size(), 1u);
  EXPECT_EQ(task.p2p.starts[0].block, 10u);
  EXPECT_EQ(engine.failTotal(), 5u);
}

TEST_F(VodDownEngineTest, ANewListKeepsThePaceOfTheLastStart) {
  list({1, 2}, 0);
  runTo(600);  // starts at 100 and 600; the continuation plan comes with the second
  list({3, 4}, 0);
  runTo(1000);
  EXPECT_EQ(startTimes(), (std::vector<uint64_t>{100, 600}));
  runTo(1100);
  EXPECT_EQ(startTimes(), (std::vector<uint64_t>{100, 600, 1100}));
  // Long after the last start a new list starts at the next tick.
  runTo(5000);
  list({8}, 0);
  runTo(5100);
  EXPECT_EQ(startTimes().back(), 5100u);
}

TEST_F(VodDownEngineTest, RefusedCdnStartKeepsTheEntry) {
  task.p2p.cdnAccepts = false;
  list({3, 4}, 0);
  runTo(1100);
  EXPECT_EQ(engine.next(), 0);
  EXPECT_TRUE(engine.isInWaitDown(3));
  EXPECT_FALSE(engine.isAllTsDownTaskFinished(3, 5));
  task.p2p.cdnAccepts = true;
  runTo(1700);
  EXPECT_EQ(task.p2p.startedBlocks(), (std::vector<uint32_t>{3}));
  EXPECT_EQ(engine.next(), 1);
}

TEST_F(VodDownEngineTest, AtMostTwoDownloadsAndTheTaskSaysWhen) {
  task.p2p.running = {7, 8};
  list({1, 2, 3}, 0);
  runTo(1000);
  EXPECT_TRUE(task.p2p.starts.empty());
  task.p2p.running = {8};
  task.refused = {1};
  runTo(2000);
  EXPECT_TRUE(task.p2p.starts.empty());
  task.refused.clear();
  runTo(2500);
  EXPECT_EQ(task.p2p.startedBlocks(), (std::vector<uint32_t>{1}));
}

// A plan made while another fetch of a block was finishing lists that block again: at its
// turn it is passed over when the block is on disk by then or its download still runs, and
// passing over the last entry plans the next area as its start would.
TEST_F(VodDownEngineTest, AnEntryAlreadyFetchedOrRunningIsPassedOver) {
  list({10, 11, 12, 13}, 0);
  task.held = {10};
  task.p2p.running = {11};
  runTo(100);
  EXPECT_EQ(task.p2p.startedBlocks(), (std::vector<uint32_t>{12})) << "10 held, 11 running";
  EXPECT_TRUE(logs.contains("block:10 is held, passed over"));
  EXPECT_TRUE(logs.contains("block:11 is downloading"));
  task.p2p.running.clear();
  task.held.insert(13);
  runTo(600);
  EXPECT_EQ(task.p2p.startedBlocks(), (std::vector<uint32_t>{12})) << "13 came meanwhile";
  ASSERT_EQ(task.plans.size(), 1u);
  EXPECT_EQ(task.plans[0].first, 11u);
  EXPECT_EQ(task.plans[0].continuing, 1);
}

TEST_F(VodDownEngineTest, PeerStartWhenNotInCdnMode) {
  task.m_cdnMode = 0;
  task.p2p.peerCount = 0;
  list({6}, 0);
  runTo(600);
  EXPECT_TRUE(task.p2p.starts.empty());
  task.p2p.peerCount = 2;
  runTo(1100);
  ASSERT_EQ(task.p2p.starts.size(), 1u);
  EXPECT_EQ(task.p2p.starts[0].how, "peers");
  EXPECT_EQ(task.p2p.starts[0].block, 6u);
}

TEST_F(VodDownEngineTest, UrgentFiles) {
  // Already downloading: dropped with its line.
  task.p2p.running = {9};
  engine.urgentDownTs(9, 0);
  runTo(600);
  EXPECT_EQ(engine.urgent(), CVodDownEngine::kNone);
  EXPECT_TRUE(logs.contains("block:9 is downloading"));
  EXPECT_TRUE(task.p2p.starts.empty());

  // An index file that cannot start at once keeps its type and name while urgent, and
  // a failure later asks for it again under the same name.
  task.p2p.running = {1, 2};
  EXPECT_FALSE(engine.downloadFile(0, 3, "index.rpd"));
  EXPECT_EQ(engine.urgent(), 0u);
  EXPECT_EQ(engine.urgentResType(), 3);
  EXPECT_EQ(engine.urgentPath(), "index.rpd");
  task.p2p.running.clear();
  runTo(1200);
  ASSERT_EQ(task.p2p.starts.size(), 1u);
  EXPECT_EQ(task.p2p.starts[0].resType, 3);
  EXPECT_EQ(task.p2p.starts[0].path, "index.rpd");
  EXPECT_EQ(engine.urgent(), CVodDownEngine::kNone);
  engine.notifyResult(0, 404, 0, 3);
  EXPECT_EQ(task.p2p.starts.size(), 1u);
  EXPECT_EQ(engine.urgentPath(), "index.rpd");
  runTo(clock.ms() - kT0 + 500);
  ASSERT_EQ(task.p2p.starts.size(), 2u);
  EXPECT_EQ(task.p2p.starts[1].resType, 3);
  EXPECT_EQ(task.p2p.starts[1].path, "index.rpd");

  // An inactive task starts nothing, and downloadFile makes nothing urgent.
  task.m_active = 0;
  EXPECT_FALSE(engine.downloadFile(4, 2, "x_4"));
  EXPECT_EQ(engine.urgent(), CVodDownEngine::kNone);
  list({4, 5}, 0);
  runTo(clock.ms() - kT0 + 2000);
  EXPECT_EQ(task.p2p.starts.size(), 2u);
}

TEST_F(VodDownEngineTest, UrgentBlockNamedByTheMapAndHeldByItsDelay) {
  CIndexFilenameIdMap* map = qz_singleton<CIndexFilenameIdMap>::instance();
  map->init(int(task.m_chanId), RES_TYPE_MPT_MPQ, 1, 3);
  const std::string mpt = "#EXTMPT\n#EXT-X-SIZE:30\n#EXTINF:10\nslice_0000\nslice_0001\nslice_0002\n";
  ASSERT_EQ(map->addFromIndex(int(task.m_chanId), mpt.c_str(), unsigned(mpt.size())), 1);
  engine.urgentDownTs(1, 200);
  runTo(100);
  EXPECT_TRUE(task.p2p.starts.empty());
  runTo(200);
  ASSERT_EQ(task.p2p.starts.size(), 1u);
  EXPECT_EQ(task.p2p.starts[0].path, "slice_0001");
  EXPECT_EQ(task.p2p.starts[0].resType, 2);
  map->close(int(task.m_chanId));
}

TEST_F(VodDownEngineTest, FinishedWindowAndTheClosedOrLeavingTask) {
  list({20, 21, 22, 23, 24, 25, 26, 27, 28, 29}, 0);
  EXPECT_FALSE(engine.isAllTsDownTaskFinished(20, 30));
  runTo(1100);  // three started
  EXPECT_FALSE(engine.isAllTsDownTaskFinished(20, 30));
  EXPECT_TRUE(engine.isAllTsDownTaskFinished(20, 23));
  runTo(5000);
  EXPECT_EQ(engine.next(), 10);
  EXPECT_TRUE(engine.isAllTsDownTaskFinished(20, 30));

  task.freed = 1;
  list({1}, 0);
  runTo(6000);
  EXPECT_EQ(task.p2p.starts.size(), 10u);
  task.freed = 0;
  engine.close(false);
  EXPECT_EQ(engine.handle_timeout(nullptr), -1);
}

}  // namespace
