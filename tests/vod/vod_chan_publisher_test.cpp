// ctest-labels: tsan
// The VOD publisher fed from the test thread (the task's), with a recording receiver
// served by the real monitor thread on a fake clock.
#include "vod/vod_chan_publisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delivery/rpd_playlist_base.h"
#include "p2p/storage_object.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_system.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/vod/support/vod_pub_rig.h"
#include "vod/vod_msg_publisher.h"

namespace {

using namespace qztest::vodpub;
using qztest::clear_released;
using qztest::record_release;
using qztest::release_threads;
using qztest::released;

constexpr uint32_t kChan = 12;
// The block size the item declares. The blocks pushed here are only 1000 bytes long, so a test can
// tell a block's own length from this one.
constexpr uint32_t kBlock = 524288;

// The test thread pushes blocks and changes states, and nothing moves on the monitor side until
// tick advances the fake clock. A test therefore calls start, then onNewRequest, pushes, ticks,
// and only then looks at what the receiver recorded.
class VodPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_print_screen_log(0, 0);
    clear_released();
  }
  void TearDown() override {
    stop();
    set_print_screen_log(0, 0);
  }
  void start(uint8_t solution = 1, uint32_t blockCount = 1000, uint16_t taskType = 2) {
    task = std::make_unique<TestVodTask>(kChan, solution, taskType);
    pub = new CVodChanPublisher;
    // The widening comes before the multiplication: from 8192 blocks of 524288 bytes on, the
    // product no longer fits in 32 bits.
    ASSERT_EQ(pub->initialize(task.get(), blockCount, kBlock, uint64_t(blockCount) * kBlock, solution), 0);
    ASSERT_EQ(pub->register_reader(rec.get()), 1);
    // One pass with the receiver registered, so each test begins with the monitor already serving
    // this publisher.
    tick();
  }
  // The defaults make one 50 ms step. A longer time is cut into steps, so tick(200) gives four
  // passes and tick(10000, 100) a hundred.
  void tick(uint64_t ms = 50, uint64_t step = 50) { monitor.advance(pub, ms, step); }
  // Type 2 is a media block, type 4 an init block. The test gives up its own hold on the object
  // right after pushTs, so it must not touch the block afterwards.
  void push(uint32_t idx, uint8_t type = 2) {
    StorageObject* o = make_block(idx, block_bytes(idx), type);
    pub->pushTs(o, 0);
    free_block(o);
  }
  // Closes the publisher and waits until the monitor thread has released the receiver.
  void stop() {
    if (pub == nullptr) return;
    // The receiver is handed over for release before the close, because the pointer must not be
    // used once the publisher has deleted itself.
    pub->release_reader(record_release);
    pub->close();
    pub = nullptr;
    // Waits up to 200 steps, ten seconds of fake time. The advance gets null because the publisher
    // may vanish during any step. The wait works only if the release list was empty before, as an
    // old entry would end it at once.
    for (int i = 0; i < 200 && released().empty(); ++i) monitor.advance(nullptr, 50);
  }
  void fresh() {
    // The old publisher has to let go of its receiver before that receiver is replaced, since it
    // was given only a raw pointer. The list is cleared last so that the next stop waits for its
    // own release.
    stop();
    rec = std::make_unique<RecordingVodReceiver>();
    clear_released();
  }
  // The monitor thread, as the receiver saw it.
  std::thread::id monitorThread() const {
    auto t = rec->threads();
    // With no call recorded yet this is the default id, which matches no running thread.
    return t.empty() ? std::thread::id() : t.front();
  }

  // Declared first and so destroyed last, after the receiver and the task have gone.
  VodMonitorRig monitor;
  qztest::LogCapture cap;
  std::unique_ptr<RecordingVodReceiver> rec = std::make_unique<RecordingVodReceiver>();
  std::unique_ptr<TestVodTask> task;
  // Not a smart pointer: the publisher deletes itself on the monitor thread after close, so a test
  // that closes it must also clear this.
  CVodChanPublisher* pub = nullptr;
};

// ---------------------------------------------------------------- block order

struct Push {
  // Within one step the media blocks are pushed first, then the inits, then the clock moves by
  // ticks times 50 ms.
  std::vector<uint32_t> media;
  std::vector<uint32_t> inits;
  uint32_t ticks;
};

struct OrderCase {
  const char* what;
  uint32_t start;
  std::vector<Push> pushes;
  std::vector<uint32_t> order;
  // The wanted index shows what the order alone cannot, for example that init 40 leaves while
  // block 5 stays wanted.
  int want;  // after the last push
};

// In the third case block 12 is 7 ahead of the wanted 5, so it is kept and waits. Blocks 5 to 11
// then leave one per pass, 12 follows, and the wanted index ends at 13; ten passes are enough for
// the eight blocks. Block 20 is 15 ahead of 5 and falls outside the window, so it never leaves.
TEST_F(VodPublisherTest, BlocksLeaveInWantedOrderWithinTheTenBlockWindow) {
  const OrderCase cases[] = {
      {"7, 5, 6 while 5 is wanted leave 5, 6, 7", 5, {{{7, 5, 6}, {}, 4}}, {5, 6, 7}, 8},
      {"20 alone while 5 is wanted is dropped", 5, {{{20}, {}, 3}, {{5}, {}, 2}}, {5}, 6},
      {"12 waits while 5 is wanted", 5, {{{12}, {}, 3}, {{5, 6, 7, 8, 9, 10, 11}, {}, 10}}, {5, 6, 7, 8, 9, 10, 11, 12},
       13},
      {"a block behind the wanted one is dropped", 5, {{{3}, {}, 2}, {{5}, {}, 2}}, {5}, 6},
      {"init 8 while 7 is wanted goes at once; after 7 the wanted index skips it", 7,
       {{{}, {8}, 2}, {{7}, {}, 2}, {{9}, {}, 2}}, {8, 7, 9}, 10},
      {"7 then init 8: each moves the wanted index by one", 7, {{{7}, {}, 2}, {{}, {8}, 2}, {{9}, {}, 2}}, {7, 8, 9},
       10},
      {"an init far ahead is never held back", 5, {{{}, {40}, 2}}, {40}, 5},
      {"a duplicate is sorted once", 5, {{{6, 6, 5}, {}, 4}}, {5, 6}, 7},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.what);
    start();
    pub->onNewRequest(c.start, 3, 0);
    // The monitor takes up the request in this pass, so the start block is already the wanted one
    // when the first push arrives.
    tick();
    for (const Push& p : c.pushes) {
      for (uint32_t i : p.media) push(i);
      for (uint32_t i : p.inits) push(i, 4);
      tick(50 * p.ticks);
    }
    EXPECT_EQ(rec->order(), c.order);
    for (uint32_t i : c.order) EXPECT_EQ(rec->bytes(i), block_bytes(i)) << i;
    EXPECT_EQ(pub->getWantBlock(), c.want);
    // The recorded order covers a receiver's whole life, so each case needs a new one.
    fresh();
  }
}

TEST_F(VodPublisherTest, OneBlockPerTickWithTheRequestAndItsOwnLength) {
  start();
  pub->onNewRequest(5, 4, 0);
  for (uint32_t i : {7u, 5u, 6u}) push(i);
  tick(200);
  auto b = rec->blocks();
  ASSERT_EQ(b.size(), 3u);
  // The blocks were all pushed at the same moment, so the 50 ms gaps come from the passes: one
  // block leaves in each.
  EXPECT_EQ(b[1].at - b[0].at, 50u);
  EXPECT_EQ(b[2].at - b[1].at, 50u);
  for (const TakenBlock& t : b) {
    EXPECT_EQ(t.requestId, 4);
    EXPECT_EQ(t.total, 1000u);  // each block whole, shorter than the item's block size here
    EXPECT_EQ(t.hint, 1000u);
    EXPECT_EQ(t.type, 2);
  }
}

// The blocks are spread over the stages when the new request comes: three in the pacer, two
// sorted, and block 5 received but not yet seen by a pass. All must be gone after one pass, or old
// blocks would go out under request 9.
TEST_F(VodPublisherTest, NewRequestEmptiesBothListsAndThePacer) {
  start();
  pub->onNewRequest(0, 1, 0);
  rec->room = false;
  for (uint32_t i = 0; i < 5; ++i) push(i);
  tick(150);  // three in the pacer, two sorted
  EXPECT_EQ(pub->flower().queuedCount(), 3u);
  push(5);    // still received
  pub->onNewRequest(50, 9, 0);
  tick();
  EXPECT_EQ(pub->flower().queuedCount(), 0u);
  EXPECT_EQ(pub->sortedCount(), 0u);
  EXPECT_EQ(rec->newRequests(), (std::vector<int>{1, 9}));
  // The pending id goes back to -1 once the monitor thread has taken the request.
  EXPECT_EQ(pub->getPendingRequestId(), -1);
  rec->room = true;
  // Pushed backwards to show that sorting starts afresh at 50.
  for (uint32_t i : {51u, 50u}) push(i);
  tick(200);
  EXPECT_EQ(rec->order(), (std::vector<uint32_t>{50, 51}));
  for (const TakenBlock& t : rec->blocks()) EXPECT_EQ(t.requestId, 9);
}

TEST_F(VodPublisherTest, PauseRefusesBlocksAndResumeGivesThePacerItsReceiverBack) {
  start();
  pub->onNewRequest(0, 1, 0);
  push(0);
  tick();
  pub->resume();  // open: nothing changes
  EXPECT_FALSE(cap.contains("publisher,resume("));
  pub->pause();
  // Pausing takes two steps: the caller only asks for it, and the next monitor pass makes it real
  // and sets the wanted index to -1.
  EXPECT_EQ(pub->closeState(), uint32_t(CVodChanPublisher::kPauseRequested));
  tick();
  EXPECT_EQ(pub->closeState(), uint32_t(CVodChanPublisher::kPaused));
  EXPECT_EQ(pub->getWantBlock(), -1);
  // Refused while paused and not kept for later, so the same block has to be pushed again after
  // the resume.
  push(1);
  tick(200);
  EXPECT_EQ(rec->order(), (std::vector<uint32_t>{0}));
  pub->resume();
  EXPECT_TRUE(cap.contains("publisher,resume(3)"));
  EXPECT_EQ(pub->closeState(), uint32_t(CVodChanPublisher::kOpen));
  // The pause dropped the wanted index, so blocks can flow again only after a new request names a
  // start.
  pub->onNewRequest(1, 2, 0);
  tick();
  push(1);
  push(2);
  tick(150);
  EXPECT_EQ(rec->order(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(rec->newRequests(), (std::vector<int>{1, 2}));
}

TEST_F(VodPublisherTest, CloseReleasesTheReceiverOnTheMonitorThreadAndDeletesItself) {
  start();
  pub->onNewRequest(0, 1, 0);
  push(0);
  tick();
  // This stops the blocks but not the events: block 1 is refused while the event below still
  // reaches the receiver. The publisher itself lives on until close.
  pub->release_reader(record_release);
  push(1);  // refused: the channel stopped
  EXPECT_TRUE(cap.contains("release func or receiver is null"));
  pub->notifyReceverEvent(8197, "q", nullptr);  // events still go out
  tick(100);
  EXPECT_EQ(rec->order(), (std::vector<uint32_t>{0}));
  ASSERT_EQ(rec->events().size(), 1u);
  // A null value reaches the receiver and is recorded as the text (null).
  EXPECT_EQ(rec->events()[0].value, "(null)");
  EXPECT_FALSE(pub->canRelease());
  pub->close();
  // The publisher can still be called here because the clock stands still between close and these
  // checks. It deletes itself only in a later monitor pass, so the pointer is cleared before time
  // moves on.
  pub->resume();  // too late: the close stands
  EXPECT_TRUE(cap.contains("publisher,failed to resume("));
  EXPECT_EQ(pub->closeState(), uint32_t(CVodChanPublisher::kCloseRequested));
  pub = nullptr;
  for (int i = 0; i < 100 && released().empty(); ++i) monitor.advance(nullptr, 50);
  ASSERT_EQ(released(), (std::vector<ChanReciever*>{rec.get()}));
  // The release runs on the thread that made the receiver calls, so it cannot cut into a call in
  // progress.
  EXPECT_EQ(release_threads()[0], monitorThread());
  EXPECT_TRUE(cap.contains("publisher,success to close"));
  EXPECT_TRUE(cap.contains("vod publisher, delete self"));
  EXPECT_EQ(task->blockCalls.load(), 0);
}

TEST_F(VodPublisherTest, RestartOfTheSameChannelReleasesTheOldReceiverOnTheMonitorThread) {
  start();
  pub->onNewRequest(0, 1, 0);
  push(0);
  tick();
  pub->release_reader(record_release);
  auto second = std::make_unique<RecordingVodReceiver>();
  // A second receiver is registered without closing the publisher. The old one stays unreleased
  // until the next monitor pass, which releases it before block 1 goes out to the new one.
  ASSERT_EQ(pub->register_reader(second.get()), 1);
  EXPECT_TRUE(cap.contains("publisher, restart same chan, release receiver"));
  EXPECT_TRUE(released().empty());  // not on this thread
  tick();
  ASSERT_EQ(released(), (std::vector<ChanReciever*>{rec.get()}));
  EXPECT_EQ(release_threads()[0], monitorThread());
  push(1);
  tick(100);
  EXPECT_EQ(second->order(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(rec->order(), (std::vector<uint32_t>{0}));
  // The first receiver's entry must go, or the wait below would end before the second was
  // released.
  clear_released();
  pub->release_reader(record_release);
  pub->close();
  pub = nullptr;
  for (int i = 0; i < 100 && released().empty(); ++i) monitor.advance(nullptr, 50);
  EXPECT_EQ(released(), (std::vector<ChanReciever*>{second.get()}));
}

// ---------------------------------------------------------------- throttle

TEST_F(VodPublisherTest, DownloadEngineIsHeldBackAtEightQueuedAndReleasedBelowThree) {
  start();
  pub->onNewRequest(0, 1, 0);
  // With no room, ten passes move all ten blocks into the pacer and none leaves.
  rec->room = false;
  for (uint32_t i = 0; i < 10; ++i) push(i);
  tick(500);
  EXPECT_EQ(pub->flower().queuedCount(), 10u);
  EXPECT_EQ(task->blockLog(), std::vector<bool>{});  // refusals for room alone hold nothing yet
  rec->room = true;
  // The task's log is compared after each step, so a change is matched with the number of blocks
  // taken by then. Nine left in the queue reaches the limit of eight and holds the engine back;
  // two left is below three and lets it go.
  std::vector<size_t> takenAtChange;
  size_t calls = 0;
  monitor.advance(pub, 8000, 50, [&] {
    if (task->blockLog().size() != calls) {
      calls = task->blockLog().size();
      takenAtChange.push_back(rec->blocks().size());
    }
  });
  EXPECT_EQ(task->blockLog(), (std::vector<bool>{true, false}));
  // Held back after the first success left 9 queued; released when one left 2.
  EXPECT_EQ(takenAtChange, (std::vector<size_t>{1, 8}));
  EXPECT_EQ(rec->order().size(), 10u);
}

// The refusals are counted by hand here. The first four come with the four pushes, later ones
// every 500 ms. The task hears of each fifth refusal, so thirty refusals make six calls, and the
// thirtieth is also logged as a failed try.
TEST_F(VodPublisherTest, AReceiverWithoutRoomKeepsTheBlocksAndTheTaskHearsOfIt) {
  start();
  pub->onNewRequest(0, 1, 0);
  rec->room = false;
  for (uint32_t i = 0; i < 4; ++i) push(i);
  tick(200);  // four refusals, one per push
  EXPECT_EQ(task->cdnTimes.load(), 0);
  tick(500);  // the pacer's step: the fifth
  EXPECT_EQ(task->cdnTimes.load(), 1);
  EXPECT_FALSE(cap.contains("PulishData,fail to try"));
  tick(12500);  // 25 more steps: the thirtieth
  EXPECT_TRUE(cap.contains("PulishData,fail to try,tsIdx:0"));
  EXPECT_EQ(task->cdnTimes.load(), 6);
  EXPECT_EQ(pub->flower().queuedCount(), 4u);
  // Thirty more make two failures in a row: with four queued the engine is held back.
  tick(16000);
  EXPECT_EQ(task->blockLog(), (std::vector<bool>{true}));
  rec->room = true;
  // As the four blocks leave, the queue falls below three and the engine is let go again.
  tick(3000);
  EXPECT_EQ(rec->order(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(task->blockLog(), (std::vector<bool>{true, false}));
}

// ---------------------------------------------------------------- reports

TEST_F(VodPublisherTest, MetricEveryTenSecondsCarriesThePacerFigures) {
  start();
  // Reported in whole seconds, so 4500 ms shows up as 4 in playerSecs.
  rec->cacheMs = 4500;
  pub->onNewRequest(0, 1, 0);
  push(0);
  push(1);
  // The publisher adds its own figures to a record the task has filled. Each fill serves one
  // report, and a fill without self addresses gives none.
  task->fillMetric(true);
  tick(10000, 100);
  auto m = rec->metrics();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].block.lastPushBk, 1u);
  EXPECT_EQ(m[0].block.playerSecs, 4u);
  EXPECT_EQ(m[0].block.playRequestId, 77u);  // the task's own figures travel with them
  EXPECT_NEAR(double(m[0].block.playSeconds), 42.0, 2.0);
  EXPECT_NE(m[0].block.zeroTsMs, 0u);
  EXPECT_EQ(m[0].flowTsMs, 0u);
  EXPECT_EQ(m[0].selfIp0, 0x7F000001u);
  // Two minute-and-second stamps, "%u " each.
  EXPECT_EQ(std::count(m[0].pubTsList.begin(), m[0].pubTsList.end(), ' '), 2);
  tick(10000, 100);  // the task made no new pass: nothing new
  EXPECT_EQ(rec->metrics().size(), 1u);
  task->fillMetric(false);  // no self addresses yet
  tick(10000, 100);
  EXPECT_EQ(rec->metrics().size(), 1u);
  task->fillMetric(true);
  tick(10000, 100);
  EXPECT_EQ(rec->metrics().size(), 2u);
}

TEST_F(VodPublisherTest, PlayInformationTaskPublishesNoMetric) {
  // The clock runs the same ten seconds that yield a report in the test above, so the empty result
  // is due to the task type.
  start(1, 1000, CVodChanPublisher::kRequestInfoTask);
  task->fillMetric(true);
  tick(10000, 100);
  EXPECT_TRUE(rec->metrics().empty());
}

TEST_F(VodPublisherTest, StateEveryThreeSecondsAndRetriedWhenTheRecordIsLent) {
  start();
  set_print_screen_log(1, 0);
  pub->onNewRequest(3, 1, 0);
  push(3);
  // Block 4 is missing, so 3 leaves and 5 waits. The state then shows one block published, 3 as
  // the last and 4 as wanted.
  push(5);
  task->fillMetric(true);
  tick(3000);
  auto s = rec->states();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].block.blockWant, 4u);
  EXPECT_EQ(s[0].block.blockBegin, 3u);
  EXPECT_EQ(s[0].block.publishCount, 1u);
  EXPECT_EQ(s[0].block.lastPushBk, 3u);
  EXPECT_NE(s[0].block.updateTime, 0u);
  // While the test holds the record the state that falls due is not sent. The publisher tries
  // again later instead of waiting for the lock, so the monitor thread is not held up.
  ASSERT_TRUE(task->tryLockMetric());  // someone else holds the record
  tick(3000);
  EXPECT_EQ(rec->states().size(), 1u);
  task->unlockMetric();
  tick(2700);  // the failed try was at +6 s: the next comes 2.8 s later
  EXPECT_EQ(rec->states().size(), 1u);
  tick(50);
  EXPECT_EQ(rec->states().size(), 2u);
}

TEST_F(VodPublisherTest, NothingPublishedForThreeSecondsAsksForTheWantedBlock) {
  // A hundred blocks, numbered 0 to 99, so the request for block 100 further down lies just past
  // the end.
  start(1, 100);
  pub->onNewRequest(5, 1, 0);
  tick();
  tick(2850);  // 3 s after the start
  EXPECT_TRUE(task->wants().empty());
  tick(50);
  EXPECT_EQ(task->wants(), (std::vector<uint32_t>{5}));
  // The question is repeated every three seconds for as long as nothing is published.
  tick(3000);
  EXPECT_EQ(task->wants(), (std::vector<uint32_t>{5, 5}));
  push(5);
  // Block 5 leaves in the first pass and starts the three seconds again, so no third question
  // comes within this time.
  tick(2950);
  EXPECT_EQ(task->wants(), (std::vector<uint32_t>{5, 5}));
  // Past the last block nothing is asked.
  pub->onNewRequest(100, 2, 0);
  tick(6000);
  EXPECT_EQ(task->wants().size(), 2u);
}

TEST_F(VodPublisherTest, EventsKeepTheirOrderAndPlaylistsTheLatestFive) {
  start(6);
  pub->notifyReceverEvent(8198, "first=10", "startfast");
  pub->notifyReceverEvent(8197, nullptr, "rqxInfoToPlay");
  pub->notifyReceverEvent(8194, "autoCache", nullptr);
  EXPECT_EQ(pub->pushRpdPlaylist(nullptr), 0);
  // No pass runs between the pushes, so six playlists meet room for five. The oldest, sequence 0,
  // is discarded and the other five are delivered. An accepted playlist belongs to the publisher,
  // so the test never deletes one.
  for (uint32_t i = 0; i < 6; ++i) {
    auto* p = new RPDPlaylistBase(RPDPlaylistBase::kKindPlain);
    p->sequence = i == 5 ? 99 : i;
    EXPECT_EQ(pub->pushRpdPlaylist(p), 1);
  }
  EXPECT_TRUE(cap.contains("previous rpd playlist still not push, seq:0"));
  tick();
  auto e = rec->events();
  // Three events were sent by the test; the fourth is added by the publisher itself and comes
  // last.
  ASSERT_EQ(e.size(), 4u);
  EXPECT_EQ(e[0].code, 8198);
  EXPECT_EQ(e[0].name, "first=10");
  EXPECT_EQ(e[1].name, "(null)");
  EXPECT_EQ(e[1].value, "rqxInfoToPlay");
  EXPECT_EQ(e[2].value, "(null)");
  EXPECT_EQ(e[3].code, CVodChanPublisher::kEventTrackChanged);
  EXPECT_EQ(rec->count("rpd"), 5);
}

TEST_F(VodPublisherTest, NewRoundOnlyWhileTheQueuesAreShort) {
  start();
  pub->onNewRequest(0, 1, 0);
  tick();
  EXPECT_TRUE(pub->canStartNewRound());
  // These blocks are only received, as no pass has run, and they count already. Three reach the
  // normal limit, while pull mode allows up to seven.
  for (uint32_t i = 0; i < 3; ++i) push(i);
  EXPECT_FALSE(pub->canStartNewRound());  // three received
  task->pull = true;
  EXPECT_TRUE(pub->canStartNewRound());   // seven in pull mode
  task->pull = false;
  tick(150);
  EXPECT_TRUE(pub->canStartNewRound());
  EXPECT_EQ(pub->getPlayerCachedMs(), 0u);
  rec->room = false;
  rec->cacheMs = 2500;
  for (uint32_t i = 3; i < 6; ++i) push(i);
  tick(500);
  EXPECT_FALSE(pub->canStartNewRound());  // three in the pacer
  // Each block waiting in the pacer counts as 1000 ms and the receiver's own cache is added: 3000
  // + 2500 = 5500 ms.
  EXPECT_EQ(pub->getPlayerCachedMs(), 3u * 1000u + 2500u);
  // The close comes before the release here. Both calls reach a living publisher because the clock
  // has not moved since, and the cleared pointer keeps TearDown from closing it again.
  pub->close();
  EXPECT_FALSE(pub->canStartNewRound());
  pub->release_reader(record_release);
  pub = nullptr;
  for (int i = 0; i < 100 && released().empty(); ++i) monitor.advance(nullptr, 50);
}

// ---------------------------------------------------------------- message publisher

std::mutex g_msg_mu;
// Filled on the monitor thread and read by the test thread, so both sides take g_msg_mu.
std::vector<VodEvent> g_msgs;
void record_msg(int chanId, int code, const char* name, const char* value) {
  std::lock_guard<std::mutex> hold(g_msg_mu);
  // The channel id is joined to the name, as in second@-1, so one comparison checks both. A null
  // text is replaced first, because a std::string must not be built from a null pointer.
  g_msgs.push_back(VodEvent{code, std::string(name != nullptr ? name : "(null)") + "@" + std::to_string(chanId),
                            value != nullptr ? value : "(null)"});
}

TEST(VodMsgPublisher, OnlyTheNewestMessageOfATickIsDelivered) {
  VodMonitorRig monitor;
  qztest::LogCapture cap;
  CVodMsgPublisher* msg = CVodMsgPublisher::instance();
  msg->setSink(record_msg);
  ASSERT_EQ(msg->initialized(), 0);
  monitor.advance(nullptr, 600, 100);
  msg->notify_message(-1, 8193, "first", nullptr);
  // There is a single place for a waiting message. The second arrives before a tick has taken the
  // first and replaces it, while the third gets a tick of its own, so two of three are delivered.
  msg->notify_message(-1, 8193, "second", nullptr);
  EXPECT_TRUE(cap.contains("publisher,discard the message!idx:0,chanId:-1,evt:8193"));
  monitor.advance(nullptr, 600, 100);
  msg->notify_message(3, 8193, "third", "v");
  monitor.advance(nullptr, 600, 100);
  {
    std::lock_guard<std::mutex> hold(g_msg_mu);
    ASSERT_EQ(g_msgs.size(), 2u);
    EXPECT_EQ(g_msgs[0].name, "second@-1");
    EXPECT_EQ(g_msgs[0].value, "(null)");
    EXPECT_EQ(g_msgs[1].name, "third@3");
    EXPECT_EQ(g_msgs[1].value, "v");
  }
  EXPECT_EQ(msg->delivered(), 2u);
  // Destroyed so that the next test gets a new instance with its own sink.
  qz_singleton<CVodMsgPublisher>::destroy();
}

// The forwarder is destroyed from the host's thread while its tick may be handing a message
// on: the destruction waits until that tick is over.
std::atomic<bool> g_in_sink{false};
// The pair of flags works as a gate: the sink reports that it has been entered, then keeps the
// monitor thread inside until the test opens it.
std::atomic<bool> g_release_sink{false};
void blocking_sink(int, int, const char*, const char*) {
  g_in_sink.store(true);
  while (!g_release_sink.load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TEST(VodMsgPublisher, DestructionWaitsForATickHandingAMessageOn) {
  VodMonitorRig monitor;
  CVodMsgPublisher* msg = CVodMsgPublisher::instance();
  msg->setSink(blocking_sink);
  ASSERT_EQ(msg->initialized(), 0);
  monitor.advance(nullptr, 100, 100);
  msg->notify_message(-1, 8193, "list", nullptr);
  // The advance runs on a thread of its own because it may not return while the sink blocks the
  // tick.
  std::thread ticks([&] { monitor.advance(nullptr, 600, 100); });
  // Waits up to ten seconds of real time, 2000 times 5 ms, for the sink to be entered.
  for (int i = 0; i < 2000 && !g_in_sink.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(g_in_sink.load()) << "the tick never handed the message on";
  std::atomic<bool> destroyed{false};
  std::thread host([&] {
    qz_singleton<CVodMsgPublisher>::destroy();
    destroyed.store(true);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(destroyed.load()) << "destroyed while its tick was still running";
  // The gate must open before the joins, since both threads are waiting for the tick to end.
  g_release_sink.store(true);
  host.join();
  ticks.join();
  EXPECT_TRUE(destroyed.load());
}

}  // namespace

// The engine's shut-down hooks run while the monitor thread still runs: a publisher closed
// just before, or still open, is deleted with its blocks and its receiver closed.
TEST_F(VodPublisherTest, ShutDownDeletesEveryPublisherOfTheRun) {
  start();
  // No pass follows, so the block is still inside the publisher when the hooks run.
  push(1);
  auto second = std::make_unique<RecordingVodReceiver>();
  TestVodTask otherTask(kChan + 1, 1, 2);
  auto* other = new CVodChanPublisher;
  ASSERT_EQ(other->initialize(&otherTask, 100, kBlock, 100ull * kBlock, 1), 0);
  ASSERT_EQ(other->register_reader(second.get()), 1);
  // The clock stands still, so the close is only requested. The hooks thus meet one open and one
  // closing publisher.
  other->close();  // closed, not yet deleted
  std::atomic<bool> done{false};
  // The monitor lives on fake time, so another thread keeps the clock moving while the hooks run
  // on this one.
  std::thread clock([&] {
    while (!done) monitor.advance(nullptr, 50);
  });
  qz_run_shutdown_hooks();
  done = true;
  clock.join();
  // The hooks have deleted the publisher, so the pointer is cleared before TearDown could use it.
  pub = nullptr;
  EXPECT_EQ(rec->closed(), 1);
  EXPECT_EQ(second->closed(), 1);
}
