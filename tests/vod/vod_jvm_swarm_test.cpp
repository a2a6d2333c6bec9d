// ctest-labels: slow
// Engine processes sharing a VOD item, each a Java host (tests/java's "vodnode", whose
// RsaHelper unlocks the tracker's signed token) with its own work folder and port, in a
// network namespace of its own hanging on a hub namespace that runs the test tracker and
// nginx. The first viewer plays the item from nginx, the CDN; nginx then serves blocks to
// no one else (the index still goes to all), and the others, started a few seconds apart
// with the CDN mode of the play information dropped, get every block from their peers:
// each one's item is byte-identical to the source, also with 5% and 20% of the datagrams
// each viewer receives dropped, where the piece retries complete every block.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/p2p/support/netns.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_jvm_origin.h"

namespace {

using namespace std::chrono_literals;
using qztest::NetnsLab;
using qztest::VodJvmNode;
using qztest::VodJvmOrigin;

const char* const kHubHost = "10.201.0.1";  // the origin's address, on the hub's loopback
constexpr uint16_t kEnginePort = 46000;     // each engine is alone in its namespace

std::string ip_text(uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 255) + "." + std::to_string((ip >> 8) & 255) +
         "." + std::to_string(ip & 255);
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return done();
}

struct SwarmCase {
  int viewers;
  int loss;  // percent of the UDP datagrams each viewer receives that are dropped
};

void share(const SwarmCase& c) {
  SCOPED_TRACE(std::to_string(c.viewers) + " viewers, " + std::to_string(c.loss) + "% loss");
  NetnsLab lab(c.viewers + 1);
  ASSERT_TRUE(lab.ok()) << lab.reason();
  ASSERT_TRUE(lab.exec(0, "sysctl -qw net.ipv4.ip_forward=1"));
  ASSERT_TRUE(lab.exec(0, std::string("ip addr add ") + kHubHost + "/32 dev lo"));
  for (int i = 1; i <= c.viewers; ++i) ASSERT_TRUE(lab.exec(i, "ip route add default via " + ip_text(lab.hubIp(i))));
  std::unique_ptr<VodJvmOrigin> origin;
  lab.enter(0, [&] { origin.reset(new VodJvmOrigin(kHubHost, ip_text(lab.ip(1)))); });
  ASSERT_TRUE(origin && origin->ok()) << (origin ? origin->error() : "");
  // The tracker's datagrams pass the loss rule: the loss is on the peers' links.
  for (int i = 1; i <= c.viewers; ++i) {
    ASSERT_TRUE(lab.setLoss(i, c.loss));
    if (c.loss > 0) {
      ASSERT_TRUE(lab.exec(i, std::string("nft insert rule inet qz in ip saddr ") + kHubHost + " accept"));
    }
  }

  qztest::TempDir tmp;
  std::vector<std::unique_ptr<VodJvmNode>> nodes;
  auto start = [&](int i, bool peersOnly) {
    std::vector<std::string> props = {"qel.vodinit=" + origin->vodInit(kEnginePort, 9900 + uint64_t(i)),
                                      "qel.info=" + origin->info(), "qel.size=" + std::to_string(origin->size()),
                                      "qel.linger=600"};
    // The server of the play information is named, so the start asks the tracker nothing.
    if (peersOnly) props.insert(props.end(), {"qel.peers=1", "qel.start=&cgSvrId=9"});
    nodes.emplace_back(new VodJvmNode(tmp.file("viewer" + std::to_string(i)), props));
    nodes.back()->start([&lab, i](const std::string& cmd) { return lab.exec(i, cmd); });
  };
  start(1, false);
  ASSERT_TRUE(wait_for([&] { return nodes[0]->done(); }, 120s)) << nodes[0]->logTail();
  const size_t cdnBlocks = origin->blockRequests().size();
  EXPECT_GE(cdnBlocks, origin->blocks()) << "the first viewer's blocks came from nginx";
  for (int i = 2; i <= c.viewers; ++i) {
    start(i, true);
    std::this_thread::sleep_for(2s);
  }
  const bool all = wait_for(
      [&] {
        for (const auto& n : nodes)
          if (!n->done()) return false;
        return true;
      },
      std::chrono::seconds(120 + 30 * c.viewers));
  for (auto& n : nodes) n->stop();
  EXPECT_TRUE(all);
  const std::string want = origin->sha1();
  for (int i = 1; i <= c.viewers; ++i) {
    SCOPED_TRACE("viewer " + std::to_string(i));
    const VodJvmNode& n = *nodes[size_t(i - 1)];
    EXPECT_EQ(n.status, 0) << n.logTail();
    EXPECT_EQ(first_line(n.file(".sha1")), want) << "the item differs from the source";
    std::printf("viewer %d: %s", i, n.file(".done").c_str());
  }
  // Nobody but the first viewer got a block from nginx, nor asked it for one.
  EXPECT_EQ(origin->blockRequests().size(), cdnBlocks);
  EXPECT_TRUE(origin->blockRequests(403).empty()) << origin->blockRequests(403).size() << " refused block requests";
}

class VodJvmSwarm : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = qztest::netns_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    const std::string java = VodJvmNode::javaMissing();
    ASSERT_TRUE(java.empty()) << java;
  }
};

TEST_F(VodJvmSwarm, TwoThenFiveEnginesShareTheItemWithTheCdnCut) {
  for (const SwarmCase& c : {SwarmCase{2, 0}, SwarmCase{5, 0}}) share(c);
}

TEST_F(VodJvmSwarm, RetriesCompleteEveryBlockWithDatagramsDropped) {
  for (const SwarmCase& c : {SwarmCase{5, 5}, SwarmCase{5, 20}}) share(c);
}

}  // namespace
