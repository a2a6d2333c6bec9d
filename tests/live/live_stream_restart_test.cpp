// A viewer (demo/live_viewer, a host that starts its channel again on 4097 and 4099) of the
// loopback origin, in CDN and in server-peer mode, whose ffmpeg restarts: numbering from 1 again, jumping by
// thousands, or under a new stream id. The viewer plays the restarted stream within 15 s of
// the restart: a segment numbered back below what it played, or in the new thousands.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/live_viewer_proc.h"
#include "tests/runtime/support/loopback_ports.h"

namespace {

using qztest::LiveOriginProc;
using qztest::LiveViewerProc;
using Clock = std::chrono::steady_clock;

constexpr double kFollowSeconds = 15.0;

struct Restart {
  const char* name;
  const char* mode;     // the origin's: "cdn" or "peer" (the server peer announces the CDN's index)
  const char* command;  // the origin's
  unsigned jumpTo;      // 0: the numbering goes back
};

class LiveStreamRestartTest : public ::testing::TestWithParam<Restart> {};

TEST_P(LiveStreamRestartTest, ViewerFollowsTheRestartedStream) {
  const Restart& r = GetParam();
  ASSERT_EQ(access(LiveViewerProc::binary().c_str(), X_OK), 0) << "live_viewer is missing: " << LiveViewerProc::binary();
  // Numbers far above the index window's 20 behind, so that going back to 1 is a restart.
  LiveOriginProc origin{{"--mode", r.mode, "--start-number", "1000"}};
  ASSERT_TRUE(origin.ok()) << origin.error();
  LiveViewerProc viewer(origin.init(9400),
                        origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50"), {});
  ASSERT_TRUE(viewer.wait_ready()) << viewer.error();

  ASSERT_TRUE(LiveViewerProc::poll([&] { return viewer.played().size() >= 5; }, std::chrono::seconds(60)))
      << "the viewer did not start playing";

  const size_t before = viewer.played().size();
  ASSERT_EQ(origin.command(r.command).substr(0, 2), "ok");
  const auto restarted = Clock::now();
  auto followed = [&] {
    const std::vector<unsigned> p = viewer.played();
    for (size_t i = before; i < p.size(); ++i) {
      if (r.jumpTo != 0 ? p[i] >= r.jumpTo : p[i] < p[i - 1]) return true;
    }
    return false;
  };
  const bool ok = LiveViewerProc::poll(followed, std::chrono::seconds(40));
  const double seconds = std::chrono::duration<double>(Clock::now() - restarted).count();
  if (!ok) {
    const std::vector<std::string> lines = viewer.lines();
    std::string tail;
    for (size_t i = 0; i < lines.size(); ++i)
      if (lines[i].compare(0, 7, "metric ") != 0 && (lines[i].compare(0, 8, "segment ") != 0 || i + 12 > lines.size()))
        tail += lines[i] + "\n";
    FAIL() << "the viewer never played the restarted stream; its report without metrics, last segments only:\n"
           << tail;
  }
  std::printf("%s: the viewer played the restarted stream %.1f s after the restart\n", r.name, seconds);
  EXPECT_LE(seconds, kFollowSeconds);
  // It goes on playing the new numbering.
  const size_t now = viewer.played().size();
  EXPECT_TRUE(LiveViewerProc::poll([&] { return viewer.played().size() >= now + 3; }, std::chrono::seconds(15)));
}

INSTANTIATE_TEST_SUITE_P(Sources, LiveStreamRestartTest,
                         ::testing::Values(Restart{"from_1", "cdn", "cdn restart 1", 0},
                                           Restart{"jump", "cdn", "cdn restart 6000", 6000},
                                           Restart{"back", "cdn", "cdn restart 300", 0},
                                           Restart{"new_stream", "cdn", "cdn restart 1 99", 0},
                                           Restart{"peer_from_1", "peer", "cdn restart 1", 0},
                                           Restart{"peer_jump", "peer", "cdn restart 6000", 6000},
                                           Restart{"peer_new_stream", "peer", "cdn restart 1 99", 0}),
                         [](const ::testing::TestParamInfo<Restart>& i) { return std::string(i.param.name); });

}  // namespace
