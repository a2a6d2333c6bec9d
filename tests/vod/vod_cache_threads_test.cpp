// ctest-labels: tsan
// The disk cache and memory storages with a real comm thread running their jobs while the
// main thread stores, loads, reads records, changes states and closes storages and the
// cache itself with jobs still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/async_job_mng.h"
#include "runtime/qz_singleton.h"
#include "runtime/select_reactor.h"
#include "tests/p2p/support/fake_chan_task.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cache_rig.h"
#include "vod/i_vod_mstorage_task.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_mstorage.h"

namespace {

// One object plays both roles a storage needs, the channel task and the storage task, so
// initialize below gets the same pointer twice. The counters are plain integers, so two threads
// touching one without a lock between them would show up as a race under tsan.
class CountingTask : public qztest::FakeChanTask, public IVodMStorageTask {
 public:
  explicit CountingTask(const uint8_t* hash) : FakeChanTask(hash, 3) {
    m_solutionType = 2;
    m_downloadKind = 1;
  }
  void notify_file_loaded(StorageObject* obj) override {
    ++loaded;
    // A load reported as done but carrying no bytes is counted apart. The null test comes first
    // because getLength is called through the same pointer.
    if (obj->data == nullptr || obj->data->getLength() == 0) ++empty;
  }
  void asy_notify_load_failed(uint32_t) override { ++failed; }
  void addMetricReadBk(uint32_t, uint32_t, uint32_t) override {}
  uint32_t getBlockSize() override { return 0; }
  uint32_t getBlockCount() override { return 0; }
  uint64_t getFileSize() override { return 0; }
  uint32_t loaded = 0, empty = 0, failed = 0;
};

// The comm thread's job tick, as the engine runs it.
class CommThread {
 public:
  CommThread()
      : thread_([this] {
          while (!stop_.load()) {
            CAsyncJobMng::instance()->handle_timeout(nullptr);
            std::this_thread::sleep_for(std::chrono::microseconds(300));
          }
        }) {}
  // The flag is set before the join, otherwise the loop would never end. A std::thread destroyed
  // while still joinable would terminate the process.
  ~CommThread() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Declared before thread_ because members are built in this order: the new thread reads the flag
  // at once.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(VodCacheThreads, JobsRunBesideTheMainThreadAndOutliveTheirOwnersSafely) {
  qztest::TempDir tmp;
  const std::string root = tmp.path() + "/cache/";
  qztest::FakeDiskSizes sizes(200000, 100000, 0);
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(40, 2, "threads", nullptr), 0);
  CVodFileStorage* fs = CVodFileStorage::instance();
  ASSERT_EQ(fs->set_dir_root(root.c_str()), 1);
  // Held by pointer so that the thread can be stopped at a chosen point, after the cache and the
  // storages are gone.
  std::unique_ptr<CommThread> comm(new CommThread());
  ASSERT_EQ(fs->start_work(&reactor), 1);

  constexpr uint32_t kItems = 4, kBlocks = 30;
  uint8_t hashes[kItems][20];
  // Declared before the storages that get raw pointers to them, so on leaving the scope the
  // storages are destroyed first.
  std::vector<std::unique_ptr<CountingTask>> tasks;
  std::vector<std::unique_ptr<CVodMStorage>> stores;
  for (uint32_t i = 0; i < kItems; ++i) {
    qztest::item_hash(900 + i, hashes[i]);
    ASSERT_NE(fs->create_resource(hashes[i], kBlocks, 0, 0, "t", "d", 2), nullptr);
    tasks.emplace_back(new CountingTask(hashes[i]));
    stores.emplace_back(new CVodMStorage());
    ASSERT_EQ(stores.back()->initialize(&reactor, tasks.back().get(), tasks.back().get()), 0);
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  uint32_t round = 0;
  bool allStored = false;
  // At least 200 rounds: loads, record writes and takeovers keep racing once all is stored.
  while ((!allStored || round < 200) && std::chrono::steady_clock::now() < deadline) {
    ++round;
    // Taken as true until one missing block clears it, so the round counts only when all 4 x 30
    // blocks are found stored.
    allStored = true;
    for (uint32_t i = 0; i < kItems; ++i) {
      for (uint32_t n = 0; n < kBlocks; ++n) {
        if (fs->isLocalResource(hashes[i], n)) {
          // Loads of stored blocks race their writes of other blocks.
          if (stores[i] && round % 8 == 0) stores[i]->loadBlock(n, n % 3 == 0, true, true, n % 2 == 0);
          continue;
        }
        allStored = false;
        // Pushes happen in rounds 1, 5, 9 and so on, which leaves three rounds for queued writes
        // before a still missing block is pushed again.
        if (round % 4 != 1) continue;
        // Lengths differ by block, 2000 bytes for block 0 up to 2029 for block 29.
        const std::string b = qztest::block_bytes(900 + i, n, 2000 + n);
        fs->pushBlock(hashes[i], n, reinterpret_cast<const uint8_t*>(b.data()), static_cast<uint32_t>(b.size()));
      }
      if (stores[i]) stores[i]->handle_timeout(nullptr);
      MFileResNode* list[8];
      uint32_t got = fs->get_resources(list, 8, 1, true);
      // The records stay owned by the cache, so their fields are read only between lock and
      // unlock.
      fs->lock();
      for (uint32_t k = 0; k < got; ++k) EXPECT_LE(list[k]->readyBlocks, list[k]->blockCount);
      fs->unlock();
      // Round 5 sets state 1, round 10 sets state 0, and so on in turn.
      if (round % 5 == 0) fs->change_resource_state(hashes[i], round % 2 ? 1 : 0);
    }
    fs->handle_timeout(nullptr);
    // One storage goes away with its loads still queued.
    if (round == 3 && stores[1]) {
      // The reset leaves a null entry, which is why the loop tests stores[i] before using it. The
      // task of this storage stays alive to the end of the test.
      for (uint32_t n = 0; n < kBlocks; ++n) stores[1]->loadBlock(n, true, false, false, true);
      stores[1].reset();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_TRUE(allStored) << "every block was stored within 20 s";
  if (!allStored) {
    fs->lock();
    for (uint32_t i = 0; i < kItems; ++i) {
      MFileResNode* r = fs->get_resource(hashes[i]);
      std::printf("item %u ready %u pending %u jobs %d\n", i, r->readyBlocks, r->pendingSet.count(true, 0, kBlocks),
                  CAsyncJobMng::instance()->count());
    }
    fs->unlock();
  }
  for (uint32_t i = 0; i < kItems; ++i) EXPECT_EQ(tasks[i]->empty, 0u);
  // The cache goes while the comm thread still has its jobs.
  for (uint32_t i = 0; i < kItems; ++i) fs->change_resource_state(hashes[i], 1);
  // The order is the point of the test: the cache closes and is destroyed first, then the
  // storages, while the comm thread still ticks. Only after that thread is joined does the test
  // drain the jobs, so the two do not work on the queue together.
  fs->close();
  qz_singleton<CVodFileStorage>::destroy();
  for (auto& s : stores) s.reset();
  comm.reset();
  qztest::drain_vod_jobs();
}

}  // namespace
