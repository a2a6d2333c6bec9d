// An MPT item played by ffprobe, ffmpeg and curl from the engine's local HTTP server, fed
// by the VOD publisher: the player's requests reach a stand-in for the VOD manager, whose
// task thread turns each into a new request of the publisher and hands it the item's
// blocks from the place asked; the publisher's pacer pushes them through the VOD buffer
// receiver into the channel's MPT buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/buffer_receiver.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/i_vod_net_pm.h"
#include "p2p/storage_object.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/engine/support/stub_vod_net_pm.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_pub_rig.h"
#include "vod/vod_chan_publisher.h"

namespace {

using namespace qztest::vodpub;

constexpr uint32_t kBlock = 524288;

std::atomic<int> g_released{0};
void delete_receiver(ChanReciever* reader) {
  delete reader;
  g_released.fetch_add(1);
}

// The VOD manager as the proxy reaches it: a request is recorded and taken up by the task's
// thread, which tells the publisher and feeds it the blocks from there on while it can
// start a new round.
class VodManagerStandIn : public qztest::StubVodNetPm {
 public:
  VodManagerStandIn(CVodChanPublisher* pub, const std::vector<std::vector<uint8_t>>& blocks)
      : pub_(pub), blocks_(blocks), thread_([this] { run(); }) {}
  ~VodManagerStandIn() override {
    quit_ = true;
    thread_.join();
  }
  std::vector<uint64_t> offsets() {
    std::lock_guard<std::mutex> hold(mu_);
    return offsets_;
  }

  int request_data(int, uint64_t offset) override {
    std::lock_guard<std::mutex> hold(mu_);
    offsets_.push_back(offset);
    pendingBlock_ = int(offset / kBlock);
    return ++requestId_;
  }

 private:
  void run() {
    uint32_t next = 0;
    bool serving = false;
    while (!quit_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      {
        std::lock_guard<std::mutex> hold(mu_);
        if (pendingBlock_ >= 0) {
          next = uint32_t(pendingBlock_);
          pendingBlock_ = -1;
          pub_->onNewRequest(next, requestId_, 0);
          serving = true;
        }
      }
      if (!serving) continue;
      // A block a step while the publisher can take more, within ten of the wanted one.
      const int want = pub_->getWantBlock();
      if (next < blocks_.size() && pub_->canStartNewRound() && (want < 0 || next < uint32_t(want) + 10)) {
        StorageObject* o = make_block(next, blocks_[next]);
        pub_->pushTs(o, requestId_);
        free_block(o);
        ++next;
      }
    }
  }

  CVodChanPublisher* pub_;
  const std::vector<std::vector<uint8_t>>& blocks_;
  std::mutex mu_;
  std::vector<uint64_t> offsets_;
  int pendingBlock_ = -1;
  int requestId_ = 0;
  std::atomic<bool> quit_{false};
  std::thread thread_;
};

TEST(VodMptHttp, PlayersReadTheItemThroughThePublisher) {
  ASSERT_TRUE(qztest::have_encoder("libx264")) << "ffmpeg with libx264 is needed";
  qztest::TempDir tmp;
  const std::string mp4 = qztest::make_media(
      tmp.path(), "item.mp4",
      "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=440:r=48000 -t 8 -c:v libx264 -preset veryfast "
      "-b:v 3M -maxrate 3M -bufsize 2M -c:a aac");  // the moov box at the end: the player seeks
  ASSERT_FALSE(mp4.empty()) << "ffmpeg failed to make the MP4";
  const std::vector<uint8_t> source = qztest::read_file(mp4);
  ASSERT_GT(source.size(), 3u * kBlock);
  std::vector<std::vector<uint8_t>> blocks;
  for (uint64_t from = 0; from < source.size(); from += kBlock)
    blocks.emplace_back(source.begin() + long(from),
                        source.begin() + long(std::min<uint64_t>(from + kBlock, source.size())));

  qztest::local_mgr();
  ASSERT_EQ(init(tmp.path().c_str(), nullptr), 0);
  setParam("wkm=2");
  const int chan = qztest::fresh_chan();
  TestVodTask task(uint32_t(chan), 1);
  auto* pub = new CVodChanPublisher;
  ASSERT_EQ(pub->initialize(&task, uint32_t(blocks.size()), kBlock, source.size(), 1), 0);
  pub->register_reader(new CVodBufferReceiver(nullptr));
  {
    VodManagerStandIn manager(pub, blocks);
    IVodNetPm::install(&manager);
    ASSERT_EQ(apiBufferInitChan(chan, kBlock, source.size(), 1, 0, "", 0), 1);
    const std::string url = qztest::local_url(chan, "item.mp4");
    int status = 0;
    const std::string errors =
        qztest::run_command("timeout 120 ffprobe -v error -show_entries format=duration -of csv=p=0 '" + url + "' 2>&1",
                            &status);
    EXPECT_EQ(status, 0) << errors;
    EXPECT_NEAR(std::atof(errors.c_str()), 8.0, 0.2) << errors;
    const std::vector<uint64_t> seeks = manager.offsets();
    ASSERT_FALSE(seeks.empty());
    EXPECT_EQ(seeks.front(), 0u);
    const std::string copy = qztest::run_command(
        "timeout 120 ffmpeg -nostdin -v error -i '" + url + "' -map 0 -c copy -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << copy;
    EXPECT_EQ(copy, "");
    qztest::HttpReply whole = qztest::curl_get(url, "", 60);
    EXPECT_EQ(whole.status / 100, 2) << whole.log;
    EXPECT_TRUE(whole.body == std::string(source.begin(), source.end())) << "the file read differs from the source";
    apiBufferCloseChan(chan);
    IVodNetPm::install(nullptr);
  }
  pub->release_reader(delete_receiver);
  pub->close();
  EXPECT_TRUE(qztest::wait_until([] { return g_released.load() == 1; }, std::chrono::seconds(10)));
  uninit();
}

}  // namespace
