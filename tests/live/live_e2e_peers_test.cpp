// Three engine processes (demo/live_viewer, each with its own work folder, UDP ports and
// local HTTP server) on a channel whose tracker names the loopback origin's server peer:
// each engine's local server lists and serves the segments in index order without a gap,
// each byte-identical to ffmpeg's file, and none of them is asked of the CDN. When the
// engines stop, each tells the server peer it quits.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/live_viewer_proc.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::LiveOriginProc;
using qztest::LiveViewerProc;

constexpr int kViewers = 3;
constexpr size_t kSegments = 5;

// The segment numbers an index lists (name_N.ts), in its order.
std::vector<uint32_t> listed(const std::string& index) {
  std::vector<uint32_t> out;
  std::istringstream in(index);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 5, "name_") == 0) out.push_back(uint32_t(std::stoul(line.substr(5))));
  }
  return out;
}

// One viewer's side of the test: what its local HTTP server gave, by segment number.
struct Played {
  std::string base;  // http://127.0.0.1:PORT/CHAN/
  std::map<uint32_t, std::string> segments;
};

// Fetches what `p`'s index lists and it does not hold yet, in index order; a segment that
// does not come within the wait is asked again while it is listed.
void play_pass(Played& p, const qztest::TempDir& tmp) {
  std::string index = qztest::run_command("curl -s --max-time 5 '" + p.base + "index.m3u8'");
  for (uint32_t ts : listed(index)) {
    if (p.segments.count(ts) != 0) continue;
    const std::string file = tmp.file("seg");
    std::string code = qztest::run_command("curl -s --max-time 8 -o '" + file + "' -w '%{http_code}' '" + p.base +
                                           "name_" + std::to_string(ts) + ".ts'");
    std::vector<uint8_t> body = qztest::read_file(file);
    if ((code != "200" && code != "206") || body.empty()) break;
    p.segments[ts] = std::string(body.begin(), body.end());
  }
}

TEST(LiveE2ePeersTest, ThreeEngineProcessesPlayTheServerPeersChannelByteIdentical) {
  ASSERT_EQ(access(LiveViewerProc::binary().c_str(), X_OK), 0) << "live_viewer is missing: " << LiveViewerProc::binary();
  LiveOriginProc origin{{"--mode", "peer", "--keep-segments"}};
  ASSERT_TRUE(origin.ok()) << origin.error();

  std::vector<std::unique_ptr<LiveViewerProc>> viewers;
  std::vector<Played> played(kViewers);
  for (int i = 0; i < kViewers; ++i) {
    viewers.push_back(std::make_unique<LiveViewerProc>(
        origin.init(uint64_t(9100 + i)),
        origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50"),
        std::vector<std::string>{"--no-play"}));
  }
  for (int i = 0; i < kViewers; ++i) {
    ASSERT_TRUE(viewers[i]->wait_ready()) << viewers[i]->error();
    played[i].base = "http://127.0.0.1:" + viewers[i]->ready("port") + "/" + viewers[i]->ready("chan") + "/";
  }

  qztest::TempDir tmp;
  auto done = [&] {
    for (const auto& p : played)
      if (p.segments.size() < kSegments) return false;
    return true;
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done() && std::chrono::steady_clock::now() < end) {
    for (auto& p : played) play_pass(p, tmp);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }

  for (int i = 0; i < kViewers; ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const Played& p = played[i];
    ASSERT_GE(p.segments.size(), kSegments);
    uint32_t prev = 0;
    for (const auto& s : p.segments) {
      if (prev != 0) {
        EXPECT_EQ(s.first, prev + 1) << "a gap";
      }
      prev = s.first;
      std::vector<uint8_t> want = qztest::read_file(origin.dir() + "/name_" + std::to_string(s.first) + ".ts");
      ASSERT_FALSE(want.empty()) << s.first;
      EXPECT_TRUE(s.second == std::string(want.begin(), want.end())) << "segment " << s.first << " differs";
    }
    auto m = viewers[i]->last("metric");
    EXPECT_EQ(m["cdnMode"], "0") << "the channel is on the server peer's road";
  }
  for (const auto& r : origin.requests()) EXPECT_EQ(r.segment(), 0u) << "asked of the CDN: " << r.path;

  // Each engine stops its channel and quits: the server peer hears a quit from every
  // address that connected.
  viewers.clear();
  std::set<std::string> connected, quit;
  for (const auto& e : qztest::OriginProc::read_log(origin.ready("work") + "/server_peer.log")) {
    if (e.dir != "in") continue;
    if (e.get("name") == "quick") connected.insert(e.get("from"));
    if (e.get("name") == "quit") quit.insert(e.get("from"));
  }
  EXPECT_EQ(connected.size(), size_t(kViewers));
  EXPECT_EQ(quit, connected);
}

}  // namespace
