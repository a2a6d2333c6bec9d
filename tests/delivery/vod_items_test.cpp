// ctest-labels: tsan
// VOD items end to end with the engine running in VOD mode: an ffmpeg MP4 (with and
// without faststart) enciphered by `openssl enc -aes-128-ctr` and served as an MPT item in
// 524,288-byte blocks, and an ffmpeg VOD HLS served as an MPQ item and as a plain RPD item.
// A stand-in for the VOD manager receives the data requests the player's seeks make
// (through the flat API and the work-mode dispatch) and feeds the buffer from the place
// asked, as the VOD engine would; ffprobe, ffmpeg, curl and dd read the result.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "delivery/buffer_mgr.h"
#include "delivery/index_filename_id_map.h"
#include "delivery/plain_rpd_playlist.h"
#include "delivery/vod_mpq_ts_block_map.h"
#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/i_vod_net_pm.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "tests/delivery/support/content_key.h"
#include "tests/delivery/support/local_server.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/engine/support/stub_vod_net_pm.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

// Block length of the MPT and MPQ items. request_data() divides by it, so it must equal the length
// given to apiBufferInitChan.
constexpr uint32_t kBlock = 524288;
// Lies in the build directory, so that the HLS item made by one run is found again by the next.
const std::string kMedia = std::string(QZ_BINARY_DIR) + "/test-media/vod_items";

// Enciphers a file with openssl from the key stream's start.
bool encipher(const std::string& in, const std::string& out) { return qztest::openssl_ctr_file(in, out); }

// The VOD manager as the buffer sees it: each request gets a new id, and a feeder thread
// (the publisher's) empties the buffer for it and pushes blocks from the place asked on.
class FakeVodEngine : public qztest::StubVodNetPm {
 public:
  typedef std::vector<std::vector<uint8_t>> Blocks;  // the item's enciphered blocks
  // The channel of the latest request, written by start() and read by the feeder under mu_.
  int chan = 0;

  // The item the engine serves from now on; a feed of an earlier item stops.
  void serve(std::shared_ptr<const Blocks> blocks) {
    std::lock_guard<std::mutex> g(mu_);
    items_ = std::move(blocks);
    // Raising both counters stops the old feed without starting a new one. With both at 4 they
    // become 5: a feed with id 4 sees another request_ and ends, while the feeder's wait condition
    // stays false until start() makes it 6. The logs are emptied as well, so a test sees only
    // requests for its own item.
    ++request_;
    served_ = request_;
    offsets_.clear();
    blocks_.clear();
  }

  FakeVodEngine() : feeder_([this] { feed(); }) {}
  ~FakeVodEngine() override {
    {
      // quit_ is set under the lock so that the feeder can't miss it between testing its condition
      // and going to sleep. The lock is released before join(), because the feeder needs it to
      // wake up and return.
      std::lock_guard<std::mutex> g(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    feeder_.join();
  }
  // Returns a copy made under the lock, because requests can come in from other threads while a
  // test looks at the list.
  std::vector<uint64_t> offsets() {
    std::lock_guard<std::mutex> g(mu_);
    return offsets_;
  }
  std::vector<uint32_t> blocks() {
    std::lock_guard<std::mutex> g(mu_);
    return blocks_;
  }
  // Empties the logs only; the request being fed goes on.
  void clearLog() {
    std::lock_guard<std::mutex> g(mu_);
    offsets_.clear();
    blocks_.clear();
  }

  int request_data(int c, uint64_t offset) override {
    std::lock_guard<std::mutex> g(mu_);
    offsets_.push_back(offset);
    // The division rounds down to the block that holds the offset: 1,048,000 / 524,288 gives block
    // 1. The feed then begins at the start of that block, before the byte asked for, while the log
    // keeps the exact offset.
    return start(c, static_cast<uint32_t>(offset / kBlock));
  }
  // MPQ and plain RPD items are asked for by block number, which is logged apart from the byte
  // offsets.
  int request_block(int c, uint32_t b, int) override {
    std::lock_guard<std::mutex> g(mu_);
    blocks_.push_back(b);
    return start(c, b);
  }

 private:
  // The caller must hold mu_. The new id both wakes the feeder and makes a running feed stale, and
  // it is the id the feeder later passes with its blocks. If two requests arrive before the feeder
  // looks, only the newer one is fed.
  int start(int c, uint32_t from) {
    chan = c;
    from_ = from;
    ++request_;
    cv_.notify_all();
    return request_;
  }
  void feed() {
    std::unique_lock<std::mutex> l(mu_);
    for (;;) {
      // The condition looks at the counters and not at the wake-up itself, so a request that
      // arrived during the previous feed is taken at once.
      cv_.wait(l, [this] { return quit_ || request_ != served_; });
      if (quit_) return;
      const int id = request_;
      // Marked as served before feeding, so that a request arriving meanwhile makes the counters
      // differ again.
      served_ = id;
      const int c = chan;
      uint32_t next = from_;
      // The feed works on its own reference, which keeps the blocks alive when serve() replaces
      // the item in the middle of it.
      std::shared_ptr<const Blocks> items = items_;
      // Released for the whole feed: requests made on other threads need mu_ and would otherwise
      // wait until the item had been pushed.
      l.unlock();
      // The engine's new request reaches the buffer before its first block.
      CBufferMgr::instance()->procNewRequest(c, id);
      // Without an item the buffer still learns of the request, but nothing is pushed.
      for (; items != nullptr && next < items->size(); ++next) {
        const std::vector<uint8_t>& data = (*items)[next];
        bool stale = false;
        // Waits for room by asking again every 2 ms. A buffer that stays full holds the feeder
        // here until a newer request, another item or the end of the suite makes the feed stale.
        // The sleep comes before the lock, so mu_ stays free meanwhile.
        while (!CBufferMgr::instance()->enoughBuffer(c, 2, next, 0, 0, id)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          std::lock_guard<std::mutex> g(mu_);
          if (quit_ || request_ != id) stale = true;
          if (stale) break;
        }
        if (stale) break;
        unsigned char ready = 0;
        // Each block goes in as one piece, at offset 0 with its size as both length and total, and
        // under the id that start() returned for this request.
        CBufferMgr::instance()->push(c, 2, next, data.data(), static_cast<unsigned>(data.size()), 0, 1000,
                                     static_cast<unsigned>(data.size()), 0, id, ready);
        // This lock ends with the loop body, also on break. It has to be gone before l.lock()
        // below, since a std::mutex can't be locked twice by one thread.
        std::lock_guard<std::mutex> g(mu_);
        if (quit_ || request_ != id) break;
      }
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  // request_ is the id of the newest request and served_ the last one the feeder took or serve()
  // skipped. They differ only while a request is waiting.
  int request_ = 0, served_ = 0;
  uint32_t from_ = 0;
  std::vector<uint64_t> offsets_;
  std::vector<uint32_t> blocks_;
  std::shared_ptr<const Blocks> items_;
  // Declared last because members are built in order of declaration: the thread starts in the
  // constructor and uses the mutex, the condition and the counters at once.
  std::thread feeder_;
};

class VodItems : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qztest::local_mgr();
    // The engine is installed before init() and the work mode is set after it. Both tests share
    // this one engine and each takes a channel of its own.
    engine_ = new FakeVodEngine();
    IVodNetPm::install(engine_);
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/qz_vod_items_XXXXXX";
    dir_ = mkdtemp(tmpl);
    ASSERT_EQ(init(dir_.c_str(), nullptr), 0);
    setParam("wkm=2");
  }
  static void TearDownTestSuite() {
    uninit();
    IVodNetPm::install(nullptr);
    delete engine_;
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  static FakeVodEngine* engine_;
  static std::string dir_;
};
FakeVodEngine* VodItems::engine_ = nullptr;
std::string VodItems::dir_;

std::string probe(const std::string& url, const std::string& entries, int* status) {
  // The csv form with p=0 prints bare values without section names. Error output is merged in, so
  // a failed check shows ffprobe's message, and the timeout turns a stalled read into a bad
  // status.
  return qztest::run_command("timeout 60 ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + url + "' 2>&1",
                             status);
}

// The offset of the first top-level box of a type in an MP4 file.
uint64_t box_offset(const std::vector<uint8_t>& mp4, const char* type) {
  // Each box starts with a 4-byte big-endian size, which counts its own header, and a 4-byte type.
  // A first box of 32 bytes puts the next one at offset 32.
  uint64_t at = 0;
  while (at + 8 <= mp4.size()) {
    // The top byte is widened before the shift: as an int, a value of 128 or more would turn
    // negative and spread into the upper 32 bits.
    uint64_t size = (uint64_t(mp4[at]) << 24) | (mp4[at + 1] << 16) | (mp4[at + 2] << 8) | mp4[at + 3];
    if (std::memcmp(&mp4[at + 4], type, 4) == 0) return at;
    // Sizes below 8 can't be stepped over, and a zero would loop for ever. The type is compared
    // first, so such a box is still found if it is the one wanted.
    if (size < 8) return UINT64_MAX;
    at += size;
  }
  return UINT64_MAX;
}

TEST_F(VodItems, MptItemEncipheredInBlocks) {
  // The two layouts differ in what the player must do: with the moov box in front it can read
  // straight on, and with it at the end ffprobe has to seek there first.
  for (bool faststart : {true, false}) {
    SCOPED_TRACE(faststart ? "faststart" : "moov at the end");
    const std::string name = faststart ? "fast.mp4" : "plain.mp4";
    const std::string clear = qztest::make_media(
        kMedia, name,
        "-f lavfi -i testsrc2=s=640x360:r=25 -f lavfi -i sine=f=440:r=48000 -t 8 -c:v libx264 -preset veryfast "
        "-b:v 4M -maxrate 4M -bufsize 2M -c:a aac" +
            std::string(faststart ? " -movflags +faststart" : ""));
    ASSERT_FALSE(clear.empty()) << "ffmpeg failed (libx264 and aac needed)";
    qztest::TempDir tmp;
    ASSERT_TRUE(encipher(clear, tmp.file("item.enc"))) << "openssl enc failed (is openssl installed?)";
    const std::vector<uint8_t> plain = qztest::read_file(clear), enc = qztest::read_file(tmp.file("item.enc"));
    // Counter mode keeps the length, so an offset in the clear file is the same offset in the
    // enciphered one.
    ASSERT_EQ(plain.size(), enc.size());
    // The range that straddles the end of the third block needs at least one byte after it.
    ASSERT_GT(plain.size(), 3u * kBlock);
    const int chan = qztest::fresh_chan();
    auto blocks = std::make_shared<FakeVodEngine::Blocks>();
    // The file was enciphered as one stream and is cut afterwards, so each block continues the key
    // stream of the one before. The last may be short: 1,600,000 bytes would give three full
    // blocks and one of 27,136.
    for (uint64_t from = 0; from < enc.size(); from += kBlock)
      blocks->emplace_back(enc.begin() + long(from), enc.begin() + long(std::min<uint64_t>(from + kBlock, enc.size())));
    engine_->serve(blocks);
    ASSERT_EQ(apiBufferInitChan(chan, kBlock, plain.size(), 1, 0, "", 0), 1);
    setApiBufferAesKey(chan, qztest::key_material_text().c_str());
    const std::string url = qztest::local_url(chan, "item.mp4");
    int status = 0;
    const std::string info = probe(url, "format=duration:stream=codec_name", &status);
    EXPECT_EQ(status, 0) << info;
    EXPECT_NE(info.find("h264"), std::string::npos) << info;
    EXPECT_NE(info.find("aac"), std::string::npos) << info;
    double duration = 0;
    for (std::istringstream lines(info); lines;) {
      std::string l;
      std::getline(lines, l);
      // The duration is the line with a dot in it, as the codec names have none. The empty string
      // from the final failed getline is passed over.
      if (l.find('.') != std::string::npos) duration = std::atof(l.c_str());
    }
    EXPECT_NEAR(duration, 8.0, 0.2) << info;
    // The player's seeks reach the engine as requests from their own positions.
    const std::vector<uint64_t> seeks = engine_->offsets();
    ASSERT_FALSE(seeks.empty());
    EXPECT_EQ(seeks.front(), 0u);
    if (!faststart) {
      const uint64_t moov = box_offset(plain, "moov");
      // The exact offset is looked for: the request must carry the player's own position and not
      // the start of the block around it.
      EXPECT_NE(std::find(seeks.begin(), seeks.end(), moov), seeks.end()) << "ffprobe's seek to the moov box";
    }
    const std::string copy = qztest::run_command(
        "timeout 120 ffmpeg -nostdin -v error -i '" + url + "' -map 0 -c copy -f null - 2>&1", &status);
    EXPECT_EQ(status, 0) << copy;
    // At this log level ffmpeg prints only errors, so any text fails the test, even when the exit
    // status is zero.
    EXPECT_EQ(copy, "");
    // Ranges across block boundaries equal dd's slices of the clear file.
    const uint64_t size = plain.size();
    struct Range {
      uint64_t from, count;
    } ranges[] = {{0, 100}, {kBlock - 1000, 2000}, {1048000, 2000}, {3ull * kBlock - 1, 2}, {size - 777, 777}};
    for (const Range& r : ranges) {
      // Cleared for each range, so that the list compared at the end of the loop holds this
      // download's requests only.
      engine_->clearLog();
      // The end of an HTTP range is inclusive: 100 bytes from 0 are asked for as 0-99.
      qztest::HttpReply got =
          qztest::curl_get(url, "-r " + std::to_string(r.from) + "-" + std::to_string(r.from + r.count - 1));
      const std::string dd = qztest::run_command("dd if='" + clear + "' bs=1 skip=" + std::to_string(r.from) +
                                                 " count=" + std::to_string(r.count) + " 2>/dev/null");
      EXPECT_EQ(got.status, 206) << r.from;
      EXPECT_EQ(got.headers["content-range"], "bytes " + std::to_string(r.from) + "-" +
                                                  std::to_string(r.from + r.count - 1) + "/" + std::to_string(size));
      EXPECT_TRUE(got.body == dd) << r.from << ": " << got.body.size() << " bytes";
      // A range that crosses a boundary makes no second request, since the feeder goes on to the
      // next block by itself.
      EXPECT_EQ(engine_->offsets(), std::vector<uint64_t>{r.from}) << "one request from the range's start";
    }
    // The first byte asked for is one past the last, so no part of the range can be served.
    EXPECT_EQ(qztest::curl_get(url, "-r " + std::to_string(size) + "-").status, 416);
    // Ends the running feed before the channel it pushes into is closed.
    engine_->serve(nullptr);
    apiBufferCloseChan(chan);
  }
}

// ffmpeg's VOD HLS: twenty segments of about 600 KB, twice what a player buffer holds.
struct HlsItem {
  // The three lists run in step: entry i of each belongs to the same segment.
  std::vector<std::string> files;
  std::vector<std::string> extinf;  // "#EXTINF:<seconds>"
  std::vector<double> seconds;
  double total = 0;
};

HlsItem make_hls_item() {
  HlsItem item;
  const std::string dir = kMedia + "/hls";
  // The item is made once and then reused. ffmpeg writes into a directory named after the process,
  // which is renamed only on success, so an interrupted run leaves no half-made item under the
  // final name. On failure the lists come back empty, and the callers check for twenty files.
  if (qztest::read_file(dir + "/index.m3u8").empty()) {
    const std::string tmp = dir + ".tmp" + std::to_string(getpid());
    int st = 0;
    // A key frame every 50 frames at 25 per second, with none added at scene changes, lets ffmpeg
    // cut exactly every 2 seconds: 40 seconds make twenty segments.
    qztest::run_command("rm -rf '" + tmp + "' && mkdir -p '" + tmp + "' && cd '" + tmp +
                            "' && timeout 300 ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=s=640x360:r=25 -f lavfi "
                            "-i sine=f=440:r=48000 -t 40 -c:v libx264 -preset veryfast -b:v 2500k -maxrate 2500k "
                            "-bufsize 1M -g 50 -keyint_min 50 -sc_threshold 0 -c:a aac -f hls -hls_time 2 "
                            "-hls_playlist_type vod "
                            "-hls_segment_filename 'chan_%d' index.m3u8 2>&1 && cd .. && mv -T '" +
                            tmp + "' '" + dir + "'",
                        &st);
    if (st != 0) return item;
  }
  std::vector<uint8_t> text = qztest::read_file(dir + "/index.m3u8");
  std::istringstream in(std::string(text.begin(), text.end()));
  std::string extinf;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#EXTINF:", 0) == 0) {
      // Kept until the next line that isn't a tag, which is the segment's name. The text from the
      // comma on is dropped, so the MPQ index can put the file size there.
      extinf = line.substr(0, line.find(','));
    } else if (!line.empty() && line[0] != '#') {
      item.files.push_back(dir + "/" + line);
      item.extinf.push_back(extinf);
      // Skips the eight characters of "#EXTINF:" to reach the number.
      item.seconds.push_back(std::atof(extinf.c_str() + 8));
      item.total += item.seconds.back();
    }
  }
  return item;
}

// A path without a slash comes back whole, because npos + 1 wraps round to 0.
std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Used for both HLS items. The channel must be ready and the engine's log empty, as serve() leaves
// it, because the first entry is taken for the player's first read.
void check_hls_item(int chan, const HlsItem& item, FakeVodEngine& engine, const std::vector<uint32_t>& firstBlocks) {
  const std::string url = qztest::local_url(chan, "index.m3u8");
  int status = 0;
  // A seek into the last segment, past what the buffer holds after the player's first
  // read, reaches the engine as a request from that segment's first block.
  const double into = item.total - item.seconds.back() + 0.5;
  const std::string seek = qztest::run_command("timeout 120 ffmpeg -nostdin -v error -ss " + std::to_string(into) +
                                                   " -i '" + url + "' -map 0 -c copy -f null - 2>&1",
                                               &status);
  EXPECT_EQ(status, 0) << seek;
  // Taken before the full read below, so it holds the requests of the seek alone.
  const std::vector<uint32_t> asked = engine.blocks();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.front(), firstBlocks.front()) << "the first read, from the first block";
  EXPECT_NE(std::find(asked.begin(), asked.end(), firstBlocks.back()), asked.end())
      << "no request from block " << firstBlocks.back() << ", asked: " << ::testing::PrintToString(asked);
  // Requests start only at the first block of a segment, never at a later one.
  for (uint32_t b : asked) EXPECT_NE(std::find(firstBlocks.begin(), firstBlocks.end(), b), firstBlocks.end()) << b;
  const std::string copy = qztest::run_command(
      "timeout 120 ffmpeg -nostdin -v error -i '" + url + "' -map 0 -c copy -f null - 2>&1", &status);
  EXPECT_EQ(status, 0) << copy;
  EXPECT_EQ(copy, "");
  const std::string duration = probe(url, "format=duration", &status);
  EXPECT_EQ(status, 0) << duration;
  EXPECT_NEAR(std::atof(duration.c_str()), item.total, 0.15) << duration;
}

TEST_F(VodItems, MpqItemFromFfmpegHls) {
  const HlsItem item = make_hls_item();
  ASSERT_GE(item.files.size(), 20u) << "ffmpeg failed to make the HLS item";
  qztest::TempDir tmp;
  // The MPQ index: each TS file's #EXTINF with its size, then one URI line per 512 KiB block,
  // every block enciphered on its own.
  std::string mpq = "#EXTM3U\n#EXT-PROTOCOL:MPQ1\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n";
  auto shared = std::make_shared<FakeVodEngine::Blocks>();
  FakeVodEngine::Blocks& blocks = *shared;
  std::vector<uint32_t> firstBlocks;
  for (size_t t = 0; t < item.files.size(); ++t) {
    const std::vector<uint8_t> ts = qztest::read_file(item.files[t]);
    firstBlocks.push_back(static_cast<uint32_t>(blocks.size()));
    mpq += item.extinf[t] + "," + std::to_string(ts.size()) + "\n";
    // The first block bears the file's own name and the later ones a number after it. A segment of
    // 600,000 bytes named chan_0 gives chan_0 with 524,288 bytes and chan_0_1 with 75,712.
    for (size_t off = 0, b = 0; off < ts.size(); off += kBlock, ++b) {
      const std::string part = tmp.file("part"), enc = tmp.file("enc");
      qztest::write_file(part, std::vector<uint8_t>(ts.begin() + long(off),
                                                    ts.begin() + long(std::min<size_t>(off + kBlock, ts.size()))));
      // Every block starts the key stream anew, so its decipher position counts from the block and
      // not from the item as with MPT.
      ASSERT_TRUE(encipher(part, enc)) << "openssl enc failed";
      blocks.push_back(qztest::read_file(enc));
      mpq += base_name(item.files[t]) + (b == 0 ? "" : "_" + std::to_string(b)) + "\n";
    }
  }
  mpq += "#EXT-X-ENDLIST\n";
  // With some segment longer than one block, block numbers and segment numbers drift apart, so a
  // mix-up of the two shows in the requests.
  ASSERT_GT(blocks.size(), item.files.size()) << "segments of more than one block";
  const int chan = qztest::fresh_chan();
  // Both maps are filled from the same index before the channel opens and a player can ask for a
  // name or a segment. They are closed after the channel.
  qz_singleton<CVodMpqTsBlockMap>::instance()->init(chan, RES_TYPE_MPT_MPQ);
  ASSERT_EQ(qz_singleton<CVodMpqTsBlockMap>::instance()->addBlockIdFromMpqM3u8(chan, mpq.c_str(), 0), 1);
  qz_singleton<CIndexFilenameIdMap>::instance()->init(chan, RES_TYPE_MPT_MPQ, 2, static_cast<unsigned>(blocks.size()));
  ASSERT_EQ(qz_singleton<CIndexFilenameIdMap>::instance()->addFromIndex(chan, mpq.c_str(), 0), 1);
  engine_->serve(shared);
  ASSERT_EQ(apiBufferInitChan(chan, kBlock, 0, 2, 0, "", 1), 1);
  setApiBufferAesKey(chan, qztest::key_material_text().c_str());
  check_hls_item(chan, item, *engine_, firstBlocks);
  engine_->serve(nullptr);
  apiBufferCloseChan(chan);
  qz_singleton<CIndexFilenameIdMap>::instance()->close(chan);
  qz_singleton<CVodMpqTsBlockMap>::instance()->close(chan);
}

TEST_F(VodItems, PlainRpdItemFromFfmpegHls) {
  const HlsItem item = make_hls_item();
  ASSERT_GE(item.files.size(), 20u) << "ffmpeg failed to make the HLS item";
  qztest::TempDir tmp;
  // One block per segment, longer than 512 KiB, enciphered on its own.
  std::string rpd = "HEADER:VERSION=3,TARGETDURATION=5,SEQUENCE=0,TS=1,TYPE=vod\nTRACK-INF:ID=1,TYPE=video;\n";
  auto shared = std::make_shared<FakeVodEngine::Blocks>();
  FakeVodEngine::Blocks& blocks = *shared;
  std::vector<uint32_t> firstBlocks;
  for (size_t t = 0; t < item.files.size(); ++t) {
    ASSERT_TRUE(encipher(item.files[t], tmp.file("enc"))) << "openssl enc failed";
    blocks.push_back(qztest::read_file(tmp.file("enc")));
    // One block per segment, so here the block number is the segment number.
    firstBlocks.push_back(static_cast<uint32_t>(t));
    char d[32];
    std::snprintf(d, sizeof(d), "%0.3f", item.seconds[t]);
    // The files made by ffmpeg have no extension; the playlist adds .ts to their names.
    rpd += "SEGMENT:URI=" + base_name(item.files[t]) + ".ts\nSEGMENT-INF:ID=1,DURATION=" + d + ",RANGE=0-" +
           std::to_string(blocks.back().size()) + ";\n";
  }
  // Shows that a block of this kind may be longer than kBlock; the channel is opened with a block
  // length of 0.
  ASSERT_GT(blocks.front().size(), kBlock);
  const int chan = qztest::fresh_chan();
  // The map of the player's names comes from the playlist the player gets, as the VOD start makes it.
  PlainRPDPlaylist names(2);
  names.parse(rpd.c_str(), 0);
  // Must come before addFromIndex, which reads the text and length this leaves in hlsText and
  // hlsLen.
  names.generateM3u8(0, nullptr);
  qz_singleton<CIndexFilenameIdMap>::instance()->init(chan, RES_TYPE_PLAIN_RPD, 6,
                                                      static_cast<unsigned>(blocks.size()));
  ASSERT_EQ(qz_singleton<CIndexFilenameIdMap>::instance()->addFromIndex(chan, names.hlsText, names.hlsLen), 1);
  engine_->serve(shared);
  ASSERT_EQ(apiBufferInitChan(chan, 0, 0, 6, 0, "", 0), 1);
  setApiBufferAesKey(chan, qztest::key_material_text().c_str());
  // A second object parsed from the same text, made with new for the buffer, while names stays
  // local to the test.
  PlainRPDPlaylist* playlist = new PlainRPDPlaylist(2);
  playlist->parse(rpd.c_str(), 0);
  unsigned char changed = 0;
  // Pushed once the channel exists and before a player asks, because the buffer has no index to
  // give out until it gets a playlist.
  ASSERT_EQ(CBufferMgr::instance()->pushRPDPlaylist(chan, playlist, changed), 1);
  check_hls_item(chan, item, *engine_, firstBlocks);
  engine_->serve(nullptr);
  apiBufferCloseChan(chan);
  qz_singleton<CIndexFilenameIdMap>::instance()->close(chan);
}

}  // namespace
