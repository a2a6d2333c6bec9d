// A viewer (demo/live_viewer, a host that starts its channel again on 4097) of the loopback
// origin whose source of media goes away for 35 or 60 s and comes back: the CDN (nginx stopped and
// started on its port) in CDN mode, the server peer (killed and started again on its port) in
// server-peer mode. The pacer gives up after 30 s without data (4097), the host starts the
// channel again, and the viewer plays again soon after the source's return: its next whole
// segment within the bound below, numbered past what it played before, and more after it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/live_viewer_proc.h"
#include "tests/runtime/support/loopback_ports.h"

namespace {

using qztest::LiveOriginProc;
using qztest::LiveViewerProc;
using Clock = std::chrono::steady_clock;

// The index is asked again at most 3 s apart while the source is away; the segment the
// player asks for then is handed over at the media's pace (1 s segments).
constexpr double kRecoverSeconds = 4.0;

struct Outage {
  const char* name;
  const char* mode;
  const char* down;
  const char* up;
  // 35 s: the pacer gives up once while the source is away; 60 s: the channel started
  // again gives up too, and is started once more.
  std::chrono::seconds outage;
};

size_t count_lines(const LiveViewerProc& v, const std::string& head) {
  size_t n = 0;
  for (const std::string& l : v.lines())
    if (l.compare(0, head.size(), head) == 0) ++n;
  return n;
}

class LiveOutageTest : public ::testing::TestWithParam<Outage> {};

TEST_P(LiveOutageTest, ViewerPlaysAgainSoonAfterTheSourceReturns) {
  const Outage& o = GetParam();
  ASSERT_EQ(access(LiveViewerProc::binary().c_str(), X_OK), 0) << "live_viewer is missing: " << LiveViewerProc::binary();
  LiveOriginProc origin{{"--mode", o.mode}};
  ASSERT_TRUE(origin.ok()) << origin.error();
  LiveViewerProc viewer(origin.init(9300),
                        origin.start("&port-b=" + std::to_string(qztest::free_port()) + "&port-r=50"),
                        {});
  ASSERT_TRUE(viewer.wait_ready()) << viewer.error();

  ASSERT_TRUE(LiveViewerProc::poll([&] { return viewer.played().size() >= 5; }, std::chrono::seconds(60)))
      << "the viewer did not start playing";

  ASSERT_EQ(origin.command(o.down).substr(0, 2), "ok");
  std::this_thread::sleep_for(o.outage);
  const std::vector<unsigned> before = viewer.played();
  ASSERT_FALSE(before.empty());
  EXPECT_GE(count_lines(viewer, "restart t="), 1u) << "the host did not start the channel again on 4097";
  ASSERT_EQ(origin.command(o.up).substr(0, 2), "ok");
  const auto back = Clock::now();

  ASSERT_TRUE(LiveViewerProc::poll([&] { return viewer.played().size() > before.size(); }, std::chrono::seconds(30)))
      << "the viewer did not play again within 30 s of the source's return";
  const double recovered = std::chrono::duration<double>(Clock::now() - back).count();
  std::printf("%s: the viewer played again %.1f s after the source's return\n", o.name, recovered);
  EXPECT_LE(recovered, kRecoverSeconds);
  // It goes on playing, past what it had before.
  ASSERT_TRUE(
      LiveViewerProc::poll([&] { return viewer.played().size() >= before.size() + 3; }, std::chrono::seconds(15)));
  const std::vector<unsigned> after = viewer.played();
  EXPECT_GT(after[before.size()], before.back());
}

INSTANTIATE_TEST_SUITE_P(Sources, LiveOutageTest,
                         ::testing::Values(Outage{"cdn35", "cdn", "cdn down", "cdn up", std::chrono::seconds(35)},
                                           Outage{"cdn60", "cdn", "cdn down", "cdn up", std::chrono::seconds(60)},
                                           Outage{"peer35", "peer", "kill server_peer", "restart server_peer",
                                                  std::chrono::seconds(35)}),
                         [](const ::testing::TestParamInfo<Outage>& i) { return std::string(i.param.name); });

}  // namespace
