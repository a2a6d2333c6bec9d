// ctest-labels: tsan
// The live publisher on real media: an HLS stream made by ffmpeg (its own segments, the
// SDT first), fed by a thread as the channel task would, served by the real monitor thread.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/object_value.h"
#include "engine/res_idx_info.h"
#include "live/live_chan_publisher.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/p2p_utils.h"
#include "support/live_harness.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/temp_dir.h"

using qztest::FakeClock;
using qztest::MonitorHarness;
using qztest::RecordingReceiver;
using qztest::TestLiveTask;

namespace {

const std::string kMediaDir = std::string(QZ_BINARY_DIR) + "/test-media";

struct HlsSegment {
  uint32_t tsIdx;
  uint32_t duration;  // tenths of a second
  std::vector<uint8_t> bytes;
};

// A live-style HLS stream by ffmpeg: 2 s segments named seg_N.ts from 1, as the origin makes them.
const std::vector<HlsSegment>& hls() {
  static std::vector<HlsSegment> segments = [] {
    std::vector<HlsSegment> out;
    const std::string dir = kMediaDir + "/live-hls";
    struct stat st;
    if (stat((dir + "/index.m3u8").c_str(), &st) != 0) {
      mkdir(kMediaDir.c_str(), 0755);
      const std::string tmp = kMediaDir + "/live-hls-" + std::to_string(getpid());
      mkdir(tmp.c_str(), 0755);
      int status = 0;
      qztest::run_command("cd '" + tmp +
                              "' && timeout 300 ffmpeg -v error -nostdin -y -f lavfi -i testsrc2=size=320x240:rate=25 "
                              "-f lavfi -i sine=f=440:r=48000 -t 24 -c:v libx264 -preset veryfast -g 25 "
                              "-sc_threshold 0 -bf 2 -c:a aac -b:a 64k -f hls -hls_time 2 -hls_list_size 0 "
                              "-start_number 1 -hls_segment_filename 'seg_%d.ts' index.m3u8 2>&1",
                          &status);
      if (status != 0 || std::rename(tmp.c_str(), dir.c_str()) != 0)
        qztest::run_command("rm -rf '" + tmp + "'");
    }
    std::ifstream index(dir + "/index.m3u8");
    std::string line;
    uint32_t duration = 0;
    while (std::getline(index, line)) {
      if (line.rfind("#EXTINF:", 0) == 0) {
        duration = uint32_t(std::stod(line.substr(8)) * 10 + 0.5);
      } else if (!line.empty() && line[0] != '#') {
        HlsSegment s;
        s.tsIdx = uint32_t(std::stoul(line.substr(4)));
        s.duration = duration;
        s.bytes = qztest::read_file(dir + "/" + line);
        out.push_back(std::move(s));
      }
    }
    return out;
  }();
  return segments;
}

void push_segment(CLiveChanPublisher& pub, const HlsSegment& s) {
  static const uint8_t kHash[20] = {2};
  StorageObject* o = create_storage_object(kHash, kHash, kStorageOwnerCreator, 10);
  o->tsIdx = s.tsIdx;
  o->duration = s.duration;
  o->resType = 2;
  auto* data = static_cast<unsigned char*>(QZ_MALLOC(s.bytes.size()));
  std::memcpy(data, s.bytes.data(), s.bytes.size());
  o->data = new CObjectValue(data, uint32_t(s.bytes.size()));
  pub.pushTs(o);
  free_storage_object(o, o->hashV, kStorageOwnerCreator, true);
}

void push_index(CLiveChanPublisher& pub, const std::vector<HlsSegment>& all, size_t upto) {
  // A live window: the last five entries known so far.
  std::vector<RESIDXINFO_S> entries;
  for (size_t i = upto >= 5 ? upto - 5 : 0; i < upto; ++i) entries.push_back(RESIDXINFO_S{all[i].tsIdx, all[i].duration});
  pub.pushM3U8(entries.data(), uint32_t(entries.size()));
}

// ffmpeg's complaints about a TS file (empty when it decodes cleanly), or a note on failure.
std::string decode_errors(const std::string& path) {
  int status = 0;
  std::string out = qztest::run_command("ffmpeg -v error -nostdin -i '" + path + "' -f null - 2>&1", &status);
  if (status != 0) out += "\n(exit status " + std::to_string(status) + ")";
  return out;
}

class MediaPublisherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(hls().size(), 10u) << "ffmpeg (with libx264 and aac) is needed to make the test stream";
    CLiveChanPublisher::s_live_chan_releaser.store(nullptr);
    qztest::clear_released();
  }
  void TearDown() override {
    if (pub != nullptr) {
      pub->close();
      pub = nullptr;
      for (int i = 0; i < 200 && qztest::released().empty(); ++i) monitor.advance(nullptr, 50);
    }
    set_live_flow("188,1");
  }
  void start(const char* flow) {
    set_live_flow(flow);
    task = std::make_unique<TestLiveTask>(9, 3);
    pub = new CLiveChanPublisher;
    ASSERT_EQ(pub->initialize(task.get()), 0);
    pub->release_reader(qztest::record_release);
    pub->register_reader(rec.get());
    monitor.advance(pub, 50);
  }

  MonitorHarness monitor;
  qztest::LogCapture cap;
  std::unique_ptr<RecordingReceiver> rec = std::make_unique<RecordingReceiver>();
  std::unique_ptr<TestLiveTask> task;
  CLiveChanPublisher* pub = nullptr;
};

// The task's thread feeds segments as they "arrive" every 2 s of the clock, with the index
// ahead of them, one segment reported failed and two arriving swapped; the default pacing.
TEST_F(MediaPublisherTest, FeedingThreadsSegmentsReachTheReceiverInOrderAndWhole) {
  start("188,1");
  const auto& all = hls();
  const size_t n = all.size();
  const uint32_t failed = all[4].tsIdx;
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    const uint64_t t0 = FakeClock::now();
    for (size_t i = 0; i < n; ++i) {
      while (FakeClock::now() < t0 + 2000 * i) std::this_thread::sleep_for(std::chrono::microseconds(300));
      push_index(*pub, all, i + 1 < n ? i + 2 : n);
      pub->notify_have_data();
      if (all[i].tsIdx == failed) {
        pub->notifyFailed(failed, 1105);
      } else if (i == 6) {
        // 7 comes before 6: 7 waits in its row.
      } else if (i == 7) {
        push_segment(*pub, all[7]);
        push_segment(*pub, all[6]);
      } else {
        push_segment(*pub, all[i]);
      }
    }
    done = true;
  });
  while (!done) monitor.advance(pub, 100);
  feeder.join();
  // One more segment pushes out the last one's held-back tail.
  HlsSegment extra = all[0];
  extra.tsIdx = all.back().tsIdx + 1;
  std::vector<RESIDXINFO_S> entry{{extra.tsIdx, extra.duration}};
  pub->pushM3U8(entry.data(), 1);
  push_segment(*pub, extra);
  monitor.advance(pub, 500);
  std::vector<uint32_t> want;
  for (const auto& s : all)
    if (s.tsIdx != failed) want.push_back(s.tsIdx);

  std::vector<uint32_t> order = rec->order();
  order.erase(std::remove(order.begin(), order.end(), extra.tsIdx), order.end());
  EXPECT_EQ(order, want);
  for (const auto& s : all) {
    if (s.tsIdx == failed) continue;
    EXPECT_TRUE(rec->segment(s.tsIdx) == s.bytes) << "segment " << s.tsIdx << " differs";
  }
  // Strictly in order: no piece of a segment after a piece of a later one.
  uint32_t last = 0;
  for (const auto& p : rec->pieces()) {
    EXPECT_GE(p.tsIdx, last);
    last = p.tsIdx;
  }
  EXPECT_EQ(rec->events().size(), 0u) << "no signal was never declared";
}

// While the pacer has nothing to send, the publisher subscribes to the next segment's
// pieces; their playable prefix reaches the player before the segment is whole.
TEST_F(MediaPublisherTest, SubscriptionPrefixPlaysAheadOfTheWholeSegment) {
  start("0");
  const auto& all = hls();
  const HlsSegment& first = all[0];
  const HlsSegment& next = all[1];
  push_index(*pub, all, 2);
  push_segment(*pub, first);
  monitor.advance(pub, 100);
  ASSERT_TRUE(rec->segment(first.tsIdx) == first.bytes);
  const int before = task->p2p.subscriptions();
  for (int i = 0; i < 20 && task->p2p.subscriptions() == before; ++i) monitor.advance(pub, 100);
  ASSERT_TRUE(task->p2p.subscribed()) << "an idle pacer asks for the next segment's pieces";
  const uint32_t total = uint32_t(next.bytes.size());
  uint32_t sent = 0;
  for (double f : {0.3, 0.6}) {
    uint32_t len = uint32_t(f * total) / 1328 * 1328;
    EXPECT_EQ(task->p2p.deliver(next.tsIdx, next.bytes.data(), len, total, 2), 1);
    monitor.advance(pub, 150);
    std::vector<qztest::Piece> pieces;
    for (const auto& p : rec->pieces())
      if (p.tsIdx == next.tsIdx) pieces.push_back(p);
    ASSERT_FALSE(pieces.empty()) << f;
    const auto& p = pieces.back();
    EXPECT_EQ(p.hint, CMediaFlower::kHintSubs);
    EXPECT_EQ(p.total, total);
    EXPECT_LE(p.offset + p.len, len) << "only what the analyser calls playable";
    EXPECT_EQ((p.offset + p.len) % 188, 0u);
    sent = p.offset + p.len;
  }
  EXPECT_GT(sent, total / 2);
  // The whole segment continues where the prefix stopped.
  push_segment(*pub, next);
  monitor.advance(pub, 300);
  EXPECT_TRUE(rec->segment(next.tsIdx) == next.bytes);
  uint32_t sum = 0;
  for (const auto& p : rec->pieces())
    if (p.tsIdx == next.tsIdx) sum += p.len;
  EXPECT_EQ(sum, total) << "nothing sent twice";
  EXPECT_EQ(task->p2p.deliver(next.tsIdx, next.bytes.data(), total, total, 2), 0) << "the subscription ended";
}

// Subscription data for a segment that is not newer than the last one pushed ends the
// subscription; none of it reaches the player, and the next one may start again.
TEST_F(MediaPublisherTest, SubscriptionDataOlderThanTheLastPushedEndsItAndReachesNoPlayer) {
  start("0");
  const auto& all = hls();
  push_index(*pub, all, 3);
  push_segment(*pub, all[0]);
  push_segment(*pub, all[1]);
  monitor.advance(pub, 300);
  ASSERT_TRUE(rec->segment(all[1].tsIdx) == all[1].bytes);
  const int before = task->p2p.subscriptions();
  for (int i = 0; i < 20 && task->p2p.subscriptions() == before; ++i) monitor.advance(pub, 100);
  ASSERT_TRUE(task->p2p.subscribed());
  const size_t pieces = rec->pieces().size();
  for (const HlsSegment* old : {&all[0], &all[1]}) {
    SCOPED_TRACE(old->tsIdx);
    const uint32_t total = uint32_t(old->bytes.size());
    const uint32_t len = total / 2 / 1328 * 1328;
    task->p2p.deliver(old->tsIdx, old->bytes.data(), len, total, 2);
    monitor.advance(pub, 150);
    EXPECT_EQ(rec->pieces().size(), pieces) << "an older segment's data reached the player";
    EXPECT_EQ(task->p2p.deliver(all[2].tsIdx, all[2].bytes.data(), len, total, 2), 0)
        << "the subscription did not end at the older data";
    monitor.advance(pub, 150);
    EXPECT_EQ(rec->pieces().size(), pieces);
    // An idle pacer subscribes again.
    const int again = task->p2p.subscriptions();
    for (int i = 0; i < 20 && task->p2p.subscriptions() == again; ++i) monitor.advance(pub, 100);
    ASSERT_TRUE(task->p2p.subscribed());
  }
}

// The subscriber's context outlives the publisher: a call after it is gone is refused
// without touching its memory.
TEST_F(MediaPublisherTest, SubscriberCallingAfterThePublisherIsGoneIsRefused) {
  start("0");
  const auto& all = hls();
  push_index(*pub, all, 2);
  push_segment(*pub, all[0]);
  monitor.advance(pub, 100);
  const int before = task->p2p.subscriptions();
  for (int i = 0; i < 20 && task->p2p.subscriptions() == before; ++i) monitor.advance(pub, 100);
  ASSERT_TRUE(task->p2p.subscribed());
  pub->close();
  EXPECT_EQ(task->p2p.deliver(all[1].tsIdx, all[1].bytes.data(), 20000, uint32_t(all[1].bytes.size()), 2), 0)
      << "closing";
  ASSERT_TRUE(task->p2p.subscribed() == false);
  pub = nullptr;
  for (int i = 0; i < 200 && qztest::released().empty(); ++i) monitor.advance(nullptr, 50);
  ASSERT_FALSE(qztest::released().empty());
  // Installed again by hand, as a client that kept the old context would call.
  task->p2p.subscribe_data_from_proto(0, CLiveChanPublisher::callback_subsribte_data_from_trans_protocol,
                                      task->p2p.lastContext());
  EXPECT_EQ(task->p2p.deliver(all[1].tsIdx, all[1].bytes.data(), 20000, uint32_t(all[1].bytes.size()), 2), 0);
}

struct Hole {
  double from;  // fraction of the segment
  double to;
};

struct RepairCase {
  const char* what;
  std::vector<Hole> holes;
  double received;  // fraction received from the start (the furthest point)
};

// Pieces of 1328 bytes lost in transfer: what is kept plays without a decoding error.
TEST_F(MediaPublisherTest, IncompleteSegmentIsRepairedIntoPlayableStretches) {
  const RepairCase cases[] = {
      {"a hole in the middle", {{0.40, 0.52}}, 1.0},
      {"two holes", {{0.20, 0.27}, {0.60, 0.66}}, 1.0},
      {"the tail missing", {}, 0.55},
      {"a hole and the tail missing", {{0.25, 0.33}}, 0.8},
  };
  qztest::TempDir tmp;
  const HlsSegment& seg = hls()[3];
  const uint32_t total = uint32_t(seg.bytes.size());
  int k = 0;
  for (const RepairCase& c : cases) {
    SCOPED_TRACE(c.what);
    start("0");
    std::vector<RESIDXINFO_S> entry{{seg.tsIdx, seg.duration}};
    pub->pushM3U8(entry.data(), 1);
    auto piece = [](double f, uint32_t len) { return uint32_t(f * len) / 1328 * 1328; };
    uint32_t recv = c.received >= 1.0 ? total : piece(c.received, total);
    auto* data = static_cast<unsigned char*>(QZ_ZALLOC(total));
    std::memcpy(data, seg.bytes.data(), recv);
    uint32_t contiguous = recv;
    for (const Hole& h : c.holes) {
      uint32_t a = piece(h.from, total), b = piece(h.to, total);
      std::memset(data + a, 0, b - a);
      contiguous = std::min(contiguous, a);
    }
    pub->notifyFailedWithPartData(seg.tsIdx, seg.duration, data, contiguous, recv, total);
    monitor.advance(pub, 200);
    std::vector<uint8_t> kept = rec->segment(seg.tsIdx);
    ASSERT_FALSE(kept.empty());
    EXPECT_LT(kept.size(), total);
    EXPECT_EQ(kept.size() % 188, 0u);
    EXPECT_TRUE(std::equal(kept.begin(), kept.begin() + std::min<size_t>(kept.size(), 188 * 3), seg.bytes.begin()))
        << "the first stretch starts with the segment's own head";
    std::string path = tmp.file("repaired-" + std::to_string(k++) + ".ts");
    ASSERT_TRUE(qztest::write_file(path, kept));
    EXPECT_EQ(decode_errors(path), "");
    pub->close();
    pub = nullptr;
    for (int i = 0; i < 200 && qztest::released().empty(); ++i) monitor.advance(nullptr, 50);
    qztest::clear_released();
    rec = std::make_unique<RecordingReceiver>();
  }
}

}  // namespace
