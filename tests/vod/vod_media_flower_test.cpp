// The VOD media pacer driven step by step (as the publisher's tick does) with a recording
// receiver and task on a fake clock.
#include "vod/vod_media_flower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/alloc.h"
#include "runtime/qz_time.h"
#include "tests/p2p/support/monitor_rig.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/vod/support/vod_pub_rig.h"

namespace {

using namespace qztest::vodpub;

constexpr int kChan = 21;
constexpr uint32_t kBlock = 65536;

class FlowerTest : public ::testing::Test {
 protected:
  // Defaults to solution 1 without pull mode. The tests that need other rules pass their own
  // values: 2 with pull for on-demand order, 7 for init segments.
  void bind(uint8_t solution = 1, bool pull = false) {
    task.pull = pull;
    flower.init(&task, kChan, kBlock, 1000, solution);
    flower.setReciever(&rec);
  }
  // pushTs takes over the buffer: it returns null and sets capacity to 0 even when the block is
  // dropped at once, so the bytes are allocated with QZ_MALLOC and must not be freed here. With a
  // receiver attached, pushTs also makes one hand-over attempt itself, so a test that wants blocks
  // to pile up sets rec.room to false first.
  void push(uint32_t idx, uint8_t type = 2) {
    std::vector<uint8_t> bytes = block_bytes(idx, 500);
    auto* data = static_cast<unsigned char*>(QZ_MALLOC(bytes.size()));
    std::memcpy(data, bytes.data(), bytes.size());
    uint32_t capacity = uint32_t(bytes.size());
    EXPECT_EQ(flower.pushTs(data, uint32_t(bytes.size()), idx, 3000, 0, capacity, 0, type), nullptr);
    EXPECT_EQ(capacity, 0u);
  }
  // The clock moves before the tick, so the pacer sees 100 ms between attempts; step(3) covers 300
  // ms.
  void step(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock.set(clock.now() + 100);
      flower.proc_timer(qz_clock());
    }
  }

  qztest::FakeClock clock;
  qztest::LogCapture cap;
  TestVodTask task{uint32_t(kChan), 1};
  RecordingVodReceiver rec;
  // Declared last so that it is destroyed first, while the task and the receiver it was given
  // pointers to still exist.
  CVodMediaFlower flower;
};

// ---------------------------------------------------------------- throttle

struct ThrottleCase {
  const char* what;
  bool pull;
  uint32_t queued;                 // blocks waiting when room returns
  std::vector<bool> calls;         // blockDownTs, in order
  // Sampled after the tick that made the call, so a block handed over in that tick is already off
  // the count.
  std::vector<uint32_t> queuedAt;  // the queue count at each call
};

TEST_F(FlowerTest, DownloadEngineIsHeldBackAtEightAndReleasedBelowTheLimit) {
  const ThrottleCase cases[] = {
      {"nine queued: held at eight, released at two", false, 9, {true, false}, {8, 2}},
      {"eight queued: seven after the success hold nothing", false, 8, {}, {}},
      {"pull mode: released below seven", true, 10, {true, false}, {9, 6}},
  };
  for (const ThrottleCase& c : cases) {
    SCOPED_TRACE(c.what);
    TestVodTask t(kChan, 1);
    RecordingVodReceiver r;
    // The flower comes after its task and receiver here too, so each round tears it down before
    // them.
    CVodMediaFlower f;
    t.pull = c.pull;
    f.init(&t, kChan, kBlock, 1000, 1);
    f.setReciever(&r);
    r.room = false;
    for (uint32_t i = 0; i < c.queued; ++i) {
      uint32_t capacity = 10;
      f.pushTs(static_cast<unsigned char*>(QZ_MALLOC(10)), 10, i, 3000, 0, capacity, 0, 2);
    }
    r.room = true;
    std::vector<uint32_t> at;
    size_t seen = 0;
    // One block leaves per tick, so the two extra ticks run on an empty queue and would expose a
    // late or repeated call. The clock stands still throughout, so the calls follow from the queue
    // count and not from elapsed time.
    for (uint32_t i = 0; i < c.queued + 2; ++i) {
      f.proc_timer(qz_clock());
      if (t.blockLog().size() != seen) {
        seen = t.blockLog().size();
        at.push_back(f.queuedCount());
      }
    }
    EXPECT_EQ(t.blockLog(), c.calls);
    EXPECT_EQ(at, c.queuedAt);
    EXPECT_EQ(r.order().size(), c.queued);
  }
}

TEST_F(FlowerTest, AHeldBackEngineIsReleasedAtTheNextStepWhenTheQueueIsShort) {
  bind();
  rec.room = false;
  for (uint32_t i = 0; i < 9; ++i) push(i);
  rec.room = true;
  step();
  EXPECT_EQ(task.blockLog(), std::vector<bool>{true});
  // The seek empties the queue but leaves the hold in place; lifting it is the work of the next
  // tick, which is why throttled() is still true right after.
  flower.ProcNewRequest(4, 0);  // the queue is emptied by a seek
  EXPECT_TRUE(flower.throttled());
  step();
  EXPECT_EQ(task.blockLog(), (std::vector<bool>{true, false}));
  EXPECT_EQ(rec.newRequests(), std::vector<int>{4});
}

TEST_F(FlowerTest, FailuresInARowHoldTheEngineOnceFourAreQueued) {
  bind();
  // The receiver has room but takes no bytes, which counts as a failure on the first try, unlike a
  // refusal for lack of room.
  rec.answer = RecordingVodReceiver::Answer::Nothing;
  for (uint32_t i = 0; i < 3; ++i) push(i);
  EXPECT_TRUE(task.blockLog().empty());
  EXPECT_EQ(flower.failedInARow(), 3);
  // Fourth push, fourth failed attempt, four blocks queued: both counts reach four together and
  // the engine is held well short of the usual eight.
  push(3);
  EXPECT_EQ(task.blockLog(), std::vector<bool>{true});
  EXPECT_TRUE(cap.contains("MediaFlower,fail to push ts,ts:0"));
  EXPECT_TRUE(cap.contains("PulishData failed,tsIdx:0"));
  // The fifth try of the head block tells the task the player is still waiting.
  EXPECT_EQ(task.cdnTimes.load(), 0);
  // The four pushes made four attempts at block 0, so this tick makes the fifth.
  step();
  EXPECT_EQ(task.cdnTimes.load(), 1);
  // A part taken is no use: the block is offered whole again.
  rec.answer = RecordingVodReceiver::Answer::Half;
  step();
  EXPECT_TRUE(cap.contains("MediaFlower,exception to push ts,ts:0"));
  rec.answer = RecordingVodReceiver::Answer::All;
  // One block per tick empties the queue of four. The first success clears the failure count, and
  // the falling queue releases the engine.
  step(4);
  ASSERT_EQ(rec.order(), (std::vector<uint32_t>{0, 1, 2, 3}));
  for (const TakenBlock& b : rec.blocks()) EXPECT_EQ(b.len, 500u);
  EXPECT_EQ(flower.failedInARow(), 0);
  EXPECT_EQ(flower.acceptedInARow(), 4);
  EXPECT_EQ(task.blockLog(), (std::vector<bool>{true, false}));
}

TEST_F(FlowerTest, AReceiverWithoutRoomKeepsTheBlocks) {
  bind();
  rec.room = false;
  rec.cacheMs = 7000;
  push(0);
  push(1);
  // Two pushes and two ticks each made one attempt.
  step(2);  // four refusals
  EXPECT_EQ(task.cdnTimes.load(), 0);
  step();
  EXPECT_EQ(task.cdnTimes.load(), 1);
  // Brings the attempts to 2 + 2 + 1 + 24 = 29, one short of the thirtieth, which gives up on the
  // round and logs it.
  step(24);
  EXPECT_FALSE(cap.contains("PulishData,fail to try"));
  step();
  EXPECT_TRUE(cap.contains("PulishData,fail to try,tsIdx:0,bkSize:500,times:0,request:0"));
  // One notice for every five refusals: 30 / 5 = 6.
  EXPECT_EQ(task.cdnTimes.load(), 6);
  EXPECT_EQ(flower.queuedCount(), 2u);
  // The thirty refusals together count as a single failure, and the block stays queued.
  EXPECT_EQ(flower.failedInARow(), 1);
  // The 2000 matches two queued blocks at the 1000 given to init, not the 3000 passed with each
  // push; the receiver's own 7000 is added to it.
  EXPECT_EQ(flower.getPlayerCachedMs(), 2000u + 7000u);
  EXPECT_TRUE(rec.order().empty());
}

// ---------------------------------------------------------------- order

TEST_F(FlowerTest, PullModeOnAnMpqItemHandsOverOnlyTheBlockAskedFor) {
  bind(2, true);
  // The block asked for is the request id plus the start: 10 + 5 = 15. The continuous request 11
  // below moves it to 11 + 5 = 16.
  flower.ProcNewRequest(10, 5);
  push(15);
  push(16);
  step(3);
  EXPECT_EQ(rec.order(), std::vector<uint32_t>{15});
  // Block 16 is next in line and the receiver has room, yet it waits until it is asked for.
  EXPECT_EQ(flower.queuedCount(), 1u);
  flower.ProcContinuousRequest(11);
  step();
  push(14);
  step(3);
  EXPECT_EQ(rec.order(), (std::vector<uint32_t>{15, 16}));
  EXPECT_EQ(flower.queuedCount(), 1u);  // 14 is never asked for
  for (const TakenBlock& b : rec.blocks()) EXPECT_EQ(b.requestId, b.tsIdx == 15 ? 10 : 11);
}

TEST_F(FlowerTest, ContinuousRequestsChangeTheRequestIdOfMpqItemsOnly) {
  bind(1);
  flower.ProcNewRequest(3, 0);
  flower.ProcContinuousRequest(9);
  push(0);
  // No step is needed: the push itself hands the block over.
  ASSERT_EQ(rec.blocks().size(), 1u);
  EXPECT_EQ(rec.blocks()[0].requestId, 3);
}

TEST_F(FlowerTest, AnInitSegmentQueuedBehindTwoBlocksIsHandedOverFirst) {
  bind(7);
  // Without this, each push would hand its block over at once and there would be no queue to
  // reorder.
  rec.room = false;
  push(1);
  push(2);
  push(3, 4);
  rec.room = true;
  step(3);
  EXPECT_EQ(rec.order(), (std::vector<uint32_t>{3, 1, 2}));
  EXPECT_EQ(rec.blocks()[0].type, 4);
  EXPECT_EQ(rec.blocks()[0].total, 500u);
}

// A block is handed over whole, so the receiver is told its own length: an item's last block is
// shorter than the block size, and a buffer told the block size never sees it complete.
TEST_F(FlowerTest, EveryBlockIsHandedOverWithItsOwnLengthAsTotal) {
  bind();
  push(1);
  // Allocated by hand because push() makes blocks of 500 bytes; this one fills the block size
  // exactly.
  std::vector<uint8_t> full = block_bytes(2, kBlock);
  auto* data = static_cast<unsigned char*>(QZ_MALLOC(full.size()));
  std::memcpy(data, full.data(), full.size());
  uint32_t capacity = kBlock;
  ASSERT_EQ(flower.pushTs(data, kBlock, 2, 3000, 0, capacity, 0, 2), nullptr);
  step(3);
  ASSERT_EQ(rec.blocks().size(), 2u);
  EXPECT_EQ(rec.blocks()[0].total, 500u);
  EXPECT_EQ(rec.blocks()[1].total, kBlock);
}

// An RPD or DRM item has no fixed block size (0): a block is handed over whole, so its own
// length is the total the player buffer checks the track ranges against.
TEST_F(FlowerTest, ABlockOfAnItemWithoutFixedBlockSizeIsItsOwnTotal) {
  for (uint8_t solution : {6, 7, 8}) {
    SCOPED_TRACE(int(solution));
    RecordingVodReceiver r;
    CVodMediaFlower f;
    f.init(&task, kChan, 0, 1000, solution);
    f.setReciever(&r);
    for (uint32_t idx : {0u, 1u}) {
      // Lengths of 500 and 501 differ, so a fixed total could not pass for both.
      std::vector<uint8_t> bytes = block_bytes(idx, 500 + idx);
      auto* data = static_cast<unsigned char*>(QZ_MALLOC(bytes.size()));
      std::memcpy(data, bytes.data(), bytes.size());
      uint32_t capacity = uint32_t(bytes.size());
      f.pushTs(data, uint32_t(bytes.size()), idx, 3000, 0, capacity, 0, idx == 0 ? 4 : 2);
    }
    for (int i = 0; i < 3; ++i) {
      clock.set(clock.now() + 100);
      f.proc_timer(qz_clock());
    }
    ASSERT_EQ(r.blocks().size(), 2u);
    for (const auto& b : r.blocks()) EXPECT_EQ(b.total, b.len) << b.len;
    f.setReciever(nullptr);
  }
}

// ---------------------------------------------------------------- figures

TEST_F(FlowerTest, RoundsFiguresAndTheLogFragment) {
  bind();
  EXPECT_TRUE(flower.canStartNewRound());
  rec.room = false;
  for (uint32_t i = 0; i < 3; ++i) push(i);
  EXPECT_FALSE(flower.canStartNewRound());
  // Three queued blocks bar a new round in push mode, while pull mode allows one with the same
  // queue.
  task.pull = true;
  EXPECT_TRUE(flower.canStartNewRound());
  task.pull = false;
  char buf[128];
  ASSERT_GT(flower.genQelLog(buf, sizeof(buf)), 0u);
  EXPECT_EQ(std::string(buf), "flow='0,0,0,1000,3',");  // the last publish starts 1 s back
  // The fragment is about 20 characters long, yet a 64-byte buffer is refused: the call wants
  // spare room and returns 0 rather than cutting the text.
  EXPECT_EQ(flower.genQelLog(buf, 64), 0u);
  rec.room = true;
  step(3);
  clock.set(clock.now() + 250);
  ASSERT_GT(flower.genQelLog(buf, sizeof(buf)), 0u);
  // Block 2 was last, three were accepted in a row, the three steps give 300, the clock then moved
  // 250 ms past the last publish, and nothing is queued.
  EXPECT_EQ(std::string(buf), "flow='2,3,300,250,0',");
  CChanMetric m(10);
  VodMetricBlock vb{};
  m.vodBlock = &vb;
  // Preset to a wrong value, so the 0 expected below shows that the call wrote it.
  m.flowTsMs = 9;
  flower.getChanMetric(m);
  EXPECT_EQ(vb.lastPushBk, 2u);
  EXPECT_EQ(vb.flowerCO, 3);
  EXPECT_EQ(vb.flowBlockNum, 0);
  EXPECT_NE(vb.zeroTsMs, 0u);
  EXPECT_EQ(m.flowTsMs, 0);
  ASSERT_NE(m.pubTsList, nullptr);
  // One space per published block, hence three.
  EXPECT_EQ(std::count(m.pubTsList, m.pubTsList + std::strlen(m.pubTsList), ' '), 3);
}

TEST_F(FlowerTest, WithoutReceiverOrTaskABlockIsFreedAtOnce) {
  flower.init(&task, kChan, kBlock, 1000, 1);
  push(0);  // no receiver: freed (the sanitizer sees a leak otherwise)
  EXPECT_TRUE(cap.contains("MediaFlower,is quit in pushTs!"));
  flower.setReciever(&rec);
  // A closed flower still takes over and frees what is pushed, so push()'s own checks hold here as
  // well.
  flower.close();
  push(1);
  EXPECT_EQ(flower.queuedCount(), 0u);
  EXPECT_FALSE(flower.canStartNewRound());
  EXPECT_TRUE(rec.order().empty());
}

}  // namespace
