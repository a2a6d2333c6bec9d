// The VOD tracker over the real disk cache (CVodFileStorage on a folder of this test,
// read through CVodTrackerRecords) against the loopback test tracker: the cache's items
// in the announce and the report, a server status stored in the item's record, and a
// cache-clear reply that removes an item's folder unless it plays or the user kept it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/select_reactor.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cache_rig.h"
#include "tests/vod/support/vod_tracker_rig.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_tracker_records.h"

namespace {

using qztest::drain_vod_jobs;
using qztest::TestTrackerProc;
using qztest::VodTrackerRig;

// Clears as the VOD manager does an item no task holds: at once, from the cache.
class ClearingHost : public qztest::RecordingVodHost {
 public:
  explicit ClearingHost(CVodFileStorage& fs) : fs_(fs) {}
  void clear_chan(const unsigned char* hash) override {
    RecordingVodHost::clear_chan(hash);
    fs_.remove_chan_node_and_data(hash);
  }

 private:
  CVodFileStorage& fs_;
};

class VodTrackerCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tracker.ok()) << tracker.error();
    ASSERT_EQ(reactor.open(40, 4, "trcache", nullptr), 0);
    fs.reset(new CVodFileStorage());
    ASSERT_EQ(fs->set_dir_root(root.path().c_str()), 1);
    ASSERT_EQ(fs->start_work(&reactor), 1);
    drain_vod_jobs();
    ASSERT_TRUE(fs->analysed());
  }
  void TearDown() override {
    fs->close();
    fs.reset();
    drain_vod_jobs();
  }
  // A VOD item in the cache: created in play, then in `state` with `cacheType`.
  std::string item(uint32_t seed, uint8_t state, uint8_t cacheType) {
    uint8_t h[20];
    qztest::item_hash(seed, h);
    EXPECT_NE(fs->create_resource(h, 10, 1024, 10240, "tt", "disk", 0), nullptr);
    {
      std::lock_guard<CVodFileStorage> g(*fs);
      fs->get_resource(h)->cacheType = cacheType;
    }
    if (state != MFileResNode::kInPlay) {
      EXPECT_EQ(fs->change_resource_state(h, state), 1);
    }
    drain_vod_jobs();
    return qztest::item_hex(seed);
  }
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    for (const std::string& n : qztest::dir_names(root.path()))
      if (n.size() == 40) out.push_back(n);
    return out;
  }
  std::string cmd(const std::string& line) {
    std::string r = tracker.command(line);
    EXPECT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
    return r;
  }

  qztest::FakeMonoClock clock;
  TestTrackerProc tracker{{"127.0.0.1"}, {"--token", "nokey"}};
  qztest::TempDir root;
  qz_select_reactor reactor;
  std::unique_ptr<CVodFileStorage> fs;
};

TEST_F(VodTrackerCacheTest, ACacheClearRemovesOnlyTheFolderOfAnItemThatNeitherPlaysNorWasKept) {
  const std::string automatic = item(1, MFileResNode::kSharing, MFileResNode::kAutoCache);
  const std::string user = item(2, MFileResNode::kSharing, MFileResNode::kUserCache);
  const std::string playing = item(3, MFileResNode::kInPlay, MFileResNode::kAutoCache);
  std::vector<std::string> before = folders();
  ASSERT_EQ(before.size(), 3u);

  ClearingHost host(*fs);
  CVodTrackerRecords records(fs.get());
  VodTrackerRig r(clock, tracker);
  r.tracker.set_host(&host);
  r.tracker.set_records(&records);
  ASSERT_EQ(r.tracker.initialize(&r.reactor, nullptr, tracker.addr(0).c_str()), 0);
  cmd("set clearids " + automatic + "+" + user + "+" + playing);
  r.login();
  drain_vod_jobs();

  // The report after the connect listed all three; the reply named all three.
  auto reports = tracker.entries("in", 1013);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports[0].get("res"), "3");
  ASSERT_FALSE(host.cleared.empty());
  for (const std::string& c : host.cleared)
    EXPECT_EQ(c, automatic) << "only the automatic item that is not playing is cleared";
  std::vector<std::string> after = folders();
  std::sort(after.begin(), after.end());
  std::vector<std::string> kept = {user, playing};
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(after, kept);
  uint8_t h[20];
  qztest::item_hash(1, h);
  EXPECT_EQ(fs->get_resource(h), nullptr);
}

TEST_F(VodTrackerCacheTest, AnnounceAndStatusReadAndWriteTheCachesRecords) {
  const std::string playing = item(4, MFileResNode::kInPlay, MFileResNode::kAutoCache);
  const std::string stopped = item(5, MFileResNode::kSharing, MFileResNode::kAutoCache);
  CVodTrackerRecords records(fs.get());
  VodTrackerRig r(clock, tracker);
  r.tracker.set_host(&r.host);
  r.tracker.set_records(&records);
  ASSERT_EQ(r.tracker.initialize(&r.reactor, nullptr, tracker.addr(0).c_str()), 0);
  r.login();
  auto announces = tracker.entries("in", 1003);
  ASSERT_FALSE(announces.empty());
  const std::string res = announces.back().get("res");
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The list is newest first: the stopped item was created last.
  EXPECT_EQ(res, lower(stopped) + ":0:0:0:0+" + lower(playing) + ":1:0:0:0");
  EXPECT_EQ(announces.back().get("servers"), "0:" + std::string(32, '0') + ":1:0") << "position 1 in the list";

  r.host.infoRequests.clear();
  uint8_t h[20];
  qztest::item_hash(4, h);
  r.tracker.updateServerStatus(0, h, 1);
  {
    std::lock_guard<CVodFileStorage> g(*fs);
    EXPECT_EQ(fs->get_resource(h)->serverStatus, 1u);
  }
  EXPECT_EQ(r.host.infoRequests, (std::vector<std::string>{playing})) << "a record without a server id asks again";
  r.settle();
  EXPECT_EQ(tracker.entries("in", 1003).back().get("servers"), "0:" + std::string(32, '0') + ":1:1");
}

}  // namespace
