// ctest-labels: tsan
// A live channel end to end on the CDN road, through the flat API, against the whole
// loopback origin (test tracker, nginx, ffmpeg's live source): the tracker sees the
// Connect and the announces; exactly one event 4102 names the CDN the notice gave; the
// CDN is asked for the index and for segments in index order, each with the token; the
// receiver gets every segment from the first one on, gap-free and byte-identical to
// ffmpeg's file; the metric and state maps carry their keys; 4097 comes once the source
// stops, and nothing after it; a stop frees the channel within the close ticks and runs
// its releaser once, on the monitor thread. In proxy mode ffprobe and ffmpeg read the
// channel from the engine's local HTTP server.
#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/engine_os.h"
#include "engine/front_receiver.h"
#include "engine/reciever_data.h"
#include "engine/work_mode_dispatch.h"
#include "live/zik_lnet_pm.h"
#include "tests/live/support/live_harness.h"
#include "tests/live/support/live_origin_proc.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::LiveOriginProc;
using qztest::wait_until;

constexpr uint32_t kConnect = 1001, kAnnounce = 1003, kLogout = 1009;
constexpr auto kSegmentsWait = std::chrono::seconds(60);

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The recording receiver with the maps a host would get, and its releases counted.
class MapReceiver : public qztest::RecordingReceiver {
 public:
  static std::atomic<int> released;
  static std::atomic<bool> releasedOnMonitor;
  ~MapReceiver() override {
    released.fetch_add(1);
    CEngineOS* engine = CEngineOS::peekInstance();
    releasedOnMonitor.store(engine != nullptr && qz_thread_t(pthread_self()) == engine->monitor_thread());
  }
  int onPublishMetric(int chanId, unsigned long startClock, CChanMetric& metric) override {
    QzStrMap map;
    CRecieverData::getLiveMetricData(map, metric);
    {
      std::lock_guard<std::mutex> hold(mu_);
      metricMaps_.push_back(map);
    }
    return RecordingReceiver::onPublishMetric(chanId, startClock, metric);
  }
  int onPublishState(int chanId, unsigned long startClock, CChanMetric& metric) override {
    QzStrMap map;
    CRecieverData::getLiveStateData(map, metric, 0);
    {
      std::lock_guard<std::mutex> hold(mu_);
      stateMaps_.push_back(map);
    }
    return RecordingReceiver::onPublishState(chanId, startClock, metric);
  }
  std::vector<QzStrMap> metricMaps() const {
    std::lock_guard<std::mutex> hold(mu_);
    return metricMaps_;
  }
  std::vector<QzStrMap> stateMaps() const {
    std::lock_guard<std::mutex> hold(mu_);
    return stateMaps_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<QzStrMap> metricMaps_;
  std::vector<QzStrMap> stateMaps_;
};
std::atomic<int> MapReceiver::released{0};
std::atomic<bool> MapReceiver::releasedOnMonitor{false};

class LiveE2eCdnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ILiveNetPm::install(ZikLNetPm::installed());
    ASSERT_TRUE(origin.ok()) << origin.error();
    ASSERT_EQ(init(dir.path().c_str(), nullptr), 0);
    // State maps come only while the on-screen line is enabled.
    setLog(1, 3);
    MapReceiver::released = 0;
  }
  void TearDown() override {
    uninit();
    if (const char* dump = std::getenv("QZ_TEST_LOG_DUMP")) {
      std::ofstream out(dump);
      for (const auto& l : log.lines()) out << l.text << "\n";
    }
  }

  std::string start() { return origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50"); }
  static int portOf(int id) {
    return use_chan_byid(id, [](IChanTask* t) { return int(t->getSelfAddr().port); });
  }
  static bool exists(int id) { return use_chan_byid(id, [](IChanTask*) { return 1; }) == 1; }
  // The close ticks the manager counted for the channel when it freed it; -1 without its line.
  int closeTicks(int id) const {
    const std::string mark = "async close chan-ok!(" + std::to_string(id) + "),w:";
    for (const auto& l : log.lines()) {
      size_t at = l.text.find(mark);
      if (at != std::string::npos) return std::atoi(l.text.c_str() + at + mark.size());
    }
    return -1;
  }
  // The complete segments received, in the order they came.
  static std::vector<uint32_t> complete(const MapReceiver& r) {
    std::vector<uint32_t> out;
    for (uint32_t ts : r.order()) {
      size_t have = r.segment(ts).size();
      for (const auto& p : r.pieces())
        if (p.tsIdx == ts && p.total == have && have != 0) {
          out.push_back(ts);
          break;
        }
    }
    return out;
  }

  qztest::LogCapture log;
  qztest::TempDir dir;
  LiveOriginProc origin{{"--keep-segments"}};
};

TEST_F(LiveE2eCdnTest, FromTheTrackerToByteIdenticalSegmentsToNoSignalAndStop) {
  const int id = startLiveChannel(origin.init(1122).c_str(), start().c_str(), nullptr, 0, nullptr);
  ASSERT_GT(id, 0);
  auto* receiver = new MapReceiver();
  ASSERT_EQ(use_chan_byid(id, [receiver](IChanTask* t) { return t->register_reader(receiver); }), 1);
  const std::string from = "127.0.0.1:" + std::to_string(portOf(id));

  // Six whole segments.
  ASSERT_TRUE(wait_until([&] { return complete(*receiver).size() >= 6; }, kSegmentsWait))
      << "segments so far: " << complete(*receiver).size();

  // The tracker: the Connect, then announces.
  size_t connects = 0, announces = 0;
  for (auto& e : origin.tracker_entries("in", kConnect)) connects += e.get("from") == from;
  for (auto& e : origin.tracker_entries("in", kAnnounce)) announces += e.get("from") == from;
  EXPECT_GE(connects, 1u);
  EXPECT_GE(announces, 1u);

  // One 4102, with the notice's CDN and token.
  std::vector<qztest::Event> notices;
  for (const auto& e : receiver->events())
    if (e.code == 4102) notices.push_back(e);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].name, "chid=c1&cgid=7&type=cdn&desc=cdn1&addr=127.0.0.1:" + origin.ready("port") +
                                 "&token=" + origin.token());

  // The CDN: the index polled and segments asked in index order, each with the token.
  uint32_t last = 0;
  size_t indexes = 0, segments = 0;
  for (const auto& r : origin.requests()) {
    if (r.path.find("chunks.m3u8") != std::string::npos) ++indexes;
    if (r.segment() == 0) continue;
    ++segments;
    EXPECT_GT(r.segment(), last) << r.path;
    EXPECT_NE(r.query.find("token=" + origin.token()), std::string::npos) << r.query;
    last = r.segment();
  }
  EXPECT_GE(indexes, 2u);
  EXPECT_GE(segments, 6u);

  // Gap-free from the first, each byte-identical to ffmpeg's file.
  std::vector<uint32_t> got = complete(*receiver);
  for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i], got[i - 1] + 1) << "a gap or a repeat";
  for (uint32_t ts : got) {
    std::vector<uint8_t> seg = receiver->segment(ts);
    std::string want = file_bytes(origin.dir() + "/name_" + std::to_string(ts) + ".ts");
    ASSERT_FALSE(want.empty()) << ts;
    EXPECT_EQ(std::string(seg.begin(), seg.end()), want) << "segment " << ts;
  }
  for (const auto& e : receiver->events()) EXPECT_NE(e.code, 8196) << "plain HLS starts without it";

  // The maps.
  ASSERT_TRUE(wait_until([&] { return !receiver->metricMaps().empty(); }, std::chrono::seconds(15)));
  QzStrMap first = receiver->metricMaps().front();
  for (const char* key : {"cdnMode", "recv_ts_ok_p", "metricState", "selfAddr", "engineVer", "cdnBlockRequestOk"})
    EXPECT_EQ(first.count(key), 1u) << key;
  EXPECT_EQ(first["cdnMode"], "1");
  EXPECT_EQ(first["metricState"], "1");
  ASSERT_TRUE(wait_until([&] { return !receiver->stateMaps().empty(); }, std::chrono::seconds(15)));
  EXPECT_FALSE(receiver->stateMaps().front().empty());

  // No signal once the source stops: 4097, then no more data.
  ASSERT_EQ(origin.command("freeze"), "ok");
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& e : receiver->events())
          if (e.code == 4097) return true;
        return false;
      },
      std::chrono::seconds(45)));
  size_t pieces = receiver->pieces().size();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(receiver->pieces().size(), pieces) << "data after no signal";

  // The stop: freed within the ticks, the logout, the releaser once on the monitor thread.
  stopChannel(id);
  ASSERT_TRUE(wait_until([&] { return !exists(id); }));
  const int ticks = closeTicks(id);
  EXPECT_TRUE(ticks >= 1 && ticks <= 9) << "freed on close tick " << ticks << " (-1: no close line)";
  EXPECT_TRUE(wait_until([&] {
    for (auto& e : origin.tracker_entries("in", kLogout))
      if (e.get("from") == from) return true;
    return false;
  }));
  ASSERT_TRUE(wait_until([] { return MapReceiver::released.load() == 1; }));
  EXPECT_TRUE(MapReceiver::releasedOnMonitor.load());
}

// A C++ host in proxy mode: the maps through its CFrontReceiver, the player through the
// local HTTP server.
class Host : public CFrontReceiver {
 public:
  int onPublishMetric(int, const std::map<std::string, std::string>& m) override {
    std::lock_guard<std::mutex> hold(mu);
    metrics.push_back(m);
    return 0;
  }
  int onPublishState(int, const std::map<std::string, std::string>& m) override {
    std::lock_guard<std::mutex> hold(mu);
    states.push_back(m);
    return 0;
  }
  std::mutex mu;
  std::vector<std::map<std::string, std::string>> metrics, states;
};

TEST_F(LiveE2eCdnTest, InProxyModeFfprobeAndFfmpegReadTheChannelFromTheLocalServer) {
  Host host;
  apiSetGetHttpPort(qztest::free_port());
  const int id = startLiveChannel(origin.init(1133).c_str(), start().c_str(), nullptr, 1, &host);
  ASSERT_GT(id, 0);
  ASSERT_EQ(apiBufferInitChan(id, 0, 0, 3, 0, "", 0), 1);
  // The port asked for may have been taken meanwhile (then another engine answers on it):
  // the server's own line tells the port it listens on.
  int httpPort = 0;
  ASSERT_TRUE(wait_until([&] {
    const std::string mark = "ThinHttpServer,success to listen port:";
    for (const auto& l : log.lines()) {
      const size_t at = l.text.find(mark);
      if (at != std::string::npos) httpPort = std::atoi(l.text.c_str() + at + mark.size());
    }
    return httpPort != 0;
  }));
  const std::string url = "http://127.0.0.1:" + std::to_string(httpPort) + "/" + std::to_string(id) + "/index.m3u8";
  // Three segments buffered before the player starts.
  ASSERT_TRUE(wait_until(
      [&] {
        std::string index = qztest::run_command("curl -s --max-time 5 '" + url + "'");
        size_t n = 0;
        for (size_t p = index.find(".ts"); p != std::string::npos; p = index.find(".ts", p + 1)) ++n;
        return n >= 3;
      },
      kSegmentsWait));
  bool ok = false;
  std::string probe =
      qztest::run_command("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 '" + url + "' 2>&1", &ok);
  EXPECT_TRUE(ok) << probe;
  EXPECT_NE(probe.find("video"), std::string::npos) << probe;
  EXPECT_NE(probe.find("audio"), std::string::npos) << probe;
  std::string play = qztest::run_command("timeout 60 ffmpeg -v error -i '" + url + "' -t 6 -c copy -f null - 2>&1", &ok);
  EXPECT_TRUE(ok) << play;
  EXPECT_EQ(play, "") << "ffmpeg reported errors";
  ASSERT_TRUE(wait_until(
      [&] {
        std::lock_guard<std::mutex> hold(host.mu);
        return !host.metrics.empty() && !host.states.empty();
      },
      std::chrono::seconds(15)));
  {
    std::lock_guard<std::mutex> hold(host.mu);
    EXPECT_EQ(host.metrics.front().count("recv_ts_ok_p"), 1u);
    EXPECT_EQ(host.metrics.front().at("cdnMode"), "1");
  }
  stopChannel(id);
  apiBufferCloseChan(id);
  ASSERT_TRUE(wait_until([&] { return !exists(id); }));
}

}  // namespace
