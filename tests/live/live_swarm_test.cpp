// ctest-labels: swarm
// The swarm script (scripts/swarm) as CI runs it: four engine processes, each in a network
// namespace of its own dropping 5% of the UDP it receives, play the loopback origin's live
// channel from the server peer and then from the CDN, through their local HTTP servers;
// every viewer plays, exits cleanly (the viewers are sanitizer builds here), and is told
// apart in the origin's logs. However the script
// ends, no namespace and no process it started stays behind.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "tests/live/support/swarm_run.h"

namespace {

using qztest::record_number;
using qztest::run_swarm;
using qztest::SwarmRun;

// Whatever a failed run left is taken down here, so one failure does not leak into the next.
void expect_nothing_left(int pid) {
  const qztest::SwarmLeft left = qztest::swarm_left(pid);
  EXPECT_TRUE(left.namespaces.empty()) << "namespaces left: " << left.namespaces.size() << " ("
                                       << (left.namespaces.empty() ? "" : left.namespaces[0]) << ")";
  EXPECT_TRUE(left.processes.empty()) << "processes left: " << left.processes.size();
  qztest::take_down(left);
}

long long num(const std::map<std::string, std::string>& m, const char* key) { return record_number(m, key); }

// Each road in turn: the tracker names the server peer (pieces over UDP, 5% of them lost)
// or the CDN (HTTP); the viewers' bytes show in that source's log under their own addresses.
TEST(LiveSwarm, FourViewersInNamespacesWithLossPlayAndAreToldApart) {
  struct Road {
    const char* mode;
    const char* source;  // the report's key of the bytes that source sent a viewer
  };
  for (const Road& road : {Road{"peer", "server_peer"}, Road{"cdn", "cdn"}}) {
    SCOPED_TRACE(road.mode);
    SwarmRun run = run_swarm(QZ_BINARY_DIR, {"--viewers", "4", "--loss", "5", "--seconds", "20", "--mode", road.mode,
                                             "--min-segments", "8", "--warmup", "3"});
    if (run.status == SwarmRun::kSkipped) GTEST_SKIP() << run.lineStarting("swarm: skipped");
    ASSERT_FALSE(run.timedOut) << run.text();
    EXPECT_EQ(run.status, 0) << run.text();
    std::vector<std::map<std::string, std::string>> viewers = run.records("result ");
    ASSERT_EQ(viewers.size(), 4u) << run.text();
    std::map<std::string, int> addresses;
    for (const auto& v : viewers) {
      SCOPED_TRACE("viewer " + v.at("viewer"));
      EXPECT_EQ(num(v, "exit"), 0);
      EXPECT_GE(num(v, "segments"), 8);
      EXPECT_GE(num(v, "stalls"), 0);
      EXPECT_GT(num(v, "first_segment_ms"), 0);
      EXPECT_GT(num(v, road.source), 0);
      EXPECT_GT(num(v, "steady_bytes"), 0);
      // At steady state what the origin sent it is about what it played (resent pieces
      // included): a log line given to the wrong viewer would show here.
      long long steady = num(v, "steady_bytes");
      EXPECT_LE(num(v, "steady_cdn") + num(v, "steady_server_peer"), steady + steady / 3);
      ++addresses[v.at("address")];
    }
    EXPECT_EQ(addresses.size(), 4u);
    std::vector<std::map<std::string, std::string>> steadyLines = run.records("steady ");
    ASSERT_EQ(steadyLines.size(), 1u) << run.text();
    EXPECT_EQ(num(steadyLines[0], "viewers"), 4);
    EXPECT_GT(num(steadyLines[0], "to"), num(steadyLines[0], "from"));
    expect_nothing_left(run.pid);
  }
}

TEST(LiveSwarm, ASignalMidRunTakesEverythingDown) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    SwarmRun run =
        run_swarm(QZ_BINARY_DIR, {"--viewers", "2", "--seconds", "60", "--mode", "cdn"}, "swarm: 2 viewers", sig, 90);
    if (run.status == SwarmRun::kSkipped) GTEST_SKIP() << run.lineStarting("swarm: skipped");
    ASSERT_FALSE(run.timedOut) << run.text();
    EXPECT_EQ(run.status, 1) << run.text();
    EXPECT_NE(run.lineStarting("swarm: stopped (SIG"), "") << run.text();
    expect_nothing_left(run.pid);
  }
}

}  // namespace
