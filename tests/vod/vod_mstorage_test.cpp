// The VOD memory storage: the 64-slot table and its buckets, the use list and its expiry,
// the load throttle, reads from the disk cache handed to the task or kept, one read and one
// entry per block, failed reads, and loads that outlive their storage.
#include "vod/vod_mstorage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_metric.h"
#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/async_job_mng.h"
#include "runtime/qz_singleton.h"
#include "runtime/select_reactor.h"
#include "tests/p2p/support/fake_chan_task.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cache_rig.h"
#include "vod/i_vod_mstorage_task.h"
#include "vod/vod_file_storage.h"

namespace {

using qztest::drain_vod_jobs;

// Tests change the free figure while a storage is running; SetUp puts it back to 500 because the
// low-memory test leaves it at 10.
std::atomic<uint32_t> g_freeMb{500};
// The metrics test reads these back as memFree, memAvail and memCached, so the order of the three
// outputs matters.
uint32_t fake_figures(uint32_t& f, uint32_t& a, uint32_t& c) {
  f = g_freeMb.load();
  a = 900;
  c = 300;
  return c;
}
uint32_t fake_total() { return 4096; }
const CVodMStorage::MemoryProbe kProbe{fake_figures, fake_total};

// A VOD task as the memory storage sees it.
class RecordingTask : public qztest::FakeChanTask, public IVodMStorageTask {
 public:
  RecordingTask(const uint8_t* hash, uint8_t solution) : FakeChanTask(hash, 9) {
    m_solutionType = solution;
    m_downloadKind = 2;
  }
  void notify_file_loaded(StorageObject* obj) override {
    loaded.push_back(obj->tsIdx);
    // An object may come without data; it is then recorded with an empty string, which keeps
    // loaded and loadedData at the same length.
    uint32_t len = obj->data ? obj->data->getLength() : 0;
    loadedData.emplace_back(obj->data ? reinterpret_cast<const char*>(obj->data->getValueBuf(0, len)) : "", len);
  }
  void asy_notify_load_failed(uint32_t block) override { failed.push_back(block); }
  void addMetricReadBk(uint32_t, uint32_t, uint32_t) override { ++reads; }
  uint32_t getBlockSize() override { return blockSize; }
  uint32_t getBlockCount() override { return blockCount; }
  uint64_t getFileSize() override { return fileSize; }

  std::vector<uint32_t> loaded;
  std::vector<std::string> loadedData;
  std::vector<uint32_t> failed;
  uint32_t reads = 0;
  uint32_t blockSize = 0, blockCount = 0;
  uint64_t fileSize = 0;
};

constexpr uint32_t kSeed = 42;
constexpr uint32_t kBlocks = 100;
constexpr uint32_t kLen = 300;

class VodMStorageTest : public ::testing::Test {
 protected:
  // The order matters: the probe is in place before a storage exists, and the blocks are pushed
  // and drained to disk before the storage under test is built, so its loads find finished files.
  void SetUp() override {
    CVodMStorage::setMemoryProbe(&kProbe);
    g_freeMb = 500;
    ASSERT_EQ(reactor.open(40, 4, "mstore", nullptr), 0);
    fs = CVodFileStorage::instance();
    ASSERT_EQ(fs->set_dir_root(root.c_str()), 1);
    ASSERT_EQ(fs->start_work(&reactor), 1);
    drain_vod_jobs();
    qztest::item_hash(kSeed, hash);
    ASSERT_NE(fs->create_resource(hash, kBlocks, 0, 0, "tt", "nd", 2), nullptr);
    for (uint32_t n = 0; n < kBlocks; ++n) {
      // Leaves one block that the resource counts but the disk lacks, for the tests of missing
      // blocks.
      if (n == 99) continue;  // never stored
      const std::string b = qztest::block_bytes(kSeed, n, kLen);
      fs->pushBlock(hash, n, reinterpret_cast<const uint8_t*>(b.data()), kLen);
    }
    drain_vod_jobs();
    task.reset(new RecordingTask(hash, 2));
    ms.reset(new CVodMStorage());
    ASSERT_EQ(ms->initialize(&reactor, task.get(), task.get()), 0);
  }
  // The storage goes first because it holds pointers to the task and reactor. Draining next runs
  // the load jobs it left behind while the file storage still exists, and the last drain clears
  // what closing the file storage queued.
  void TearDown() override {
    ms.reset();
    drain_vod_jobs();
    fs->close();
    qz_singleton<CVodFileStorage>::destroy();
    drain_vod_jobs();
    CVodMStorage::setMemoryProbe(nullptr);
  }
  // Reads blocks into the table, ten at a time (what staging holds).
  void land(const std::vector<uint32_t>& blocks) {
    for (size_t i = 0; i < blocks.size(); i += CVodMStorage::kStaging) {
      for (size_t j = i; j < blocks.size() && j < i + CVodMStorage::kStaging; ++j)
        ASSERT_EQ(ms->loadBlock(blocks[j], true, false, false, false), 1);
      drain_vod_jobs();
      tick();
    }
  }
  // Calls the timer handler directly in place of the reactor, so a test decides when staged blocks
  // reach the table and when the task hears of loads and failures.
  void tick() { ms->handle_timeout(nullptr); }

  qztest::TempDir tmp;
  // Built from tmp, so it must stay declared after it.
  std::string root = tmp.path() + "/cache/";
  qztest::FakeDiskSizes sizes{200000, 100000, 0};
  qztest::FakeMonoClock clock;
  qz_select_reactor reactor;
  CVodFileStorage* fs = nullptr;
  uint8_t hash[20];
  std::unique_ptr<RecordingTask> task;
  std::unique_ptr<CVodMStorage> ms;
};

TEST_F(VodMStorageTest, BlocksShareBucketsAndAHeadTakesItsSuccessor) {
  // Numbers ten apart fall into the same bucket: the first takes head slot 3, and the other two go
  // to overflow slots from kHeads up.
  land({3, 13, 23});
  EXPECT_EQ(ms->find_slot(3), 3);
  EXPECT_GE(ms->find_slot(13), CVodMStorage::kHeads);
  EXPECT_GE(ms->find_slot(23), CVodMStorage::kHeads);
  EXPECT_EQ(ms->getResNums(), 3u);
  StorageObject* o = ms->object_get(nullptr, 2, 13);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->tsIdx, 13u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(o->data->getValueBuf(0, kLen)), kLen),
            qztest::block_bytes(kSeed, 13, kLen));
  ms->remove_block(3);
  EXPECT_EQ(ms->find_slot(3), CVodMStorage::kNoSlot);
  // A lookup starts at the head slot, so removing the head must pull a successor into it or the
  // rest of the chain could not be found. Either successor is accepted, as the chain's order is
  // not fixed here.
  EXPECT_TRUE(ms->find_slot(13) == 3 || ms->find_slot(23) == 3) << "the next block moved into the head slot";
  EXPECT_NE(ms->object_get(13), nullptr);
  EXPECT_NE(ms->object_get(23), nullptr);
  EXPECT_EQ(ms->getResNums(), 2u);
  EXPECT_EQ(task->reads, 3u);
  EXPECT_TRUE(task->loaded.empty()) << "nothing was asked to be handed over";
}

TEST_F(VodMStorageTest, AFullTableDropsTheLeastRecentlyUsedBlock) {
  std::vector<uint32_t> blocks;
  for (uint32_t b = 0; b < CVodMStorage::kSlots; ++b) blocks.push_back(b);
  land(blocks);
  ASSERT_EQ(ms->getResNums(), 64u);
  // Block 0 is used again, so block 1 is now the least recently used.
  clock.advance(10);
  // object_get counts as a use and renews the block's place in the use list. The 10 ms advance is
  // far below the 2,000 ms expiry, so the later loss of block 1 comes from the full table and not
  // from age.
  ASSERT_NE(ms->object_get(0), nullptr);
  land({70});
  EXPECT_EQ(ms->getResNums(), 64u);
  EXPECT_NE(ms->find_slot(70), CVodMStorage::kNoSlot);
  EXPECT_EQ(ms->find_slot(1), CVodMStorage::kNoSlot);
  EXPECT_NE(ms->find_slot(0), CVodMStorage::kNoSlot);
}

TEST_F(VodMStorageTest, UnusedBlocksExpireAndLowMemoryDropsAll) {
  land({5});
  clock.advance(1000);
  land({6});
  // Block 5 is now 1000 + 999 = 1,999 ms old and block 6 is 999 ms old. Looking up with find_slot
  // does not renew a block; otherwise 5 would survive the next tick.
  clock.advance(999);
  tick();
  EXPECT_NE(ms->find_slot(5), CVodMStorage::kNoSlot) << "used 1,999 ms ago";
  clock.advance(1);
  tick();
  EXPECT_EQ(ms->find_slot(5), CVodMStorage::kNoSlot) << "used 2,000 ms ago";
  EXPECT_NE(ms->find_slot(6), CVodMStorage::kNoSlot);
  land({7});
  g_freeMb = 10;
  // Free memory is sampled once per period, so the new figure takes effect after the clock has
  // moved that far.
  clock.advance(CVodMStorage::kMemoryPeriodMs);
  tick();
  EXPECT_EQ(ms->freeMemory(), 10u);
  EXPECT_EQ(ms->getResNums(), 0u) << "10 MiB free or less: every block goes";
}

TEST_F(VodMStorageTest, LoadsBeyondTwentyInFlightWaitUnlessUrgent) {
  for (uint32_t b = 0; b < 20; ++b) ASSERT_EQ(ms->loadBlock(b, false, false, false, false), 1);
  EXPECT_EQ(ms->loadsInFlight(), 20u);
  // The limit is tested before the new load is counted: 20 is not above 20, so a twenty-first gets
  // in, and the next request finds 21 and is refused.
  EXPECT_EQ(ms->loadBlock(20, false, false, false, false), 1) << "20 in flight admit another";
  EXPECT_EQ(ms->loadsInFlight(), 21u);
  EXPECT_EQ(ms->loadBlock(21, false, false, false, false), 0) << "21 in flight refuse it";
  EXPECT_EQ(ms->refusedLoads(), 1u);
  EXPECT_EQ(ms->loadBlock(21, true, false, false, false), 1) << "unless it is urgent";
  // The 21 admitted loads plus the urgent one; the refused request queued no job.
  EXPECT_EQ(CAsyncJobMng::instance()->count(), 22);
  // 22 loads are more than staging can hold, so a tick between job rounds empties it as they land.
  while (CAsyncJobMng::instance()->count() > 0) {
    CAsyncJobMng::instance()->handle_timeout(nullptr);
    tick();
  }
  EXPECT_EQ(ms->loadsInFlight(), 0u);
}

TEST_F(VodMStorageTest, DiskChecksHandOversAndOneReadPerBlock) {
  // Block 99 is not on disk: without hand-over the request counts as answered.
  EXPECT_EQ(ms->loadBlock(99, false, true, true, false), 1);
  EXPECT_EQ(ms->loadBlock(99, false, true, true, true), 0);
  EXPECT_EQ(CAsyncJobMng::instance()->count(), 0);

  // Two requests and a peer's query for block 8 before it lands: one read, one entry,
  // and the task still gets the block it asked for.
  EXPECT_EQ(ms->loadBlock(8, false, false, true, false), 1);
  EXPECT_EQ(ms->loadBlock(8, false, false, true, true), 1);
  uint32_t q[] = {8, 9, 99}, out[3];
  // Blocks 8 and 9 are on disk and 99 is not, hence two. The limit of 0 lists them without queuing
  // reads, so the count stays at the one job already waiting for block 8.
  EXPECT_EQ(ms->QueryAndLoadReadys(q, 3, 0, out), 2u) << "blocks on disk are listed";
  EXPECT_EQ(CAsyncJobMng::instance()->count(), 1);
  drain_vod_jobs();
  tick();
  // The first request did not ask for the block and the second did; joined in one read, they give
  // one hand-over and one table entry.
  EXPECT_EQ(task->loaded, std::vector<uint32_t>{8});
  EXPECT_EQ(task->loadedData[0], qztest::block_bytes(kSeed, 8, kLen));
  EXPECT_NE(ms->find_slot(8), CVodMStorage::kNoSlot);
  EXPECT_EQ(ms->getResNums(), 1u);
  // A block already in memory is handed over at once, without a read.
  EXPECT_EQ(ms->loadBlock(8, false, true, true, true), 1);
  EXPECT_EQ(task->loaded, (std::vector<uint32_t>{8, 8}));
  EXPECT_EQ(CAsyncJobMng::instance()->count(), 0);
  // A hand-over alone never enters the table.
  EXPECT_EQ(ms->loadBlock(11, false, true, true, true), 1);
  drain_vod_jobs();
  tick();
  EXPECT_EQ(task->loaded.back(), 11u);
  EXPECT_EQ(ms->find_slot(11), CVodMStorage::kNoSlot);

  // Peers' queries: listed in order, reads queued up to the limit.
  uint32_t q2[] = {8, 20, 21, 22, 99, 23}, out2[6];
  // Block 8 is in memory and 20 to 23 are on disk, which makes five, with 99 left out and the
  // order kept. The limit of 2 applies to reads alone: 20 and 21 are queued, 22 and 23 just
  // listed.
  EXPECT_EQ(ms->QueryAndLoadReadys(q2, 6, 2, out2), 5u);
  EXPECT_EQ(std::vector<uint32_t>(out2, out2 + 5), (std::vector<uint32_t>{8, 20, 21, 22, 23}));
  EXPECT_EQ(CAsyncJobMng::instance()->count(), 2);
  EXPECT_EQ(ms->QueryAndLoadReadys(q2, 0, 2, out2), 0u);
  drain_vod_jobs();
  tick();
  EXPECT_NE(ms->find_slot(20), CVodMStorage::kNoSlot);
  EXPECT_NE(ms->find_slot(21), CVodMStorage::kNoSlot);

  // A task whose item the disk cache does not know lists what memory holds only.
  uint8_t other[20];
  // A different seed gives a hash for which no resource was created, and the new storage has
  // nothing in memory, so nothing can be listed.
  qztest::item_hash(kSeed + 1, other);
  RecordingTask stranger(other, 2);
  CVodMStorage ms2;
  ASSERT_EQ(ms2.initialize(&reactor, &stranger, &stranger), 0);
  EXPECT_EQ(ms2.QueryAndLoadReadys(q2, 6, 2, out2), 0u);
}

TEST_F(VodMStorageTest, FailedReadsReachTheDiskCacheAndTheTask) {
  // An MPT item whose block 1 was cut, block 2 grown, block 3 removed after the analysis.
  uint8_t h[20];
  qztest::item_hash(77, h);
  // Four blocks of 1,000 bytes with a total of 3,500 leave 500 for the last one, which is why
  // block 3 is written shorter.
  ASSERT_NE(fs->create_resource(h, 4, 1000, 3500, "t", "n", 1), nullptr);
  for (uint32_t n = 0; n < 4; ++n) {
    const std::string b = qztest::block_bytes(77, n, n == 3 ? 500 : 1000);
    fs->pushBlock(h, n, reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()));
  }
  drain_vod_jobs();
  const std::string hex = qztest::item_hex(77);
  auto file = [&](uint32_t n) { return root + hex + "/" + hex + "_" + std::to_string(n) + ".dat"; };
  // One byte short and one byte long, so the length check is tested on both sides of 1,000.
  qztest::write_bytes(file(1), std::string(999, 'a'));
  qztest::write_bytes(file(2), std::string(1001, 'b'));
  ASSERT_EQ(::unlink(file(3).c_str()), 0);
  RecordingTask mpt(h, 1);
  CVodMStorage store;
  ASSERT_EQ(store.initialize(&reactor, &mpt, &mpt), 0);
  qztest::LogCapture log;
  for (uint32_t n = 0; n < 4; ++n) ASSERT_EQ(store.loadBlock(n, false, false, true, true), 1);
  drain_vod_jobs();
  EXPECT_TRUE(log.contains("fail to check block size in load block tsIdx:2"));
  // A failed read also drops the block from the disk cache's records, so it is no longer offered
  // as local; the intact block 0 stays.
  for (uint32_t n = 1; n < 4; ++n) EXPECT_EQ(fs->isLocalResource(h, n), 0) << "the cache forgets block " << n;
  EXPECT_EQ(fs->isLocalResource(h, 0), 1);
  EXPECT_TRUE(mpt.failed.empty()) << "the task hears of it on the main thread";
  // The jobs only note the failures. This tick passes them to the task, in the order of the reads,
  // together with the block that loaded.
  store.handle_timeout(nullptr);
  EXPECT_EQ(mpt.failed, (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(mpt.loaded, std::vector<uint32_t>{0});
  EXPECT_EQ(mpt.loadedData[0], qztest::block_bytes(77, 0, 1000));
  // The block may be read again once it was stored again.
  const std::string b = qztest::block_bytes(77, 2, 1000);
  fs->pushBlock(h, 2, reinterpret_cast<const uint8_t*>(b.data()), 1000);
  drain_vod_jobs();
  ASSERT_EQ(store.loadBlock(2, false, false, true, true), 1);
  drain_vod_jobs();
  store.handle_timeout(nullptr);
  EXPECT_EQ(mpt.loaded.back(), 2u);
}

TEST_F(VodMStorageTest, LoadsQueuedByAStorageThatIsGoneDoNothing) {
  for (uint32_t b = 30; b < 35; ++b) ASSERT_EQ(ms->loadBlock(b, true, false, false, true), 1);
  // Five jobs are still queued when the storage goes. They must notice this when they run and
  // touch neither the storage nor the task.
  ms.reset();
  drain_vod_jobs();
  EXPECT_TRUE(task->loaded.empty());
  // A closed storage ignores what lands and its timer idles.
  ms.reset(new CVodMStorage());
  ASSERT_EQ(ms->initialize(&reactor, task.get(), task.get()), 0);
  ASSERT_EQ(ms->loadBlock(36, true, false, false, true), 1);
  // Closing leaves the object alive with a load still queued: the landed block is dropped and the
  // timer returns 0, which keeps it registered. It takes clean() to make the handler return -1.
  ms->close(0);
  drain_vod_jobs();
  EXPECT_EQ(ms->handle_timeout(nullptr), 0);
  EXPECT_TRUE(task->loaded.empty());
  ms->clean();
  EXPECT_EQ(ms->handle_timeout(nullptr), -1) << "a cleaned storage removes its timer";
}

TEST_F(VodMStorageTest, AFullStagingAreaFailsAWaitingReadAfterTwoSeconds) {
  // Ten blocks land in staging and stay there (no tick takes them over).
  for (uint32_t b = 40; b < 50; ++b) ASSERT_EQ(ms->loadBlock(b, true, false, false, false), 1);
  drain_vod_jobs();
  EXPECT_EQ(ms->stagedCount(), 10u);
  // A non-urgent read without hand-over is dropped at once.
  ASSERT_EQ(ms->loadBlock(50, false, false, false, false), 1);
  drain_vod_jobs();
  tick();
  EXPECT_TRUE(task->failed.empty());
  EXPECT_EQ(ms->find_slot(50), CVodMStorage::kNoSlot);
  for (uint32_t b = 40; b < 50; ++b) EXPECT_NE(ms->find_slot(b), CVodMStorage::kNoSlot);
  // The tick above emptied staging into the table, so ten more loads are needed to fill it again.
  for (uint32_t b = 60; b < 70; ++b) ASSERT_EQ(ms->loadBlock(b, true, false, false, false), 1);
  drain_vod_jobs();
  // An urgent one waits in steps of 100 ms for at most 2,000 ms, then fails.
  ASSERT_EQ(ms->loadBlock(51, true, false, false, true), 1);
  std::atomic<bool> done{false};
  // No tick frees a place while this thread is in drain_vod_jobs, so the wait can end only by the
  // fake clock, which needs a thread of its own. At 100 ms for every 5 ms slept, 2,000 ms pass
  // after 20 rounds, about 0.1 s of real time.
  std::thread advance([&] {
    while (!done.load()) {
      clock.advance(100);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  drain_vod_jobs();
  // The clock thread is stopped and joined before the tick, so time stands still while the staged
  // blocks and the failure are taken over.
  done = true;
  advance.join();
  tick();
  EXPECT_EQ(task->failed, std::vector<uint32_t>{51});
  EXPECT_NE(ms->find_slot(60), CVodMStorage::kNoSlot);
}

TEST_F(VodMStorageTest, HandlersHearOfBlocksWithDataAndMetricsShowMemory) {
  struct Heard {
    std::vector<uint32_t> blocks;
  } a, b;
  // The context pointer carries the record to fill, since a lambda used as a plain function
  // pointer cannot capture anything.
  auto onA = [](STA_MSG* m, void* c) {
    static_cast<Heard*>(c)->blocks.push_back(m->obj->tsIdx);
    return 0;
  };
  auto onB = [](STA_MSG* m, void* c) {
    // Adds 1000 so that a block heard through this handler cannot be mistaken for one heard
    // through onA: block 12 shows up as 1012.
    static_cast<Heard*>(c)->blocks.push_back(m->obj->tsIdx + 1000);
    return 0;
  };
  // Blocks stored with putAndUpdate are announced to handlers registered under 2; the one under 1
  // stays silent until notifyMessage is called directly.
  ASSERT_EQ(ms->register_handler(2, onA, &a), 0);
  ASSERT_EQ(ms->register_handler(1, onB, &b), 0);
  StorageObject* obj = create_storage_object(hash, hash, kStorageOwnerCreator, 8);
  obj->tsIdx = 12;
  EXPECT_EQ(ms->putAndUpdate(obj), 0);
  EXPECT_TRUE(a.blocks.empty()) << "an object without data is announced to nobody";
  obj->data = new CObjectValue();
  obj->data->setLength(10, true);
  // The same object is announced now that it has data. The caller keeps ownership: the test goes
  // on using obj and frees it itself.
  ms->putAndUpdate(obj);
  EXPECT_EQ(a.blocks, std::vector<uint32_t>{12});
  EXPECT_TRUE(b.blocks.empty()) << "the index handler hears no blocks";
  EXPECT_EQ(ms->getResNums(), 0u) << "downloaded blocks are not kept";
  STA_MSG m{3, obj};
  // The handler passed as second argument is left out, so a sender does not hear its own message;
  // onB receives it and onA stays at one block.
  ms->notifyMessage(&m, onA);
  EXPECT_EQ(a.blocks.size(), 1u);
  EXPECT_EQ(b.blocks, std::vector<uint32_t>{1012});
  free_storage_object(obj, obj->hashV, kStorageOwnerCreator, true);

  CChanMetric metric(0);
  VodMetricBlock vb;
  std::memset(&vb, 0, sizeof vb);
  metric.vodBlock = &vb;
  ms->getChanMetric(metric);
  EXPECT_EQ(vb.memTotal, 4096u);
  EXPECT_EQ(vb.memFree, 500u);
  EXPECT_EQ(vb.memLeftHigh, 500u);
  EXPECT_EQ(vb.memAvail, 900u);
  EXPECT_EQ(vb.memCached, 300u);
  // vb is declared after metric and is destroyed before it, so the pointer is cleared first.
  metric.vodBlock = nullptr;
  char text[64];
  // The text is 26 characters long and would fit into 33 bytes, yet the call returns 0: it asks
  // for more room than the text needs.
  EXPECT_EQ(ms->build_logsrv_log(text, 33), 0u);
  ASSERT_GT(ms->build_logsrv_log(text, sizeof text), 0u);
  EXPECT_STREQ(text, "memory:[500,4096,900,300];");
  EXPECT_NE(ms->generationId(), 0u);
}

}  // namespace
