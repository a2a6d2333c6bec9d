// The VOD manager on the injectable clock with recording tasks: start parameters, channel
// ids and the bucket table, restarts, stops to sharing and the close ticks, the full
// table and its eviction, leaving the VOD mode, datagram routing, the tracker's clear
// request and the "vodInit" settings.
#include "vod/zik_vod_tasks.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/p2p_msg_header.h"
#include "p2p/ptt_message.h"
#include "runtime/alloc.h"
#include "runtime/data_utils.h"
#include "runtime/select_reactor.h"
#include "runtime/zlib_utils.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/vod/support/vod_task_rig.h"
#include "vod/vod_catchup_chan_task.h"
#include "vod/vod_drm_chan_task.h"
#include "vod/mfile_res_node.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_mpt_mpq_chan_task.h"
#include "vod/vod_peer_notify.h"

namespace {

// One call of the task maker as make_task saw it, without the hash and the channel id. The tests
// read it to see what start_chan worked out from the parameter string.
struct Made {
  uint8_t kind;
  uint32_t blockSize, blockCount;
  uint64_t fileSize;
  uint8_t solution, requestInfo;
};
// SetUp clears it, and the parameter table clears it before each case, so g_made[0] and the size
// belong to the case at hand.
std::vector<Made> g_made;
int g_accept = 0;  // what the tasks' P2P engines answer to a datagram

// The answer is read from g_accept at the time of the call, so a test can switch acceptance for
// tasks that already exist.
class AcceptingP2P : public qztest::RigVodP2P {
 public:
  int proc_msg_p2p_manage(unsigned char*, int, qz_sock_addr&) override { return g_accept; }
  int proc_msg_ptp_client(unsigned char*, int, qz_sock_addr&) override { return g_accept; }
  int proc_msg_ptp_server(unsigned char*, int, qz_sock_addr&) override { return g_accept; }
};

class ManagedTask : public qztest::RigVodTask {
 public:
  using RigVodTask::RigVodTask;

 protected:
  IVodP2PEngine* createP2PEngine() override { return new AcceptingP2P(); }
};

// Stands in for the default maker through setTaskMaker. The braces fill Made by position, so their
// order has to follow the order of its fields.
CVodChanTask* make_task(uint8_t kind, const unsigned char* hash, uint32_t chanId, uint32_t blockSize,
                        uint32_t blockCount, uint64_t fileSize, uint8_t solution, uint8_t requestInfo) {
  g_made.push_back({kind, blockSize, blockCount, fileSize, solution, requestInfo});
  return new ManagedTask(hash, chanId, blockSize, blockCount, fileSize, solution, requestInfo);
}

// A 40-hex hash whose hash value falls in `bucket`, distinct per `salt`.
std::string hash_in_bucket(uint32_t bucket, uint32_t salt) {
  unsigned char h[20] = {0};
  // Bytes 0 and 1 hold the salt and the search below touches only bytes 18 and 19, so two salts
  // below 65536 give two hashes, even in the same bucket.
  h[0] = static_cast<unsigned char>(salt);
  h[1] = static_cast<unsigned char>(salt >> 8);
  // The loop has no other way out than a match, so `bucket` has to be below kBuckets: a remainder
  // never equals a larger number and the search would run on.
  for (uint32_t v = 0;; ++v) {
    h[18] = static_cast<unsigned char>(v);
    h[19] = static_cast<unsigned char>(v >> 8);
    if (ZIKVodTasks::hashValueOf(h) % ZIKVodTasks::kBuckets == bucket) break;
  }
  // Forty hex digits and the terminator.
  char text[41];
  CDataUtils::bytesToHexString(h, 20, text, true);
  return text;
}

// 4500 bytes in blocks of 1000 make 5 blocks, the last one half full. `extra` goes on the end as
// it is, so it has to bring its own "&".
std::string mpt(const std::string& hash, const std::string& extra = "") {
  return "chan=" + hash + "&pt=MPT&usize=1000&fsize=4500" + extra;
}

class VodManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZlibUtils::initZlib();
    reactor.open(512, 16, "test", nullptr);
    char tmpl[] = "/tmp/vodmgrXXXXXX";
    // mkdtemp writes the chosen name over the X's in place, which is why the template is a local
    // array and not a string literal.
    dir = mkdtemp(tmpl);
    g_made.clear();
    g_accept = 0;
    // The maker is static and outlives `mgr`, so TearDown has to put the default back with
    // nullptr.
    ZIKVodTasks::setTaskMaker(make_task);
    // "fdir" sets the root of the shared file storage, so what a test caches lands in the
    // directory that TearDown removes.
    mgr.parse_init_params(("fdir=" + dir + "#port=47000:500").c_str());
    mgr.open(&reactor);
  }
  void TearDown() override {
    // The manager closes first, while its tasks' maker and the cache directory are still in place.
    mgr.close();
    ZIKVodTasks::setTaskMaker(nullptr);
    std::string cmd = "rm -rf " + dir;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  // Calls the timer handler directly instead of going through the reactor. Whatever `ms` is, this
  // is one handler call, so a long step does not replace several ticks where a close needs more
  // than one.
  void tick(uint64_t ms = ZIKVodTasks::kTickMs) {
    clock.advance(ms);
    mgr.handle_timeout(nullptr);
  }
  uint8_t index_of(int chan) const { return mgr.get_chan_list_node_byid(chan); }
  uint8_t state_of(int chan) const {
    const uint8_t i = index_of(chan);
    // An unknown id gives 255 instead of reading an entry at the index kNoLink.
    return i == ZIKVodTasks::kNoLink ? 255 : mgr.entry(i).state;
  }

  qztest::FakeMonoClock clock{8000000};
  qztest::LogCapture logs;
  qz_select_reactor reactor;
  std::string dir;
  ZIKVodTasks mgr;
};

TEST_F(VodManagerTest, StartParametersTable) {
  const std::string h = hash_in_bucket(3, 1);
  struct Case {
    std::string params;
    int result;  // 1: a channel id above 0
    uint8_t kind, solution;
    uint32_t blockCount;
  } cases[] = {
      {"", -1, 0, 0, 0},
      {"pt=MPT&usize=1000&fsize=4500", -1, 0, 0, 0},
      {"chan=" + h.substr(0, 39) + "&usize=1&fsize=1", -1, 0, 0, 0},
      {"chan=" + h.substr(0, 39) + "G&usize=1&fsize=1", -2, 0, 0, 0},
      {"chan=" + h + "&pt=MPT", -1, 0, 0, 0},  // no geometry and none in the cache
      {mpt(h), 1, 1, 1, 5},
      {"chan=" + h + "&pt=mpq-cdn&bt=7", 1, 1, 2, 7},
      {"chan=" + h + "&pt=CATCHUP-DRM&soluty=7&bt=9&crt=1", 1, 2, 7, 9},
      {"chan=" + h + "&pt=MPQ&soluty=6&bt=3", 1, 1, 6, 3},  // the one rule: "soluty" wins
      {"chan=" + h + "&soluty=6&bt=3", 1, 1, 6, 3},
      {mpt(h, "&crt=0"), 1, 1, 1, 5},  // zero: not catch-up
      {mpt(h, "&crt=256"), 1, 1, 1, 5},
      {mpt(h, "&crt=3"), 1, 2, 1, 5},
      {mpt(h, "&rqxinfo=1"), 1, 1, 1, 0xFFFFFFFFu},
  };
  // The accepted cases share one hash, so each has to be gone before the next begins. A task still
  // sharing would be taken up again with its old id, and the maker would not be called.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    g_made.clear();
    const int id = mgr.start_chan("item", c.params.c_str());
    if (c.result != 1) {
      EXPECT_EQ(id, c.result);
      EXPECT_TRUE(g_made.empty());
      continue;
    }
    ASSERT_GT(id, 0);
    ASSERT_EQ(g_made.size(), 1u);
    // Kind 2 comes from "crt" only within its range: 1 and 3 give it, while 0 and 256 leave the
    // kind at 1.
    EXPECT_EQ(g_made[0].kind, c.kind);
    // Without "soluty" the solution follows "pt", in either letter case: MPT gives 1 and mpq-cdn
    // gives 2. With both, as in pt=MPQ&soluty=6, the result is 6.
    EXPECT_EQ(g_made[0].solution, c.solution);
    // "bt" is taken as the count, otherwise it is worked out from the sizes (4500 / 1000, rounded
    // up, is 5). With rqxinfo=1 the same sizes give 0xFFFFFFFF, as the play information is not a
    // run of blocks.
    EXPECT_EQ(g_made[0].blockCount, c.blockCount);
    mgr.stop_chan(id, nullptr);
    // A stopped play-information task goes at once; others after the share life.
    clock.advance(CVodChanTask::kShareLifeMs + 1);
    // A close takes several timer calls, so moving the clock past the share life is not enough by
    // itself.
    for (int i = 0; i < 6; ++i) tick();
    EXPECT_EQ(mgr.taskCount(), 0u);
  }
  EXPECT_TRUE(logs.contains("start_chan failed!(blockSize, fileSize is not in url!)"));
}

// The default maker: the catch-up tracker's items get the catch-up kind whatever their
// solution, the VOD tracker's DRM HLS and DASH the DRM kind, every other solution MPT/MPQ.
TEST_F(VodManagerTest, DefaultMakerChoosesTheKindByTrackerAndSolution) {
  // SetUp installed the recording maker; nullptr brings the default one back and has to come
  // before the first start.
  ZIKVodTasks::setTaskMaker(nullptr);
  const std::string h = hash_in_bucket(4, 7);
  enum Kind { kCatchup, kDrm, kMptMpq };
  const struct Case {
    std::string params;
    Kind kind;
  } cases[] = {
      {mpt(h), kMptMpq},
      {"chan=" + h + "&pt=mpq-cdn&bt=7", kMptMpq},
      {"chan=" + h + "&pt=CATCHUP-DRM&soluty=7&bt=9&crt=1", kCatchup},
      {"chan=" + h + "&soluty=6&bt=3", kMptMpq},
      {"chan=" + h + "&soluty=7&bt=3", kDrm},
      {"chan=" + h + "&soluty=8&bt=3", kDrm},
      {"chan=" + h + "&soluty=8&bt=3&crt=0", kDrm},
      {mpt(h, "&crt=0"), kMptMpq},
      {mpt(h, "&crt=3"), kCatchup},
      {mpt(h, "&rqxinfo=1"), kMptMpq},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    const int id = mgr.start_chan("item", c.params.c_str());
    ASSERT_GT(id, 0);
    CVodChanTask* task = mgr.get_chan(id);
    ASSERT_NE(task, nullptr);
    // All three casts are compared in each case, so a kind derived from another kind would fail
    // here as well as a wrong choice. Solution 7 shows the order of the choice: with crt=1 it is
    // catch-up, without it DRM.
    EXPECT_EQ(dynamic_cast<CVodCatchupChanTask*>(task) != nullptr, c.kind == kCatchup);
    EXPECT_EQ(dynamic_cast<CVodDrmChanTask*>(task) != nullptr, c.kind == kDrm);
    EXPECT_EQ(dynamic_cast<CVodMptMpqChanTask*>(task) != nullptr, c.kind == kMptMpq);
    EXPECT_EQ(task->isCatchupTask(), c.kind == kCatchup ? 1 : 0);
    mgr.stop_chan(id, nullptr);
    clock.advance(CVodChanTask::kShareLifeMs + 1);
    for (int i = 0; i < 6; ++i) tick();
    EXPECT_EQ(mgr.taskCount(), 0u);
  }
}

TEST_F(VodManagerTest, ChannelIdsCarryTheBucketAndTheSequence) {
  const std::string a = hash_in_bucket(5, 1), b = hash_in_bucket(5, 2);
  const int first = mgr.start_chan("i", mpt(a).c_str());
  // The bucket is in the top byte and the sequence below it: bucket 5 with sequence 2 is
  // 0x05000002.
  EXPECT_EQ(first, (5 << 24) + 2);  // the first sequence used is 2
  EXPECT_EQ(index_of(first), 5);
  const int second = mgr.start_chan("i", mpt(b).c_str());
  // The top byte names the hash bucket, not the table index. This item sits in an overflow entry,
  // yet its id still says 5, so a lookup starts at bucket 5 and follows the chain.
  EXPECT_EQ(second >> 24, 5);
  EXPECT_EQ(index_of(second), ZIKVodTasks::kBuckets);  // the lowest free overflow entry
  // From the highest sequence the next one wraps to 1, not to 0, and does not run over into the
  // bucket byte.
  mgr.setSequence(ZIKVodTasks::kMaxSequence);
  const int third = mgr.start_chan("i", mpt(hash_in_bucket(9, 3)).c_str());
  EXPECT_EQ(third, (9 << 24) + 1);
  // The top byte is 0x14, so the index would be 20, which the lookup turns down as too large.
  EXPECT_EQ(mgr.get_chan(0x14000000), nullptr);
  EXPECT_TRUE(logs.contains("chan index >= max"));
  // As an int this id is negative, and a signed shift by 24 would give -128, which a check for the
  // upper limit alone lets through.
  EXPECT_EQ(mgr.get_chan(static_cast<int>(0x80000005u)), nullptr);  // no negative index
  // Deleting the head moves its chain's next entry in: still found by id and by hash.
  mgr.stop_chan(first, nullptr);
  clock.advance(CVodChanTask::kShareLifeMs + 1);
  for (int i = 0; i < 6; ++i) tick();
  EXPECT_EQ(mgr.get_chan(first), nullptr);
  // The id is unchanged but the index went from kBuckets to 5. Code may keep a channel id over a
  // tick, but not an entry index. The second item was never stopped, so the share life did not end
  // it.
  EXPECT_EQ(index_of(second), 5);
  unsigned char hb[20];
  CDataUtils::hexStringToBytes(b.c_str(), hb, size_t(20));
  EXPECT_EQ(mgr.find_node_by_hash(ZIKVodTasks::hashValueOf(hb), hb), 5);
}

TEST_F(VodManagerTest, RestartsStopsAndTheShareLife) {
  const std::string h = hash_in_bucket(2, 1);
  const int id = mgr.start_chan("i", mpt(h).c_str());
  CVodChanTask* task = mgr.get_chan(id);
  mgr.stop_chan(id, nullptr);
  EXPECT_EQ(state_of(id), ZIKVodTasks::kSharing);
  EXPECT_EQ(mgr.currentTask(), nullptr);
  // A restart of the same geometry takes the sharing task up again.
  EXPECT_EQ(mgr.start_chan("i", mpt(h).c_str()), id);
  EXPECT_EQ(mgr.get_chan(id), task);
  EXPECT_EQ(state_of(id), ZIKVodTasks::kPlaying);
  mgr.stop_chan(id, nullptr);
  // Peer messages the engine accepted keep it sharing; others do not.
  unsigned char dgram[64] = {0};
  // Manager datagrams carry the channel id at offset 36 in network byte order; the piece datagrams
  // further down have it at 28.
  const uint32_t be = htonl(static_cast<uint32_t>(id));
  std::memcpy(dgram + 36, &be, 4);
  qz_sock_addr from{2, 0, 0};
  g_accept = 1;
  // Both loops let 100 seconds pass in steps of 20 and send the same datagrams. Only g_accept
  // differs, so it is the accepted message that starts the share life again.
  for (int i = 0; i < 5; ++i) {
    clock.advance(20000);
    mgr.proc_msg_p2p_manage(dgram, sizeof(dgram), from, 1);
    tick();
  }
  EXPECT_EQ(state_of(id), ZIKVodTasks::kSharing);
  g_accept = 0;
  for (int i = 0; i < 5; ++i) {
    clock.advance(20000);
    mgr.proc_msg_p2p_manage(dgram, sizeof(dgram), from, 1);
    tick();
  }
  EXPECT_EQ(mgr.get_chan(id), nullptr);
  EXPECT_TRUE(logs.contains("async close chan-ok!"));
}

TEST_F(VodManagerTest, PlayInformationTaskIsNotReusedForThePlay) {
  const std::string h = hash_in_bucket(4, 1);
  const int info = mgr.start_chan("i", mpt(h, "&rqxinfo=1").c_str());
  ASSERT_GT(info, 0);
  CVodChanTask* infoTask = mgr.get_chan(info);
  EXPECT_EQ(infoTask->resourceType, 4);
  mgr.stop_chan(info, nullptr);
  // The host starts the real play at once, before the next tick.
  const int play = mgr.start_chan("i", mpt(h).c_str());
  ASSERT_GT(play, 0);
  // Both starts name the same hash, but a stopped request task is not taken up like a stopped
  // item. It leaves the table for the closing slot at once, and the play gets a task and an id of
  // its own.
  EXPECT_NE(play, info);
  CVodChanTask* playTask = mgr.get_chan(play);
  ASSERT_NE(playTask, nullptr);
  EXPECT_NE(playTask->resourceType, 4);
  // A request task taken up by mistake would show here, since its block count is 0xFFFFFFFF.
  EXPECT_EQ(playTask->getBlockCount(), 5u);
  EXPECT_EQ(mgr.closingTask(), infoTask);
  // The old task finishes its close while the new one with the same hash plays; neither the new
  // entry nor its cache record may go with it.
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(mgr.closingTask(), nullptr);
  EXPECT_EQ(mgr.get_chan(play), playTask);
  EXPECT_EQ(state_of(play), ZIKVodTasks::kPlaying);
  // The play's cache record outlives the closed request task of the same item.
  unsigned char hb[20];
  CDataUtils::hexStringToBytes(h.c_str(), hb, size_t(20));
  CVodFileStorage* storage = CVodFileStorage::instance();
  std::lock_guard<CVodFileStorage> hold(*storage);
  const MFileResNode* record = storage->get_resource(hb);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->state, MFileResNode::kInPlay);
}

TEST_F(VodManagerTest, PlayInformationOfACachedItemLeavesItsRecordAndIndex) {
  // The host asks again for an item it played: the request task has the item's hash.
  CVodFileStorage* storage = CVodFileStorage::instance();
  enum Before { kStillPlaying, kSharing, kClosed };
  struct Case {
    const char* name;
    Before item;
    uint16_t ready;  // a closed item keeps its record with 20 or more
    bool tickBeforeThePlay;
  } cases[] = {{"item playing", kStillPlaying, 5, true},
               {"item sharing", kSharing, 5, true},
               {"item closed, play at once", kClosed, 25, false}};
  // Raised before use, so the cases get salts 21, 22 and 23 and none finds the record of an
  // earlier one.
  uint32_t salt = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string h = hash_in_bucket(5, ++salt);
    // 30000 / 1000 makes 30 blocks, which leaves room for the 25 ready blocks of the closed item;
    // the usual 4500 bytes would make only 5.
    const std::string item = "chan=" + h + "&pt=MPT&usize=1000&fsize=30000";
    unsigned char hb[20];
    CDataUtils::hexStringToBytes(h.c_str(), hb, size_t(20));
    const int first = mgr.start_chan("i", item.c_str());
    ASSERT_GT(first, 0);
    {
      std::lock_guard<CVodFileStorage> hold(*storage);
      MFileResNode* record = storage->get_resource(hb);
      ASSERT_NE(record, nullptr);
      // Set by hand in place of a download. The count then serves as a mark: a record made anew by
      // the request task would not carry it.
      record->readyBlocks = c.ready;
    }
    if (c.item != kStillPlaying) mgr.stop_chan(first, nullptr);
    if (c.item == kClosed) {
      // Each step is a single timer call with 31 seconds gone by, and the loop ends as soon as the
      // id is no longer found.
      for (int i = 0; i < 8 && mgr.get_chan(first) != nullptr; ++i) tick(31000);
      ASSERT_EQ(mgr.get_chan(first), nullptr);
    }
    const int info = mgr.start_chan("i", (item + "&rqxinfo=1").c_str());
    ASSERT_GT(info, 0);
    ASSERT_GT(storage->saveM3u8(h.c_str(), "#EXTMPT\n", 8), 0);  // the answered index
    mgr.stop_chan(info, nullptr);
    // In the last case the request task has had no tick when the play starts, so its close
    // overlaps with the play.
    if (c.tickBeforeThePlay) {
      for (int i = 0; i < 12; ++i) tick();
      EXPECT_EQ(mgr.get_chan(info), nullptr);
    }
    {
      std::lock_guard<CVodFileStorage> hold(*storage);
      const MFileResNode* record = storage->get_resource(hb);
      ASSERT_NE(record, nullptr) << "the item's record went with the request task";
      EXPECT_EQ(record->state, MFileResNode::kSharing);
      EXPECT_EQ(record->resVodType, MFileResNode::kVodItem);
      EXPECT_EQ(record->readyBlocks, c.ready);
    }
    char* index = storage->getM3u8(h.c_str());
    EXPECT_NE(index, nullptr);
    // The index text comes back as a buffer that the caller has to release with free_ex.
    free_ex(index);
    const int play = mgr.start_chan("i", item.c_str());
    ASSERT_GT(play, 0);
    // Enough ticks for the request task's close to end. Only then does the check below show that
    // this late close left the playing item's record alone.
    for (int i = 0; i < 12; ++i) tick();
    std::lock_guard<CVodFileStorage> hold(*storage);
    const MFileResNode* record = storage->get_resource(hb);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->state, MFileResNode::kInPlay);
    EXPECT_EQ(record->readyBlocks, c.ready);
    mgr.stop_chan(play, nullptr);
  }
}

TEST_F(VodManagerTest, ClosingEntryRefusesRestartsThenIsForced) {
  const std::string h = hash_in_bucket(6, 1);
  const int id = mgr.start_chan("i", mpt(h).c_str());
  mgr.stop_chan(id, nullptr);
  unsigned char hb[20];
  CDataUtils::hexStringToBytes(h.c_str(), hb, size_t(20));
  mgr.clear_chan(hb);
  EXPECT_EQ(state_of(id), ZIKVodTasks::kClosingClear);
  // The entry is still in the table but marked for clearing, so a start of its hash is answered
  // with 0 and counted, instead of taking the task up again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(mgr.start_chan("i", mpt(h).c_str()), 0);
  EXPECT_EQ(mgr.entry(index_of(id)).restartRefusals, 3);
  tick();
  // After the refusals a single tick removes the entry, and the next start of the same hash
  // succeeds.
  EXPECT_EQ(mgr.get_chan(id), nullptr);
  EXPECT_GT(mgr.start_chan("i", mpt(h).c_str()), 0);
}

TEST_F(VodManagerTest, FullTableNeverEvictsThePlayingItem) {
  std::vector<int> ids;
  for (uint32_t i = 0; i < ZIKVodTasks::kEntries; ++i) {
    // The modulo fills the buckets first and then the overflow entries. The salt differs for each
    // item, so no start is mistaken for a restart of an earlier one.
    const int id = mgr.start_chan("i", mpt(hash_in_bucket(i % ZIKVodTasks::kBuckets, 100 + i)).c_str());
    ASSERT_GT(id, 0) << i;
    ids.push_back(id);
  }
  EXPECT_EQ(mgr.taskCount(), ZIKVodTasks::kEntries);
  // Every item plays: nothing may go.
  EXPECT_EQ(mgr.start_chan("i", mpt(hash_in_bucket(1, 999)).c_str()), 0);
  EXPECT_TRUE(logs.contains("chan is full, create chan failed!"));
  EXPECT_EQ(mgr.taskCount(), ZIKVodTasks::kEntries);
  // Only the last start is the current task, yet the earlier ones count as playing too, because
  // the host has not stopped them.
  for (int id : ids) EXPECT_EQ(state_of(id), ZIKVodTasks::kPlaying);
  // A stopped item is the one taken, and only one while it closes.
  mgr.stop_chan(ids[7], nullptr);
  CVodChanTask* stopped = mgr.get_chan(ids[7]);
  const int fresh = mgr.start_chan("i", mpt(hash_in_bucket(1, 999)).c_str());
  EXPECT_GT(fresh, 0);
  // Eviction takes the task out of the table at once, so its id is no longer found, but the object
  // lives on in the closing slot until later ticks finish it.
  EXPECT_EQ(mgr.closingTask(), stopped);
  EXPECT_EQ(mgr.get_chan(ids[7]), nullptr);
  mgr.stop_chan(ids[8], nullptr);
  // ids[8] is stopped and could be taken, but the one closing slot is still in use. The start
  // gives 0 and has to be tried again once the ticks below have emptied the slot.
  EXPECT_EQ(mgr.start_chan("i", mpt(hash_in_bucket(2, 998)).c_str()), 0);
  EXPECT_TRUE(logs.contains("chan is full,and wait for pre-close,can not start new chan!"));
  for (int i = 0; i < 5; ++i) tick();
  EXPECT_EQ(mgr.closingTask(), nullptr);
  EXPECT_GT(mgr.start_chan("i", mpt(hash_in_bucket(2, 998)).c_str()), 0);
}

TEST_F(VodManagerTest, LeavingTheVodModeFreesEveryTaskAlsoInOverflowEntries) {
  for (uint32_t i = 0; i < ZIKVodTasks::kEntries; ++i)
    ASSERT_GT(mgr.start_chan("i", mpt(hash_in_bucket(i % ZIKVodTasks::kBuckets, 200 + i)).c_str()), 0);
  // The first overflow entry is stopped, so the close meets a sharing task among the playing ones.
  mgr.stop_chan(mgr.entry(ZIKVodTasks::kBuckets).chanId, nullptr);
  mgr.close();
  EXPECT_EQ(mgr.taskCount(), 0u);
  EXPECT_EQ(ZIKVodTasks::switchState(), ZIKVodTasks::kSwitchReleased);
  for (uint32_t i = 0; i < ZIKVodTasks::kEntries; ++i) EXPECT_EQ(mgr.entry(i).state, ZIKVodTasks::kFree) << i;
  // Starts are refused until the mode opens again.
  EXPECT_EQ(mgr.start_chan("i", mpt(hash_in_bucket(1, 1)).c_str()), 0);
  mgr.open(&reactor);
  EXPECT_GT(mgr.start_chan("i", mpt(hash_in_bucket(1, 1)).c_str()), 0);
}

TEST_F(VodManagerTest, DatagramsAreLengthCheckedAndSideEffectsWaitForAcceptance) {
  const int a = mgr.start_chan("i", mpt(hash_in_bucket(1, 1)).c_str());
  const int b = mgr.start_chan("i", mpt(hash_in_bucket(2, 2)).c_str());
  CVodChanTask* ta = mgr.get_chan(a);
  // The last start is the current task; the piece datagrams below try to move this to the first
  // one.
  EXPECT_EQ(mgr.currentTask(), mgr.get_chan(b));
  qz_sock_addr from{2, 0, 0};
  // Short datagrams are counted, never read: a heap block of exactly their length.
  for (int len : {0, 1, 27, 47, 51}) {
    // The block ends where the datagram ends (one byte for length 0), so a read past `len` leaves
    // the allocation and a memory checker can report it.
    unsigned char* d = static_cast<unsigned char*>(std::malloc(len ? len : 1));
    std::memset(d, 0xAB, len ? len : 1);
    mgr.proc_msg_p2p_manage(d, len, from, 1);
    mgr.proc_msg_ptp_client(d, len, from, 1);
    mgr.proc_msg_ptp_server(d, len, from, 1);
    std::free(d);
  }
  // Five lengths, each sent once through each entry point: counter 0 is for the manager messages,
  // 1 for the client and 2 for the server ones.
  EXPECT_EQ(mgr.unmatched(0), 5u);
  EXPECT_EQ(mgr.unmatched(1), 5u);
  EXPECT_EQ(mgr.unmatched(2), 5u);
  // A piece datagram for task a changes the current task only when a's engine takes it.
  std::vector<unsigned char> piece(PttMessage::HEADER_LEN, 0);
  const uint32_t be = htonl(static_cast<uint32_t>(a));
  std::memcpy(piece.data() + 28, &be, 4);
  g_accept = 0;
  mgr.proc_msg_ptp_client(piece.data(), static_cast<int>(piece.size()), from, 1);
  EXPECT_NE(mgr.currentTask(), ta);
  g_accept = 1;
  mgr.proc_msg_ptp_server(piece.data(), static_cast<int>(piece.size()), from, 1);
  EXPECT_EQ(mgr.currentTask(), ta);
  // A play index of 2^31 or more names no task.
  const uint32_t neg = htonl(0x85000001u);
  std::memcpy(piece.data() + 28, &neg, 4);
  mgr.proc_msg_ptp_client(piece.data(), static_cast<int>(piece.size()), from, 1);
  // Five short datagrams and this one make 6. The datagram that a's engine refused is not in the
  // count, since its id did find a task.
  EXPECT_EQ(mgr.unmatched(1), 6u);
}

TEST_F(VodManagerTest, PeerHelloMakesASharingTaskButNeverEvicts) {
  CVodFileStorage* fs = CVodFileStorage::instance();
  const std::string cached = hash_in_bucket(3, 31);
  unsigned char hc[20];
  CDataUtils::hexStringToBytes(cached.c_str(), hc, size_t(20));
  ASSERT_NE(fs->create_resource(hc, 5, 1000, 4500, "", "", 1), nullptr);
  fs->change_resource_state(hc, 1);
  auto hello = [&](std::vector<uint8_t>& buf) {
    buf.assign(256, 0);
    const uint8_t token[4] = {1, 2, 3, 4};
    const uint32_t n = CP2PMsgHeader::MsgHello::craft(buf.data(), uint32_t(buf.size()), 77, 5, 1, 99, hc, token, 4,
                                                      "acct", 4, 0);
    buf.resize(n);
    CP2PMsgHeader::cleanOrd(buf.data(), n);  // the transport hands datagrams up unmasked
  };
  std::vector<uint8_t> d;
  qz_sock_addr from{2, 0, 0};
  // A full table of stopped items: the Hello finds no room and takes none.
  std::vector<int> ids;
  // Each item is stopped right after its start, so a start by the host could evict one. The clock
  // stands still here, so none of them runs out before the Hello arrives.
  for (uint32_t i = 0; i < ZIKVodTasks::kEntries; ++i) {
    ids.push_back(mgr.start_chan("i", mpt(hash_in_bucket(i % ZIKVodTasks::kBuckets, 300 + i)).c_str()));
    mgr.stop_chan(ids.back(), nullptr);
  }
  hello(d);
  // Makes sure that the 79 bytes sent at the end really are a cut Hello.
  ASSERT_GT(d.size(), 80u);
  mgr.proc_msg_p2p_manage(d.data(), int(d.size()), from, 1);
  EXPECT_EQ(mgr.taskCount(), ZIKVodTasks::kEntries);
  EXPECT_EQ(mgr.closingTask(), nullptr);
  // The Hello is counted as unmatched and the closing slot stays empty, where start_chan would
  // have moved a stopped item into it.
  EXPECT_EQ(mgr.unmatched(0), 1u);
  // With room, the Hello makes the item's sharing task.
  clock.advance(CVodChanTask::kShareLifeMs + 1);
  for (int i = 0; i < 6; ++i) tick();
  ASSERT_EQ(mgr.taskCount(), 0u);
  hello(d);
  mgr.proc_msg_p2p_manage(d.data(), int(d.size()), from, 1);
  const uint8_t at = mgr.find_node_by_hash(ZIKVodTasks::hashValueOf(hc), hc);
  ASSERT_NE(at, ZIKVodTasks::kNoLink);
  // No host asked for this item, so it enters as sharing and not as playing.
  EXPECT_EQ(mgr.entry(at).state, ZIKVodTasks::kSharing);
  // A Hello cut short is counted and makes nothing.
  mgr.proc_msg_p2p_manage(d.data(), 79, from, 1);
  EXPECT_EQ(mgr.unmatched(0), 2u);
}

TEST_F(VodManagerTest, TrackerClearNeverDeletesUserCachedItems) {
  CVodFileStorage* fs = CVodFileStorage::instance();
  const std::string user = hash_in_bucket(1, 11), autoItem = hash_in_bucket(2, 12);
  unsigned char hu[20], ha[20];
  CDataUtils::hexStringToBytes(user.c_str(), hu, size_t(20));
  CDataUtils::hexStringToBytes(autoItem.c_str(), ha, size_t(20));
  ASSERT_NE(fs->create_resource(hu, 5, 1000, 4500, "", "", 1), nullptr);
  ASSERT_NE(fs->create_resource(ha, 5, 1000, 4500, "", "", 1), nullptr);
  fs->change_resource_state(hu, 1);
  fs->change_resource_state(ha, 1);
  // The -1 only says that the table has no such entry. The mark still reaches the cache record,
  // and it is the one difference between the two items below.
  EXPECT_EQ(mgr.change_chan_state(user.c_str(), -1, 1), -1);  // no entry, but the record changes
  mgr.clear_chan(hu);
  mgr.clear_chan(ha);
  EXPECT_NE(fs->get_resource(hu), nullptr);
  EXPECT_EQ(fs->get_resource(ha), nullptr);
  // Counter 3 counts clear requests for hashes without a table entry, also the one that did delete
  // a cache record.
  EXPECT_EQ(mgr.unmatched(3), 2u);
  // A user-cached entry in the table stays too.
  const int id = mgr.start_chan("i", mpt(user).c_str());
  mgr.stop_chan(id, nullptr);
  mgr.clear_chan(hu);
  // Without the mark the same steps lead to kClosingClear, as in
  // ClosingEntryRefusesRestartsThenIsForced.
  EXPECT_EQ(state_of(id), ZIKVodTasks::kSharing);
  EXPECT_TRUE(logs.contains("can not clear chan which is playing or user cached"));
}

TEST_F(VodManagerTest, InitParametersTable) {
  // Keys match in either letter case and the first of two equal keys wins, so the root is
  // vodmgr-first. The 100 given for "cvtm" is raised to 600, while 7200 further down is kept.
  mgr.parse_init_params("FDIR=/tmp/vodmgr-first#fdir=/tmp/vodmgr-second#cvtm=100#th=127.0.0.1:7001");
  EXPECT_EQ(mgr.masterCheckSec(), 600u);
  EXPECT_NE(std::string(CVodFileStorage::instance()->root()).find("/tmp/vodmgr-first/"), std::string::npos);
  EXPECT_EQ(mgr.vodTrackerAddr(), "127.0.0.1:7001");
  EXPECT_FALSE(mgr.vodTrackerStarted());
  mgr.start_chan("i", mpt(hash_in_bucket(1, 1)).c_str());  // a start connects the new address
  EXPECT_TRUE(mgr.vodTrackerStarted());
  mgr.parse_init_params("th=127.0.0.1:7001#cvtm=7200");
  EXPECT_TRUE(mgr.vodTrackerStarted());  // the same address leaves it alone
  EXPECT_EQ(mgr.masterCheckSec(), 7200u);
  mgr.parse_init_params("th=127.0.0.1:7003");
  // A changed address drops the started state at once, and the next tick connects to the new one
  // without waiting for another start.
  EXPECT_FALSE(mgr.vodTrackerStarted());
  tick();
  EXPECT_TRUE(logs.contains("new vod tr host, connect vod new tr"));
  struct {
    const char* text;
    const char* line;
  } lines[] = {{"dalbn=5", "set download ahead load:20"},
               {"dalbn=0", "set download ahead load:0"},
               {"dalbn=50", "set download ahead load:50"},
               {"fpbn=7", "preload num:7"}};
  for (const auto& l : lines) {
    // For "dalbn" a small value is raised to 20, but 0 passes as 0 and is not treated as too
    // small.
    mgr.parse_init_params(l.text);
    EXPECT_TRUE(logs.contains(l.line)) << l.text;
  }
  // The idle-link period goes to the peer notify, above 1,000 ms only.
  const uint32_t idleBefore = CVodPeerNotify::idleFreeLinkTimeout();
  mgr.parse_init_params("ifms=1000");
  EXPECT_EQ(CVodPeerNotify::idleFreeLinkTimeout(), idleBefore);
  mgr.parse_init_params("ifms=1001");
  EXPECT_EQ(CVodPeerNotify::idleFreeLinkTimeout(), 1001u);
  // The static period outlives this test, so the 1,001 ms are replaced before going on.
  mgr.parse_init_params("ifms=120000");
  mgr.parse_init_params("no items here");
  EXPECT_TRUE(logs.contains("vod tasks, parse init params:(redacted) failed!"));
  uint16_t len = 0;
  mgr.parse_init_params("aid=abc#tkn=secret#psn=");
  EXPECT_STREQ(reinterpret_cast<const char*>(mgr.getAccountId(&len)), "abc");
  // The length counts the terminator: "abc" gives 4.
  EXPECT_EQ(len, 4);
  EXPECT_STREQ(reinterpret_cast<const char*>(mgr.getSystemAttr(&len)), "secret");
  EXPECT_FALSE(logs.contains("secret"));
  // The storage is shared by the tests, so its root goes back to the fixture's directory before
  // the other one is deleted. TearDown removes only `dir`.
  CVodFileStorage::instance()->set_dir_root(dir.c_str());
  EXPECT_EQ(std::system("rm -rf /tmp/vodmgr-first"), 0);
}

}  // namespace
