// The VOD channel task with recording parts on the injectable clock: the download planner,
// requests and their take-up, the load window's ready bits, the MPT block length check, the
// ahead limit, the request-information timeline, the metric lock, the speed figure, the
// play hash as a name and the event 8197 text.
#include "vod/vod_chan_task.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/select_reactor.h"
#include "runtime/zlib_utils.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/vod/support/vod_task_rig.h"
#include "vod/i_vod_task_manager.h"

using qztest::RigVodTask;

namespace {

constexpr uint64_t kT0 = 9000000;
const unsigned char kHash[20] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

StorageObject* block_object(uint32_t block, uint32_t len, uint8_t resType = 2) {
  StorageObject* obj = create_storage_object(kHash, kHash, kStorageOwnerCreator, 9);
  unsigned char* bytes = static_cast<unsigned char*>(QZ_MALLOC(len ? len : 1));
  for (uint32_t i = 0; i < len; ++i) bytes[i] = static_cast<unsigned char>(block + i);
  obj->data = new CObjectValue(bytes, len);
  obj->tsIdx = block;
  obj->resType = resType;
  return obj;
}

class VodChanTaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZlibUtils::initZlib();
    reactor.open(32, 4, "test", nullptr);
  }
  void TearDown() override {
    if (task) task->force_close();
  }
  RigVodTask& make(uint32_t blockSize, uint32_t blockCount, uint64_t fileSize, uint8_t solution = 1,
                   uint8_t requestInfo = 0) {
    task = std::make_unique<RigVodTask>(kHash, 3, blockSize, blockCount, fileSize, solution, requestInfo);
    EXPECT_EQ(task->create(&reactor, &tracker), 0);
    return *task;
  }
  void tick(uint64_t ms = 50) {
    clock.advance(ms);
    task->handle_timeout(nullptr);
  }
  void receive(uint32_t block, uint32_t len, uint8_t resType = 2) {
    StorageObject* obj = block_object(block, len, resType);
    const uint32_t hashV = obj->hashV;
    task->notifyRecvResult(obj, 0, 0, 0, 0);
    free_storage_object(obj, hashV, kStorageOwnerCreator, false);
  }
  std::vector<uint32_t> downList() const {
    std::vector<uint32_t> out;
    for (int i = 0; i < task->downEngine.size(); ++i) out.push_back(task->downEngine.entry(i));
    return out;
  }

  qztest::FakeMonoClock clock{kT0};
  qztest::LogCapture logs;
  qz_select_reactor reactor;
  qztest::RigTracker tracker;
  std::unique_ptr<RigVodTask> task;
};

std::vector<uint32_t> range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

TEST_F(VodChanTaskTest, PlannerTable) {
  struct Row {
    const char* name;
    uint32_t blockCount;
    std::vector<uint32_t> held;
    std::vector<uint32_t> running;
    uint32_t first;
    bool newRequest;
    std::vector<uint32_t> down;
    uint32_t downEnd;
    std::vector<uint32_t> query;
  };
  std::vector<uint32_t> heldOut;  // 0-9 and 31-99 held: 10-30 missing
  for (uint32_t i = 0; i < 100; ++i)
    if (i < 10 || i > 30) heldOut.push_back(i);
  std::vector<uint32_t> down12 = {10, 11, 13, 14, 15, 16, 17, 18, 19, 20};
  const std::vector<Row> rows = {
      {"10-30 missing, new request at 10", 100, heldOut, {}, 10, true, range(10, 20), 20, range(10, 20)},
      // A continuing plan leaves out what the P2P engine fetches, but asks peers about it.
      {"block 12 downloading, continuing from 10", 100, heldOut, {12}, 10, false, down12, 21, range(10, 20)},
      // What still runs at a new request is what its area needs (the rest was cancelled).
      {"block 12 downloading, a new request at 10", 100, heldOut, {12}, 10, true, down12, 21, range(10, 20)},
      {"the item's end", 100, {}, {}, 95, true, range(95, 100), 100, range(95, 100)},
      {"every block held", 40, range(0, 40), {}, 0, true, {}, 40, {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    make(1000, r.blockCount, uint64_t(r.blockCount) * 1000);
    task->rigCache->held.insert(r.held.begin(), r.held.end());
    task->rigP2P->running = r.running;
    task->download_next_blocks(r.first, r.newRequest, 0);
    EXPECT_EQ(downList(), r.down);
    EXPECT_EQ(task->downEnd, r.downEnd);
    ASSERT_EQ(task->rigP2P->queries.size(), r.query.empty() ? 0u : 1u);
    if (!r.query.empty()) {
      EXPECT_EQ(task->rigP2P->queries[0].blocks, r.query);
    }
    EXPECT_EQ(task->rigP2P->requirements.back(), !r.down.empty());
    EXPECT_EQ(task->rigCache->requested, r.down.empty() ? r.downEnd - 1 : r.down[0]);
    task->force_close();
  }
  // Past the end: nothing planned, no resources needed.
  make(1000, 100, 100000);
  task->download_next_blocks(100, true, 0);
  EXPECT_EQ(task->downEngine.size(), 0);
  EXPECT_FALSE(task->rigP2P->requirements.back());
  EXPECT_EQ(task->rigCache->requested, 99u);
}

TEST_F(VodChanTaskTest, PeerQueryHoldsTheFirstStart) {
  make(1000, 100, 100000);
  task->rigP2P->queryAnswer = 1;
  task->download_next_blocks(0, true, 0);
  clock.advance(100);
  task->downEngine.handle_timeout(nullptr);
  EXPECT_TRUE(task->rigP2P->starts.empty());
  clock.advance(100);
  task->downEngine.handle_timeout(nullptr);
  EXPECT_EQ(task->rigP2P->startedBlocks(), (std::vector<uint32_t>{0}));
}

TEST_F(VodChanTaskTest, SeekToTheMiddleAsksForTheBlockHoldingTheByteFirst) {
  task = std::make_unique<RigVodTask>(kHash, 3, 65536, 40, 40 * 65536 - 1000, 1);
  task->m_cdnMode = 1;
  ASSERT_EQ(task->create(&reactor, &tracker), 0);
  const uint64_t offset = 20 * 65536 + 12345;
  const int id = task->request_block_by_offset(offset);
  EXPECT_EQ(id, 1);
  EXPECT_EQ(task->pendingOffset, offset);
  tick();
  ASSERT_EQ(task->rigPublisher->newRequests.size(), 1u);
  EXPECT_EQ(task->rigPublisher->newRequests[0].block, 20u);
  EXPECT_EQ(task->rigPublisher->newRequests[0].id, 1);
  EXPECT_EQ(task->rigP2P->cancels, 1u);
  EXPECT_EQ(task->rigP2P->requestIds, (std::vector<uint32_t>{1}));
  EXPECT_EQ(task->loadStart, 20u);
  EXPECT_EQ(task->loadEnd, 30u);
  EXPECT_EQ(task->rigPublisher->ranges.back(), 30);
  EXPECT_EQ(downList(), range(20, 30));
  for (int i = 0; i < 4; ++i) {
    clock.advance(50);
    task->downEngine.handle_timeout(nullptr);
  }
  ASSERT_FALSE(task->rigP2P->starts.empty());
  EXPECT_EQ(task->rigP2P->starts[0].block, 20u);
  EXPECT_EQ(task->rigCache->method, 0);

  // Offset 0 is kept as 1 and stamps the first request; an offset past the end is not taken.
  EXPECT_EQ(task->request_block_by_offset(0), 2);
  EXPECT_EQ(task->pendingOffset, 1u);
  EXPECT_EQ(task->firstRequestMs, clock.ms());
  tick();
  EXPECT_EQ(task->rigPublisher->newRequests.back().block, 0u);
  EXPECT_EQ(task->request_block_by_offset(task->fileSize), 2);
  EXPECT_EQ(task->pendingOffset, 0u);
}

// A seek keeps the running downloads of blocks its area lists and cancels the others; the
// kept ones are not listed again, so no block is fetched twice.
TEST_F(VodChanTaskTest, ASeekKeepsTheDownloadsItsAreaNeeds) {
  struct Row {
    const char* name;
    std::vector<uint32_t> running;
    uint32_t seekTo;
    std::vector<uint32_t> keptRunning;
    std::vector<uint32_t> down;
  };
  const std::vector<Row> rows = {
      {"the block asked for runs", {20, 45}, 20, {20}, range(21, 31)},
      {"one further in the area", {3, 25}, 20, {25}, {20, 21, 22, 23, 24, 26, 27, 28, 29, 30}},
      {"both outside", {3, 45}, 20, {}, range(20, 30)},
      {"both inside", {20, 21}, 20, {20, 21}, range(22, 32)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    make(1000, 100, 100000);
    task->rigP2P->running = r.running;
    task->request_block_by_id_push(r.seekTo);
    tick();
    EXPECT_EQ(task->rigP2P->cancels, 1u);
    EXPECT_EQ(task->rigP2P->running, r.keptRunning);
    EXPECT_EQ(downList(), r.down);
    task->force_close();
  }
}

TEST_F(VodChanTaskTest, PullRequestsContinueTheArea) {
  make(0, 50, 0, 2);
  task->requestCounter = 2;  // ids 3, 4 for blocks 5, 6: the same difference
  task->request_block_by_id_pull(5);
  tick();
  EXPECT_EQ(task->rigPublisher->newRequests.size(), 1u);
  EXPECT_EQ(task->requestDiff, 2);
  task->request_block_by_id_pull(6);
  EXPECT_EQ(task->newArea, 0);
  tick();
  EXPECT_EQ(task->rigPublisher->newRequests.size(), 1u);
  EXPECT_EQ(task->rigPublisher->continuous, (std::vector<int>{4}));
  EXPECT_EQ(task->rigP2P->cancels, 1u);
  EXPECT_TRUE(task->isPullMode());
  // A jump is a new area.
  task->request_block_by_id_pull(30);
  tick();
  EXPECT_EQ(task->rigPublisher->newRequests.size(), 2u);
  // Past the item: recorded, never taken up.
  task->request_block_by_id_push(50);
  tick();
  EXPECT_EQ(task->rigPublisher->newRequests.size(), 2u);
  // An offset on an item without a block size is never taken up (and never divides by 0).
  task->request_block_by_offset(5000);
  tick();
  EXPECT_EQ(task->rigPublisher->newRequests.size(), 2u);
}

TEST_F(VodChanTaskTest, MptBlockLengthIsCheckedBeforeAnythingKeepsIt) {
  make(262144, 4, 1000000);
  EXPECT_EQ(task->mptBlockLength(3), 213568u);
  EXPECT_EQ(task->mptBlockLength(0), 262144u);
  task->request_block_by_id_push(0);
  tick();
  struct Row {
    uint32_t block;
    uint32_t len;
    bool kept;
    uint8_t resType;
  };
  const std::vector<Row> rows = {{3, 213568, true, 2},  {3, 262144, false, 2}, {2, 262143, false, 2},
                                 {1, 262144, true, 2},  {4, 262144, false, 2}, {2, 262144, false, 9},
                                 {2, 100, true, 4},     {4, 100, false, 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.block << "/" << r.len << "/" << int(r.resType));
    const size_t puts = task->rigStore->puts.size();
    const size_t stored = task->rigCache->pushOrder.size();
    const size_t pushed = task->rigPublisher->pushes.size();
    receive(r.block, r.len, r.resType);
    EXPECT_EQ(task->rigStore->puts.size(), puts + (r.kept && r.resType == 2 ? 1 : 0));
    EXPECT_EQ(task->rigCache->pushOrder.size(), stored + (r.kept ? 1 : 0));
    EXPECT_EQ(task->rigPublisher->pushes.size(), pushed + (r.kept ? 1 : 0));
  }
  EXPECT_EQ(task->rigCache->blocks[3].size(), 213568u);
  EXPECT_EQ(task->recvTotal, 3u);
}

TEST_F(VodChanTaskTest, ReadyBitsOnlyForTheWindow) {
  make(1000, 200, 200000);
  task->rigCache->held.insert(100);
  task->request_block_by_id_push(100);
  tick();
  ASSERT_EQ(task->loadStart, 100u);
  struct Row {
    uint32_t block;
    uint32_t bits;
  };
  // A stale load 32 blocks on would wrap onto bit 0; one below the window would shift by a
  // negative count.
  const std::vector<Row> rows = {{132, 0}, {99, 0}, {110, 0}, {100, 1}, {103, 9}};
  for (const Row& r : rows) {
    task->rigStore->loaded(r.block);
    EXPECT_EQ(task->readyBits, r.bits) << r.block;
  }
  // A block loaded at the window's end is passed on (both ends count there); one past it not.
  const size_t pushed = task->rigPublisher->pushes.size();
  task->rigStore->loaded(110);
  task->rigStore->loaded(111);
  EXPECT_EQ(task->rigPublisher->pushes.size(), pushed + 1);
}

TEST_F(VodChanTaskTest, AheadLimitAndRoom) {
  make(1000, 200, 200000);
  CVodChanTask::setDownloadAheadLoadMaxBlockNum(20);
  task->loadStart = 30;
  task->loadEnd = 40;
  EXPECT_TRUE(task->canDownloadImmediately(35));
  EXPECT_TRUE(task->canDownloadImmediately(60));
  EXPECT_FALSE(task->canDownloadImmediately(61));
  task->rigCache->room = false;
  EXPECT_TRUE(task->canDownloadImmediately(35));
  EXPECT_FALSE(task->canDownloadImmediately(45));
  CVodChanTask::setDownloadAheadLoadMaxBlockNum(0);
}

TEST_F(VodChanTaskTest, RequestInformationTimelineTable) {
  struct Row {
    uint32_t addrs;
    uint32_t period;
  };
  for (const Row& r : std::vector<Row>{{8, 5000}, {2, 10000}, {0, 20000}}) {
    SCOPED_TRACE(r.addrs);
    tracker.addrs = r.addrs;
    tracker.switches.clear();
    make(0, 0xFFFFFFFFu, 0, 1, 1);
    EXPECT_EQ(task->switchPeriodMs, r.period);
    // The kind starts asking.
    const uint64_t start = clock.ms();
    task->rqxAnswered = 0;
    task->fallbackTimeout.reset();
    task->switchTimeout.reset();
    while (clock.ms() < start + 65000) tick();
    ASSERT_GE(task->requestsSent.size(), 64u);
    for (size_t i = 1; i < task->requestsSent.size(); ++i)
      EXPECT_EQ(task->requestsSent[i] - task->requestsSent[i - 1], 1000u);
    std::vector<uint64_t> fb;
    for (uint64_t t : task->fallbacks) fb.push_back(t - start);
    EXPECT_EQ(fb, (std::vector<uint64_t>{20000, 40000, 60000}));
    // A switch every period; the tick that falls back does nothing else, so its switch
    // comes one tick later.
    std::vector<uint64_t> expected, got;
    for (uint64_t t = r.period; t <= 65000; t += r.period) expected.push_back(t % 20000 != 0 ? t : t + 50);
    for (uint64_t t : tracker.switches) got.push_back(t - start);
    EXPECT_EQ(got, expected);
    // Stopping the play stops the asking.
    task->changePlayState(false);
    const size_t sent = task->requestsSent.size();
    for (int i = 0; i < 60; ++i) tick();
    EXPECT_EQ(task->requestsSent.size(), sent);
    task->force_close();
  }
}

TEST_F(VodChanTaskTest, MetricLockIsNeverTakenFromAReader) {
  make(1000, 10, 10000);
  uint32_t seq = 0, passes = 0;
  CChanMetric* m = task->getLockChanMetric(seq, passes);
  ASSERT_NE(m, nullptr);
  uint32_t seq2 = 0;
  EXPECT_EQ(task->getLockChanMetric(seq2, passes), nullptr);
  // Metric passes come every 3 s; two of them find the reader still there and write nothing.
  m->vodBlock->playBlocks = 777;
  for (int i = 0; i < 130; ++i) tick();
  EXPECT_EQ(m->vodBlock->playBlocks, 777u);
  EXPECT_EQ(task->m_metricLock.load(), 2);
  task->releaseMetric(seq - 1);  // an old loan's end leaves it held
  EXPECT_EQ(task->m_metricLock.load(), 2);
  task->releaseMetric(seq);
  EXPECT_EQ(task->m_metricLock.load(), 0);
  for (int i = 0; i < 60; ++i) tick();
  uint32_t passesNow = 0;
  ASSERT_NE(task->getLockChanMetric(seq, passesNow), nullptr);
  EXPECT_GE(passesNow, 1u);
  EXPECT_EQ(m->vodBlock->playBlocks, 0u);
  task->releaseMetric(seq);
}

TEST_F(VodChanTaskTest, DownSpeedIsMeasuredOrZero) {
  make(1000, 10, 10000);
  clock.advance(500);
  EXPECT_EQ(task->getDownSpeed(), 0u);
  EXPECT_EQ(task->getDownSpeed(), 0u);  // no time passed
  task->request_block_by_id_push(0);
  tick();
  receive(0, 1000);
  receive(1, 1000);
  clock.advance(1950);
  EXPECT_EQ(task->getDownSpeed(), 1000u);
  clock.advance(1000);
  EXPECT_EQ(task->getDownSpeed(), 0u);
}

TEST_F(VodChanTaskTest, PlayHashNamesAndTheEventText) {
  make(0, 0xFFFFFFFFu, 0, 2, 1);
  struct Row {
    const char* text;
    bool ok;
  };
  const std::vector<Row> rows = {
      {"00112233445566778899aabbccddeeff00112233/../../../x", false},
      {"00112233445566778899aabbccddeeff0011223", false},
      {"00112233445566778899aabbccddeeff0011223g", false},
      {"", false},
      {"00112233445566778899aabbccddeeff00112233", true},
  };
  for (const Row& r : rows) EXPECT_EQ(task->setPlayHash(r.text), r.ok) << r.text;
  EXPECT_EQ(task->playHashText(), "00112233445566778899AABBCCDDEEFF00112233");

  // An index that looks like gzip but does not inflate: nothing stored, no event.
  const unsigned char bad[] = {0x1F, 0x8B, 8, 0, 1, 2, 3, 4, 5, 6};
  receive(0, 0, 1);
  StorageObject* obj = block_object(0, sizeof(bad), 1);
  std::memcpy(obj->data->getValueBuf(0, sizeof(bad)), bad, sizeof(bad));
  uint32_t hashV = obj->hashV;
  task->notifyRecvResult(obj, 0, 0, 0, 0);
  free_storage_object(obj, hashV, kStorageOwnerCreator, false);
  EXPECT_TRUE(task->rigCache->indexes.empty());
  EXPECT_TRUE(task->rigPublisher->events.empty());

  // A plain index is stored under the 40 upper-case digits, then event 8197.
  const std::string index = "#EXTM3U\n#EXTINF:10,\na.ts\n";
  obj = block_object(0, uint32_t(index.size()), 3);
  std::memcpy(obj->data->getValueBuf(0, uint32_t(index.size())), index.data(), index.size());
  hashV = obj->hashV;
  task->notifyRecvResult(obj, 0, 0, 0, 0);
  free_storage_object(obj, hashV, kStorageOwnerCreator, false);
  ASSERT_EQ(task->rigCache->indexes.count("00112233445566778899AABBCCDDEEFF00112233"), 1u);
  EXPECT_EQ(task->rigCache->indexes.begin()->second, index);
  ASSERT_EQ(task->rigPublisher->events.size(), 2u);  // the key point, then 8197
  EXPECT_EQ(task->rigPublisher->events[0].code, 8198);
  EXPECT_EQ(task->rigPublisher->events[1].code, 8197);
  EXPECT_EQ(task->rigPublisher->events[1].name, "chan=00112233445566778899AABBCCDDEEFF00112233");
  EXPECT_EQ(task->rigPublisher->events[1].value, "rqxInfoToPlay");

  // A value that would add or override items is left out.
  task->rqxQuery().clear();
  const std::vector<std::pair<const char*, const char*>> items = {
      {"fid", "a&ph=evil:1&cdn=0"}, {"tt", "x=y"}, {"ndisk", "d#1"}, {"fkey", "k\r\nX: 1"}, {"md5", "ok-1.2_3"}};
  for (const auto& kv : items) task->addQueryItem(kv.first, kv.second);
  EXPECT_EQ(task->rqxQuery(), "fid=&tt=&ndisk=&fkey=&md5=ok-1.2_3");
}

TEST_F(VodChanTaskTest, CloseAndShareLife) {
  make(1000, 10, 10000);
  EXPECT_EQ(task->pre_close(), 9);
  task->force_close();
  EXPECT_EQ(task->handle_timeout(nullptr), -1);

  make(1000, 10, 10000);
  task->rigStore->resNums = 3;
  task->changePlayState(false);
  task->onPeerMessage();
  clock.advance(29999);
  EXPECT_FALSE(task->isDeadShare());
  clock.advance(1);
  EXPECT_TRUE(task->isDeadShare());

  make(0, 0xFFFFFFFFu, 0, 1, 1);
  task->changePlayState(false);
  EXPECT_TRUE(task->isDeadShare());
}

TEST_F(VodChanTaskTest, DownloadStatesAndTheRpdIndex) {
  // Downloading without publishing: stored, not published.
  make(1000, 50, 50000);
  task->request_block_by_id_push(0);
  tick();
  task->changeDownState(1);
  receive(1, 1000);
  EXPECT_EQ(task->rigCache->blocks.count(1), 1u);
  EXPECT_TRUE(task->rigPublisher->pushes.empty());
  EXPECT_EQ(task->rigPublisher->pauses, 1);
  // Back to play after the publisher was closed: a new one, resumed.
  task->pre_close();
  task->changeDownState(0);
  ASSERT_NE(task->rigPublisher, nullptr);
  EXPECT_EQ(task->rigPublisher->resumes, 1);
  task->force_close();

  // Background caching moves the window on only when all its blocks are ready.
  make(1000, 50, 50000);
  task->request_block_by_id_push(0);
  tick();
  task->changeDownState(2);
  ASSERT_TRUE(task->isInBackgroundCache());
  ASSERT_TRUE(task->isCanBackgroundDownload());
  ASSERT_EQ(task->loadStart, 0u);
  ASSERT_EQ(task->downEnd, 10u);
  for (uint32_t b = 0; b < 9; ++b) receive(b, 1000);
  task->check_and_request_next_blocks_in_cache();
  EXPECT_EQ(task->loadStart, 0u);
  receive(9, 1000);
  task->check_and_request_next_blocks_in_cache();
  EXPECT_EQ(task->loadStart, 10u);
  EXPECT_EQ(task->loadEnd, 20u);
  EXPECT_EQ(task->rigCache->requested, 10u);
  task->changeDownState(3);
  EXPECT_EQ(task->m_active.load(), 0);
  EXPECT_FALSE(task->isCanBackgroundDownload());
  task->force_close();

  // The cached RPD index goes to the publisher; one without a segment does not.
  make(0, 3, 0, 6);
  const std::string name = task->hashText();
  task->rigCache->indexes[name] = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  EXPECT_EQ(task->pushRpdPlaylist(), 0);
  EXPECT_EQ(task->rigPublisher->playlists, 0);
  task->rigCache->indexes.clear();
  EXPECT_EQ(task->pushRpdPlaylist(), 1);  // nothing cached: nothing to do
  task->force_close();
  make(0, 3, 0, 6, 1);
  EXPECT_EQ(task->pushRpdPlaylist(), 0);  // a request-information task has no index to play

  // Closing waits while the P2P engine is busy and objects are left.
  task->force_close();
  make(1000, 10, 10000);
  task->rigP2P->preCloseDone = 0;
  task->rigStore->resNums = 3;
  EXPECT_EQ(task->pre_close(), 3);
  task->rigP2P->preCloseDone = 1;
  EXPECT_EQ(task->pre_close(), 9);
}

// A manager with a long user account text, as a host may set it.
class LongTextManager : public IVodTaskManager {
 public:
  bool isLeaving() override { return false; }
  void clearUnexcepedTask(IChanTask*) override {}
  unsigned char* getAccountId(uint16_t* length) override {
    *length = 0;
    return nullptr;
  }
  const char* getUserAccountId(uint16_t* length) override {
    *length = uint16_t(psn.size());
    return psn.c_str();
  }
  unsigned char* getSystemAttr(uint16_t* length) override {
    *length = 0;
    return nullptr;
  }
  qz_sock_addr* getLogServerAddr() override { return nullptr; }
  void getChanMetric(CChanMetric&) override {}
  uint32_t foregroundCount() override { return 0; }
  uint32_t peerTotal() override { return 7; }
  bool checkNewPeer(uint32_t, uint32_t, bool) override { return false; }
  std::string psn = std::string(3000, 'p');
};

TEST_F(VodChanTaskTest, RemoteLogLineOnlyInPlayAndBounded) {
  make(1000, 10, 10000);
  LongTextManager manager;
  task->set_manager(&manager);
  uint32_t size = 0;
  char* buf = reinterpret_cast<char*>(task->getMsgSendBuf(size));
  ASSERT_EQ(size, 2048u);
  std::memset(buf, 'Z', size);
  task->changePlayState(false);
  task->build_logsrv_log();
  EXPECT_EQ(buf[0], 'Z');
  task->changePlayState(true);
  task->build_logsrv_log();
  const std::string line(buf, strnlen(buf, size));
  EXPECT_LT(line.size(), 800u);
  EXPECT_NE(line.find("tt=tt1#nd1,peer:[0,7,"), std::string::npos) << line;
  EXPECT_NE(line.find(",load:[4294967295,0],down:[4294967295,0],player:0;pt=MPT;psn=ppp"), std::string::npos) << line;
  EXPECT_EQ(buf[799], 'Z');  // nothing written past the line's room
  task->set_manager(nullptr);
}

}  // namespace
