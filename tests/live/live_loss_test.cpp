// ctest-labels: slow
// Four live viewers (JVM hosts, as an application runs them, linking to each other) in
// network namespaces dropping 5% and then 20% of the UDP datagrams they receive, fed by
// the server peer and by each other. Every segment a viewer is handed is whole and
// byte-identical to ffmpeg's file: none is cut short (a prefix), at 5% none is skipped, at
// 20% at most 2%.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/live/support/jvm_live_nodes.h"
#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/live_test_segment.h"
#include "tests/p2p/support/netns.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::ip_text;
using qztest::JvmLiveNode;
using qztest::LiveOriginProc;
using qztest::NetnsLab;

constexpr int kViewers = 4;
constexpr int kSeconds = 45;
constexpr size_t kMinSegments = 25;
const char* const kHubHost = "10.202.0.1";  // the origin's address, on the hub's loopback

struct Tally {
  size_t handed = 0, skipped = 0, cut = 0, wrong = 0;
};

// What a viewer was handed against ffmpeg's files: the gaps between its first and its
// last segment, the segments that are a strict prefix of the file, and any other mismatch.
Tally tally(const std::string& origin, const std::string& dir, std::string& detail) {
  Tally t;
  const std::set<uint32_t> got = qztest::segments_in(dir);
  if (got.empty()) return t;
  t.skipped = size_t(*got.rbegin() - *got.begin() + 1) - got.size();
  for (uint32_t ts : got) {
    const std::string name = "/name_" + std::to_string(ts) + ".ts";
    const std::vector<uint8_t> want = qztest::read_file(origin + name);
    const std::vector<uint8_t> have = qztest::read_file(dir + name);
    ++t.handed;
    if (have == want) continue;
    const bool prefix = have.size() < want.size() && std::equal(have.begin(), have.end(), want.begin());
    ++(prefix ? t.cut : t.wrong);
    detail += " " + std::to_string(ts) + (prefix ? "(cut " : "(wrong ") + std::to_string(have.size()) + "/" +
              std::to_string(want.size()) + ")";
  }
  for (uint32_t ts = *got.begin(); ts <= *got.rbegin(); ++ts)
    if (got.count(ts) == 0) detail += " " + std::to_string(ts) + "(skipped)";
  return t;
}

TEST(LiveLoss, ViewersHandOverEverySegmentWholeThroughLoss) {
  const std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string missing = qztest::jvm_live_missing();
  ASSERT_TRUE(missing.empty()) << missing;

  const struct {
    int loss;
    double maxSkippedShare;
  } cases[] = {{5, 0.0}, {20, 0.02}};
  uint64_t cidBase = 8800;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.loss) + "% loss");
    NetnsLab lab(kViewers + 1);
    ASSERT_TRUE(lab.ok()) << lab.reason();
    std::string error;
    const std::unique_ptr<LiveOriginProc> origin = qztest::start_peer_origin(lab, kViewers, kHubHost, error);
    ASSERT_TRUE(origin) << error;
    // The tracker tells a viewer of its channel's sources once: that notice is spared.
    const std::string tracker = origin->tracker();
    const std::string trackerPort = tracker.substr(tracker.find(':') + 1);
    for (int i = 1; i <= kViewers; ++i) {
      ASSERT_TRUE(lab.setLoss(i, c.loss));
      ASSERT_TRUE(lab.exec(i, "nft insert rule inet qz in ip saddr " + std::string(kHubHost) + " udp sport " +
                                  trackerPort + " accept"));
    }

    qztest::TempDir tmp;
    const std::vector<JvmLiveNode> nodes =
        qztest::run_jvm_live_nodes(lab, kViewers, *origin, kSeconds, tmp.file("run"), cidBase);
    cidBase += 100;
    Tally all;
    size_t span = 0;
    for (int i = 0; i < kViewers; ++i) {
      SCOPED_TRACE("viewer " + std::to_string(i + 1));
      const JvmLiveNode& node = nodes[size_t(i)];
      EXPECT_TRUE(node.ok) << qztest::read_text(node.log);
      std::string detail;
      const Tally t = tally(origin->dir(), node.dir, detail);
      std::printf("%d%% loss, viewer %d: handed %zu, skipped %zu, cut %zu, wrong %zu; %s;%s\n", c.loss, i + 1,
                  t.handed, t.skipped, t.cut, t.wrong, qztest::summary_of(node).c_str(), detail.c_str());
      EXPECT_GE(t.handed, kMinSegments);
      EXPECT_EQ(t.cut, 0u) << detail;
      EXPECT_EQ(t.wrong, 0u) << detail;
      all.handed += t.handed;
      all.skipped += t.skipped;
      span += t.handed + t.skipped;
    }
    EXPECT_LE(double(all.skipped), c.maxSkippedShare * double(span)) << all.skipped << " of " << span << " skipped";
  }
}

}  // namespace
