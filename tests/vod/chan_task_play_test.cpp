// ctest-labels: tsan
// An MP4 item played by ffprobe and curl from the engine's local HTTP server, fed by a real
// VOD channel task in CDN mode: nginx serves the item's slices with a token and an extra
// header; the task (disk cache, memory storage, publisher, CDN-only engine, all real) runs
// on the engine's main reactor, and the player's requests reach it through a stand-in for
// the VOD manager. The bytes read equal the file; the blocks on disk equal the slices; the
// second read comes from the disk cache without a request to the CDN.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "delivery/buffer_receiver.h"
#include "delivery/index_filename_id_map.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/engine_os.h"
#include "engine/i_vod_net_pm.h"
#include "runtime/qz_singleton.h"
#include "tests/delivery/support/local_server.h"
#include "tests/engine/support/stub_vod_net_pm.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/http_servers.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_cdn_item.h"
#include "vod/i_vod_p2p_engine.h"
#include "vod/vod_chan_task.h"
#include "vod/vod_file_storage.h"

namespace {

constexpr uint32_t kBlock = 262144;
const unsigned char kHash[20] = {0x5E, 0xED, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12};
const char* kHashText = "5EED0102030405060708090A0B0C0D0E0F101112";

std::atomic<int> g_released{0};
void delete_receiver(ChanReciever* reader) {
  delete reader;
  g_released.fetch_add(1);
}

// The VOD manager as the engine reaches it, for one item: opening the VOD mode starts the
// disk cache and the item's task on the engine's reactor; the player's data requests go to
// the task under the engine lock.
class OneItemVod : public qztest::StubVodNetPm {
 public:
  OneItemVod(int chan, const std::string& root, const qztest::SlicedItem& item, const std::string& cdnAddr)
      : chan_(chan), root_(root), item_(item), cdnAddr_(cdnAddr) {}

  int open(qz_select_reactor* reactor) override {
    CVodFileStorage* fs = CVodFileStorage::instance();
    if (fs->set_dir_root(root_.c_str()) != 1 || fs->start_work(reactor) != 1) return 1;
    fs->create_resource(kHash, item_.blocks, kBlock, item_.size, "tt", "nd", 1);
    CIndexFilenameIdMap* map = qz_singleton<CIndexFilenameIdMap>::instance();
    map->init(chan_, RES_TYPE_MPT_MPQ, 1, item_.blocks);
    map->addFromIndex(chan_, item_.mpt.c_str(), unsigned(item_.mpt.size()));
    return 1;
  }
  void close() override {
    dropTask();
    CVodFileStorage::instance()->close();
  }
  // A task for the item, the receiver given to its publisher.
  bool startTask() {
    std::lock_guard<critical_section> g(CEngineOS::peekInstance()->engine_lock());
    dropTask();
    task_.reset(new CVodChanTask(kHash, uint32_t(chan_), kBlock, item_.blocks, item_.size, 1, 1, 0));
    task_->m_active = 1;
    task_->m_downloadKind = 2;
    if (task_->create(&CEngineOS::peekInstance()->reactor(), nullptr) != 0) return false;
    if (!task_->vodP2PEngine()->startFromCdnAddr(kHash, cdnAddr_.c_str(), "X-Test: 1", 1)) return false;
    return task_->register_reader(new CVodBufferReceiver(nullptr)) == 1;
  }
  void dropTask() {
    if (!task_) return;
    std::lock_guard<critical_section> g(CEngineOS::peekInstance()->engine_lock());
    task_->release_reader(delete_receiver);
    task_->force_close();
    task_.reset();
  }
  uint32_t loaded() {
    std::lock_guard<critical_section> g(CEngineOS::peekInstance()->engine_lock());
    return task_ ? task_->loadTotal : 0;
  }

  int request_data(int chan, uint64_t offset) override {
    std::lock_guard<critical_section> g(CEngineOS::peekInstance()->engine_lock());
    if (chan != chan_ || !task_) return -1;
    return task_->request_block_by_offset(offset);
  }
  IChanTask* get_chan_byid(int chan) override { return chan == chan_ ? task_.get() : nullptr; }

 private:
  int chan_;
  std::string root_;
  qztest::SlicedItem item_;
  std::string cdnAddr_;
  std::unique_ptr<CVodChanTask> task_;
};

int slice_gets(const std::string& log) {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line))
    if (line.find("slice_") != std::string::npos) ++n;
  return n;
}

TEST(VodChanTaskPlay, PlayersReadAnItemTheTaskFetchesFromTheCdn) {
  ASSERT_TRUE(qztest::have_encoder("libx264")) << "ffmpeg with libx264 is needed";
  qztest::TempDir tmp;
  const std::string mp4 = qztest::make_media(
      tmp.path(), "item.mp4",
      "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=440:r=48000 -t 6 -c:v libx264 -preset veryfast "
      "-b:v 2M -maxrate 2M -bufsize 1M -c:a aac");
  ASSERT_FALSE(mp4.empty()) << "ffmpeg failed to make the MP4";
  const std::string source = qztest::read_text(mp4);
  const qztest::SlicedItem item =
      qztest::slice_item(mp4, tmp.path() + "/root/vod/" + kHashText, kBlock, source.size());
  ASSERT_TRUE(item.ok) << "split (coreutils) is needed";
  ASSERT_GT(item.blocks, 3u);
  ASSERT_EQ(std::system(("mkdir -p '" + tmp.path() + "/nginx'").c_str()), 0);
  qztest::NginxServer nginx(tmp.path() + "/nginx", tmp.path() + "/root",
                            "    location /vod/ { if ($arg_token != \"t0k\") { return 403; } "
                            "if ($http_x_test != \"1\") { return 403; } }\n");
  ASSERT_TRUE(nginx.ok()) << "nginx is needed (apt-get install nginx)";

  qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  const std::string cache = tmp.path() + "/cache/";
  OneItemVod vod(chan, cache, item, nginx.url("/vod/" + std::string(kHashText) + "/index.mpt?token=t0k"));
  IVodNetPm::install(&vod);
  ASSERT_EQ(init(tmp.path().c_str(), nullptr), 0);
  setParam("wkm=2");
  ASSERT_TRUE(vod.startTask());
  ASSERT_EQ(apiBufferInitChan(chan, kBlock, source.size(), 1, 0, "", 0), 1);
  const std::string url = qztest::local_url(chan, "item.mp4");

  int status = 0;
  const std::string probe = qztest::run_command(
      "timeout 120 ffprobe -v error -show_entries format=duration -of csv=p=0 '" + url + "' 2>&1", &status);
  EXPECT_EQ(status, 0) << probe;
  EXPECT_NEAR(std::atof(probe.c_str()), 6.0, 0.2) << probe;
  qztest::HttpReply whole = qztest::curl_get(url, "", 120);
  EXPECT_EQ(whole.status / 100, 2) << whole.log;
  EXPECT_TRUE(whole.body == source) << "the file read differs from the source";
  EXPECT_TRUE(qztest::wait_until(
      [&] {
        for (uint32_t i = 0; i < item.blocks; ++i)
          if (!CVodFileStorage::instance()->isBlockCached(kHash, i)) return false;
        return true;
      },
      std::chrono::seconds(20)));
  for (uint32_t i = 0; i < item.blocks; ++i)
    EXPECT_TRUE(qztest::read_text(cache + kHashText + "/" + kHashText + "_" + std::to_string(i) + ".dat") ==
                qztest::read_text(item.dir + "/" + qztest::slice_name(i)))
        << "block " << i;
  const int asked = slice_gets(nginx.access_log());
  EXPECT_GE(asked, int(item.blocks));

  // A new task of the item: the read comes from the disk cache.
  apiBufferCloseChan(chan);
  ASSERT_TRUE(vod.startTask());
  ASSERT_EQ(apiBufferInitChan(chan, kBlock, source.size(), 1, 0, "", 0), 1);
  qztest::HttpReply again = qztest::curl_get(url, "", 120);
  EXPECT_TRUE(again.body == source) << "the second read differs from the source";
  EXPECT_EQ(slice_gets(nginx.access_log()), asked);
  EXPECT_GE(vod.loaded(), item.blocks);

  apiBufferCloseChan(chan);
  vod.dropTask();
  // Each closed publisher releases its receiver on the monitor thread, then deletes itself
  // a tick or so later: both are done before the threads end.
  EXPECT_TRUE(qztest::wait_until([] { return g_released.load() == 2; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  uninit();
  IVodNetPm::install(nullptr);
}

}  // namespace
