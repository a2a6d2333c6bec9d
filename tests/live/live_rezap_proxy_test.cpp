// ctest-labels: tsan
// A viewer zapping in proxy mode: a live channel started, stopped and started again in one
// engine process, each start joining a CDN index that already lists more segments than a
// channel fetches at its start. A player reading the local HTTP server from the first
// segment it lists gets every listed segment, byte-identical to ffmpeg's file, on both
// starts (a segment listed but never fetched went unanswered).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/chan_api.h"
#include "engine/engine_api.h"
#include "engine/front_receiver.h"
#include "engine/work_mode_dispatch.h"
#include "live/zik_lnet_pm.h"
#include "tests/live/support/live_origin_proc.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::wait_until;

constexpr auto kWait = std::chrono::seconds(60);

std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The segment URIs of an index text, in order.
std::vector<std::string> segments_of(const std::string& index) {
  std::vector<std::string> out;
  std::istringstream in(index);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

class Host : public CFrontReceiver {};

class LiveRezapProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ILiveNetPm::install(ZikLNetPm::installed());
    ASSERT_TRUE(origin.ok()) << origin.error();
    ASSERT_EQ(init(dir.path().c_str(), nullptr), 0);
  }
  void TearDown() override { uninit(); }

  // The port the local server listens on, 0 before it does: it draws another one when the
  // one asked for was taken, and another engine may hold the one asked for.
  int listening() const {
    const std::string mark = "ThinHttpServer,success to listen port:";
    for (const auto& l : log.lines()) {
      size_t at = l.text.find(mark);
      if (at != std::string::npos) return std::atoi(l.text.c_str() + at + mark.size());
    }
    return 0;
  }
  // A GET on the local server; the body, or nothing when the reply was not a success.
  std::string get(const std::string& path, int seconds) {
    const int port = listening();
    if (port == 0) return std::string();
    return qztest::run_command("curl -sf --max-time " + std::to_string(seconds) + " 'http://127.0.0.1:" +
                               std::to_string(port) + path + "'");
  }
  static bool exists(int id) { return use_chan_byid(id, [](IChanTask*) { return 1; }) == 1; }

  qztest::LogCapture log;
  qztest::TempDir dir;
  qztest::LiveOriginProc origin{{"--keep-segments"}};
};

TEST_F(LiveRezapProxyTest, EachStartServesEverySegmentItListsFromTheFirst) {
  bool ok = false;
  qztest::run_command("curl --version", &ok);
  ASSERT_TRUE(ok) << "curl is missing";
  // The CDN's index full (four segments) before the first start.
  ASSERT_TRUE(wait_until([&] { return segments_of(origin.index_text()).size() >= 4; }, kWait));
  apiSetGetHttpPort(qztest::free_port());
  Host host;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("start " + std::to_string(round + 1));
    const std::string start = origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50");
    const int id = startLiveChannel(origin.init(1300 + round).c_str(), start.c_str(), nullptr, 1, &host);
    ASSERT_GT(id, 0);
    ASSERT_EQ(apiBufferInitChan(id, 0, 0, 3, 0, "", 0), 1);
    const std::string base = "/" + std::to_string(id) + "/";
    std::vector<std::string> listed;
    ASSERT_TRUE(wait_until(
        [&] {
          listed = segments_of(get(base + "index.m3u8", 5));
          return !listed.empty();
        },
        kWait));
    for (const std::string& uri : listed) {
      const std::string want = file_bytes(origin.dir() + "/" + uri);
      ASSERT_FALSE(want.empty()) << uri;
      // A segment still arriving comes at the media's pace: a minute is far more than it needs.
      const std::string got = get(base + uri, 60);
      EXPECT_EQ(got.size(), want.size()) << uri;
      EXPECT_TRUE(got == want) << uri << " differs from the origin's file";
    }
    stopChannel(id);
    apiBufferCloseChan(id);
    ASSERT_TRUE(wait_until([&] { return !exists(id); }, kWait));
  }
}

}  // namespace
