// The DRM buffers: transfer blocks cut into track parts whatever the piece sizes, the
// readiness marks, the pops, the init trimming and window cleanup, failed segments, the
// VOD drag window and new requests, and index texts pinned across replacement.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "delivery/live_drm_buffers.h"
#include "delivery/rpd_playlist.h"
#include "delivery/vod_drm_buffers.h"
#include "engine/chan_metric.h"
#include "runtime/qz_time.h"
#include "runtime/vs_vector.h"
#include "tests/runtime/support/log_capture.h"

namespace {

const char* kTracks =
    "TRACK-INF:ID=1,TYPE=video,CODECS=avc1,BANDWIDTH=1,RESOLUTION=2x2,FRAME-RATE=25/1;ID=2,TYPE=audio,CODECS=mp4a;\n";

// A live text with one init (`init`) and segments first..last, two parts each: 0-999 and
// 1000-2999 of a 3,000-byte block, the first listing key frames 0 and 500.
std::string live_text(uint32_t init, uint32_t first, uint32_t last, uint32_t sequence = 0) {
  std::string t = "HEADER:VERSION=6,TARGETDURATION=2,SEQUENCE=" + std::to_string(sequence ? sequence : first) +
                  ",TS=1,SH=5\n" + kTracks + "INIT:URI=init_" + std::to_string(init) +
                  ".m4s\nINIT-INF:ID=1,RANGE=0-100;ID=2,RANGE=100-50;\n";
  for (uint32_t s = first; s <= last; ++s)
    t += "SEGMENT:URI=seg_" + std::to_string(s) +
         ".m4s\nSEGMENT-INF:ID=1,DURATION=2.0,RANGE=0-1000,STARTTIME=" + std::to_string(s * 180000) +
         ",KEYFRAME=0|500;ID=2,DURATION=2.0,RANGE=1000-2000;\n";
  return t;
}

RPDPlaylist* playlist(const std::string& text) {
  RPDPlaylist* p = new RPDPlaylist(RPDPlaylistBase::kKindDrm);
  p->parse(text.c_str(), 0);
  return p;
}

std::vector<uint8_t> block_bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 7 + i * 3 + (i >> 8));
  return b;
}

// Pushes a block in pieces of `piece` bytes; the last `ready` answer.
uint8_t push(ChanBufferBase& b, uint8_t resType, uint32_t id, const std::vector<uint8_t>& d, size_t piece) {
  uint8_t ready = 0;
  for (size_t off = 0; off < d.size(); off += piece) {
    const size_t n = std::min(piece, d.size() - off);
    b.push(resType, id, d.data() + off, static_cast<uint32_t>(n), static_cast<uint32_t>(off), 2000,
           static_cast<uint32_t>(d.size()), 0, 0, ready);
  }
  return ready;
}

struct Got {
  const uint8_t* data;
  uint32_t len, blockId, capacity, tsLen;
  uint64_t total;
};

Got pop(ChanBufferBase& b, uint8_t type, uint16_t track, uint32_t id, uint32_t offset = 0, uint8_t kind = 0,
        DataPin* pin = nullptr) {
  Got g{};
  g.blockId = id;
  uint32_t ts = id;
  int rid = 7;
  g.data = b.pop(type, kind, track, g.blockId, offset, g.len, g.capacity, ts, g.tsLen, g.total, rid, pin);
  EXPECT_EQ(rid, 0);
  return g;
}

TEST(DrmBuffers, PartsAreCutAlikeWhateverThePieceSizes) {
  const std::vector<uint8_t> seg = block_bytes(3000, 1);
  for (size_t piece : {size_t(1), size_t(7), size_t(1000), size_t(1400), size_t(3000)}) {
    SCOPED_TRACE(piece);
    CLiveDrmHlsBuffer b(1, 4, 1, 1, "", 0);
    uint8_t changed = 0;
    b.pushRPDPlaylist(playlist(live_text(10, 11, 11)), changed);
    push(b, 2, 11, seg, piece);
    Got v = pop(b, 2, 1, 11), a = pop(b, 2, 2, 11);
    ASSERT_EQ(v.len, 1000u);
    ASSERT_EQ(a.len, 2000u);
    EXPECT_EQ(std::memcmp(v.data, seg.data(), 1000), 0);
    EXPECT_EQ(std::memcmp(a.data, seg.data() + 1000, 2000), 0);
    EXPECT_EQ(a.capacity, 2000u);
    EXPECT_EQ(a.total, 2000u);
  }
}

TEST(DrmBuffers, PartsCompleteAsTheirBytesArrive) {
  CLiveDrmHlsBuffer b(2, 4, 1, 1, "", 0);
  uint8_t changed = 0, ready = 0;
  b.pushRPDPlaylist(playlist(live_text(10, 11, 11)), changed);
  const std::vector<uint8_t> seg = block_bytes(3000, 2);
  b.push(2, 11, seg.data(), 400, 0, 0, 3000, 0, 0, ready);
  EXPECT_EQ(ready, 0);
  b.push(2, 11, seg.data() + 400, 600, 400, 0, 3000, 0, 0, ready);  // 1,000 bytes: past key frame 500
  EXPECT_EQ(ready, 1);
  EXPECT_TRUE(b.playlist()->getSegment(11)->firstKeyFrameReady);
  EXPECT_EQ(pop(b, 2, 1, 11).len, 1000u);
  EXPECT_EQ(pop(b, 2, 2, 11).len, 0u) << "nothing of the second part yet";
  // Repeated and overlapping pieces are harmless; out of order ones wait for the hole.
  b.push(2, 11, seg.data(), 1000, 0, 0, 3000, 0, 0, ready);
  b.push(2, 11, seg.data() + 2000, 1000, 2000, 0, 3000, 0, 0, ready);
  EXPECT_EQ(pop(b, 2, 2, 11).len, 0u);
  ready = 0;
  b.push(2, 11, seg.data() + 900, 1500, 900, 0, 3000, 0, 0, ready);
  EXPECT_EQ(pop(b, 2, 2, 11).len, 1400u);
  b.push(2, 11, seg.data() + 1200, 1800, 1200, 0, 3000, 0, 0, ready);
  EXPECT_EQ(ready, 1);
  Got a = pop(b, 2, 2, 11, 500);
  ASSERT_EQ(a.len, 1500u) << "from the asked offset";
  EXPECT_EQ(std::memcmp(a.data, seg.data() + 1500, 1500), 0);
  EXPECT_EQ(pop(b, 2, 2, 11, 2000).data, nullptr);
  EXPECT_TRUE(b.playlist()->getSegment(11)->blockReady);
}

TEST(DrmBuffers, PiecesOfUnlistedBlocksAndPartsOutsideTheirBlock) {
  qztest::LogCapture log;
  CLiveDrmHlsBuffer b(3, 4, 1, 1, "", 0);
  const std::vector<uint8_t> d = block_bytes(150, 3);
  uint8_t ready = 0;
  EXPECT_EQ(b.push(4, 10, d.data(), 150, 0, 0, 150, 0, 0, ready), -3) << "init before its playlist";
  EXPECT_EQ(b.push(2, 11, d.data(), 150, 0, 0, 150, 0, 0, ready), 150) << "segment before its playlist: dropped";
  EXPECT_TRUE(log.contains("drm buf base, push, can not find init rpd, resType:4, block:10"));
  uint8_t changed = 0;
  b.pushRPDPlaylist(playlist(live_text(10, 11, 11)), changed);
  // The block is shorter than its parts say: no part is made past its end.
  b.push(2, 11, d.data(), 150, 0, 0, 150, 0, 0, ready);
  EXPECT_EQ(pop(b, 2, 1, 11).data, nullptr);
  EXPECT_TRUE(log.contains("outside block:11"));
  // Inits: both parts of a 150-byte init.
  EXPECT_EQ(push(b, 4, 10, d, 64), 1);
  EXPECT_EQ(pop(b, 3, 1, 10).len, 100u);
  EXPECT_EQ(pop(b, 3, 2, 10).len, 50u);
  EXPECT_EQ(b.isBlockExists(2, 10, 4), 1);
  EXPECT_EQ(b.isBlockExists(2, 11, 2), 0) << "segments are never reported";
  EXPECT_EQ(pop(b, 3, 9, 10).data, nullptr) << "no such track";
  // Two records of one track in a block: the part is the first record's, never longer.
  CLiveDrmHlsBuffer twice(13, 4, 1, 1, "", 0);
  std::string t = live_text(10, 11, 11);
  t.replace(t.find("RANGE=0-1000"), 12, "RANGE=500-100");
  t.replace(t.find("ID=2,DURATION=2.0,RANGE=1000-2000;"), 34, "ID=1,DURATION=2.0,RANGE=0-1000;");
  twice.pushRPDPlaylist(playlist(t), changed);
  const std::vector<uint8_t> both = block_bytes(3000, 6);
  push(twice, 2, 11, both, 550);
  Got part = pop(twice, 2, 1, 11);
  ASSERT_EQ(part.len, 100u);
  EXPECT_EQ(std::memcmp(part.data, both.data() + 500, 100), 0);
}

TEST(DrmBuffers, InitsAreTrimmedToFiveAndTheLiveWindowMovesOn) {
  CLiveDrmDashBuffer b(4, 5, 1, 1, "", 0);
  uint8_t changed = 0;
  const std::vector<uint8_t> init = block_bytes(150, 4);
  for (uint32_t i = 0; i < 6; ++i) {
    b.pushRPDPlaylist(playlist(live_text(100 + i * 10, 101 + i * 10, 101 + i * 10)), changed);
    push(b, 4, 100 + i * 10, init, 150);
  }
  ChanTrackBlock* video = b.findTrack(1);
  ASSERT_NE(video, nullptr);
  EXPECT_EQ(video->inits.count, 6);
  b.pushRPDPlaylist(playlist(live_text(160, 161, 161)), changed);
  push(b, 4, 160, init, 150);  // the next init starts: every track keeps its five newest, then adds it
  EXPECT_EQ(video->inits.count, 6);
  EXPECT_EQ(b.findTrack(2)->inits.count, 6);
  EXPECT_EQ(b.isBlockExists(1, 100, 4), 0);
  EXPECT_EQ(b.isBlockExists(1, 110, 4), 1);
  // Segments behind the playlist's first one are dropped when the next block starts.
  CLiveDrmHlsBuffer w(5, 4, 1, 1, "", 0);
  const std::vector<uint8_t> seg = block_bytes(3000, 5);
  for (uint32_t s = 11; s <= 20; ++s) {
    w.pushRPDPlaylist(playlist(live_text(10, s > 5 ? s - 5 : 1, s)), changed);
    push(w, 2, s, seg, 3000);
  }
  EXPECT_EQ(w.findTrack(1)->segments.count, 6);
  EXPECT_EQ(w.getProxyCachedMs(), 18000u);
  EXPECT_EQ(pop(w, 2, 1, 14).data, nullptr);
  EXPECT_EQ(pop(w, 2, 1, 15).len, 1000u);
}

// A live DRM buffer keeps a bounded window whatever its player does and whatever the
// numbering does: the segment parts its playlist no longer lists are dropped, read or not,
// so the fill check never shuts out the live edge. Rows: a player that reads every
// segment, one that skips one, one that stopped; a stream that starts again from a lower
// number, and from 1, under a new stream id.
TEST(DrmBuffers, LiveWindowStaysBoundedWhateverThePlayerOrTheNumberingDoes) {
  struct Row {
    const char* what;
    bool reads;
    uint32_t skips;
    uint32_t restartAt, restartTo;  // 0: no restart
  } rows[] = {
      {"reading all", true, 0, 0, 0},
      {"skipping one", true, 1012, 0, 0},
      {"stopped", false, 0, 0, 0},
      {"restarted lower", true, 0, 1100, 300},
      {"restarted from 1", false, 0, 1100, 1},
  };
  const std::vector<uint8_t> seg = block_bytes(3000, 5);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (int dash = 0; dash < 2; ++dash) {
      std::unique_ptr<CLiveDrmHlsBuffer> b(dash ? new CLiveDrmDashBuffer(7, 5, 1, 1, "", 0)
                                                : new CLiveDrmHlsBuffer(7, 4, 1, 1, "", 0));
      uint8_t changed = 0;
      uint32_t most = 0, id = 1001, from = 1001;  // `from`: the numbering's first segment
      const char* stream = "SH=5";
      for (int n = 0; n < 300; ++n, ++id) {
        if (r.restartAt != 0 && id == r.restartAt) {
          id = from = r.restartTo;
          stream = "SH=6";
        }
        const uint32_t first = id >= from + 5 ? id - 5 : from;
        std::string text = live_text(10, first, id);
        text.replace(text.find("SH=5"), 4, stream);
        b->pushRPDPlaylist(playlist(text), changed);
        ASSERT_EQ(b->enoughBuffer(2, id, 0, 0, 0), 1) << "refused at " << id;
        push(*b, 2, id, seg, 1400);
        if (r.reads && id != r.skips) {
          ASSERT_EQ(pop(*b, 2, 1, id).len, 1000u) << id;
        }
        for (ChanTrackBlock* t : {b->findTrack(1), b->findTrack(2)})
          if (t != nullptr) most = std::max(most, static_cast<uint32_t>(t->segments.count));
      }
      EXPECT_LE(most, RPDPlaylist::kLiveWindow) << (dash ? "dash" : "hls");
      EXPECT_EQ(pop(*b, 2, 1, id - 1).len, 1000u) << "the newest is held";
    }
  }
}

TEST(DrmBuffers, FailedSegmentsLeaveTheIndex) {
  CLiveDrmHlsBuffer b(6, 4, 1, 1, "", 0);
  uint8_t changed = 0;
  b.pushRPDPlaylist(playlist(live_text(10, 11, 13)), changed);
  vs_vector failed(4, 0, 0);
  const uint32_t ids[] = {0, 12};
  for (uint32_t id : ids) failed.append(&id);
  b.updateDrmIndex(failed);
  EXPECT_EQ(failed.count, 0u);
  EXPECT_EQ(b.playlist()->getSegment(12), nullptr);
  // The next index no longer lists it.
  b.pushRPDPlaylist(playlist(live_text(10, 11, 14)), changed);
  Got media = pop(b, 1, 1, 0, 0, 2);
  const std::string text(reinterpret_cast<const char*>(media.data), media.len);
  EXPECT_EQ(text.find("seg_12"), std::string::npos) << text;
  EXPECT_NE(text.find("seg_14"), std::string::npos) << text;
}

TEST(DrmBuffers, DashCodecChangeForcesAReplacementOnce) {
  qztest::LogCapture log;
  CLiveDrmDashBuffer b(7, 5, 1, 1, "", 0);
  uint8_t changed = 0;
  std::string t = live_text(10, 11, 12);
  t.replace(t.find("SEGMENT:URI=seg_12.m4s"), 22, "SEGMENT:URI=seg_12.m4s,X=1");
  b.pushRPDPlaylist(playlist(t), changed);
  EXPECT_TRUE(log.contains("[7] live drm dash change codec info, tsIndex 12"));
  log.clear();
  b.pushRPDPlaylist(playlist(t), changed);
  EXPECT_FALSE(log.contains("change codec info"));
  EXPECT_FALSE(log.contains("rpd merge, track is not same")) << "the same codec change merges without force";
}

std::atomic<uint64_t> g_fake_us{1000000000};
uint64_t fake_us() { return g_fake_us.load(); }

TEST(DrmBuffers, IndexPopsAndTimings) {
  qz_set_mono_clock_source(fake_us);
  const uint64_t start = qz_clock();
  CLiveDrmHlsBuffer b(8, 4, 1, 1, "", 0);
  EXPECT_EQ(pop(b, 1, 0, 0, 0, 1).data, nullptr) << "no index before a playlist";
  uint8_t changed = 0;
  b.pushRPDPlaylist(playlist(live_text(10, 11, 12)), changed);
  DataPin held;
  Got master = pop(b, 1, 0, 0, 0, 1, &held);
  ASSERT_NE(master.data, nullptr);
  const std::string first(reinterpret_cast<const char*>(master.data), master.len);
  EXPECT_EQ(first.rfind("#EXTM3U", 0), 0u);
  EXPECT_NE(pop(b, 1, 2, 0, 0, 2).data, nullptr) << "track 2's media playlist";
  EXPECT_EQ(pop(b, 1, 9, 0, 0, 2).data, nullptr) << "no such track";
  EXPECT_EQ(pop(b, 1, 0, 0, 0, 0).data, nullptr) << "index kind 0";
  // Replacing the whole stream frees the master text; the pinned copy a reply holds stays.
  std::string other = live_text(50, 51, 52);
  other.replace(other.find("SH=5"), 4, "SH=6");
  b.pushRPDPlaylist(playlist(other), changed);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(master.data), master.len), first);
  CChanMetric metric(4);
  g_fake_us += 250000;
  pop(b, 3, 1, 50);
  b.getChanMetric(start - 10, metric);
  EXPECT_EQ(metric.firstRqxDrmIndexMs, 10u);
  EXPECT_EQ(metric.firstGetDrmIndexMs, 10u);
  EXPECT_EQ(metric.firstRqxDrmInitMs, 260u);
  EXPECT_EQ(metric.firstGetDrmInitMs, 0u) << "never found";
  EXPECT_EQ(metric.firstRqxDrmSegMs, 0u) << "never asked";
  b.getChanMetric(start + 100000, metric);  // after every time: 0
  EXPECT_EQ(metric.firstRqxDrmIndexMs, 0u);
  b.getChanMetric(start - 70000, metric);  // more than 65,534 ms before: 0
  EXPECT_EQ(metric.firstRqxDrmIndexMs, 0u);
  qz_set_mono_clock_source(nullptr);
}

TEST(DrmBuffers, VodDragWindowAndNewRequests) {
  qztest::LogCapture log;
  CVodDrmHlsBuffer b(9, 7, 1, 2, "", 0);
  EXPECT_EQ(b.needDrag(1, 30), 1) << "the first question";
  std::string t = "HEADER:VERSION=6,TARGETDURATION=2,SEQUENCE=0,TS=1,TYPE=vod\n" + std::string(kTracks) +
                  "INIT:URI=init_0.m4s\nINIT-INF:ID=1,RANGE=0-100;ID=2,RANGE=100-50;\n";
  for (int s = 1; s <= 45; ++s)
    t += "SEGMENT:URI=seg_" + std::to_string(s) +
         ".m4s\nSEGMENT-INF:ID=1,DURATION=2.0,RANGE=0-1000;ID=2,DURATION=2.0,RANGE=1000-2000;\n";
  uint8_t changed = 0;
  b.pushRPDPlaylist(playlist(t), changed);
  EXPECT_EQ(b.playlist()->getSegment(20)->uri, std::string("seg_20.m4s")) << "numbered from the init's 0";
  push(b, 4, 0, block_bytes(150, 1), 150);
  const std::vector<uint8_t> seg = block_bytes(3000, 2);
  for (uint32_t s = 20; s <= 24; ++s) push(b, 2, s, seg, 3000);
  struct Row {
    uint32_t id;
    uint8_t drag;
    uint32_t nextAfter;  // the id that is then inside the window
  } rows[] = {{22, 0, 0}, {25, 0, 0}, {30, 1, 31}, {19, 1, 20}};
  for (const Row& r : rows) {
    for (uint32_t s = 20; s <= 24; ++s) push(b, 2, s, seg, 3000);  // next segment 25 again
    EXPECT_EQ(b.needDrag(1, r.id), r.drag) << r.id;
  }
  // A track without segments: only the last id asked or the next one are inside.
  EXPECT_EQ(b.needDrag(9, 20), 0) << "the next one";
  EXPECT_EQ(b.needDrag(9, 27), 1);
  EXPECT_EQ(b.needDrag(9, 27), 0) << "the last one asked";
  // A new request drops the segments and keeps the inits.
  b.procNewRequest(4);
  EXPECT_TRUE(log.contains("[9] vod drm hls buf, new request, requestId:4"));
  EXPECT_EQ(pop(b, 2, 1, 22).data, nullptr);
  EXPECT_EQ(pop(b, 3, 1, 0).len, 100u);
  // Handing out 40 and starting 41 frees the blocks before 40.
  for (uint32_t s = 38; s <= 40; ++s) push(b, 2, s, seg, 3000);
  EXPECT_EQ(pop(b, 2, 1, 40).len, 1000u);
  push(b, 2, 41, seg, 1400);
  EXPECT_EQ(pop(b, 2, 1, 39).data, nullptr);
  EXPECT_NE(pop(b, 2, 1, 40).data, nullptr);
  EXPECT_NE(pop(b, 2, 1, 41).data, nullptr);
  // A second playlist replaces the first and rewrites the index; the blocks stay.
  Got before = pop(b, 1, 0, 0, 0, 1);
  EXPECT_NE(before.data, nullptr);
  b.pushRPDPlaylist(playlist(t), changed);
  EXPECT_NE(pop(b, 2, 1, 41).data, nullptr);
  EXPECT_NE(pop(b, 1, 0, 0, 0, 1).data, nullptr);
  // A plain playlist has no place in a DRM buffer.
  EXPECT_EQ(b.pushRPDPlaylist(new RPDPlaylist(RPDPlaylistBase::kKindPlain), changed), 0);
}

}  // namespace
