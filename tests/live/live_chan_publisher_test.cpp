// ctest-labels: tsan
// The live publisher fed from test threads, with a recording receiver served by the real
// monitor thread on a fake clock.
#include "live/live_chan_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "delivery/rpd_playlist_base.h"
#include "engine/object_value.h"
#include "engine/res_idx_info.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_system.h"
#include "support/live_harness.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"

using qztest::Event;
using qztest::FakeClock;
using qztest::MonitorHarness;
using qztest::Piece;
using qztest::RecordingReceiver;
using qztest::Snapshot;
using qztest::TestLiveTask;

namespace {

constexpr uint32_t kChan = 7;

// A synthetic segment: packets with their sync byte, numbered by the index.
std::vector<uint8_t> synthetic(uint32_t idx, uint32_t packets = 10) {
  std::vector<uint8_t> v(packets * 188);
  // Every 188th byte is 0x47; the rest depend on position and index, so byte 1 is 14 for segment 1
  // and 15 for segment 2. A segment delivered under a neighbour's number therefore fails the
  // comparison.
  for (size_t i = 0; i < v.size(); ++i) v[i] = i % 188 == 0 ? 0x47 : uint8_t(i * 13 + idx);
  return v;
}

// Builds a storage object around a copy of the bytes and offers it to the publisher. The test's
// own hold is dropped right after pushTs, so a segment delivered on a later tick lives on the
// publisher's hold alone.
void push_segment(CLiveChanPublisher& pub, uint32_t idx, const std::vector<uint8_t>& bytes, uint32_t duration = 20,
                  uint8_t type = 2) {
  static const uint8_t kHash[20] = {1};
  StorageObject* o = create_storage_object(kHash, kHash, kStorageOwnerCreator, 10);
  o->tsIdx = idx;
  o->duration = duration;
  o->resType = type;
  auto* data = static_cast<unsigned char*>(QZ_MALLOC(bytes.size()));
  std::memcpy(data, bytes.data(), bytes.size());
  o->data = new CObjectValue(data, uint32_t(bytes.size()));
  pub.pushTs(o);
  free_storage_object(o, o->hashV, kStorageOwnerCreator, true);
}

void push_index(CLiveChanPublisher& pub, const std::vector<uint32_t>& idx, uint32_t duration = 20) {
  std::vector<RESIDXINFO_S> entries;
  for (uint32_t i : idx) entries.push_back(RESIDXINFO_S{i, duration});
  pub.pushM3U8(entries.data(), uint32_t(entries.size()));
}

// Both ends are included: range(3, 6) gives 3, 4, 5, 6.
std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i <= to; ++i) v.push_back(i);
  return v;
}

// Runs a publisher against a recording receiver. Time does not pass by itself: tick() advances the
// fake clock so that the monitor thread serves the publisher. After close() the monitor thread
// disposes of the publisher, which is why pub is a bare pointer that is set to null and never
// deleted here.
class PublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flow, the print switch and the releaser are process-wide and outlive a test, so each
    // test starts by setting them to known values.
    set_live_flow("0");  // whole segments at once unless a test paces them
    set_print_screen_log(0, 0);
    CLiveChanPublisher::s_live_chan_releaser.store(nullptr);
    qztest::clear_released();
  }
  void TearDown() override {
    // Comes first, while the receiver, the task and the clock that closing needs still exist.
    stop();
    set_live_flow("188,1");
    set_print_screen_log(0, 0);
    CLiveChanPublisher::s_live_chan_releaser.store(nullptr);
  }
  void start(uint8_t solution = 3, bool releaser = true) {
    // Replaces the task, so a publisher still using the old one must be stopped before. Tests that
    // loop over cases call fresh() for this.
    task = std::make_unique<TestLiveTask>(kChan, solution);
    pub = new CLiveChanPublisher;
    ASSERT_EQ(pub->initialize(task.get(), "2.5.1", "rel-9"), 0);
    if (releaser) pub->release_reader(qztest::record_release);
    pub->register_reader(rec.get());
    tick();
  }
  void tick(uint64_t ms = 50, uint64_t step = 50) { monitor.advance(pub, ms, step); }
  // Closes the publisher and waits until the monitor thread has released it.
  void stop() {
    // Does nothing when the test has already closed the publisher and set pub to null.
    if (pub == nullptr) return;
    pub->close();
    pub = nullptr;
    // With a releaser the receiver ends up in released(), without one it is closed, so either ends
    // the wait. It gives up after 200 steps of 50 ms. A leftover entry in released() would end it
    // at once, hence the clearing in SetUp() and fresh().
    for (int i = 0; i < 200 && qztest::released().empty() && rec->closed() == 0; ++i) monitor.advance(nullptr, 50);
  }
  // A state snapshot of now: the task's next record, then one tick.
  Snapshot state() {
    // States are sent only while screen printing is on, and 3 s apart, so the period is left to
    // run out before a record is filled for the next tick. Printing stays on for the rest of the
    // test.
    set_print_screen_log(1, 0);
    tick(3000, 250);
    task->fillMetric(*pub, true);
    size_t before = rec->states().size();
    tick();
    auto s = rec->states();
    EXPECT_GT(s.size(), before);
    return s.empty() ? Snapshot{} : s.back();
  }
  // Closes the publisher and starts the next case with a new receiver.
  void fresh() {
    // stop() still needs the old receiver, so that one is replaced only afterwards.
    stop();
    rec = std::make_unique<RecordingReceiver>();
    qztest::clear_released();
  }
  int events(int code) const {
    int n = 0;
    for (const Event& e : rec->events()) n += e.code == code;
    return n;
  }

  // Declared first and so destroyed last, after the task and the receiver.
  MonitorHarness monitor;
  qztest::LogCapture cap;
  std::unique_ptr<RecordingReceiver> rec = std::make_unique<RecordingReceiver>();
  std::unique_ptr<TestLiveTask> task;
  CLiveChanPublisher* pub = nullptr;
};

// ---------------------------------------------------------------- index order

struct Step {
  char op;  // 'i' index entries, 's' segments, 'f' failures, 't' a tick
  std::vector<uint32_t> idx;
};

struct OrderCase {
  const char* what;
  std::vector<Step> steps;
  std::vector<uint32_t> order;
  // Expected counters of the state snapshot: entries pushed out without a segment, failures, old
  // segments dropped, and segments newer than the whole index.
  uint32_t erased, failed, unlisted, exceed;
};

TEST_F(PublisherTest, SegmentsLeaveStrictlyInIndexOrder) {
  // Ten waiting entries lose two and nine lose one, while eight lose none. In the last row entries
  // 1 to 9 push 1 out, the failures cover 2 to 9, and 10 has no entry but is newer than the rest,
  // so it alone is delivered: erased 1, failed 8, exceed 1.
  const OrderCase cases[] = {
      {"two index updates before any segment push rows 1 and 2 out",
       {{'i', range(1, 5)}, {'t', {}}, {'i', range(6, 10)}, {'t', {}}, {'s', range(3, 6)}, {'t', {}}, {'s', range(7, 10)}},
       range(3, 10), 2, 0, 0, 0},
      {"5 before 4 waits, then both leave",
       {{'i', range(1, 5)}, {'s', range(1, 3)}, {'t', {}}, {'s', {5}}, {'t', {}}, {'s', {4}}, {'t', {}}},
       range(1, 5), 0, 0, 0, 0},
      {"a failure for 4 lets 5 pass",
       {{'i', range(1, 5)}, {'s', range(1, 3)}, {'t', {}}, {'f', {4}}, {'s', {5}}, {'t', {}}},
       {1, 2, 3, 5}, 0, 1, 0, 0},
      {"a segment newer than every entry goes at once",
       {{'i', range(1, 3)}, {'s', range(1, 3)}, {'t', {}}, {'s', {7}}, {'t', {}}},
       {1, 2, 3, 7}, 0, 0, 0, 1},
      {"an old unlisted segment is dropped",
       {{'i', range(4, 6)}, {'s', range(4, 6)}, {'t', {}}, {'s', {2}}, {'t', {}}},
       {4, 5, 6}, 0, 0, 1, 0},
      {"six failures in one tick are all handed over, and later ones too",
       {{'i', range(1, 5)}, {'t', {}}, {'i', range(6, 8)}, {'t', {}}, {'f', range(1, 6)}, {'s', {7, 8}}, {'t', {}},
        {'i', {9, 10}}, {'t', {}}, {'f', {9}}, {'s', {10}}, {'t', {}}},
       {7, 8, 10}, 0, 7, 0, 0},
      {"eight failures in one tick",
       {{'i', range(1, 5)}, {'t', {}}, {'i', range(6, 9)}, {'t', {}}, {'f', range(2, 9)}, {'s', {10}}, {'t', {}}},
       {10}, 1, 8, 0, 1},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    // Steps between two 't' arrive without the clock moving, so the publisher finds them together
    // at the next tick.
    for (const Step& s : c.steps) {
      switch (s.op) {
        case 'i':
          push_index(*pub, s.idx);
          break;
        case 's':
          for (uint32_t i : s.idx) push_segment(*pub, i, synthetic(i));
          break;
        case 'f':
          for (uint32_t i : s.idx) pub->notifyFailed(i, 1105);
          break;
        case 't':
          tick();
          break;
      }
    }
    tick(500);  // the pacer hands on one segment per tick
    EXPECT_EQ(rec->order(), c.order);
    for (uint32_t i : c.order) EXPECT_TRUE(rec->segment(i) == synthetic(i)) << i;
    Snapshot st = state();
    EXPECT_EQ(st.block.pubTimeoutTs, c.erased);
    EXPECT_EQ(st.block.pubNotifyFailTs, c.failed);
    EXPECT_EQ(st.block.pubOverTimeTs, c.unlisted);
    EXPECT_EQ(st.block.pubOverTimeTsOk, c.exceed);
    EXPECT_EQ(st.block.lastPushTs, c.order.back());
    fresh();
  }
}

TEST_F(PublisherTest, WaitingSegmentsLeaveTogetherOnceTheGapIsFilled) {
  start();
  push_index(*pub, range(1, 5));
  // 5 has to wait, since 1 to 4 are listed and missing. Segment 1 can then leave alone, but 4 and
  // 5 stay behind the gap at 2 and 3.
  push_segment(*pub, 5, synthetic(5));
  tick();
  EXPECT_TRUE(rec->order().empty());
  push_segment(*pub, 4, synthetic(4));
  push_segment(*pub, 1, synthetic(1));
  tick(200);
  EXPECT_EQ(rec->order(), (std::vector<uint32_t>{1}));
  push_segment(*pub, 2, synthetic(2));
  push_segment(*pub, 3, synthetic(3));
  tick(300);
  auto p = rec->pieces();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(rec->order(), range(1, 5));
  // Handed to the pacer together, they reach the receiver on consecutive ticks.
  for (size_t i = 2; i < p.size(); ++i) EXPECT_EQ(p[i].at - p[i - 1].at, 50u) << i;
}

TEST_F(PublisherTest, StalledMonitorKeepsAtMostFiveReceivedSegments) {
  start();
  // There is no tick between the pushes, so the monitor thread takes nothing and the eight
  // segments meet the limit of five. No index is given, so no missing entry holds them back.
  for (uint32_t i = 1; i <= 8; ++i) push_segment(*pub, i, synthetic(i));
  tick(300);
  EXPECT_EQ(rec->order(), range(4, 8)) << "the three oldest were sacrificed";
}

// ---------------------------------------------------------------- events and the host

TEST_F(PublisherTest, EventsKeepTheirOrderAndTexts) {
  start();
  // A null name or value reaches the receiver's record as the text "(null)".
  pub->notifyReceverEvent(4099, nullptr, nullptr);
  pub->notifyReceverEvent(4102, "chid=c1&type=cdn", nullptr);
  pub->notifyReceverEvent(4098, "token", "expired");
  tick();
  auto e = rec->events();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].code, 4099);
  EXPECT_EQ(e[0].name, "(null)");
  EXPECT_EQ(e[1].code, 4102);
  EXPECT_EQ(e[1].name, "chid=c1&type=cdn");
  EXPECT_EQ(e[1].value, "(null)");
  EXPECT_EQ(e[2].code, 4098);
  EXPECT_EQ(e[2].value, "expired");
}

// The main thread feeds the publisher while holding the engine lock; the host's callbacks
// take the engine lock to call the API. Nothing may wait on the publisher's lock then.
TEST_F(PublisherTest, HostCallingTheApiFromCallbacksNeverDeadlocks) {
  std::mutex engineLock;
  start(4);
  // The hook runs inside the receiver's callbacks and takes the locks in the reverse order of the
  // feeder. Were the publisher's lock held around a callback, the hook would wait for engineLock
  // while the feeder, holding it, waited for the publisher.
  rec->hostHook = [&](const char*) {
    std::lock_guard<std::mutex> hold(engineLock);
    char buf[256];
    pub->genQelLog(buf, sizeof(buf));
    // Code 1 lies outside 5001 to 5150, so the count below skips it.
    pub->notifyReceverEvent(1, nullptr, nullptr);
  };
  constexpr int kRounds = 150;
  std::atomic<bool> fed{false};
  std::thread feeder([&] {
    for (int i = 1; i <= kRounds; ++i) {
      {
        std::lock_guard<std::mutex> hold(engineLock);
        pub->notifyReceverEvent(5000 + i, "n", "v");
        pub->notifyFailed(uint32_t(i), 1105);  // the DRM failure ring reaches the receiver too
        pub->onSwitchStream(0);
        push_segment(*pub, uint32_t(i), synthetic(uint32_t(i)));
        pub->pushRpdPlaylist(new RPDPlaylistBase(RPDPlaylistBase::kKindDrm));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fed = true;
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!fed && std::chrono::steady_clock::now() < deadline) tick();
  if (!fed) {
    ADD_FAILURE() << "the feeding thread is stuck";
    // Joining a stuck feeder would hang, and destroying a joinable thread would terminate, so the
    // process is ended here.
    std::_Exit(1);
  }
  feeder.join();
  tick(200);
  // The hook refers to engineLock, a local, and the publisher is closed only in TearDown(), after
  // that lock is gone.
  rec->hostHook = nullptr;
  int last = 0;
  int seen = 0;
  for (const Event& e : rec->events()) {
    if (e.code <= 5000 || e.code > 5000 + kRounds) continue;
    // Codes must rise and all 150 must be there, so none was lost, repeated or swapped.
    EXPECT_GT(e.code, last);
    last = e.code;
    ++seen;
  }
  EXPECT_EQ(seen, kRounds);
}

// ---------------------------------------------------------------- switch, playlists, DRM

TEST_F(PublisherTest, SwitchDropsPendingSegmentsAndTellsTheReceiver) {
  struct Case {
    uint32_t type;
    int event;
  };
  for (const Case c : {Case{0, 4100}, Case{1, 4101}, Case{2, 4101}}) {
    SCOPED_TRACE(c.type);
    start();
    push_index(*pub, range(1, 3));
    push_segment(*pub, 1, synthetic(1));
    tick();
    // Pushed without a tick, 2 and 3 are still pending when the switch comes.
    push_segment(*pub, 2, synthetic(2));
    push_segment(*pub, 3, synthetic(3));
    pub->onSwitchStream(c.type);
    tick(150);
    EXPECT_EQ(rec->order(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(events(c.event), 1);
    EXPECT_EQ(rec->switches(), 1);
    auto log = rec->log();
    auto ev = std::find(log.begin(), log.end(), "event:" + std::to_string(c.event));
    auto sw = std::find(log.begin(), log.end(), "switch");
    // Positions in the receiver's log are compared. A missing event would give end(), which is not
    // before the switch, so the check fails then too.
    EXPECT_LT(ev, sw) << "the event comes before the receiver's switch";
    // The new stream starts afresh.
    push_index(*pub, {70, 71});
    // 70 leaves at once although 2 and 3 never did: the old stream's entries are gone as well.
    push_segment(*pub, 70, synthetic(70));
    tick();
    EXPECT_EQ(rec->order(), (std::vector<uint32_t>{1, 70}));
    fresh();
  }
}

TEST_F(PublisherTest, PlaylistRingKeepsTheLatestFiveAndATrackChangeRestartsThePlayer) {
  start(4);
  // No tick comes in between, so six playlists meet five places and the sixth pushes out sequence
  // 1. A return of 1 means the publisher has taken the playlist over.
  for (uint32_t seq = 1; seq <= 6; ++seq) {
    auto* p = new RPDPlaylistBase(RPDPlaylistBase::kKindDrm);
    p->sequence = seq;
    EXPECT_EQ(pub->pushRpdPlaylist(p), 1);
  }
  EXPECT_TRUE(cap.contains("previous rpd playlist still not push, seq:1"));
  EXPECT_EQ(pub->pushRpdPlaylist(nullptr), 0);
  tick();
  EXPECT_EQ(rec->count("rpd"), 5);
  EXPECT_EQ(events(4100), 0);
  // Sequences 2 to 6 caused no 4100; this one, 99 after 6, causes exactly one.
  auto* changed = new RPDPlaylistBase(RPDPlaylistBase::kKindDrm);
  changed->sequence = 99;
  pub->pushRpdPlaylist(changed);
  tick();
  EXPECT_EQ(events(4100), 1);
}

TEST_F(PublisherTest, DrmFailuresAreOfferedUntilTheReceiverTakesThem) {
  start(4);
  // Refused, both indexes are kept and offered again: two ticks, two calls. Once taken, in one
  // call, they are gone, so four ticks make only three calls.
  rec->consumeDrmIndex = false;
  pub->notifyFailed(3, 1105);
  pub->notifyFailed(4, 1105);
  tick();
  tick();
  EXPECT_EQ(rec->count("drm"), 2);
  EXPECT_TRUE(rec->drmIndexes().empty());
  rec->consumeDrmIndex = true;
  tick();
  tick();
  EXPECT_EQ(rec->count("drm"), 3);
  EXPECT_EQ(rec->drmIndexes(), (std::vector<uint32_t>{3, 4}));
}

TEST_F(PublisherTest, StartPlayerOnlyForDrmAfterAnInitAndASegment) {
  struct Case {
    uint8_t solution;
    int startEvents;
  };
  for (const Case c : {Case{4, 1}, Case{5, 1}, Case{3, 0}}) {
    SCOPED_TRACE(int(c.solution));
    start(c.solution);
    rec->readyOnFirst = true;
    push_index(*pub, {1, 2});
    push_segment(*pub, 1, synthetic(1));
    // Comes after segment 1 and is not in the index, yet for solutions 4 and 5 it has to reach the
    // receiver first.
    push_segment(*pub, 900, synthetic(900, 3), 20, 4);  // the init
    tick();
    push_segment(*pub, 2, synthetic(2));
    tick(200);
    EXPECT_EQ(events(CMediaFlower::kEventStartPlayer), c.startEvents);
    if (c.solution != 3) {
      auto p = rec->pieces();
      ASSERT_GE(p.size(), 2u);
      EXPECT_EQ(p[0].type, 4) << "the init goes before the first media piece";
    }
    fresh();
  }
}

// ---------------------------------------------------------------- no signal

TEST_F(PublisherTest, NoSignalEndsTheChannelsOutput) {
  struct Case {
    const char* what;
    bool refuse;        // the receiver takes nothing (600 refusals)
    bool haveData;      // the task keeps reporting data
  };
  for (const Case c : {Case{"30 s without data", false, false}, Case{"600 refusals", true, true}}) {
    SCOPED_TRACE(c.what);
    start();
    if (c.refuse) rec->answer = RecordingReceiver::Answer::Nothing;
    push_index(*pub, {1, 2});
    push_segment(*pub, 1, synthetic(1));
    push_segment(*pub, 2, synthetic(2));
    pub->notify_have_data();
    uint64_t from = FakeClock::now();
    while (events(CMediaFlower::kEventNoSignal) == 0 && FakeClock::now() < from + 70000) {
      // In the refusal case data is reported all the time, so the 30 s limit cannot be what ends
      // the output.
      if (c.haveData) pub->notify_have_data();
      tick(c.refuse ? 50 : 500, c.refuse ? 50 : 500);
    }
    ASSERT_EQ(events(CMediaFlower::kEventNoSignal), 1);
    if (!c.refuse) {
      EXPECT_GE(rec->events().back().at, from + 29500);
      EXPECT_LE(rec->events().back().at, from + 31000);
    } else {
      EXPECT_EQ(rec->count("ts"), int(CMediaFlower::kRefusalLimit));
    }
    EXPECT_EQ(task->m_quitReason.load(), 2);
    // Willing again, the receiver would record a piece if one were offered, so the unchanged count
    // shows that the publisher has stopped.
    rec->answer = RecordingReceiver::Answer::All;
    size_t pieces = rec->pieces().size();
    push_index(*pub, {3});
    push_segment(*pub, 3, synthetic(3));
    tick(500);
    EXPECT_EQ(rec->pieces().size(), pieces) << "nothing after no signal";
    fresh();
  }
}

// ---------------------------------------------------------------- snapshots

TEST_F(PublisherTest, MetricsEveryTenSecondsStatesEveryThree) {
  set_print_screen_log(1, 0);
  start();
  const uint64_t t0 = FakeClock::now();
  for (int i = 0; i < 160; ++i) {  // 40 s, a fresh record every 250 ms
    task->fillMetric(*pub, true);
    tick(250, 250);
  }
  auto m = rec->metrics();
  ASSERT_GE(m.size(), 3u);
  EXPECT_LE(m[0].at - t0, 10500u);
  EXPECT_EQ(m[0].metricState, 1);
  for (size_t i = 1; i < m.size(); ++i) {
    EXPECT_NEAR(double(m[i].at - m[i - 1].at), 10000.0, 300.0) << i;
    EXPECT_EQ(m[i].metricState, 1);
  }
  auto s = rec->states();
  ASSERT_GE(s.size(), 12u);
  for (size_t i = 1; i < s.size(); ++i) EXPECT_NEAR(double(s[i].at - s[i - 1].at), 3000.0, 300.0) << i;
}

TEST_F(PublisherTest, ASnapshotKeepsTheAddressesAsTheyWereHandedOver) {
  start();
  tick(10500, 250);  // the metric period is due: the next record is published
  task->selfAddrs[0] = qz_sock_addr{2, 4000, 0x0A000001};
  // The list changes between filling and reading. Had the record kept a pointer to it, the metric
  // would show 0x0B000002.
  ASSERT_TRUE(task->fillMetric(*pub, true));
  // The tracker's list changes (or goes with its task) before the monitor reads the record.
  task->selfAddrs[0] = qz_sock_addr{2, 5000, 0x0B000002};
  tick();
  auto m = rec->metrics();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].selfIp0, 0x0A000001u);
}

TEST_F(PublisherTest, ACdnChannelReportsOnceItsFirstBlockCame) {
  start();
  // The CDN path leaves the segment time at 0; its blocks count as the first download.
  for (int i = 0; i < 48; ++i) {
    // Records 0 to 19 report no block, 5 s in all, so the first metric may not come earlier than 5
    // s after the start.
    task->fillMetric(*pub, true, 0, i < 20 ? 0 : 3);
    tick(250, 250);
  }
  auto m = rec->metrics();
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m[0].metricState, 1);
  EXPECT_GE(m[0].at, FakeClock::kStart + 20 * 250);
}

TEST_F(PublisherTest, FirstMetricEveryTwoSecondsOnceSegmentsFlowThenEveryTen) {
  set_print_screen_log(1, 0);
  start();
  push_index(*pub, {1, 2});
  push_segment(*pub, 1, synthetic(1, 40));  // both above 5120 bytes
  push_segment(*pub, 2, synthetic(2, 40));
  for (int i = 0; i < 20; ++i) {  // 5 s without self addresses: nothing is sent
    task->fillMetric(*pub, false);
    tick(250, 250);
  }
  EXPECT_TRUE(rec->metrics().empty());
  EXPECT_TRUE(rec->states().empty());
  const uint64_t tracked = FakeClock::now();
  for (int i = 0; i < 100; ++i) {
    task->fillMetric(*pub, true);
    tick(250, 250);
  }
  auto m = rec->metrics();
  ASSERT_GE(m.size(), 3u);
  EXPECT_LE(m[0].at - tracked, 2300u) << "on the 2 s cadence";
  EXPECT_EQ(m[0].metricState, 1);
  EXPECT_GT(m[0].flowTsMs, 0u);
  EXPECT_EQ(m[0].block.lastPushTs, 2u);
  // The first metric comes before a 10 s period is complete and reports 0; the next one, 10 s
  // later, reports both segments.
  EXPECT_EQ(m[0].block.recv_ts_ok_p, 0u) << "the minute values count complete 10 s periods";
  int starts = 0;
  for (const auto& l : cap.lines()) starts += l.text.find("publisher,start by:") != std::string::npos;
  EXPECT_EQ(starts, 1) << "the start line comes with the first snapshot only";
  for (size_t i = 1; i < m.size(); ++i) EXPECT_NEAR(double(m[i].at - m[i - 1].at), 10000.0, 300.0) << i;
  EXPECT_EQ(m[1].block.recv_ts_ok_p, 2u);
}

TEST_F(PublisherTest, NoMetricWithoutSelfAddressesOrFirstSegment) {
  set_print_screen_log(1, 0);
  start();
  for (int i = 0; i < 100; ++i) {
    // Every third record, from the first on, lacks the addresses. The last argument stays 0 for 25
    // s, well past the 10 s metric period.
    task->fillMetric(*pub, i % 3 != 0, 0);  // addresses now and then, never a first segment
    tick(250, 250);
  }
  EXPECT_TRUE(rec->metrics().empty());
  EXPECT_FALSE(rec->states().empty()) << "states do not wait for the first segment";
}

TEST_F(PublisherTest, StatesOnlyWhilePrintingToTheScreen) {
  start();
  for (int i = 0; i < 60; ++i) {
    task->fillMetric(*pub, true);
    tick(250, 250);
  }
  EXPECT_TRUE(rec->states().empty());
  EXPECT_FALSE(rec->metrics().empty());
}

TEST_F(PublisherTest, RecordNotYetConsumedIsNotOverwritten) {
  start();
  ASSERT_TRUE(task->fillMetric(*pub, true));
  // fillMetric() fails while the previous record is unread; one tick reads it and makes room.
  EXPECT_FALSE(task->fillMetric(*pub, true)) << "the task waits for the publisher";
  tick();
  EXPECT_TRUE(task->fillMetric(*pub, true));
}

TEST_F(PublisherTest, StallMinuteRisesAndFallsBack) {
  set_print_screen_log(1, 0);
  start();
  uint32_t next = 1;
  // Feeds one listed segment every 2 s. next lives outside the lambda, so the numbering goes on
  // after the stall.
  auto play = [&](uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 250) {
      if (t % 2000 == 0) {
        push_index(*pub, {next});
        push_segment(*pub, next, synthetic(next));
        ++next;
        pub->notify_have_data();
      }
      task->fillMetric(*pub, true);
      tick(250, 250);
    }
  };
  // Data is still reported but no segment comes, so the output stalls without running into no
  // signal.
  auto quiet = [&](uint64_t ms) {
    for (uint64_t t = 0; t < ms; t += 250) {
      pub->notify_have_data();
      task->fillMetric(*pub, true);
      tick(250, 250);
    }
  };
  play(20000);
  quiet(20000);
  const size_t stallEnd = rec->states().size();
  play(80000);
  auto s = rec->states();
  uint32_t most = 0;
  // The 20 s of silence should show up almost whole in the minute after it, hence 17 to 21. The 80
  // s of play then move the stall out of the one-minute window, while the total keeps it.
  for (size_t i = stallEnd; i < s.size() && s[i].at < s[stallEnd].at + 60000; ++i)
    most = std::max(most, s[i].block.m_playFail_1min);
  EXPECT_GE(most, 17u);
  EXPECT_LE(most, 21u);
  EXPECT_EQ(s.back().block.m_playFail_1min, 0u) << "back to 0 within 70 s of play";
  EXPECT_GE(s.back().block.m_playAll_Failed, 17u) << "the stalled seconds are counted";
  EXPECT_GE(s.back().block.m_playOk_1min, 55u);
}

// ---------------------------------------------------------------- small feeds

TEST_F(PublisherTest, ExternalAddressAndIndexTextReachTheReceiver) {
  start();
  pub->onExternIPChange(qz_sock_addr{2, 5000, 0x01020304}, 41000);
  const char text[] = "#EXTM3U\n#EXTINF:2,\nseg_1.ts\n";
  // The length leaves out the closing null byte of the literal.
  pub->pushIndexContent(reinterpret_cast<const unsigned char*>(text), uint16_t(sizeof(text) - 1), 1);
  pub->pushIndexContent(reinterpret_cast<const unsigned char*>("x"), 1, 2);  // replaces the unread one
  tick();
  EXPECT_EQ(rec->address(), "1.2.3.4:5000/41000");
  EXPECT_EQ(rec->texts(), (std::vector<std::string>{"x"}));
  pub->pushIndexContent(reinterpret_cast<const unsigned char*>(text), uint16_t(sizeof(text) - 1), 3);
  tick();
  EXPECT_EQ(rec->texts().back(), text);
}

TEST_F(PublisherTest, LogFragmentsStayInsideTheirBuffer) {
  start();
  for (uint32_t i = 1; i <= 3; ++i) {
    push_index(*pub, {i});
    push_segment(*pub, i, synthetic(i));
  }
  tick(300);
  for (uint32_t size : {0u, 10u, 64u, 65u, 70u, 90u, 400u}) {
    // The 16 bytes of '#' behind the given size reveal a write past it.
    std::vector<char> buf(size + 16, '#');
    uint32_t n = pub->genQelLog(buf.data(), size);
    // The returned length must leave room for the terminator, and with size 0 it must be 0. The
    // text itself is checked only above 64 bytes, which is why 64 and 65 are both tried.
    EXPECT_LT(n, size == 0 ? 1u : size) << size;
    for (size_t i = size; i < buf.size(); ++i) EXPECT_EQ(buf[i], '#') << size;
    if (size > 64) {
      EXPECT_EQ(std::string(buf.data(), 5), "Pub='");
      EXPECT_EQ(buf[n], '\0');
    }
    n = pub->build_logsrv_log(buf.data(), size);
    if (size > 64) {
      EXPECT_EQ(std::string(buf.data(), n), ",Pub=[3,0,0]");
    }
  }
  char wide[400];
  pub->genQelLog(wide, sizeof(wide));
  EXPECT_EQ(std::string(wide).substr(0, 22), "Pub='3,0,0,3,3,0:0,0',");
  EXPECT_NE(std::string(wide).find("flow='3,0,"), std::string::npos);
}

// ---------------------------------------------------------------- close

TEST_F(PublisherTest, CloseTwiceReleasesTheReceiverOnceOnTheMonitorThread) {
  start();
  pub->close();
  // The clock has not moved since the first close, so the monitor thread has not disposed of the
  // publisher yet.
  pub->close();
  pub = nullptr;
  ASSERT_TRUE(qztest::wait_until([&] {
    monitor.advance(nullptr, 50);
    return !qztest::released().empty();
  }));
  // Ten more steps, in which a second release would show up.
  monitor.advance(nullptr, 500);
  EXPECT_EQ(qztest::released(), (std::vector<ChanReciever*>{rec.get()}));
  EXPECT_NE(qztest::release_threads()[0], std::this_thread::get_id());
  int begins = 0;
  for (const auto& l : cap.lines()) begins += l.text.find("publisher,begin to close!") != std::string::npos;
  EXPECT_EQ(begins, 1);
  EXPECT_EQ(rec->closed(), 0) << "a released receiver is the releaser's";
}

TEST_F(PublisherTest, WithoutReleaserTheReceiverIsClosed) {
  // Without a releaser nobody takes the receiver over, so the publisher closes it itself.
  start(3, false);
  stop();
  EXPECT_EQ(rec->closed(), 1);
  EXPECT_TRUE(qztest::released().empty());
}

TEST_F(PublisherTest, ForceCloseWaitsForTheMonitorThread) {
  start();
  std::atomic<bool> done{false};
  // force_close() blocks this thread, so another one has to move the fake clock or the monitor
  // thread would not get to the publisher.
  std::thread clock([&] {
    while (!done) monitor.advance(nullptr, 50);
  });
  auto before = std::chrono::steady_clock::now();
  pub->force_close();
  pub = nullptr;
  auto waited = std::chrono::steady_clock::now() - before;
  done = true;
  clock.join();
  EXPECT_EQ(qztest::released(), (std::vector<ChanReciever*>{rec.get()}));
  EXPECT_LT(waited, std::chrono::seconds(3));
}

TEST_F(PublisherTest, ForceCloseOfAPublisherNeverDrivenFreesItAtOnce) {
  auto* never = new CLiveChanPublisher;
  // It was neither initialized nor ticked, so force_close() has no monitor thread to wait for. The
  // receiver is closed, as SetUp() left no releaser.
  never->register_reader(rec.get());
  never->force_close();  // ASan reports a leak otherwise
  EXPECT_EQ(rec->closed(), 1);
}

// The engine's shut-down hooks run while the monitor thread still runs: no publisher of the
// run is left behind.
TEST_F(PublisherTest, ShutDownClosesEveryOpenPublisher) {
  start();
  auto second = std::make_unique<RecordingReceiver>();
  TestLiveTask otherTask(8, 3);
  // No releaser is set on this one, yet its receiver is released too: the one given in start()
  // serves both publishers.
  auto* other = new CLiveChanPublisher;
  ASSERT_EQ(other->initialize(&otherTask), 0);
  other->register_reader(second.get());
  tick();
  std::atomic<bool> done{false};
  std::thread clock([&] {
    while (!done) monitor.advance(nullptr, 50);
  });
  qz_run_shutdown_hooks();
  done = true;
  clock.join();
  // The hooks have disposed of it, so stop() must not touch it again.
  pub = nullptr;
  auto released = qztest::released();
  EXPECT_EQ(released.size(), 2u);
  EXPECT_NE(std::find(released.begin(), released.end(), second.get()), released.end());
  EXPECT_NE(std::find(released.begin(), released.end(), rec.get()), released.end());
}

TEST_F(PublisherTest, FeedCallsAfterCloseAreIgnored) {
  start();
  CLiveChanPublisher* p = pub;
  // The calls below use p before the clock moves, while the publisher still exists.
  p->close();
  push_index(*p, {1});
  push_segment(*p, 1, synthetic(1));
  p->notifyFailed(1, 1);
  p->notifyReceverEvent(5, nullptr, nullptr);
  EXPECT_EQ(p->pushRpdPlaylist(nullptr), 0);
  auto* playlist = new RPDPlaylistBase(RPDPlaylistBase::kKindDrm);
  // A return of 0 leaves the playlist with the caller, which therefore deletes it.
  EXPECT_EQ(p->pushRpdPlaylist(playlist), 0);
  delete playlist;
  auto* part = static_cast<unsigned char*>(QZ_MALLOC(100));
  p->notifyFailedWithPartData(2, 20, part, 10, 50, 100);  // freed, not queued
  pub = nullptr;
  for (int i = 0; i < 200 && qztest::released().empty(); ++i) monitor.advance(nullptr, 50);
  EXPECT_TRUE(rec->pieces().empty());
  EXPECT_TRUE(rec->events().empty());
}

}  // namespace
