// ctest-labels: swarm slow
// The fault table (scripts/swarm --faults) as CI runs it: per row four engine processes in
// network namespaces of their own play the loopback origin's channel while one fault
// strikes: loss of 0, 5 or 20% of the UDP they receive, the CDN or the server peer away for
// 10 s, the tracker killed and started again after 10 s, one viewer killed, ffmpeg started
// again from 1, its numbering jumping ahead, a new stream id. Five rows run at once, each
// with namespaces and an origin of its own. Every segment any viewer played is byte-identical to the
// origin's file of its name; each row holds what its viewers reach today (the bounds
// below), and the table with each row's goal (demo/fault_rows.py) is printed, met or not.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/live/support/swarm_run.h"

namespace {

using qztest::record_number;
using qztest::run_swarm;
using qztest::SwarmRun;

using Record = std::map<std::string, std::string>;

// Seconds as the table prints them ("3.0"; -1: never).
double seconds(const Record& r, const char* key) {
  auto it = r.find(key);
  return it == r.end() ? -2 : std::atof(it->second.c_str());
}

// What a row's viewers reach today, with room for a loaded machine. Rows whose goal the
// loss still keeps them from (stalls, skips at 20%) are printed in the table, not held here.
struct Bound {
  const char* row;
  bool noSkip;         // no segment skipped
  bool noCut;          // none handed over cut short
  double recoverLimit;  // recover-s at most this (0: not held)
  double gapLimit;      // gap-s at most this (0: not held)
};

constexpr Bound kBounds[] = {
    {"loss0", true, true, 0, 0},
    {"loss5", false, false, 0, 0},
    {"loss20", false, false, 0, 0},
    // Back within 3 s of the return (the goal), held at 6 s; a server peer that started
    // again is logged in again by the viewers' keep-alive pass.
    {"cdn_down", false, true, 6, 0},
    {"server_peer", false, true, 6, 0},
    // The tracker away or a viewer gone: the others play on from their server peer.
    {"tracker", true, true, 0, 4},
    {"viewer_killed", true, true, 0, 4},
    // A restarted stream is played within 15 s.
    {"from_1", true, true, 15, 0},
    {"jump", true, true, 15, 0},
    {"new_stream", true, true, 15, 0},
};

TEST(LiveFaultTable, EveryRowPlaysTheOriginsBytesAndHoldsItsBounds) {
  SwarmRun run = run_swarm(QZ_BINARY_DIR,
                           {"--faults", "--viewers", "4", "--outage", "10", "--fault-at", "8", "--jobs", "5"}, "", 0,
                           400);
  if (run.status == SwarmRun::kSkipped) GTEST_SKIP() << run.lineStarting("swarm: skipped");
  ASSERT_FALSE(run.timedOut) << run.text();
  for (const std::string& l : run.lines)
    if (l.compare(0, 6, "fault ") != 0 && l.compare(0, 4, "row ") != 0) std::printf("%s\n", l.c_str());
  const std::vector<Record> rows = run.records("row ");
  const std::vector<Record> viewers = run.records("fault ");
  ASSERT_EQ(rows.size(), sizeof(kBounds) / sizeof(kBounds[0])) << run.text();
  std::set<int> pids;
  for (const Record& r : rows) pids.insert(static_cast<int>(record_number(r, "pid")));
  for (const Bound& b : kBounds) {
    SCOPED_TRACE(b.row);
    const Record* row = nullptr;
    for (const Record& r : rows)
      if (r.at("name") == b.row) row = &r;
    ASSERT_NE(row, nullptr);
    ASSERT_NE(row->at("goal"), "none") << "the row did not run";
    int seen = 0;
    for (const Record& v : viewers) {
      if (v.at("row") != b.row) continue;
      ++seen;
      SCOPED_TRACE("viewer " + v.at("viewer"));
      // Every segment it played was compared with the origin's, and equals it or (where
      // the loss still cuts some) is a prefix of it; one played again after a restart (the
      // new player starts from the index's first) is counted once.
      EXPECT_EQ(record_number(v, "corrupt"), 0);
      EXPECT_EQ(record_number(v, "unverified"), 0);
      EXPECT_EQ(record_number(v, "identical") + record_number(v, "cut") + record_number(v, "repeated"),
                record_number(v, "segments"));
      if (record_number(v, "killed") == 1) continue;
      EXPECT_EQ(record_number(v, "exit"), 0);
      EXPECT_GE(record_number(v, "segments"), 15);
      if (b.noSkip) {
        EXPECT_EQ(record_number(v, "skipped"), 0);
      }
      if (b.noCut) {
        EXPECT_EQ(record_number(v, "cut"), 0);
      }
      if (b.recoverLimit > 0) {
        EXPECT_GE(seconds(v, "recover_s"), 0) << "it never played again";
        EXPECT_LE(seconds(v, "recover_s"), b.recoverLimit);
      }
      if (b.gapLimit > 0) {
        EXPECT_LE(seconds(v, "gap_s"), b.gapLimit);
      }
    }
    EXPECT_EQ(seen, 4);
  }
  pids.insert(run.pid);
  for (int pid : pids) {
    const qztest::SwarmLeft left = qztest::swarm_left(pid);
    EXPECT_TRUE(left.empty()) << "run " << pid << " left " << left.namespaces.size() << " namespaces, "
                              << left.processes.size() << " processes";
    qztest::take_down(left);
  }
}

}  // namespace
