// ctest-labels: slow swarm
// The VOD mode of the swarm script (scripts/swarm --vod) with this build's Java host: three
// viewers of one item in namespaces of their own, the first from nginx, the others from
// their peers; the report tells the sources apart per viewer, every item equals the source,
// and no namespace the script made stays behind.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/p2p/support/netns.h"
#include "tests/runtime/support/key_value_words.h"
#include "tests/runtime/support/run_command.h"
#include "tests/vod/support/vod_jvm_origin.h"

namespace {

long long num(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : std::atoll(it->second.c_str());
}

TEST(VodSwarmScript, ThreeViewersOfOneItemReportTheirBytesBySource) {
  const std::string why = qztest::netns_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  const std::string java = qztest::VodJvmNode::javaMissing();
  ASSERT_TRUE(java.empty()) << java;
  const std::string cmd = "timeout 240 python3 " + std::string(QZ_SOURCE_DIR) +
                          "/scripts/swarm --vod --viewers 3 --gap 2 --build " + QZ_BINARY_DIR +
                          " 2>&1; echo \"exit=$?\"";
  const std::string out = qztest::run_command(cmd);
  std::vector<std::map<std::string, std::string>> results;
  std::map<std::string, std::string> share, exitLine;
  std::istringstream in(out);
  std::string line, pid;
  while (std::getline(in, line)) {
    if (line.compare(0, 7, "result ") == 0) results.push_back(qztest::key_value_words(line));
    if (line.compare(0, 6, "share ") == 0) share = qztest::key_value_words(line);
    if (line.compare(0, 5, "exit=") == 0) exitLine = qztest::key_value_words(line);
    const size_t hub = line.find("origin in qzsw");
    if (hub != std::string::npos) pid = line.substr(hub + 14, line.find('h', hub + 14) - hub - 14);
  }
  EXPECT_EQ(num(exitLine, "exit"), 0) << out;
  ASSERT_EQ(results.size(), 3u) << out;
  for (const auto& r : results) {
    SCOPED_TRACE("viewer " + r.at("viewer"));
    EXPECT_EQ(r.at("same"), "True");
    EXPECT_EQ(num(r, "exit"), 0);
    EXPECT_GT(num(r, "bytes"), 0);
    EXPECT_EQ(num(r, "cdn") + num(r, "peers"), num(r, "bytes"));
  }
  EXPECT_EQ(num(results[0], "cdn"), num(results[0], "bytes")) << "the first viewer plays from nginx";
  for (size_t i = 1; i < results.size(); ++i) {
    EXPECT_GT(num(results[i], "udp_received"), num(results[i], "peers")) << "its peers' pieces came over UDP";
    EXPECT_GE(std::atof(results[i].at("peers_pct").c_str()), 80.0) << out;
  }
  EXPECT_EQ(num(share, "viewers"), 3);
  // The script's namespaces carry "qzsw" and its pid; none of them is left.
  ASSERT_FALSE(pid.empty()) << out;
  EXPECT_EQ(qztest::run_command("ip netns list | grep '^qzsw" + pid + "[hv]'"), "");
}

}  // namespace
