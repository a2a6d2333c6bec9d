// A live plain HLS channel end to end: ffmpeg-made segments are pushed through the live
// buffer receiver in 1,400-byte pieces, as the publisher hands them out, while curl and
// ffmpeg read the playlist and the segments from the local HTTP server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/buffer_receiver.h"
#include "engine/front_receiver.h"
#include "runtime/alloc.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"

namespace {

constexpr unsigned kPiece = 1400;

qztest::HlsFixture fixture() {
  static qztest::HlsFixture f = qztest::make_hls(std::string(QZ_BINARY_DIR) + "/test-media/live_hls_10s", 10);
  return f;
}

// Feeds a channel as its publisher would: the playlist, then every segment in pieces,
// waiting while the buffer is full.
class Feeder {
 public:
  Feeder(ChanReciever& receiver, int chan, const qztest::HlsFixture& f, uint32_t first)
      : receiver_(receiver), chan_(chan), fixture_(f), first_(first) {}
  ~Feeder() {
    if (thread_.joinable()) thread_.join();
  }
  void start(bool slow) {
    thread_ = std::thread([this, slow] { run(slow); });
  }
  void join() { thread_.join(); }
  bool ok() const { return ok_; }

 private:
  void run(bool slow) {
    const std::string text = qztest::live_playlist(fixture_, "live", first_, true);
    unsigned char* t = static_cast<unsigned char*>(QZ_MALLOC(text.size()));
    std::memcpy(t, text.data(), text.size());
    receiver_.onPublishM3u8(chan_, t, static_cast<unsigned short>(text.size()), 0);
    free_ex(t);  // taken: null
    for (size_t i = 0; i < fixture_.files.size(); ++i) {
      const std::vector<uint8_t> seg = fixture_.segment(i);
      const unsigned id = first_ + static_cast<unsigned>(i);
      for (int tries = 0; !receiver_.tryPublishTs(chan_, id, kPiece, static_cast<unsigned>(seg.size()), 0, 2);
           ++tries) {
        if (tries > 3000) {
          ok_ = false;
          return;
        }
        usleep(5000);
      }
      for (size_t off = 0; off < seg.size(); off += kPiece) {
        const unsigned n = static_cast<unsigned>(std::min<size_t>(kPiece, seg.size() - off));
        unsigned char ready = 0;
        if (receiver_.onPublishTs(chan_, id, seg.data() + off, n, static_cast<unsigned>(off),
                                  static_cast<unsigned>(fixture_.durations[i] * 1000),
                                  static_cast<unsigned>(seg.size()), 0, 0, 2, ready) != static_cast<int>(n))
          ok_ = false;
        if (slow && (off / kPiece) % 20 == 19) usleep(15000);
      }
    }
  }

  ChanReciever& receiver_;
  int chan_;
  qztest::HlsFixture fixture_;
  uint32_t first_;
  std::thread thread_;
  std::atomic<bool> ok_{true};
};

struct Host : CFrontReceiver {};

TEST(LiveHlsDelivery, SegmentsFetchedWhilePushedAreByteIdentical) {
  const qztest::HlsFixture f = fixture();
  ASSERT_FALSE(f.files.empty()) << "ffmpeg failed to make the HLS fixture (is ffmpeg with libx264 installed?)";
  ASSERT_GE(f.files.size(), 4u);
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(chan, 0, 0, 3, 0, "", 0), 1);
  Host host;
  CLiveBufferReceiver receiver(&host);
  Feeder feeder(receiver, chan, f, 1);
  feeder.start(true);
  // The playlist first, then each segment by the name the playlist gives it, read while
  // its pieces still arrive.
  qztest::HttpReply index;
  for (int i = 0; i < 100 && index.status != 200; ++i) {
    index = qztest::curl_get(qztest::local_url(chan, "index.m3u8"));
    if (index.status != 200) usleep(20000);
  }
  ASSERT_EQ(index.status, 200);
  EXPECT_EQ(index.body, qztest::live_playlist(f, "live", 1, true));
  for (size_t i = 0; i < f.files.size(); ++i) {
    const std::string name = "live_" + std::to_string(1 + i) + ".ts";
    ASSERT_NE(index.body.find(name), std::string::npos);
    qztest::HttpReply seg = qztest::curl_get(qztest::local_url(chan, name), "", 30);
    const std::vector<uint8_t> want = f.segment(i);
    EXPECT_EQ(seg.status, 200) << name;
    EXPECT_EQ(seg.headers["content-length"], std::to_string(want.size())) << name;
    EXPECT_EQ(seg.body.size(), want.size()) << name;
    EXPECT_TRUE(seg.body == std::string(want.begin(), want.end())) << name << " differs from " << f.files[i];
  }
  feeder.join();
  EXPECT_TRUE(feeder.ok());
  mgr->close(chan);
}

TEST(LiveHlsDelivery, FfmpegCopiesTheStream) {
  const qztest::HlsFixture f = fixture();
  ASSERT_FALSE(f.files.empty()) << "ffmpeg failed to make the HLS fixture (is ffmpeg with libx264 installed?)";
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(chan, 0, 0, 3, 0, "", 0), 1);
  Host host;
  CLiveBufferReceiver receiver(&host);
  Feeder feeder(receiver, chan, f, 101);
  feeder.start(true);
  usleep(50000);
  int status = -1;
  const std::string out =
      qztest::run_command("timeout 120 ffmpeg -nostdin -v error -i '" + qztest::local_url(chan, "index.m3u8") +
                              "' -map 0 -c copy -f null - 2>&1",
                          &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  feeder.join();
  EXPECT_TRUE(feeder.ok());
  // ffprobe reads the same stream's two streams from another channel.
  const int second = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(second, 0, 0, 3, 0, "", 0), 1);
  Feeder again(receiver, second, f, 201);
  again.start(false);
  again.join();
  const std::string streams =
      qztest::run_command("timeout 60 ffprobe -v error -show_entries stream=codec_type,codec_name -of csv=p=0 '" +
                              qztest::local_url(second, "index.m3u8") + "' 2>&1",
                          &status);
  EXPECT_EQ(status, 0) << streams;
  EXPECT_NE(streams.find("h264,video"), std::string::npos) << streams;
  EXPECT_NE(streams.find("aac,audio"), std::string::npos) << streams;
  mgr->close(chan);
  mgr->close(second);
}

}  // namespace
