// ctest-labels: tsan
// A VOD task made of the real disk cache and memory storage, in CDN mode against nginx: the
// blocks it fetches land on disk as the item's block files, byte-equal to the slices `split`
// cut; a second task of the same item then plays them from the disk cache, loaded through
// its memory storage, without asking the CDN again.
#include "vod/vod_chan_task.h"

#include <gtest/gtest.h>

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

#include "delivery/index_filename_id_map.h"
#include "runtime/critical_section.h"
#include "runtime/qz_singleton.h"
#include "runtime/select_reactor.h"
#include "runtime/thin_http_client.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cache_rig.h"
#include "tests/vod/support/vod_task_rig.h"
#include "vod/vod_file_storage.h"

namespace {

using namespace std::chrono_literals;

constexpr uint32_t kBlock = 32768;
constexpr uint32_t kBlocks = 10;
// Nine full blocks and a short tail: 9 * 32768 + 999 = 295911 bytes, so `split` cuts exactly ten
// files and the last holds 999 bytes.
constexpr uint64_t kSize = uint64_t(kBlocks - 1) * kBlock + 999;
constexpr int kChan = 5151;
const unsigned char kHash[20] = {0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78, 0x87, 0x96,
                                 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0, 0x01, 0x10, 0x20, 0x30};
// Must stay the upper-case hex of kHash: it names the folder nginx serves and, in datPath, the
// cache's folder and block files.
const char* kHashText = "0F1E2D3C4B5A69788796A5B4C3D2E1F001102030";

// The real parts but the publisher, which records what it is handed.
class DiskTask : public CVodChanTask {
 public:
  DiskTask() : CVodChanTask(kHash, kChan, kBlock, kBlocks, kSize, 1, 1, 0) {
    m_active = 1;
    m_downloadKind = 2;
  }
  // Null until the task calls createPublisher. Each DiskTask has its own, so the second task's
  // pushes are counted from zero.
  qztest::RigPublisher* pub = nullptr;

 protected:
  IVodTaskPublisher* createPublisher() override { return pub = new qztest::RigPublisher(); }
};

// Has to give the names that `split -d -a 4` writes, since the index lists them: 7 becomes
// "slice_0007".
std::string slice_name(uint32_t n) {
  char b[32];
  std::snprintf(b, sizeof b, "slice_%04u", n);
  return b;
}

class VodDiskTask : public ::testing::Test {
 protected:
  void SetUp() override {
    http_client_initialze(1);
    item = tmp.file("item.bin");
    // A fixed seed gives the same item on each run.
    std::mt19937 gen(77);
    std::string data(kSize, '\0');
    for (char& c : data) c = static_cast<char>(gen());
    // The temporary stream closes at the end of this statement, so the whole item is written
    // before `split` reads it.
    std::ofstream(item, std::ios::binary) << data;
    slices = tmp.path() + "/root/vod/" + kHashText;
    ASSERT_EQ(std::system(("mkdir -p '" + slices + "' '" + tmp.path() + "/nginx' && cd '" + slices + "' && split -b " +
                           std::to_string(kBlock) + " -d -a 4 '" + item + "' slice_")
                              .c_str()),
              0)
        << "split (coreutils) is needed";
    // A request without the extra header gets a 403, so blocks can reach the disk only if the task
    // passes on the header given to startFromCdnAddr.
    nginx.reset(new qztest::NginxServer(tmp.path() + "/nginx", tmp.path() + "/root",
                                        "    location /vod/ { if ($http_x_test != \"1\") { return 403; } }\n"));
    ASSERT_TRUE(nginx->ok()) << "nginx is needed (apt-get install nginx)";
    // The index is built here and handed straight to the map below; the slices are listed in block
    // order, block 0 first.
    mpt = "#EXTMPT\n#EXT-X-SIZE:" + std::to_string(kSize) + "\n#EXTINF:" + std::to_string(kBlock) + "\n";
    for (uint32_t i = 0; i < kBlocks; ++i) mpt += slice_name(i) + "\n";

    reactor.open(64, 8, "vod-disk", &lock);
    std::lock_guard<critical_section> g(lock);
    fs = CVodFileStorage::instance();
    ASSERT_EQ(fs->set_dir_root(root.c_str()), 1);
    ASSERT_EQ(fs->start_work(&reactor), 1);
    qztest::drain_vod_jobs();
    ASSERT_NE(fs->create_resource(kHash, kBlocks, kBlock, kSize, "tt", "nd", 1), nullptr);
    CIndexFilenameIdMap* map = qz_singleton<CIndexFilenameIdMap>::instance();
    map->init(kChan, RES_TYPE_MPT_MPQ, 1, kBlocks);
    ASSERT_EQ(map->addFromIndex(kChan, mpt.c_str(), unsigned(mpt.size())), 1);
    // Started last, with the lock still held until SetUp returns, so the cache and the name map
    // are filled before the loop can take the lock.
    loop = std::thread([this] { reactor.run_reactor_event_loop(); });
  }
  // The order matters: the task is closed under the lock while the loop still runs, the loop is
  // joined without the lock, which it may need to finish, and only then is the task deleted. Cache
  // jobs are drained both before the storage closes and after it is destroyed.
  void TearDown() override {
    {
      std::lock_guard<critical_section> g(lock);
      if (task) task->force_close();
    }
    reactor.end_reactor_event_loop();
    loop.join();
    task.reset();
    qztest::drain_vod_jobs();
    fs->close();
    qz_singleton<CVodFileStorage>::destroy();
    qztest::drain_vod_jobs();
    qz_singleton<CIndexFilenameIdMap>::instance()->close(kChan);
    reactor.close();
  }
  // A second call closes the earlier task and replaces it under one hold of the lock. The disk
  // resource is not made again, so the new task meets the blocks the earlier one stored.
  void startTask() {
    std::lock_guard<critical_section> g(lock);
    if (task) task->force_close();
    task.reset(new DiskTask());
    ASSERT_EQ(task->create(&reactor, nullptr), 0);
    const std::string addr = nginx->url("/vod/" + std::string(kHashText) + "/index.mpt");
    ASSERT_TRUE(task->vodP2PEngine()->startFromCdnAddr(kHash, addr.c_str(), "X-Test: 1", 1));
    task->request_block_by_id_push(0);
  }
  // Runs the cache's comm-thread jobs until `done` holds or the time is up.
  template <typename F>
  bool waitFor(F done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        // `done` runs with the lock held, so it may read the task and the cache directly. Draining
        // comes first, so a job finished in this pass already counts.
        std::lock_guard<critical_section> g(lock);
        qztest::drain_vod_jobs();
        if (done()) return true;
      }
      // Slept outside the lock, which leaves the reactor thread room to work between checks.
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::string datPath(uint32_t n) const {
    return root + kHashText + "/" + kHashText + "_" + std::to_string(n) + ".dat";
  }
  // Counts each log line naming a slice, whatever its status, so a retry or a refused request
  // raises the figure too.
  int slicesAsked() const {
    std::istringstream in(nginx->access_log());
    std::string line;
    int n = 0;
    while (std::getline(in, line))
      if (line.find("slice_") != std::string::npos) ++n;
    return n;
  }

  // Declared before `root`, whose initializer reads its path, and so also destroyed after nginx
  // and the other members.
  qztest::TempDir tmp;
  std::string root = tmp.path() + "/cache/";
  std::string item, slices, mpt;
  std::unique_ptr<qztest::NginxServer> nginx;
  qztest::FakeDiskSizes sizes{200000, 100000, 0};
  qztest::LogCapture logs;
  critical_section lock;
  qz_select_reactor reactor;
  std::thread loop;
  CVodFileStorage* fs = nullptr;
  std::unique_ptr<DiskTask> task;
};

TEST_F(VodDiskTask, BlocksLandOnDiskAndASecondTaskPlaysThemFromThere) {
  startTask();
  ASSERT_TRUE(waitFor([&] { return fs->isBlockCached(kHash, kBlocks - 1) && fs->isBlockCached(kHash, 0); }, 30s));
  // The two end blocks being cached says nothing of those between, so all ten are checked, with a
  // fresh 30 s.
  ASSERT_TRUE(waitFor(
      [&] {
        for (uint32_t i = 0; i < kBlocks; ++i)
          if (!fs->isBlockCached(kHash, i)) return false;
        return true;
      },
      30s));
  for (uint32_t i = 0; i < kBlocks; ++i)
    EXPECT_TRUE(qztest::read_text(datPath(i)) == qztest::read_text(slices + "/" + slice_name(i))) << "block " << i;
  const int asked = slicesAsked();
  // Ten requests for ten blocks: with every block now on disk, none was asked for twice.
  EXPECT_EQ(asked, int(kBlocks));
  {
    std::lock_guard<critical_section> g(lock);
    // The first task published what it received, in its window.
    EXPECT_GE(task->pub->pushes.size(), 1u);
  }

  // The second task finds every block on disk and asks nobody.
  startTask();
  ASSERT_TRUE(waitFor([&] { return task->pub->pushes.size() >= kBlocks; }, 20s))
      << task->pub->pushes.size() << " blocks published";
  // Leaves time for a late request to show up in the access log before the count is compared.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(slicesAsked(), asked);
  std::lock_guard<critical_section> g(lock);
  // The two counters tell the sources apart: all ten blocks were loaded from storage and none was
  // received from the network.
  EXPECT_EQ(task->loadTotal, kBlocks);
  EXPECT_EQ(task->recvTotal, 0u);
}

}  // namespace
