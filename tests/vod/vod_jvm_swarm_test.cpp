// ctest-labels: slow
// Engine processes sharing a VOD item, each a Java host (tests/java's "vodnode", whose
// RsaHelper unlocks the tracker's signed token) with its own work folder and port, in a
// network namespace of its own hanging on a hub namespace that runs the test tracker and
// nginx. The first viewer plays the item from nginx, the CDN; nginx then serves blocks to
// no one else (the index still goes to all), and the others, started a few seconds apart
// with the CDN mode of the play information dropped, get every block from their peers:
// each one's item is byte-identical to the source, also with 5% and 20% of the datagrams
// each viewer receives dropped, where the piece retries complete every block. The tracker's
// notices move a playing item between nginx and the peers.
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
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"
#include "tests/vod/support/vod_jvm_origin.h"

namespace {

using namespace std::chrono_literals;
using qztest::NetnsLab;
using qztest::VodJvmNode;
using qztest::VodJvmOrigin;

const char* const kHubHost = "10.201.0.1";  // the origin's address, on the hub's loopback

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

// The hub with the origin and one namespace per viewer, routed through the hub.
struct Rig {
  NetnsLab lab;
  std::unique_ptr<VodJvmOrigin> origin;
  qztest::TempDir tmp;
  std::vector<std::unique_ptr<VodJvmNode>> nodes;

  Rig(int viewers, bool slicesToFirstOnly, int seconds = 8, int sliceKbPerSec = 0) : lab(viewers + 1) {
    if (!lab.ok()) return;
    EXPECT_TRUE(lab.exec(0, "sysctl -qw net.ipv4.ip_forward=1"));
    EXPECT_TRUE(lab.exec(0, std::string("ip addr add ") + kHubHost + "/32 dev lo"));
    for (int i = 1; i <= viewers; ++i) EXPECT_TRUE(lab.exec(i, "ip route add default via " + ip_text(lab.hubIp(i))));
    lab.enter(0, [&] {
      origin.reset(new VodJvmOrigin(kHubHost, slicesToFirstOnly ? ip_text(lab.ip(1)) : "", seconds, sliceKbPerSec));
    });
  }
  bool ok() const { return lab.ok() && origin && origin->ok(); }
  std::string error() const { return !lab.ok() ? lab.reason() : origin ? origin->error() : "no origin"; }
  static uint64_t cid(int i) { return 9900 + uint64_t(i); }

  // Viewer i; `peersOnly`: it drops the CDN mode of the play information.
  VodJvmNode& start(int i, bool peersOnly) {
    std::vector<std::string> props = {"qel.vodinit=" + origin->vodInit(qztest::free_port(), cid(i)),
                                      "qel.info=" + origin->info(), "qel.size=" + std::to_string(origin->size()),
                                      "qel.linger=600"};
    // The server of the play information is named, so the start asks the tracker nothing.
    if (peersOnly) props.insert(props.end(), {"qel.peers=1", "qel.start=&cgSvrId=9"});
    nodes.emplace_back(new VodJvmNode(tmp.file("viewer" + std::to_string(i)), props));
    nodes.back()->start([this, i](const std::string& cmd) { return lab.exec(i, cmd); });
    return *nodes.back();
  }
  // Every viewer stops; each one's item is the source's.
  void expectSameItems() {
    for (auto& n : nodes) n->stop();
    const std::string want = origin->sha1();
    for (size_t i = 0; i < nodes.size(); ++i) {
      SCOPED_TRACE("viewer " + std::to_string(i + 1));
      EXPECT_EQ(nodes[i]->status, 0) << nodes[i]->logTail();
      EXPECT_EQ(first_line(nodes[i]->file(".sha1")), want) << "the item differs from the source";
      std::printf("viewer %zu: %s", i + 1, nodes[i]->file(".done").c_str());
    }
  }
};

struct SwarmCase {
  int viewers;
  int loss;  // percent of the UDP datagrams each viewer receives that are dropped
};

void share(const SwarmCase& c) {
  SCOPED_TRACE(std::to_string(c.viewers) + " viewers, " + std::to_string(c.loss) + "% loss");
  Rig rig(c.viewers, true);
  ASSERT_TRUE(rig.ok()) << rig.error();
  // The tracker's datagrams pass the loss rule: the loss is on the peers' links.
  for (int i = 1; i <= c.viewers; ++i) {
    ASSERT_TRUE(rig.lab.setLoss(i, c.loss));
    if (c.loss > 0) {
      ASSERT_TRUE(rig.lab.exec(i, std::string("nft insert rule inet qz in ip saddr ") + kHubHost + " accept"));
    }
  }
  VodJvmNode& first = rig.start(1, false);
  ASSERT_TRUE(wait_for([&] { return first.done(); }, 120s)) << first.logTail();
  const size_t cdnBlocks = rig.origin->blockRequests().size();
  EXPECT_GE(cdnBlocks, rig.origin->blocks()) << "the first viewer's blocks came from nginx";
  for (int i = 2; i <= c.viewers; ++i) {
    rig.start(i, true);
    std::this_thread::sleep_for(2s);
  }
  EXPECT_TRUE(wait_for(
      [&] {
        for (const auto& n : rig.nodes)
          if (!n->done()) return false;
        return true;
      },
      std::chrono::seconds(120 + 30 * c.viewers)));
  rig.expectSameItems();
  // Nobody but the first viewer got a block from nginx, nor asked it for one.
  EXPECT_EQ(rig.origin->blockRequests().size(), cdnBlocks);
  EXPECT_TRUE(rig.origin->blockRequests(403).empty()) << rig.origin->blockRequests(403).size()
                                                      << " refused block requests";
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

// The tracker's notices (1016) to a playing item. A CDN notice moves a viewer that waits for
// peers that are not there to nginx.
TEST_F(VodJvmSwarm, CdnNoticeMovesDownloadsToNginx) {
  Rig rig(1, false);
  ASSERT_TRUE(rig.ok()) << rig.error();
  VodJvmOrigin& origin = *rig.origin;
  VodJvmNode& first = rig.start(1, true);
  std::this_thread::sleep_for(6s);
  EXPECT_FALSE(first.done()) << "no peer holds the item";
  EXPECT_TRUE(origin.blockRequests().empty());
  const std::string cdn = origin.tracker().command("send 1016 to=" + std::to_string(Rig::cid(1)) +
                                                   " hash=" + VodJvmOrigin::kHash + " groups=" + origin.cdnGroup());
  ASSERT_EQ(cdn.compare(0, 2, "ok"), 0) << cdn;
  ASSERT_TRUE(wait_for([&] { return first.done(); }, 150s)) << first.logTail();
  EXPECT_GE(origin.blockRequests().size(), origin.blocks()) << "the CDN notice moved the downloads to nginx";
  rig.expectSameItems();
}

// A play-server notice moves a viewer that reads slowly from nginx back to its peers (the
// named play server answers nothing; the first viewer, a common peer, has every block).
TEST_F(VodJvmSwarm, PeerNoticeMovesDownloadsBackToThePeers) {
  Rig rig(2, false, 24, 120);
  ASSERT_TRUE(rig.ok()) << rig.error();
  VodJvmOrigin& origin = *rig.origin;
  VodJvmNode& first = rig.start(1, false);
  ASSERT_TRUE(wait_for([&] { return first.done(); }, 150s)) << first.logTail();
  const size_t cdnBlocks = origin.blockRequests().size();
  VodJvmNode& second = rig.start(2, false);
  ASSERT_TRUE(wait_for([&] { return origin.blockRequests().size() > cdnBlocks; }, 60s)) << second.logTail();
  const std::string peers =
      origin.tracker().command("send 1016 to=" + std::to_string(Rig::cid(2)) + " hash=" + VodJvmOrigin::kHash +
                               " groups=" + origin.peerGroup(std::string(kHubHost) + ":9"));
  ASSERT_EQ(peers.compare(0, 2, "ok"), 0) << peers;
  ASSERT_TRUE(wait_for([&] { return second.done(); }, 150s)) << second.logTail();
  const size_t fromNginx = origin.blockRequests().size() - cdnBlocks;
  std::printf("second viewer: %zu blocks of %u from nginx\n", fromNginx, origin.blocks());
  rig.expectSameItems();
  EXPECT_LT(fromNginx, origin.blocks()) << "the peer notice moved the rest to the peers";
}

}  // namespace
