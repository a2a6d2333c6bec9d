// A viewer (demo/live_viewer, a host that starts its channel again on 4097 and 4099 and its
// player on 4100) of the loopback origin, in CDN and in server-peer mode, whose ffmpeg
// restarts: numbering from 1 again, jumping by thousands, or under a new stream id. The
// viewer plays the restarted stream within 15 s of the restart: a segment numbered back
// below what it played, or in the new thousands. A new stream reaches the host as 4099 (it
// starts a new channel) or, with "ssctype=0" (the channel resets in place), as 4100 (it
// starts a new player on the same channel).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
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
  const char* init = "";  // more init attributes
  int restartCode = 0;    // the host's restart this calls for (0: not checked)
};

struct RestartLine {
  int code = 0;
  int chan = 0;
};

// The host's "restart t=.. code=.. chan=.." lines, in order.
std::vector<RestartLine> restarts(const LiveViewerProc& v) {
  std::vector<RestartLine> out;
  for (const std::string& l : v.lines()) {
    RestartLine r;
    if (std::sscanf(l.c_str(), "restart t=%*d code=%d chan=%d", &r.code, &r.chan) == 2) out.push_back(r);
  }
  return out;
}

class LiveStreamRestartTest : public ::testing::TestWithParam<Restart> {};

TEST_P(LiveStreamRestartTest, ViewerFollowsTheRestartedStream) {
  const Restart& r = GetParam();
  ASSERT_EQ(access(LiveViewerProc::binary().c_str(), X_OK), 0) << "live_viewer is missing: " << LiveViewerProc::binary();
  // Numbers far above the index window's 20 behind, so that going back to 1 is a restart.
  LiveOriginProc origin{{"--mode", r.mode, "--start-number", "1000"}};
  ASSERT_TRUE(origin.ok()) << origin.error();
  LiveViewerProc viewer(origin.init(9400) + r.init,
                        origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50"), {});
  ASSERT_TRUE(viewer.wait_ready()) << viewer.error();

  ASSERT_TRUE(LiveViewerProc::poll([&] { return viewer.played().size() >= 5; }, std::chrono::seconds(60)))
      << "the viewer did not start playing";

  const size_t before = viewer.played().size();
  const size_t restartsBefore = restarts(viewer).size();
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
  if (r.restartCode != 0) {
    const std::vector<RestartLine> after = restarts(viewer);
    std::string events;
    for (const std::string& l : viewer.lines())
      if (l.compare(0, 6, "event ") == 0 || l.compare(0, 8, "restart ") == 0) events += l + "\n";
    ASSERT_GT(after.size(), restartsBefore) << "the host restarted nothing; its events:\n" << events;
    EXPECT_EQ(after[restartsBefore].code, r.restartCode);
    // A new channel on 4099, the same one for the new player on 4100.
    const int chan = std::atoi(viewer.ready("chan").c_str());
    if (r.restartCode == 4099) {
      EXPECT_NE(after[restartsBefore].chan, chan);
    } else {
      EXPECT_EQ(after[restartsBefore].chan, chan);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, LiveStreamRestartTest,
                         ::testing::Values(Restart{"from_1", "cdn", "cdn restart 1", 0},
                                           Restart{"jump", "cdn", "cdn restart 6000", 6000},
                                           Restart{"back", "cdn", "cdn restart 300", 0},
                                           Restart{"new_stream", "cdn", "cdn restart 1 99", 0, "", 4099},
                                           Restart{"new_stream_player", "cdn", "cdn restart 1 99", 0, "&ssctype=0",
                                                   4100},
                                           Restart{"peer_from_1", "peer", "cdn restart 1", 0},
                                           Restart{"peer_jump", "peer", "cdn restart 6000", 6000},
                                           Restart{"peer_new_stream", "peer", "cdn restart 1 99", 0, "", 4099},
                                           Restart{"peer_new_stream_player", "peer", "cdn restart 1 99", 0,
                                                   "&ssctype=0", 4100}),
                         [](const ::testing::TestParamInfo<Restart>& i) { return std::string(i.param.name); });

}  // namespace
