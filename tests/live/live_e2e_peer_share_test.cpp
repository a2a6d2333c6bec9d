// Three engine processes sharing a live channel, each in a network namespace of its own
// hanging on a hub namespace that runs the whole loopback origin (peer addresses on the
// loopback interface are never tried, so the engines need addresses of their own). Each
// engine runs in a JVM of its own (the tracker signs its tokens; the test RsaHelper
// unlocks them, without which an engine says Hello to no common peer). Every segment each
// engine is handed is byte-identical to ffmpeg's file and they follow each other without a
// gap; some of them came from the other engines, not from the server peer.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/live/support/jvm_live_nodes.h"
#include "tests/live/support/live_origin_proc.h"
#include "tests/live/support/live_test_segment.h"
#include "tests/p2p/support/netns.h"
#include "tests/p2p/support/origin_proc.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::ip_text;
using qztest::LiveOriginProc;
using qztest::NetnsLab;

constexpr int kNodes = 3;
constexpr int kSeconds = 40;
constexpr size_t kMinSegments = 10;
const char* const kHubHost = "10.201.0.1";  // the origin's address, on the hub's loopback

TEST(LiveE2ePeerShareTest, ThreeEnginesInNamespacesShareSegmentsByteIdentical) {
  const std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string missing = qztest::jvm_live_missing();
  ASSERT_TRUE(missing.empty()) << missing;

  NetnsLab lab(kNodes + 1);
  ASSERT_TRUE(lab.ok()) << lab.reason();
  // The hub forwards between the links; the origin listens on an address of the hub's own.
  std::string error;
  const std::unique_ptr<LiveOriginProc> origin = qztest::start_peer_origin(lab, kNodes, kHubHost, error);
  ASSERT_TRUE(origin) << error;

  qztest::TempDir tmp;
  const std::vector<qztest::JvmLiveNode> nodes =
      qztest::run_jvm_live_nodes(lab, kNodes, *origin, kSeconds, tmp.file("run"), 7700);

  // What the server peer served each engine: (engine address, segment).
  std::set<std::pair<std::string, uint32_t>> served;
  for (const auto& e : qztest::OriginProc::read_log(origin->ready("work") + "/server_peer.log")) {
    if (e.dir != "out" || e.type() != 24577 || e.num("sent") == 0) continue;
    const std::string to = e.get("to");
    served.insert({to.substr(0, to.find(':')), uint32_t(e.num("ts"))});
  }
  size_t held = 0, fromPeers = 0;
  for (int i = 1; i <= kNodes; ++i) {
    SCOPED_TRACE("engine " + std::to_string(i));
    const std::string out = nodes[size_t(i - 1)].dir;
    EXPECT_TRUE(nodes[size_t(i - 1)].ok) << qztest::run_command("tail -20 '" + nodes[size_t(i - 1)].log + "'");
    const std::set<uint32_t> got = qztest::segments_in(out);
    ASSERT_GE(got.size(), kMinSegments);
    EXPECT_EQ(*got.rbegin() - *got.begin() + 1, got.size()) << "a gap";
    for (uint32_t ts : got) {
      const std::vector<uint8_t> want = qztest::read_file(origin->dir() + "/name_" + std::to_string(ts) + ".ts");
      ASSERT_FALSE(want.empty()) << ts;
      EXPECT_TRUE(qztest::read_file(out + "/name_" + std::to_string(ts) + ".ts") == want) << "segment " << ts;
      ++held;
      if (served.count({ip_text(lab.ip(i)), ts}) == 0) ++fromPeers;
    }
  }
  std::printf("segments held %zu, of them from common peers %zu (%.0f%%)\n", held, fromPeers,
              held != 0 ? 100.0 * double(fromPeers) / double(held) : 0.0);
  EXPECT_GT(fromPeers, 0u) << "every segment came from the server peer";
}

}  // namespace
