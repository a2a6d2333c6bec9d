// The VOD disk cache at run time: block writes with their space rules and events, the
// bookkeeping of runs and counts, state changes, the eviction order, the analysis at start
// and its merge, the reports, and jobs that outlive their cache.
#include "vod/vod_file_storage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/chan_metric.h"
#include "runtime/alloc.h"
#include "runtime/async_job_mng.h"
#include "runtime/select_reactor.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cache_rig.h"
#include "vod/vod_cache_files.h"

namespace {

using qztest::drain_vod_jobs;

// The fake clock starts here and every age and last visit below is counted from it, so the results
// do not depend on the day the tests run.
constexpr uint64_t kNow = 1800000000;

// Held by the sink and by events(), because the list is shared outside the fixture.
std::mutex g_eventsMu;
std::vector<std::string> g_events;
// The sink is set through a static call and has no link to a fixture, so it writes to a global
// list. An event becomes "code:name", for example "8194:autoCache"; a null name becomes empty text
// and the third argument is dropped.
void record_event(int code, const char* name, const char*) {
  std::lock_guard<std::mutex> g(g_eventsMu);
  g_events.push_back(std::to_string(code) + ":" + (name ? name : ""));
}

// Runs a real cache over a temporary directory with faked disk sizes and a faked clock. The tests
// count on queued work running inside drain_vod_jobs, so what stands before a drain is the state
// with the writes still pending.
class VodFileStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reactor has to be open before start_work is handed its address.
    ASSERT_EQ(reactor.open(40, 4, "fstore", nullptr), 0);
    CVodFileStorage::setEventSink(record_event);
    // The list is global, so events of an earlier test would still be in it.
    g_events.clear();
    fs.reset(new CVodFileStorage());
    // The root must be set before start_work. It ends in a slash, which blockFile also counts on
    // when it joins paths.
    ASSERT_EQ(fs->set_dir_root(root.c_str()), 1);
    ASSERT_EQ(fs->start_work(&reactor), 1);
    // start_work only begins the analysis; analysed() turns true once its jobs have run.
    drain_vod_jobs();
    ASSERT_TRUE(fs->analysed());
  }
  // The cache goes first, then the jobs it left are run so that none of them reaches the next
  // test. The sink is removed last, after everything that could still report an event.
  void TearDown() override {
    if (fs) fs->close();
    fs.reset();
    drain_vod_jobs();
    CVodFileStorage::setEventSink(nullptr);
  }

  // A fresh cache object over the same root, analysed.
  void restart() {
    // The old cache is gone and its jobs are run before the new one starts. The root is not set
    // again, because it is kept for the process and not for the object.
    fs->close();
    fs.reset();
    drain_vod_jobs();
    fs.reset(new CVodFileStorage());
    ASSERT_EQ(fs->start_work(&reactor), 1);
    drain_vod_jobs();
  }

  // The defaults describe an item without a block size or total; MPT tests pass solution 1 with
  // both. The record belongs to the cache, so the tests do not free it and take fs->lock() around
  // direct access to its fields.
  MFileResNode* item(uint32_t seed, uint32_t count, uint8_t solution = 2, uint32_t blockSize = 0, uint64_t total = 0) {
    uint8_t h[20];
    qztest::item_hash(seed, h);
    return fs->create_resource(h, count, blockSize, total, "tt", "nd", solution);
  }
  // Asks the cache's own view of the block. Tests that also care about the disk check blockFile
  // separately, since the two can differ.
  bool stored(uint32_t seed, uint32_t n) {
    uint8_t h[20];
    qztest::item_hash(seed, h);
    return fs->isLocalResource(h, n) == 1;
  }
  // Only hands the block over; the file appears after a drain. The bytes here are gone when the
  // function returns, so the later write cannot depend on this buffer.
  void push(uint32_t seed, uint32_t n, uint32_t len) {
    uint8_t h[20];
    qztest::item_hash(seed, h);
    const std::string b = qztest::block_bytes(seed, n, len);
    fs->pushBlock(h, n, reinterpret_cast<const uint8_t*>(b.data()), len);
  }
  // An item has its own directory named by its hash in hex, and a block file repeats that name:
  // root, HEX, then HEX_5.dat for block 5.
  std::string blockFile(uint32_t seed, uint32_t n) {
    const std::string hex = qztest::item_hex(seed);
    return root + hex + "/" + hex + "_" + std::to_string(n) + ".dat";
  }
  std::vector<std::string> events() {
    std::lock_guard<std::mutex> g(g_eventsMu);
    return g_events;
  }

  // Member order matters: root is built from tmp, and because destruction runs backwards, the
  // cache goes before the reactor, the fakes and the directory it uses.
  qztest::TempDir tmp;
  std::string root = tmp.path() + "/cache/";
  // The second value is the free space and the third the use per item directory, both in MiB, as
  // in the later calls of sizes.set.
  qztest::FakeDiskSizes sizes{200000, 100000, 0};
  qztest::FakeWallClock wall{kNow};
  qz_select_reactor reactor;
  std::unique_ptr<CVodFileStorage> fs;
};

// With a quota of 1,024 MiB, a use of 2,000 stops automatic blocks but not user cached ones. MPT
// items are exempt for blocks 0 to 19 and for their last block, yet even those need free space, as
// the row with 10 MiB shows.
TEST_F(VodFileStorageTest, BlockWritesFollowTheSpaceRules) {
  struct Case {
    const char* what;
    uint8_t cacheType;
    bool mpt;
    uint32_t block;
    uint32_t freeMib;
    uint32_t usedMib;  // per item directory: the automatic cache's use
    bool stored;
    const char* event;  // "" none
    int spaceFlag;      // after the write; -1 unchanged
  } cases[] = {
      {"automatic, room", 0, false, 5, 100000, 0, true, "", 1},
      {"automatic over its quota", 0, false, 5, 100000, 2000, false, "8194:autoCache", 0},
      {"automatic at the free-space floor", 0, false, 5, 50, 0, false, "8194:autoCache", 0},
      {"MPT preload block over the quota", 0, true, 0, 100000, 2000, true, "", 1},
      {"MPT block 19 over the quota", 0, true, 19, 100000, 2000, true, "", 1},
      {"MPT block 20 over the quota", 0, true, 20, 100000, 2000, false, "8194:autoCache", 0},
      {"MPT last block over the quota", 0, true, 29, 100000, 2000, true, "", 1},
      {"MPT preload block with 10 MiB free", 0, true, 0, 10, 0, false, "8195:leftCache", -1},
      {"user cache over the automatic quota", 1, false, 5, 100000, 2000, true, "", 1},
      {"user cache at the free-space floor", 1, false, 5, 50, 0, false, "8195:userCache", 0},
      {"user cache with 11 MiB free and a floor of 10", 1, false, 5, 11, 0, true, "", 1},
      {"unknown cache type", 2, false, 5, 100000, 0, false, "", -1},
  };
  uint32_t seed = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new seed gives each row an item of its own, so no block stored by an earlier row can be
    // found.
    ++seed;
    // The row's text picks the floor, so rewording "floor of 10" changes the case. Zero does not
    // mean no floor: the rows with 50 MiB free are refused under it, while 11 MiB passes with a
    // floor of 10.
    fs->set_min_free_storage_size(std::strstr(c.what, "floor of 10") ? 10 : 0);
    // The MPT item has 30 blocks of 1,000 bytes and a total of 29,500, so block 29 holds 29,500 -
    // 29 * 1,000 = 500 bytes. The push below must use that length, since an MPT block of another
    // length is refused.
    MFileResNode* r = c.mpt ? item(seed, 30, 1, 1000, 29500) : item(seed, 30);
    ASSERT_NE(r, nullptr);
    fs->lock();
    r->cacheType = c.cacheType;
    fs->unlock();
    sizes.set(200000, c.freeMib, c.usedMib);
    // Brings the fake's new figures into the cache before the push is judged by them.
    fs->refresh_sizes();
    EXPECT_EQ(fs->allowedSize(), 1024u) << "an unset quota percent allows 1,024 MiB";
    // A known flag before the write shows whether the write changed it.
    int before = c.spaceFlag == 0 ? 1 : 0;
    if (c.spaceFlag == -1) before = fs->getSpaceFlag();
    g_events.clear();
    push(seed, c.block, c.mpt ? (c.block == 29 ? 500 : 1000) : 700);
    drain_vod_jobs();
    EXPECT_EQ(stored(seed, c.block), c.stored);
    // The cache's view and the disk must agree: a refused block leaves no file, for which
    // file_mode gives -1.
    EXPECT_EQ(qztest::file_mode(blockFile(seed, c.block)) >= 0, c.stored);
    std::vector<std::string> want;
    if (c.event[0] != '\0') want.push_back(c.event);
    EXPECT_EQ(events(), want);
    if (c.spaceFlag >= 0) {
      EXPECT_EQ(fs->getSpaceFlag(), c.spaceFlag);
    } else {
      EXPECT_EQ(fs->getSpaceFlag(), before);
    }
    uint8_t h[20];
    qztest::item_hash(seed, h);
    // Takes the item and its directory away so that its use does not weigh on the next row.
    fs->remove_chan_node_and_data(h);
    drain_vod_jobs();
  }
}

// The result is the percent of used plus free space. 10% of 10,000 gives 1,000 and stays below
// 1,024, so 1,024 is no lower limit; it replaces a result of zero, as with 1% of 50. 255% of
// 0xF0000000 does not fit 32 bits and is held at the largest value.
TEST_F(VodFileStorageTest, QuotaIsAPercentOfUsedAndFreeSpaceWithoutOverflow) {
  struct Case {
    uint8_t percent;
    uint32_t freeMib;
    uint32_t allowed;
  } cases[] = {
      {0, 5000, 1024}, {10, 10000, 1000}, {50, 3000, 1500}, {255, 0xF0000000u, 0xFFFFFFFFu}, {1, 50, 1024},
  };
  for (const Case& c : cases) {
    fs->set_max_storage_size_percent(c.percent);
    sizes.set(200000, c.freeMib, 0);
    fs->refresh_sizes();
    EXPECT_EQ(fs->allowedSize(), c.allowed) << int(c.percent) << "% of " << c.freeMib;
  }
}

TEST_F(VodFileStorageTest, RunsAndCountsFollowEachBlockOnce) {
  MFileResNode* r = item(1, 10);
  ASSERT_NE(r, nullptr);
  // Blocks 4 and 6 do not touch, which makes two runs. Block 5 then closes the gap, and 4 to 6
  // become one run.
  push(1, 4, 100);
  push(1, 6, 100);
  drain_vod_jobs();
  fs->lock();
  EXPECT_EQ(r->areaNums, 2);
  fs->unlock();
  // Two hand-overs of one block before its write runs: one write, counted once.
  push(1, 5, 100);
  push(1, 5, 100);
  drain_vod_jobs();
  fs->lock();
  EXPECT_EQ(r->areaNums, 1) << "block 5 joined two runs";
  EXPECT_EQ(r->readyBlocks, 3);
  EXPECT_EQ(r->pushedBlocks, 3);
  EXPECT_EQ(r->downLen, 300u);
  EXPECT_EQ(r->recordSaved, 1);
  fs->unlock();
  push(1, 5, 100);  // already stored: nothing queued
  EXPECT_EQ(CAsyncJobMng::instance()->count(), 0);

  // Block 5 vanished from the disk: a failed read splits the run again and the counts drop.
  ASSERT_EQ(::unlink(blockFile(1, 5).c_str()), 0);
  uint8_t h[20];
  qztest::item_hash(1, h);
  // The failed load is what tells the cache that the file is gone. Taking 5 out of the run 4 to 6
  // leaves 4 and 6 alone, so there are two runs again and both counts fall from 3 to 2.
  fs->notify_load_result(h, 5, false);
  fs->lock();
  EXPECT_EQ(r->areaNums, 2);
  EXPECT_EQ(r->readyBlocks, 2);
  EXPECT_EQ(r->pushedBlocks, 2);
  EXPECT_EQ(r->recordSaved, 0) << "the next stored block rewrites the record";
  EXPECT_EQ(r->blockSet.get_bit(5), 0);
  fs->unlock();
  EXPECT_EQ(fs->isLocalResource(h, 5), 0);
  // A block 0 of a one-block item opens one run.
  MFileResNode* single = item(2, 1);
  // The only block is both first and last, so the run logic has no neighbour on either side to
  // look at.
  push(2, 0, 10);
  drain_vod_jobs();
  fs->lock();
  EXPECT_EQ(single->areaNums, 1);
  fs->unlock();
}

TEST_F(VodFileStorageTest, AFailedWriteNeverMarksTheBlock) {
  ASSERT_NE(item(3, 4), nullptr);
  // Block 0 is stored first so that the item's directory exists; mkdir makes one level only and
  // could not create the blocking name without it.
  push(3, 0, 64);
  drain_vod_jobs();
  ASSERT_TRUE(stored(3, 0));
  // The temporary name of block 1 is taken by a directory: the write cannot happen.
  ASSERT_EQ(::mkdir((blockFile(3, 1) + ".tmp").c_str(), 0700), 0);
  qztest::LogCapture log;
  push(3, 1, 64);
  drain_vod_jobs();
  EXPECT_FALSE(stored(3, 1));
  EXPECT_EQ(qztest::file_mode(blockFile(3, 1)), -1);
  EXPECT_TRUE(log.contains("async save block,fail to save bk!tsIdx:1,result:9"));
  // It may be handed over again once the disk allows it.
  ::rmdir((blockFile(3, 1) + ".tmp").c_str());
  // A failed write must also drop the block's pending mark, or this second push would be taken for
  // a duplicate and queue nothing.
  push(3, 1, 64);
  drain_vod_jobs();
  EXPECT_TRUE(stored(3, 1));
  EXPECT_EQ(qztest::read_text(blockFile(3, 1)), qztest::block_bytes(3, 1, 64));
  EXPECT_EQ(qztest::file_mode(blockFile(3, 1)), 0600);
  // An MPT block of the wrong length is never stored.
  ASSERT_NE(item(4, 3, 1, 4096, 10000), nullptr);
  // 10,000 bytes in blocks of 4,096 leave 10,000 - 2 * 4,096 = 1,808 for block 2. The first push
  // is too long for the last block and the second too short for a middle one. The third fits, and
  // the refusal before it must not stand in its way.
  push(4, 2, 4096);
  push(4, 1, 1808);
  push(4, 2, 1808);
  drain_vod_jobs();
  EXPECT_FALSE(stored(4, 1));
  EXPECT_TRUE(stored(4, 2));
}

// A result of 1 means the item stays, 0 that it goes with its directory. Closing keeps an
// automatic item from 20 blocks on and a user cached one from the first; after a request, only the
// cache type decides. A kept item does not always get its record written.
TEST_F(VodFileStorageTest, ClosingKeepsOrRemovesAnItemByItsBlocksAndCacheType) {
  struct Case {
    const char* what;
    uint8_t state;
    uint8_t cacheType;
    uint32_t ready;
    int result;
    bool recordWritten;
  } cases[] = {
      {"closed automatic item with 19 blocks", 2, 0, 19, 0, false},
      {"closed automatic item with 20 blocks", 2, 0, 20, 1, true},
      {"closed user item with 1 block", 2, 1, 1, 1, true},
      {"closed after a request, automatic", 3, 0, 25, 0, false},
      {"closed after a request, user", 3, 1, 25, 1, false},
      {"sharing", 1, 0, 1, 1, true},
      {"in play", 0, 0, 1, 1, false},
  };
  uint32_t seed = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++seed;
    MFileResNode* r = item(seed, 40);
    // Blocks of 16 bytes are enough, because the rule looks at how many are ready and not at their
    // size.
    for (uint32_t n = 0; n < c.ready; ++n) push(seed, n, 16);
    drain_vod_jobs();
    fs->lock();
    r->cacheType = c.cacheType;
    fs->unlock();
    const std::string hex = qztest::item_hex(seed);
    // The record saved with the first blocks is deleted below, so a record found after the state
    // change was written by that change.
    const std::string inf = root + hex + "/" + hex + ".inf";
    ::unlink(inf.c_str());
    // Moves the clock by the row's seed so that the new last visit cannot be mistaken for an older
    // one. For seed 202 the record must hold kNow + 197, five seconds before the clock.
    wall.set(kNow + seed);
    uint8_t h[20];
    qztest::item_hash(seed, h);
    EXPECT_EQ(fs->change_resource_state(h, c.state), c.result);
    drain_vod_jobs();
    EXPECT_EQ(fs->get_resource(h) != nullptr, c.result == 1);
    EXPECT_EQ(qztest::file_mode(root + hex) >= 0, c.result == 1);
    EXPECT_EQ(qztest::file_mode(inf) >= 0, c.recordWritten);
    if (c.result == 1 && c.state != 0) {
      EXPECT_EQ(fs->get_visit_internal(h), 5) << "lastVisit lies 5 s back";
    }
    if (c.recordWritten) {
      MFileResNode back;
      // Reads the record from the disk, which proves the new last visit was saved and not only set
      // in memory.
      ASSERT_TRUE(CVodCacheFiles::readRecord(root.c_str(), hex.c_str(), back));
      EXPECT_EQ(back.lastVisit, kNow + seed - 5);
    }
  }
  EXPECT_EQ(fs->change_resource_state(nullptr, 2), 0);
}

TEST_F(VodFileStorageTest, EvictionOrderWithQuotaFloorAndTheWatchedItem) {
  struct Item {
    const char* name;
    uint8_t vodType;
    uint8_t state;
    uint8_t cacheType;
    uint32_t ageSec;
    uint16_t ready;
    uint16_t count;
    uint16_t areas;
  };
  // Created in this order, so the list runs from the last one to the first.
  const std::vector<Item> items = {
      {"watched, old and empty", 0, 0, 0, 40 * 86400, 0, 100, 300},
      {"user cached, old", 0, 1, 1, 40 * 86400, 0, 100, 300},
      {"VOD sharing, fresh, half, 30 runs (2000)", 0, 1, 0, 3600, 50, 100, 30},
      {"VOD closed, 2 days, 1%, one run (1200)", 0, 2, 0, 2 * 86400, 1, 100, 1},
      {"VOD closed after request, 10 days, 95%, 200 runs (1000), behind", 0, 3, 0, 10 * 86400, 95, 100, 200},
      {"VOD closed after request, 10 days, 95%, 200 runs (1000), in front", 0, 3, 0, 10 * 86400, 95, 100, 200},
      {"catch-up closed, fresh, complete (3000)", 1, 2, 0, 3600, 10, 10, 1},
      {"catch-up sharing, expired (0)", 1, 1, 0, 8 * 86400, 10, 10, 1},
      {"catch-up sharing, visited in the future (3000)", 1, 1, 0, 0, 10, 10, 1},
  };
  // Catch-up items go before VOD items even when worth more: 3000 leaves before 1000. Within a
  // kind the lowest value goes first. The watched item and the user cached one are missing here
  // because they must survive, however old and empty they are.
  const std::vector<std::string> expected = {
      "catch-up sharing, expired (0)",
      // Equal values: the one nearer the front of the list goes first.
      "catch-up sharing, visited in the future (3000)",
      "catch-up closed, fresh, complete (3000)",
      "VOD closed after request, 10 days, 95%, 200 runs (1000), in front",
      "VOD closed after request, 10 days, 95%, 200 runs (1000), behind",
      "VOD closed, 2 days, 1%, one run (1200)",
      "VOD sharing, fresh, half, 30 runs (2000)",
  };
  // A single directory of 1,100 MiB is already over the 1,024 allowed, and the fake free space
  // stays at 50, so the first two pressures never ease and empty the list of everything evictable.
  // The third has 11 + 9 = 20 items and ends after one eviction.
  struct Pressure {
    const char* what;
    uint32_t freeMib;
    uint32_t usedPerDir;
    uint32_t padding;  // extra sharing items that are never the cheapest
  } pressures[] = {{"quota", 100000, 1100, 0}, {"free-space floor", 50, 0, 0}, {"20 items", 100000, 0, 11}};
  for (const Pressure& p : pressures) {
    SCOPED_TRACE(p.what);
    restart();
    uint32_t seed = 300;
    std::vector<std::pair<std::string, uint32_t>> seeds;
    for (uint32_t i = 0; i < p.padding; ++i) {
      MFileResNode* r = item(++seed, 10);
      fs->lock();
      // Padding counts towards the 20 items but is user cached, which keeps it from being chosen.
      r->state = 1, r->lastVisit = kNow, r->readyBlocks = 10, r->areaNums = 1, r->cacheType = 1;
      fs->unlock();
    }
    for (const Item& it : items) {
      MFileResNode* r = item(++seed, it.count);
      fs->lock();
      r->resVodType = it.vodType;
      r->state = it.state;
      r->cacheType = it.cacheType;
      // An age of 0 stands for a visit one hour ahead of the clock, which tests that a negative
      // age does not count as expired.
      r->lastVisit = it.ageSec == 0 ? kNow + 3600 : static_cast<uint32_t>(kNow - it.ageSec);
      r->readyBlocks = it.ready;
      r->areaNums = it.areas;
      fs->unlock();
      seeds.emplace_back(it.name, seed);
    }
    sizes.set(200000, p.freeMib, p.usedPerDir);
    fs->refresh_sizes();
    std::vector<std::string> order;
    // More rounds than there are items, so the later ones also show that the protected items stay
    // under lasting pressure.
    for (int round = 0; round < 20; ++round) {
      // The timer evicts one item, then waits for its removal before the next.
      fs->handle_timeout(nullptr);
      // With the first removal still queued, this second call must evict nothing; the check on
      // order.size() below would catch it.
      fs->handle_timeout(nullptr);
      for (auto it = seeds.begin(); it != seeds.end();) {
        uint8_t h[20];
        qztest::item_hash(it->second, h);
        if (fs->get_resource(h) == nullptr) {
          order.push_back(it->first);
          it = seeds.erase(it);
        } else {
          ++it;
        }
      }
      ASSERT_LE(order.size(), static_cast<size_t>(round + 1)) << "one eviction at a time";
      // removalState() is 0 exactly while a removal job waits. The drain that follows completes it
      // and lets the next round evict.
      EXPECT_EQ(fs->removalState() == 0, CAsyncJobMng::instance()->count() > 0);
      drain_vod_jobs();
      if (p.padding != 0 && fs->resourceCount() < CVodFileStorage::kEvictCount) break;
    }
    if (p.padding == 0) {
      EXPECT_EQ(order, expected);
    } else {
      // 20 items: evictions stop at 19, cheapest first.
      EXPECT_EQ(fs->resourceCount(), CVodFileStorage::kEvictCount - 1);
      // Only the cheapest item has gone; that brings the count to 19 and the pressure ends.
      EXPECT_EQ(order, std::vector<std::string>(expected.begin(), expected.begin() + 1));
    }
    for (const auto& s : seeds) {
      uint8_t h[20];
      qztest::item_hash(s.second, h);
      EXPECT_NE(fs->get_resource(h), nullptr) << s.first;
    }
  }
  // Without pressure an eviction takes closed items only.
  restart();
  MFileResNode* sharing = item(400, 10);
  MFileResNode* closed = item(401, 10);
  fs->lock();
  // The sharing item is 40 days old and the closed one was just visited. The closed one still
  // goes, so without pressure the state decides before age does.
  sharing->state = 1, sharing->lastVisit = static_cast<uint32_t>(kNow - 40 * 86400);
  closed->state = 2, closed->lastVisit = kNow;
  fs->unlock();
  fs->handle_timeout(nullptr);
  EXPECT_EQ(fs->resourceCount(), 2u) << "no pressure, no eviction";
  EXPECT_TRUE(fs->clear_worst_resource(false));
  uint8_t h[20];
  qztest::item_hash(401, h);
  EXPECT_EQ(fs->get_resource(h), nullptr);
  // Only the sharing item is left, so there is nothing to take and the call says so.
  EXPECT_FALSE(fs->clear_worst_resource(false));
}

TEST_F(VodFileStorageTest, AnalysisFindsTheCacheAndMergesItemsStartedMeanwhile) {
  ASSERT_NE(item(500, 8), nullptr);
  ASSERT_NE(item(501, 8), nullptr);
  // Each block has a length of its own, so the sum checked later, 300 + 301 + 302 + 307 = 1,210,
  // shows which blocks were counted. The gap from 3 to 6 tests that the merge keeps the exact set.
  for (uint32_t n : {0u, 1u, 2u, 7u}) push(500, n, 300 + n);
  push(501, 3, 50);
  drain_vod_jobs();
  fs->close();
  fs.reset();

  fs.reset(new CVodFileStorage());
  ASSERT_EQ(fs->start_work(&reactor), 1) << "a new cache takes the process-wide root";
  EXPECT_FALSE(fs->analysed());
  // Created before the analysis has read the disk, so the record starts without the stored blocks.
  // The merge must fill in this same object, because a playing task may already hold the pointer.
  MFileResNode* early = item(500, 8);
  ASSERT_NE(early, nullptr);
  // A channel's new item: its directory has no record until its first block is stored.
  ASSERT_NE(item(502, 4), nullptr);
  MFileResNode* out[4];
  EXPECT_EQ(fs->get_resources(out, 4, 1, true), 0u) << "nothing is listed before the analysis ends";
  qztest::LogCapture log;
  drain_vod_jobs();
  ASSERT_TRUE(fs->analysed());
  EXPECT_TRUE(log.contains("fstorage,analyse slower than start chan with the same res:" + qztest::item_hex(500)));
  // Item 500 is known both from the disk and from the early start, yet it is listed once: 500, 501
  // and 502.
  EXPECT_EQ(fs->get_resources(out, 4, 1, true), 3u);
  fs->lock();
  EXPECT_EQ(early->readyBlocks, 4);
  EXPECT_EQ(early->pushedBlocks, 4);
  EXPECT_EQ(early->downLen, 300u + 301u + 302u + 307u);
  EXPECT_EQ(early->state, 0) << "the playing task's state stays";
  fs->unlock();
  for (uint32_t n = 0; n < 8; ++n) EXPECT_EQ(stored(500, n), n <= 2 || n == 7) << n;
  EXPECT_TRUE(stored(501, 3));
  EXPECT_EQ(fs->get_resources(out, 4, 2, false), 0u) << "no catch-up items";
  EXPECT_GE(qztest::file_mode(root + qztest::item_hex(502)), 0) << "the new item's directory is not a leftover";
  push(502, 1, 10);
  drain_vod_jobs();
  EXPECT_TRUE(stored(502, 1));
  // A directory removed under the cache is made again for the next block.
  ASSERT_EQ(std::system(("rm -rf '" + root + qztest::item_hex(502) + "'").c_str()), 0);
  push(502, 2, 10);
  drain_vod_jobs();
  EXPECT_TRUE(stored(502, 2));
}

// The host saves an item's index and CDN address right after the VOD mode opens: the
// analysis that runs behind it keeps those directories, though they hold no record yet,
// and still removes a record-less leftover of an earlier run.
TEST_F(VodFileStorageTest, AnalysisKeepsIndexesAndCdnAddressesSavedMeanwhile) {
  const std::string index = qztest::item_hex(900), cdn = qztest::item_hex(901), old = qztest::item_hex(902);
  // Saving an index makes the directory but no record, which is what marks it as a leftover for
  // the next cache. The length 8 counts the line break.
  ASSERT_EQ(fs->saveM3u8(old.c_str(), "#EXTMPT\n", 8), 1);
  fs->close();
  fs.reset();
  drain_vod_jobs();
  fs.reset(new CVodFileStorage());
  ASSERT_EQ(fs->start_work(&reactor), 1);
  // The saves below must come before the analysis ends; otherwise the test would not cover the
  // overlap.
  ASSERT_FALSE(fs->analysed());
  ASSERT_EQ(fs->saveM3u8(index.c_str(), "#EXTMPT\n", 8), 1);
  std::string lower = cdn;
  // The address is saved under the lower-case hash and read back under the name item_hex gives, so
  // the cache must treat both spellings as one item.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(fs->saveCdnAddr(lower.c_str(), "http://127.0.0.1:1/i.mpt", "X-Test: 1"), 1);
  drain_vod_jobs();
  ASSERT_TRUE(fs->analysed());
  char* text = fs->getM3u8(index.c_str());
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "#EXTMPT\n");
  // Texts the cache returns belong to the caller and are released with free_ex.
  free_ex(text);
  char* addr = nullptr;
  char* header = nullptr;
  EXPECT_GE(fs->getCdnAddr(cdn.c_str(), &addr, &header), 1);
  EXPECT_STREQ(addr, "http://127.0.0.1:1/i.mpt");
  free_ex(addr);
  free_ex(header);
  EXPECT_LT(qztest::file_mode(root + old), 0) << "a leftover without a record goes";
}

TEST_F(VodFileStorageTest, CacheListAndReportsDescribeTheItems) {
  MFileResNode* mpt = item(600, 4, 1, 1000, 3500);
  MFileResNode* mpq = item(601, 6);
  // 3,500 bytes in blocks of 1,000 leave 500 for block 3.
  for (uint32_t n = 0; n < 4; ++n) push(600, n, n == 3 ? 500 : 1000);
  push(601, 0, 4096);
  push(601, 1, 2048);
  drain_vod_jobs();
  fs->lock();
  mpq->requestMethod = 1;
  mpt->cacheType = 1;
  fs->unlock();
  char* text = fs->packetAllResource();
  ASSERT_NE(text, nullptr);
  const std::string json = text;
  free_ex(text);
  qztest::write_bytes(tmp.file("list.json"), json);
  bool ok = false;
  // A real JSON parser reads the list, so a stray comma or quote fails the test. The newer item
  // 601 is expected before 600.
  const std::string parsed = qztest::run_command(
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d[\"total\"], *[\"%s/%d/%d/%d/%d/%d/%s\" % "
      "(e[\"chanHash\"], e[\"down\"], e[\"total\"], e[\"size\"], e[\"downState\"], e[\"cacheState\"], e[\"resType\"]) "
      "for e in d[\"list\"]])' " +
          tmp.file("list.json"),
      &ok);
  ASSERT_TRUE(ok) << "python3 is missing or the list is not JSON: " << json;
  EXPECT_EQ(parsed, "2 " + qztest::item_hex(601) + "/2/6/6/0/0/MPQPull " + qztest::item_hex(600) + "/4/4/2048/0/1/MPT\n");
  uint8_t h[20];
  qztest::item_hash(600, h);
  char entry[256];
  // Complete, but the player's window has not reached the end yet: one block short.
  ASSERT_GT(fs->packetMessage(h, entry, sizeof entry, 2, 3), 0u);
  EXPECT_NE(std::string(entry).find("\"down\":3,\"total\":4"), std::string::npos) << entry;
  EXPECT_EQ(fs->packetMessage(h, entry, 40, 2, 3), 0u) << "an entry that does not fit is not cut";

  CChanMetric metric(0);
  VodMetricBlock vb;
  std::memset(&vb, 0, sizeof vb);
  // The metric borrows this block. vb is destroyed before metric, so the pointer is cleared again
  // once the checks are done.
  metric.vodBlock = &vb;
  fs->getChanMetric(metric, false);
  EXPECT_EQ(vb.resNums, 2);
  EXPECT_STREQ(vb.resources[0].resHash, qztest::item_hex(601).c_str());
  EXPECT_EQ(vb.resources[1].totalBk, 4);
  EXPECT_EQ(vb.resources[1].readyBk, 4);
  // Four blocks of the first item and two of the second make six writes.
  EXPECT_EQ(vb.storageWriteT, 6u);
  EXPECT_EQ(vb.storageWriteP, 6u);
  EXPECT_EQ(vb.storageAllowed, 1024u);
  metric.vodBlock = nullptr;

  char logsrv[64];
  // 56 bytes are too few and give 0 instead of a cut text; 64 are enough.
  EXPECT_EQ(fs->build_logsrv_log(logsrv, 56), 0u);
  EXPECT_GT(fs->build_logsrv_log(logsrv, sizeof logsrv), 0u);
  EXPECT_EQ(std::string(logsrv).rfind("storage:[200000,", 0), 0u) << logsrv;
  // Thirty more items and the two above make 32. The text stops at 600 characters, but the number
  // at its start still counts them all.
  for (uint32_t i = 0; i < 30; ++i) item(700 + i, 3);
  const std::string res = fs->localResText();
  EXPECT_LE(res.size(), 600u);
  EXPECT_EQ(res.rfind("lrn:32[", 0), 0u);
}

TEST_F(VodFileStorageTest, RecordsKeepWhatTheirCallersGive) {
  uint8_t h[20];
  qztest::item_hash(850, h);
  EXPECT_EQ(fs->create_resource(h, 0, 0, 0, "t", "d", 2), nullptr) << "a record holds 1 to 65,535 blocks";
  EXPECT_EQ(fs->create_resource(h, 65536, 0, 0, "t", "d", 2), nullptr);
  qztest::LogCapture log;
  // Null for the title number gives a default text and a log line. The storage label ends at the
  // first '&', so "disk-7&psn=x" is kept as "disk-7".
  MFileResNode* r = fs->create_resource(h, 40, 0, 0, nullptr, "disk-7&psn=x", 2);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(log.contains("tt num is not passed"));
  // The other count, texts and solution are ignored when the hash is known; the fields checked
  // below still hold the first call's values.
  EXPECT_EQ(fs->create_resource(h, 10, 0, 0, "other", "other", 1), r) << "an existing record comes back unchanged";
  const std::string longTt(200, 't');
  uint8_t h2[20];
  qztest::item_hash(851, h2);
  // A text of 200 characters is cut to the 128 the field holds.
  MFileResNode* r2 = fs->create_resource(h2, 12, 0, 0, longTt.c_str(), nullptr, 1);
  fs->lock();
  EXPECT_STREQ(r->resTtNum, "unkonwTT");
  EXPECT_STREQ(r->resNetDisk, "disk-7");
  EXPECT_EQ(r->blockCount, 40);
  EXPECT_EQ(r->requestMethod, 0);
  EXPECT_EQ(std::string(r2->resTtNum), longTt.substr(0, 128));
  EXPECT_STREQ(r2->resNetDisk, "unkonwDisk");
  EXPECT_EQ(r2->requestMethod, 1) << "an MPT item is pulled";
  fs->unlock();

  // Server information: the media id is kept for play-information items only.
  const uint8_t media[20] = {9, 8, 7};
  const uint8_t sum[16] = {1, 2, 3, 4};
  fs->setServerInfo(h, media, 77, sum, 0, 3, "svr");
  fs->lock();
  EXPECT_EQ(r->cgSvrId, 77u);
  EXPECT_EQ(r->cgCkSum[3], 4);
  EXPECT_EQ(r->serverStatus, 3u);
  EXPECT_EQ(r->cgSvrDesc, "svr");
  EXPECT_EQ(r->mediaId, nullptr);
  // The first call left mediaId null for this item. After the kind changes, the same call with the
  // same bytes must keep them.
  r->resVodType = MFileResNode::kRequestItem;
  fs->unlock();
  // A null description clears the "svr" set before instead of leaving it.
  fs->setServerInfo(h, media, 78, sum, 0, 0, nullptr);
  fs->lock();
  ASSERT_NE(r->mediaId, nullptr);
  EXPECT_EQ(r->mediaId[1], 8);
  EXPECT_EQ(r->cgSvrDesc, "");
  r->cacheType = 1;
  fs->unlock();
  fs->updateShareBlockCount(h, 12);
  fs->updateShareBlockTime(h, 5, 123456);
  // Despite its name the call keeps the record: r is still read below, and only its cache type
  // falls back to 0.
  fs->removeAllResourcesUserCached();
  fs->lock();
  EXPECT_EQ(r->sharedBlocks, 12u);
  EXPECT_EQ(r->shareTimes, 5u);
  EXPECT_EQ(r->lastShareMs, 123456u);
  EXPECT_EQ(r->cacheType, 0);
  fs->unlock();
  uint8_t unknown[20];
  qztest::item_hash(852, unknown);
  EXPECT_EQ(fs->get_store_value(unknown), 0u);
  EXPECT_EQ(fs->get_visit_internal(unknown), -1);
  EXPECT_EQ(fs->isLocalResource(unknown, 0), 0);
  EXPECT_EQ(fs->isBlockCached(nullptr, 0), 0);

  // Stored blocks 0-3 and 10-39 of the 40: runs and sampled continuity.
  for (uint32_t n = 0; n < 40; ++n) {
    if (n < 4 || n >= 10) push(850, n, 8);
  }
  drain_vod_jobs();
  EXPECT_EQ(fs->isBlockCached(h, 3), 1);
  EXPECT_EQ(fs->isBlockCached(h, 4), 0);
  uint32_t run = 0;
  // The count runs from the asked block to the end of its stretch, stored or missing: 2 and 3 give
  // 2, the gap 4 to 9 gives 6, and 30 to 39 gives 10.
  EXPECT_EQ(fs->get_resource_block_state(h, 2, run), 1);
  EXPECT_EQ(run, 2u);
  EXPECT_EQ(fs->get_resource_block_state(h, 4, run), 0);
  EXPECT_EQ(run, 6u);
  EXPECT_EQ(fs->get_resource_block_state(h, 30, run), 1);
  EXPECT_EQ(run, 10u);
  // Above ten blocks, only five are looked at: four in steps of n / 4 and the last one, start + n
  // - 1. For 10 and 20 that is 10, 15, 20, 25 and 29. A gap between the samples would go unseen.
  struct Case {
    uint32_t start, n;
    int want;
  } cases[] = {
      {0, 10, 1},   // ten or fewer blocks: always
      {50, 20, 1},  // start beyond the item
      {35, 20, 1},  // fewer than n blocks left
      {10, 20, 1},  // 10, 15, 20, 25, 29 stored
      {0, 20, 0},   // 5 is missing
      {2, 12, 0},   // 2, 5, 8, 11, 13: 5 and 8 missing
      {12, 16, 1},  // 12, 16, 20, 24, 27
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fs->haveContinuousBlocks(r, c.start, c.n), c.want) << c.start << "+" << c.n;
  }
  EXPECT_EQ(fs->haveContinuousBlocks(nullptr, 0, 20), 0);
  // Block 40 is one past the end of a 40-block item and counts as not stored.
  EXPECT_EQ(fs->get_block_state(r, 40, "test"), 0);
  EXPECT_EQ(fs->get_block_state(r, 39, "test"), 1);
}

TEST_F(VodFileStorageTest, JobsQueuedByACacheThatIsGoneDoNothing) {
  ASSERT_NE(item(800, 5), nullptr);
  push(800, 0, 100);
  push(800, 1, 100);
  uint8_t h[20];
  qztest::item_hash(800, h);
  // Queues further work behind the two writes, so more than one kind of job may outlive the cache.
  fs->change_resource_state(h, 1);
  EXPECT_GT(CAsyncJobMng::instance()->count(), 0);
  fs->close();
  fs.reset();  // writes its records at once
  // The jobs run with their cache already destroyed, so they must notice that before touching it.
  // The block file stays absent, while the record below exists because the closing cache wrote it
  // without a job.
  drain_vod_jobs();
  EXPECT_EQ(qztest::file_mode(blockFile(800, 0)), -1);
  const std::string hex = qztest::item_hex(800);
  EXPECT_GE(qztest::file_mode(root + hex + "/" + hex + ".inf"), 0);
}

}  // namespace
