// A live plain HLS channel end to end: ffmpeg-made segments are pushed through the live
// buffer receiver in 1,400-byte pieces, as the publisher hands them out, while curl and
// ffmpeg read the playlist and the segments from the local HTTP server, and an index that
// waits for its lead.
#include <gtest/gtest.h>
#include <sys/socket.h>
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
#include "runtime/qz_time.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"

namespace {

constexpr unsigned kPiece = 1400;

qztest::HlsFixture fixture() {
  static qztest::HlsFixture f = qztest::make_hls(std::string(QZ_BINARY_DIR) + "/test-media/live_hls_10s", 10);
  return f;
}

void publish_text(ChanReciever& receiver, int chan, const std::string& text) {
  unsigned char* t = static_cast<unsigned char*>(QZ_MALLOC(text.size()));
  std::memcpy(t, text.data(), text.size());
  receiver.onPublishM3u8(chan, t, static_cast<unsigned short>(text.size()), 0);
  free_ex(t);  // taken: null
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
    publish_text(receiver_, chan_, qztest::live_playlist(fixture_, "live", first_, true));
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
  // Shown up to the segment still arriving: the start of the whole text, which a player
  // asks for again to learn the segments after.
  const std::string whole = qztest::live_playlist(f, "live", 1, true);
  EXPECT_EQ(whole.compare(0, index.body.size(), index.body), 0) << index.body;
  for (size_t i = 0; i < f.files.size(); ++i) {
    const std::string name = "live_" + std::to_string(1 + i) + ".ts";
    for (int tries = 0; tries < 100 && index.body.find(name) == std::string::npos; ++tries) {
      usleep(20000);
      index = qztest::curl_get(qztest::local_url(chan, "index.m3u8"));
      EXPECT_EQ(whole.compare(0, index.body.size(), index.body), 0) << index.body;
    }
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
  // Everything whole: the whole text.
  EXPECT_EQ(qztest::curl_get(qztest::local_url(chan, "index.m3u8")).body, whole);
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

// The engine's clock held still while a test runs: a request put off until a retry time
// is then never tried again, one the server keeps is asked again at every pass.
class FrozenClock {
 public:
  FrozenClock() {
    at_ = qz_clock_ums();
    qz_set_mono_clock_source(&FrozenClock::now);
  }
  ~FrozenClock() { qz_set_mono_clock_source(nullptr); }

 private:
  static uint64_t now() { return at_; }
  static uint64_t at_;
};
uint64_t FrozenClock::at_ = 0;

void publish_segment(ChanReciever& receiver, int chan, unsigned id, const std::vector<uint8_t>& seg, size_t n) {
  unsigned char ready = 0;
  receiver.onPublishTs(chan, id, seg.data(), static_cast<unsigned>(n), 0, 1000, static_cast<unsigned>(seg.size()), 0,
                       0, 2, ready);
}

TEST(LiveHlsDelivery, AnIndexWaitingForItsLeadGoesOutOnceTheLeadIsWhole) {
  CBufferMgr* mgr = qztest::local_mgr();
  const int chan = qztest::fresh_chan();
  ASSERT_EQ(mgr->init(chan, 0, 0, 3, 0, "", 0), 1);
  Host host;
  CLiveBufferReceiver receiver(&host);
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n";
  for (int i = 1; i <= 4; ++i) text += "#EXTINF:1.0,\nlive_" + std::to_string(i) + ".ts\n";
  publish_text(receiver, chan, text);
  const std::vector<uint8_t> seg(18800, 0x47);
  std::string got;
  {
    FrozenClock still;
    const int fd = qztest::connect_local(qztest::local_port());
    ASSERT_GE(fd, 0);
    const std::string req = "GET /" + std::to_string(chan) + "/index.m3u8 HTTP/1.1\r\nHost: l\r\n\r\n";
    ASSERT_EQ(send(fd, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
    // Nothing whole yet: the index waits.
    got = qztest::read_for(fd, 600);
    EXPECT_EQ(got, "");
    publish_segment(receiver, chan, 1, seg, seg.size());
    publish_segment(receiver, chan, 2, seg, seg.size());
    publish_segment(receiver, chan, 3, seg, 1880);
    // Without the clock moving on: answered at a pass of the server, not at a retry time.
    got += qztest::read_for(fd, 1500);
    close(fd);
  }
  EXPECT_NE(got.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << got;
  EXPECT_NE(got.find("live_3.ts"), std::string::npos) << got;
  EXPECT_EQ(got.find("live_4.ts"), std::string::npos) << got;
  mgr->close(chan);
}

}  // namespace
