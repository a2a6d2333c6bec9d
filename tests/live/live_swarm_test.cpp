// ctest-labels: swarm
// The swarm script (scripts/swarm) as CI runs it: four engine processes, each in a network
// namespace of its own dropping 5% of the UDP it receives, play the loopback origin's live
// channel from the server peer and then from the CDN, through their local HTTP servers;
// every viewer plays, exits cleanly (the viewers are sanitizer builds here), and is told
// apart in the origin's logs. However the script
// ends, no namespace and no process it started stays behind.
#include <dirent.h>
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/live/support/swarm_run.h"
#include "tests/runtime/support/run_command.h"

namespace {

using qztest::record_number;
using qztest::run_swarm;
using qztest::SwarmRun;

// The namespaces whose names carry the script's pid.
std::vector<std::string> namespaces_of(int pid) {
  std::vector<std::string> out;
  std::istringstream s(qztest::run_command("ip netns list 2>/dev/null"));
  std::string line;
  const std::string mark = "qzsw" + std::to_string(pid);
  while (std::getline(s, line))
    if (line.compare(0, mark.size(), mark) == 0 &&
        (line.size() == mark.size() || line[mark.size()] == 'h' || line[mark.size()] == 'v'))
      out.push_back(line.substr(0, line.find(' ')));
  return out;
}

// The processes whose command lines name the script's work folder (the origin's programs
// and the viewers all do).
std::vector<int> processes_of(int pid) {
  std::vector<int> out;
  const std::string mark = "qz_swarm_" + std::to_string(pid) + "_";
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    int p = std::atoi(e->d_name);
    if (p <= 0) continue;
    std::ifstream in("/proc/" + std::string(e->d_name) + "/cmdline", std::ios::binary);
    std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmd.find(mark) != std::string::npos) out.push_back(p);
  }
  closedir(d);
  return out;
}

// Whatever a failed run left is taken down here, so one failure does not leak into the next.
void expect_nothing_left(int pid) {
  std::vector<std::string> ns = namespaces_of(pid);
  std::vector<int> procs = processes_of(pid);
  EXPECT_TRUE(ns.empty()) << "namespaces left: " << ns.size() << " (" << (ns.empty() ? "" : ns[0]) << ")";
  EXPECT_TRUE(procs.empty()) << "processes left: " << procs.size();
  for (int p : procs) kill(p, SIGKILL);
  for (const auto& n : ns) qztest::run_command("ip netns del " + n + " 2>/dev/null");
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
