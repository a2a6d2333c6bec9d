// Three engine processes sharing a live channel, each in a network namespace of its own
// hanging on a hub namespace that runs the whole loopback origin (peer addresses on the
// loopback interface are never tried, so the engines need addresses of their own). Each
// engine runs in a JVM of its own (the tracker signs its tokens; the test RsaHelper
// unlocks them, without which an engine says Hello to no common peer). Every segment each
// engine is handed is byte-identical to ffmpeg's file and they follow each other without a
// gap; some of them came from the other engines, not from the server peer.
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/live/support/live_origin_proc.h"
#include "tests/p2p/support/netns.h"
#include "tests/p2p/support/origin_proc.h"
#include "tests/runtime/support/file_bytes.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::LiveOriginProc;
using qztest::NetnsLab;

constexpr int kNodes = 3;
constexpr int kSeconds = 40;
constexpr size_t kMinSegments = 10;
const char* const kHubHost = "10.201.0.1";  // the origin's address, on the hub's loopback

std::string ip_text(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

// The segment numbers of the name_N.ts files in a folder.
std::set<uint32_t> segments_in(const std::string& dir) {
  std::set<uint32_t> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n.compare(0, 5, "name_") == 0 && n.size() > 8) out.insert(uint32_t(std::strtoul(n.c_str() + 5, nullptr, 10)));
    }
    closedir(d);
  }
  return out;
}

TEST(LiveE2ePeerShareTest, ThreeEnginesInNamespacesShareSegmentsByteIdentical) {
  const std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string java = qztest::run_command("command -v java | tr -d '\\n'");
  ASSERT_FALSE(java.empty()) << "java is needed";
  const std::string javaDir = std::string(QZ_BINARY_DIR) + "/tests/java";
  ASSERT_EQ(access((javaDir + "/libqz_jni_testhost.so").c_str(), R_OK), 0) << "the JNI test host library is missing";

  NetnsLab lab(kNodes + 1);
  ASSERT_TRUE(lab.ok()) << lab.reason();
  // The hub forwards between the links; the origin listens on an address of the hub's own.
  ASSERT_TRUE(lab.exec(0, "sysctl -qw net.ipv4.ip_forward=1"));
  ASSERT_TRUE(lab.exec(0, std::string("ip addr add ") + kHubHost + "/32 dev lo"));
  for (int i = 1; i <= kNodes; ++i) ASSERT_TRUE(lab.exec(i, "ip route add default via " + ip_text(lab.hubIp(i))));

  std::unique_ptr<LiveOriginProc> origin;
  lab.enter(0, [&] {
    origin.reset(new LiveOriginProc(
        {"--host", kHubHost, "--mode", "peer", "--keep-segments", "--tracker-token", "good"}));
  });
  ASSERT_TRUE(origin && origin->ok()) << (origin ? origin->error() : "");

  qztest::TempDir tmp;
  const std::string classes = javaDir + "/classes/core:" + javaDir + "/classes/rsa:" + javaDir + "/classes/android";
  std::vector<std::thread> runs;
  std::vector<int> results(kNodes, -1);
  for (int i = 1; i <= kNodes; ++i) {
    const std::string out = tmp.file("node" + std::to_string(i));
    ASSERT_EQ(std::system(("mkdir -p '" + out + "'").c_str()), 0);
    const std::string cmd =
        "env QZ_LOG_QUIET=1 " + std::string(QZ_SOURCE_DIR) + "/tests/java/run_jvm.sh " + java + " " + javaDir +
        " qz_jni_testhost " + classes + " '' livenode '-Dqel.init=" + origin->init(uint64_t(7700 + i)) +
        "' '-Dqel.start=" + origin->start("&port-b=41000&port-r=100") + "' -Dqel.out=" + out +
        " -Dqel.seconds=" + std::to_string(kSeconds) + " > '" + out + ".log' 2>&1";
    runs.emplace_back([&lab, &results, i, cmd] { results[i - 1] = lab.exec(i, cmd) ? 0 : 1; });
  }
  for (auto& t : runs) t.join();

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
    const std::string out = tmp.file("node" + std::to_string(i));
    EXPECT_EQ(results[i - 1], 0) << qztest::run_command("tail -20 '" + out + ".log'");
    const std::set<uint32_t> got = segments_in(out);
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
