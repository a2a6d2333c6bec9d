// The live media pacer on a fake clock, driven tick by tick, with a recording receiver.
#include "live/media_flower.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

#include "runtime/alloc.h"
#include "support/live_harness.h"
#include "tests/runtime/support/log_capture.h"

using qztest::FakeClock;
using qztest::Piece;
using qztest::RecordingReceiver;

namespace {

constexpr int kChan = 5;

// A heap segment of `len` bytes: 188-byte packets with their sync byte, the rest numbered.
unsigned char* make_segment(uint32_t len, uint32_t idx) {
  // The block comes from the runtime allocator because pushTs takes such buffers and free_ex
  // releases whatever it hands back.
  auto* d = static_cast<unsigned char*>(QZ_MALLOC(len));
  // The numbering wraps at 256 and is shifted by idx, so a byte from the wrong offset or the wrong
  // segment usually shows up in a compare. For idx 1, byte 1 is 8 and byte 188 is the sync byte
  // 0x47 again.
  for (uint32_t i = 0; i < len; ++i) d[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 7 + idx);
  return d;
}

// Builds the same bytes afresh, so a check never reads a buffer that was already handed to the
// flower.
std::vector<uint8_t> expected_segment(uint32_t len, uint32_t idx) {
  unsigned char* d = make_segment(len, idx);
  std::vector<uint8_t> v(d, d + len);
  free_ex(d);
  return v;
}

class FlowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flow setting is shared by all flowers and read through static accessors, so each test
    // starts from the same value whatever the one before it chose.
    set_live_flow("188,1");
    bind(3);
  }
  void TearDown() override {
    flower.close();
    set_live_flow("188,1");
  }
  // solutionType is set before init. The DRM tests call this again with 4 or 5, on top of the 3
  // that SetUp bound.
  void bind(uint8_t solution) {
    flower.solutionType = solution;
    flower.init(nullptr, &rec, kChan);
  }
  // Queues a segment as the publisher does: whatever comes back is freed.
  void push(uint32_t idx, uint32_t len, uint32_t duration, uint8_t type = 2) {
    uint32_t capacity = len;
    free_ex(flower.pushTs(make_segment(len, idx), len, idx, duration, 0, capacity, 0, type));
  }
  // One tick `ms` after the last one.
  void tick(uint64_t ms = 50) {
    // The clock moves first, so the time passed to proc_timer and the time anything else reads
    // from the clock agree.
    FakeClock::set(FakeClock::now() + ms);
    flower.proc_timer(FakeClock::now(), 0);
  }
  void ticks(int n, uint64_t ms = 50) {
    for (int i = 0; i < n; ++i) tick(ms);
  }
  // Keeps the receiver's order, so the first element is the earliest piece and back() the latest.
  std::vector<Piece> piecesOf(uint32_t idx) const {
    std::vector<Piece> out;
    for (const Piece& p : rec.pieces())
      if (p.tsIdx == idx) out.push_back(p);
    return out;
  }
  int eventCount(int code) const {
    int n = 0;
    for (const auto& e : rec.events()) n += e.code == code;
    return n;
  }

  // Members are destroyed in reverse order, so the flower goes before the receiver it points to
  // and before the fake clock.
  FakeClock clock;
  qztest::LogCapture cap;
  RecordingReceiver rec;
  CMediaFlower flower;
};

// The threshold is 300 steps: 188 gives 56400 and 376 gives 112800. A step above 1024 falls back
// to 188, while text that is no number reads as 0.
TEST(FlowSetting, ParsesStepThresholdAndFreezeCaching) {
  struct Case {
    const char* text;
    uint32_t step;
    uint32_t threshold;
    uint8_t caching;
  };
  const Case cases[] = {
      {"188", 188, 56400, 1},   {"0", 0, 0, 1},          {"2000", 188, 56400, 1}, {"376,0", 376, 112800, 0},
      {"abc", 0, 0, 1},         {"", 188, 56400, 1},     {"1024", 1024, 307200, 1}, {"1025", 188, 56400, 1},
      {"94,1", 94, 28200, 1},   {"188,", 188, 56400, 1},
  };
  for (const Case& c : cases) {
    // Each row starts from the default, so a text without a second field cannot inherit caching 0
    // from the "376,0" row.
    set_live_flow("188,1");
    set_live_flow(c.text);
    EXPECT_EQ(CMediaFlower::flowStep(), c.step) << c.text;
    EXPECT_EQ(CMediaFlower::flowThreshold(), c.threshold) << c.text;
    EXPECT_EQ(CMediaFlower::freezeCaching(), c.caching) << c.text;
  }
  set_live_flow("188,1");
}

TEST_F(FlowerTest, LiveEdgeSegmentTricklesAfterItsDurationAndFlushesOnTheNext) {
  push(1, 40000, 20);
  tick();
  auto first = piecesOf(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].offset, 0u);
  EXPECT_EQ(first[0].len, 188u) << "below the threshold only one step goes at once";
  EXPECT_EQ(first[0].hint, CMediaFlower::kHintPaced);
  const uint64_t start = first[0].at;

  // Nothing more before the segment's own two seconds have passed.
  while (FakeClock::now() < start + 1950) tick();
  // The loop stopped at start + 1950, one tick short of the two seconds that a duration of 20
  // tenths stands for.
  EXPECT_EQ(piecesOf(1).size(), 1u);
  // Then one step per 100 ms.
  while (FakeClock::now() < start + 3000) tick();
  auto paced = piecesOf(1);
  // Steps at 2000, 2100 and so on up to 3000 ms make eleven, and the opening piece makes twelve.
  // The lower bound leaves room for ticks that fall late.
  ASSERT_GE(paced.size(), 10u);
  ASSERT_LE(paced.size(), 12u);
  for (size_t i = 1; i < paced.size(); ++i) {
    EXPECT_EQ(paced[i].len, 188u);
    EXPECT_GE(paced[i].at, start + 2000);
    // The gap before piece 1 is the wait for the duration, so the 100 ms spacing is checked from
    // piece 2 on.
    if (i > 1) {
      EXPECT_GE(paced[i].at - paced[i - 1].at, 100u);
    }
  }

  // The next segment: the rest of this one goes at once.
  push(2, 30000, 20);
  tick();
  auto all = piecesOf(1);
  const Piece& rest = all.back();
  EXPECT_EQ(rest.offset + rest.len, 40000u);
  EXPECT_GT(rest.len, 188u);
  EXPECT_EQ(rec.segment(1), expected_segment(40000, 1));
  EXPECT_EQ(flower.queuedCount(), 1u);
}

TEST_F(FlowerTest, BigSegmentHoldsBackTheThreshold) {
  push(1, 200000, 20);
  tick();
  auto p = piecesOf(1);
  ASSERT_EQ(p.size(), 1u);
  // Of 200000 bytes, 143600 go at once and the last 56400 stay behind to be paced.
  EXPECT_EQ(p[0].len, 200000u - 56400u);
}

TEST_F(FlowerTest, FlowZeroOffersEverySegmentWhole) {
  set_live_flow("0");
  push(1, 40000, 20);
  tick();
  push(2, 50000, 20);
  tick();
  auto p = rec.pieces();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].len, 40000u);
  EXPECT_EQ(p[1].len, 50000u);
}

TEST_F(FlowerTest, NinthSegmentFlushesOrDropsTheOldest) {
  struct Case {
    const char* what;
    RecordingReceiver::Answer answer;
    uint32_t duration;
    unsigned hint;
    bool headFlushed;  // else the head stays and the second block is dropped
  };
  const Case cases[] = {
      {"accepted whole, short", RecordingReceiver::Answer::All, 20, CMediaFlower::kHintFlush, true},
      {"accepted whole, 3.1 s", RecordingReceiver::Answer::All, 31, CMediaFlower::kHintFlushLong, true},
      {"accepted in part", RecordingReceiver::Answer::Half, 20, CMediaFlower::kHintFlush, false},
  };
  for (const Case& c : cases) {
    RecordingReceiver r;
    CMediaFlower f;
    f.solutionType = 3;
    f.init(nullptr, &r, kChan);
    r.answer = c.answer;
    for (uint32_t i = 1; i <= 9; ++i) {
      uint32_t capacity = 10000;
      free_ex(f.pushTs(make_segment(10000, i), 10000, i, c.duration, 0, capacity, 0, 2));
    }
    // No tick has run yet, so this single piece was sent from inside the ninth pushTs.
    auto p = r.pieces();
    ASSERT_EQ(p.size(), 1u) << c.what;
    EXPECT_EQ(p[0].tsIdx, 1u) << c.what;
    EXPECT_EQ(p[0].hint, c.hint) << c.what;
    // Eight either way: nine pushed, less the flushed head or the dropped second block.
    EXPECT_EQ(f.queuedCount(), 8u) << c.what;
    // Empty the queue and see which blocks are left.
    r.answer = RecordingReceiver::Answer::All;
    for (int i = 0; i < 120; ++i) {
      FakeClock::set(FakeClock::now() + 50);
      f.proc_timer(FakeClock::now(), 0);
    }
    std::vector<uint32_t> order = r.order();
    // A head that is partly sent must be finished, or the player would get a torn segment, so
    // block 2 is given up instead.
    std::vector<uint32_t> want = c.headFlushed ? std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}
                                               : std::vector<uint32_t>{1, 3, 4, 5, 6, 7, 8, 9};
    EXPECT_EQ(order, want) << c.what;
    if (!c.headFlushed) {
      EXPECT_EQ(r.segment(1), expected_segment(10000, 1)) << c.what;
    }
    f.close();
  }
}

TEST_F(FlowerTest, RefusingReceiverEndsInNoSignalOnceThenEverythingIsRefused) {
  rec.answer = RecordingReceiver::Answer::Nothing;
  cap.clear();
  push(1, 20000, 20);
  push(2, 20000, 20);
  int tries = 0;
  while (eventCount(CMediaFlower::kEventNoSignal) == 0 && tries < 700) {
    // Reporting data on every tick keeps the no-data timeout away, so the event can only come from
    // the refusals. The 700 tries are 35 s and merely stop a failing test from looping forever.
    flower.notify_have_data();
    tick();
    ++tries;
  }
  EXPECT_EQ(eventCount(CMediaFlower::kEventNoSignal), 1);
  EXPECT_EQ(rec.count("ts"), int(CMediaFlower::kRefusalLimit));
  EXPECT_TRUE(flower.quit());
  // Later segments are refused and nothing more is offered.
  rec.answer = RecordingReceiver::Answer::All;
  // The receiver would accept again by now, so an unchanged count shows that the flower itself no
  // longer offers anything.
  push(3, 20000, 20);
  ticks(40);
  EXPECT_EQ(rec.count("ts"), int(CMediaFlower::kRefusalLimit));
  EXPECT_TRUE(rec.pieces().empty());
  EXPECT_TRUE(cap.contains("MediaFlower,is quit in pushTs!"));
  EXPECT_EQ(eventCount(CMediaFlower::kEventNoSignal), 1);
}

TEST_F(FlowerTest, ThirtySecondsWithoutDataIsNoSignal) {
  push(1, 20000, 20);
  // Ten seconds with data come first, which shows that the silence is counted from the last report
  // and not from the start.
  for (int i = 0; i < 20; ++i) {
    flower.notify_have_data();
    tick(500);
  }
  const uint64_t lastData = FakeClock::now();
  while (eventCount(CMediaFlower::kEventNoSignal) == 0 && FakeClock::now() < lastData + 40000) tick(250);
  ASSERT_EQ(eventCount(CMediaFlower::kEventNoSignal), 1);
  uint64_t at = rec.events().back().at;
  // The last report came one 500 ms tick before lastData, so 30 s of silence end at lastData +
  // 29500. The upper bound allows for the 250 ms ticks.
  EXPECT_GE(at, lastData + 29500);
  EXPECT_LE(at, lastData + 30500);
}

TEST_F(FlowerTest, DrmInitWaitsForRoomAndStartPlayerComesOnce) {
  bind(4);
  rec.readyOnFirst = true;
  rec.initRoom = false;
  push(10, 900, 20, 4);
  push(1, 30000, 20, 2);
  ticks(3);
  EXPECT_GE(rec.count("try"), 1);
  EXPECT_EQ(eventCount(CMediaFlower::kEventStartPlayer), 0) << "the init is not there yet";
  ASSERT_FALSE(rec.pieces().empty());
  // The waiting init does not hold up the media: segment 1 is delivered first.
  EXPECT_EQ(rec.pieces()[0].tsIdx, 1u);
  EXPECT_EQ(rec.pieces()[0].len, 30000u) << "DRM segments go whole";

  rec.initRoom = true;
  tick();
  EXPECT_EQ(rec.segment(10).size(), 900u);
  EXPECT_EQ(eventCount(CMediaFlower::kEventStartPlayer), 1);
  push(11, 900, 20, 4);
  push(2, 30000, 20, 2);
  ticks(5);
  // A second init and more media must not start the player again.
  EXPECT_EQ(eventCount(CMediaFlower::kEventStartPlayer), 1);
}

TEST_F(FlowerTest, ANewSegmentWaitsUntilThePlayersBufferHasRoom) {
  rec.room = false;
  push(1, 30000, 20);
  ticks(10);
  EXPECT_GE(rec.count("try"), 1);
  EXPECT_TRUE(piecesOf(1).empty()) << "offered to a full buffer";
  rec.room = true;
  ticks(2);
  std::vector<Piece> got = piecesOf(1);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front().offset, 0u) << "the segment starts from its first byte";
}

TEST_F(FlowerTest, DrmInitGoesBeforeTheFirstMediaPieceWhenThereIsRoom) {
  bind(5);
  rec.readyOnFirst = true;
  push(1, 30000, 20, 2);
  // Queued after the media segment on purpose: the init has to overtake it.
  push(10, 900, 35, 4);
  tick();
  auto p = rec.pieces();
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].type, 4);
  EXPECT_EQ(p[0].hint, 35u) << "an init's hint is its duration field";
  EXPECT_EQ(p[1].type, 2);
  EXPECT_EQ(eventCount(CMediaFlower::kEventStartPlayer), 1);
}

TEST_F(FlowerTest, PlainChannelNeverAsksToStartThePlayer) {
  rec.readyOnFirst = true;
  push(1, 30000, 20, 2);
  ticks(5);
  EXPECT_EQ(eventCount(CMediaFlower::kEventStartPlayer), 0);
}

TEST_F(FlowerTest, ClearRequestDropsTheRestOfAPartlySentSegment) {
  rec.answer = RecordingReceiver::Answer::ClearOnce;
  // 43600 bytes go at once and 56400 are held back, so there is a rest to drop when the clear
  // answer comes.
  push(1, 100000, 20);
  tick();
  ASSERT_EQ(piecesOf(1).size(), 1u);
  ticks(50);  // past the duration: the next piece is answered -2
  EXPECT_EQ(flower.queuedCount(), 0u);
  EXPECT_TRUE(cap.contains("MediaFlower,clear half ts!ts:1"));
  push(2, 30000, 20);
  ticks(2);
  EXPECT_EQ(piecesOf(2).size(), 1u);
}

TEST_F(FlowerTest, SubscriptionPrefixGoesFirstAndTheSegmentContinuesFromIt) {
  std::vector<uint8_t> whole = expected_segment(60000, 3);
  // The length argument counts from the start of the segment, so the second call, with 35000,
  // sends only the 15000 bytes after the first 20000. The buffer stays the test's own and is
  // compared again below.
  flower.pushTsGopsData(whole.data(), 3, 20000, 60000, 2);
  flower.pushTsGopsData(whole.data(), 3, 35000, 60000, 2);
  auto p = piecesOf(3);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].offset, 0u);
  EXPECT_EQ(p[0].len, 20000u);
  EXPECT_EQ(p[0].hint, CMediaFlower::kHintSubs);
  EXPECT_EQ(p[0].total, 60000u);
  EXPECT_EQ(p[1].offset, 20000u);
  // The whole segment attaches to the subscription block and goes on from 35000; the next
  // segment pushes its rest out.
  push(3, 60000, 20);
  // One block, not two: the full segment joined the one the subscription had opened.
  EXPECT_EQ(flower.queuedCount(), 1u);
  ticks(4);
  EXPECT_EQ(piecesOf(3)[2].offset, 35000u);
  push(4, 20000, 20);
  ticks(2);
  EXPECT_EQ(rec.segment(3), whole);
  uint32_t sum = 0;
  for (const Piece& piece : piecesOf(3)) sum += piece.len;
  EXPECT_EQ(sum, 60000u) << "no byte sent twice";
}

TEST_F(FlowerTest, CachedPlayTimeFollowsTheQueue) {
  EXPECT_EQ(flower.getCacheMs(), 0u);
  push(1, 20000, 20);
  EXPECT_EQ(flower.getCacheMs(), 2000u);
  tick();  // segment 1 starts at the live edge; what it has played comes off
  FakeClock::set(FakeClock::now() + 500);
  // 2000 ms queued less the 500 ms played since the head started.
  EXPECT_EQ(flower.getCacheMs(), 1500u);
  push(2, 20000, 30);
  // Queued play time is in tenths of a second: 20 + 30. In milliseconds that is 5000, less 500
  // played.
  EXPECT_EQ(flower.queuedPlayTime(), 50u);
  EXPECT_EQ(flower.getCacheMs(), 4500u);
  FakeClock::set(FakeClock::now() + 5000);
  // 5500 ms have passed since the head started, but only its own 2000 come off the 5000.
  EXPECT_EQ(flower.getCacheMs(), 3000u) << "at most the head's interval comes off";
}

}  // namespace
