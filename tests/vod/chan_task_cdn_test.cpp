// ctest-labels: tsan
// A VOD task against nginx on loopback, in CDN mode with the CDN-only engine and the real
// HTTP client: a 40-block item fetched with the token and the extra header at one start per
// 500 ms and at most two in flight (nginx's own log and status page tell), a block that is
// missing for a while retried until it is back, each block equal to the slice `split` cut,
// a seek to the middle asking first for the block that holds the byte, and no token in any
// log line.
#include "vod/vod_chan_task.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/index_filename_id_map.h"
#include "runtime/critical_section.h"
#include "runtime/qz_singleton.h"
#include "runtime/select_reactor.h"
#include "runtime/thin_http_client.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cdn_item.h"
#include "tests/vod/support/vod_task_rig.h"
#include "vod/vod_cdn_engine.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBlock = 65536;
constexpr uint32_t kBlocks = 40;
constexpr uint64_t kSize = uint64_t(kBlocks - 1) * kBlock + 4321;
const unsigned char kHash[20] = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x07, 0x18, 0x29, 0x3A,
                                 0x4B, 0x5C, 0x6D, 0x7E, 0x8F, 0x90, 0x01, 0x12, 0x23, 0x34};
const char* kHashText = "A1B2C3D4E5F60718293A4B5C6D7E8F9001122334";

// One GET of the access log: the slice it asked for, its status and when it ended.
struct Get {
  std::string path;
  int block;  // -1: not a slice
  int status;
  double msec;
};

std::vector<Get> gets(const std::string& log, const std::string& prefix) {
  std::vector<Get> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    const size_t q = line.find("\"GET ");
    if (q == std::string::npos) continue;
    const size_t sp = line.find(' ', q + 5);
    Get g;
    g.path = line.substr(q + 5, sp - q - 5);
    if (g.path.compare(0, prefix.size(), prefix) != 0) continue;
    const size_t s = g.path.find("slice_");
    g.block = s == std::string::npos ? -1 : std::atoi(g.path.c_str() + s + 6);
    std::istringstream rest(line.substr(line.find('"', sp) + 1));
    uint64_t bytes;
    rest >> g.status >> bytes >> g.msec;
    out.push_back(g);
  }
  return out;
}

class VodCdnTask : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    http_client_initialze(1);
    world = new World();
    World& w = *world;
    for (const char* sub : {"vod", "slow"}) {
      const qztest::SlicedItem item = qztest::make_sliced_item(
          w.dir.file("item.bin"), w.dir.path() + "/root/" + sub + "/" + kHashText, kBlock, kSize, 2024);
      ASSERT_TRUE(item.ok) << "split (coreutils) is needed";
      w.mpt = item.mpt;
    }
    // Only a request with the token and the extra header is served.
    const std::string guard =
        "if ($arg_token != \"t0k\") { return 403; } if ($http_x_test != \"1\") { return 403; } ";
    const std::string extra = "    location /vod/ { " + guard + "}\n" + "    location /slow/ { " + guard +
                              "limit_rate 40k; }\n" + "    location = /status { stub_status; }\n";
    ASSERT_EQ(std::system(("mkdir -p '" + w.dir.path() + "/nginx'").c_str()), 0);
    w.nginx.reset(new qztest::NginxServer(w.dir.path() + "/nginx", w.dir.path() + "/root", extra));
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(world->nginx->ok()) << "nginx is needed (apt-get install nginx)";
    main.start();
  }
  void TearDown() override {
    {
      std::lock_guard<critical_section> g(lock);
      if (task) task->force_close();
    }
    main.stop();
    task.reset();
    qz_singleton<CIndexFilenameIdMap>::instance()->close(kChan);
  }

  // A task of the item under `dir` (vod or slow) in CDN mode; the request is made by `start`.
  void startTask(const std::string& dir) {
    std::lock_guard<critical_section> g(lock);
    CIndexFilenameIdMap* map = qz_singleton<CIndexFilenameIdMap>::instance();
    map->init(kChan, RES_TYPE_MPT_MPQ, 1, kBlocks);
    ASSERT_EQ(map->addFromIndex(kChan, world->mpt.c_str(), unsigned(world->mpt.size())), 1);
    task.reset(new qztest::RigVodTask(kHash, kChan, kBlock, kBlocks, kSize, 1, 0, true));
    ASSERT_EQ(task->create(&reactor, nullptr), 0);
    prefix = "/" + dir + "/" + kHashText + "/";
    const std::string addr = world->nginx->url(prefix + "index.mpt?token=t0k");
    ASSERT_TRUE(task->vodP2PEngine()->startFromCdnAddr(kHash, addr.c_str(), "X-Test: 1", 1));
    ASSERT_EQ(task->m_cdnMode, 1);
  }
  size_t stored() {
    std::lock_guard<critical_section> g(lock);
    return task->rigCache->blocks.size();
  }
  bool waitStored(size_t n, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (stored() < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(50ms);
    return stored() >= n;
  }
  std::string slicePath(const std::string& dir, uint32_t n) const {
    return world->dir.path() + "/root/" + dir + "/" + kHashText + "/" + qztest::slice_name(n);
  }

  struct World {
    qztest::TempDir dir;
    std::string mpt;
    std::unique_ptr<qztest::NginxServer> nginx;
  };
  static World* world;
  static constexpr int kChan = 4242;

  qztest::LogCapture logs;
  qztest::ReactorThread main{"vod-cdn"};
  critical_section& lock = main.lock;
  qz_select_reactor& reactor = main.reactor;
  std::unique_ptr<qztest::RigVodTask> task;
  std::string prefix;
};

VodCdnTask::World* VodCdnTask::world = nullptr;

TEST_F(VodCdnTask, WholeItemAtThePaceWithTokenHeaderAndA404Retry) {
  const std::string away = slicePath("vod", 7) + ".away";
  ASSERT_EQ(std::rename(slicePath("vod", 7).c_str(), away.c_str()), 0);
  startTask("vod");
  {
    std::lock_guard<critical_section> g(lock);
    task->request_block_by_id_push(0);
  }
  // Block 7 is missing for 3 s: asked again and again, the list waiting on it.
  std::this_thread::sleep_for(6s);
  ASSERT_EQ(std::rename(away.c_str(), slicePath("vod", 7).c_str()), 0);
  ASSERT_TRUE(waitStored(kBlocks, 60s)) << stored() << " of " << kBlocks << " blocks";

  const std::vector<Get> all = gets(world->nginx->access_log(), prefix);
  std::vector<Get> ok, missing;
  for (const Get& g : all) {
    EXPECT_NE(g.path.find("?token=t0k"), std::string::npos) << g.path;
    EXPECT_NE(g.status, 403) << g.path << ": the token or the header was not sent";
    (g.status == 200 ? ok : missing).push_back(g);
  }
  std::string fetched;
  for (const Get& g : all) fetched += " " + std::to_string(g.block) + ":" + std::to_string(g.status);
  ASSERT_EQ(ok.size(), size_t(kBlocks)) << "each block fetched once; fetched:" << fetched;
  ASSERT_GE(missing.size(), 2u);
  for (const Get& g : missing) {
    EXPECT_EQ(g.status, 404);
    EXPECT_EQ(g.block, 7);
  }
  // One start per 500 ms: the fetches end (loopback: within ms of their start) no closer
  // on average; a loaded machine may delay one answer's end, hence the slack per pair.
  for (size_t i = 1; i < all.size(); ++i)
    EXPECT_GE(all[i].msec - all[i - 1].msec, 0.35) << all[i - 1].path << " " << all[i - 1].status << " then "
                                                   << all[i].path << " " << all[i].status;
  EXPECT_GE((all.back().msec - all.front().msec) / double(all.size() - 1), 0.49);
  std::vector<int> order;
  for (const Get& g : ok) order.push_back(g.block);
  std::vector<int> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < kBlocks; ++i) EXPECT_EQ(sorted[i], int(i));

  std::lock_guard<critical_section> g(lock);
  for (uint32_t i = 0; i < kBlocks; ++i)
    EXPECT_TRUE(task->rigCache->blocks[i] == qztest::read_text(slicePath("vod", i))) << "block " << i;
  EXPECT_EQ(task->rigCache->blocks[kBlocks - 1].size(), kSize % kBlock);
  EXPECT_GE(task->downEngine.failTotal(), missing.size());
  EXPECT_FALSE(logs.contains("t0k")) << "the token reached a log line";
}

TEST_F(VodCdnTask, SeekToTheMiddleAsksForThatBlockFirst) {
  startTask("vod");
  const uint64_t offset = uint64_t(23) * kBlock + 777;
  {
    std::lock_guard<critical_section> g(lock);
    task->request_block_by_offset(offset);
  }
  ASSERT_TRUE(waitStored(3, 20s));
  const std::vector<Get> all = gets(world->nginx->access_log(), prefix);
  ASSERT_GE(all.size(), 3u);
  // The log holds the earlier test's fetches too: the last ones are this task's.
  size_t first = all.size();
  while (first > 0 && !(all[first - 1].block == 23 && all[first - 1].status == 200)) --first;
  ASSERT_GT(first, 0u) << "block 23 never fetched";
  EXPECT_EQ(all[first - 1].block, 23);
  for (size_t i = first; i < all.size() && i < first + 2; ++i) EXPECT_EQ(all[i].block, int(24 + i - first));
  std::lock_guard<critical_section> g(lock);
  EXPECT_TRUE(task->rigCache->blocks[23] == qztest::read_text(slicePath("vod", 23)));
  EXPECT_EQ(task->rigCache->pushOrder.front(), 23u);
}

TEST_F(VodCdnTask, NeverMoreThanTwoInFlight) {
  // Each slow block takes about 1.6 s: the pace alone would run three or four at once.
  std::atomic<bool> done{false};
  std::atomic<int> maxWriting{0};
  const std::string status = world->nginx->url("/status");
  std::thread poll([&] {
    while (!done) {
      const std::string page = qztest::run_command("curl -s '" + status + "'");
      const size_t w = page.find("Writing: ");
      // The status request itself is one of the writing connections.
      if (w != std::string::npos) maxWriting = std::max(maxWriting.load(), std::atoi(page.c_str() + w + 9) - 1);
      std::this_thread::sleep_for(100ms);
    }
  });
  startTask("slow");
  {
    std::lock_guard<critical_section> g(lock);
    task->request_block_by_id_push(0);
  }
  const bool got = waitStored(6, 30s);
  done = true;
  poll.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(maxWriting.load(), 2) << "in flight at most two, and two were";
}

}  // namespace
