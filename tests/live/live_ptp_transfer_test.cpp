// ctest-labels: tsan
// Live piece transfers over real UDP, on loopback and between network namespaces with 5 %
// random loss from nftables: a segment ffmpeg made is fetched by percent ranges from three
// common peers, and pushed by a relay to its subscriber while the relay still receives it
// from a server peer. Every byte must arrive as ffmpeg wrote it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live/live_ptp_client.h"
#include "live/live_ptp_server.h"
#include "runtime/critical_section.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/live/support/live_ptp_node.h"
#include "tests/p2p/support/netns.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::LivePtpNode;
using qztest::NetnsLab;

constexpr uint32_t kTs = 7;
constexpr uint32_t kDuration = 40;  // tenths: a 16 s time-out per task, room for the losses

// A TS segment of two seconds from ffmpeg, read once.
const std::vector<uint8_t>& segment() {
  static const std::vector<uint8_t> bytes = [] {
    const std::string dir = std::string(QZ_BINARY_DIR) + "/test-media";
    const std::string codec = qztest::have_encoder("libx264") ? "libx264 -preset veryfast" : "mpeg2video";
    std::string path = qztest::make_media(dir, "live-peer-segment.ts",
                                          "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=f=440:r=48000 "
                                          "-t 2 -c:v " +
                                              codec + " -g 25 -c:a aac -b:a 64k -f mpegts");
    return path.empty() ? std::vector<uint8_t>() : qztest::read_file(path);
  }();
  return bytes;
}

struct Topology {
  const char* name;
  bool netns;
  int loss;
};

NetnsLab* g_lab = nullptr;

class LivePtpTransfer : public ::testing::TestWithParam<Topology> {
 protected:
  static void SetUpTestSuite() { g_lab = new NetnsLab(4); }
  static void TearDownTestSuite() {
    delete g_lab;
    g_lab = nullptr;
  }

  void SetUp() override {
    if (GetParam().netns && !g_lab->ok()) GTEST_SKIP() << g_lab->reason();
    ASSERT_FALSE(segment().empty()) << "ffmpeg could not make the test segment (is ffmpeg installed?)";
  }
  void TearDown() override {
    for (auto& n : nodes_) n.node->stop();
    CPTPServer::notify_client_slave_bk(0);
    if (GetParam().netns && g_lab != nullptr && g_lab->ok()) {
      for (int i = 0; i < 4; ++i) g_lab->setLoss(i, 0);
    }
  }

  // A node in namespace ns (0 the hub; on loopback every node shares 127.0.0.1).
  LivePtpNode* add(uint64_t cid, int ns) {
    Placed p{std::make_unique<LivePtpNode>(cid), ns};
    // The nodes are channels of one engine: process-wide figures are shared under its lock.
    p.node->shareEngineLock(&engineLock_);
    bool opened = false;
    if (GetParam().netns) {
      g_lab->enter(ns, [&] { opened = p.node->open(41000, 100); });
    } else {
      opened = p.node->open(qztest::test_base_port(static_cast<int>(nodes_.size())), 50);
    }
    EXPECT_TRUE(opened);
    nodes_.push_back(std::move(p));
    return nodes_.back().node.get();
  }
  int nsOf(LivePtpNode* n) const {
    for (const auto& p : nodes_)
      if (p.node.get() == n) return p.ns;
    return 0;
  }
  // Where `n` is reached from the namespace of `from` (a spoke reaches the hub by its link).
  qz_sock_addr addrOf(LivePtpNode* n, LivePtpNode* from) {
    if (!GetParam().netns) return qztest::loopback_addr(n->port());
    int ns = nsOf(n);
    return qz_sock_addr{2, n->port(), ns == 0 ? g_lab->hubIp(nsOf(from)) : g_lab->ip(ns)};
  }
  // a's record of b and b's record of a.
  std::pair<Peer*, Peer*> link(LivePtpNode* a, LivePtpNode* b, uint8_t bKindAtA = Peer::kKindCommon) {
    return qztest::link_live_nodes(*a, addrOf(a, b), *b, addrOf(b, a), bKindAtA);
  }
  void startAll() {
    if (GetParam().netns) {
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(g_lab->setLoss(i, GetParam().loss));
    }
    for (auto& p : nodes_) p.node->run();
  }
  static bool finished(LivePtpNode* n) {
    return qztest::wait_until([&] { return !n->task.results().empty(); }, std::chrono::seconds(60));
  }
  static void expectSegment(LivePtpNode* n, const char* who) {
    auto results = n->task.results();
    ASSERT_EQ(results.size(), 1u) << who;
    EXPECT_TRUE(results[0].ok) << who << ": " << results[0].code;
    EXPECT_EQ(results[0].block, kTs) << who;
    EXPECT_TRUE(results[0].data == std::string(segment().begin(), segment().end())) << who << ": not byte-identical";
  }

  struct Placed {
    std::unique_ptr<LivePtpNode> node;
    int ns;
  };
  critical_section engineLock_;
  std::vector<Placed> nodes_;
};

TEST_P(LivePtpTransfer, SegmentComesByPercentRangesFromThreeCommonPeers) {
  LivePtpNode* a = add(0xA000000000000001ULL, 0);
  std::vector<Peer*> peers;
  std::vector<LivePtpNode*> holders;
  for (int i = 1; i <= 3; ++i) {
    LivePtpNode* h = add(0xB000000000000000ULL + uint64_t(i), i);
    h->putSegment(kTs, segment(), kDuration);
    peers.push_back(link(a, h).first);
    holders.push_back(h);
  }
  startAll();
  uint32_t tag = 0;
  a->locked([&] { tag = a->download(kTs, peers, CLivePTPClient::kTypeNow, kDuration); });
  ASSERT_NE(tag, 0u);
  ASSERT_TRUE(finished(a));
  expectSegment(a, "the downloader");
  for (LivePtpNode* h : holders) {
    int32_t asked = 0;
    h->locked([&] { asked = h->server().requests; });
    EXPECT_GT(asked, 0) << "every common peer was asked for its range";
  }
}

TEST_P(LivePtpTransfer, RelayPushesTheSegmentToItsSubscriberWhileItStillArrives) {
  LivePtpNode* relay = add(0xE000000000000001ULL, 0);
  LivePtpNode* server = add(0x5000000000000001ULL, 2);
  LivePtpNode* subscriber = add(0xD000000000000001ULL, 1);
  server->putSegment(kTs, segment(), kDuration);
  Peer* serverAtRelay = link(relay, server, Peer::kKindServer).first;
  auto rs = link(subscriber, relay);
  Peer* relayAtSubscriber = rs.first;
  Peer* subscriberAtRelay = rs.second;
  startAll();
  // The server peer sends one piece per 8 ms, so the relay receives for about two seconds.
  CPTPServer::set_pttserver_param("1");
  CPTPServer::notify_client_slave_bk(3);

  uint32_t subTag = 0;
  subscriber->locked([&] {
    subTag = subscriber->subscribe(kTs, {relayAtSubscriber}, CLivePTPClient::kTypeSubscribe, 2, kDuration);
  });
  ASSERT_NE(subTag, 0u);
  relay->locked([&] {
    ASSERT_NE(relay->subscribe(kTs, {serverAtRelay}, CLivePTPClient::kTypeBest, 1, kDuration), 0u);
    ASSERT_TRUE(relay->server().notifySubscriber(kTs, subTag, 1, 0, subscriberAtRelay));
  });

  // The subscriber holds pieces while the relay's own download is not complete.
  std::atomic<bool> early{false};
  qztest::wait_until(
      [&] {
        uint32_t got = 0;
        subscriber->locked([&] {
          DownloadTask* t = subscriber->client().findTask(kTs);
          got = t != nullptr ? t->newPieces : 0;
        });
        bool arriving = false;
        relay->locked([&] {
          DownloadTask* t = relay->client().findTask(kTs);
          arriving = t != nullptr && (t->pieceCount == 0 || t->newPieces < t->pieceCount);
        });
        if (got > 0 && arriving) early = true;
        return early.load() || !subscriber->task.results().empty();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(early.load()) << "pieces reached the subscriber only after the relay had them all";

  ASSERT_TRUE(finished(relay));
  ASSERT_TRUE(finished(subscriber));
  expectSegment(relay, "the relay");
  expectSegment(subscriber, "the subscriber");
  relay->locked([&] {
    EXPECT_EQ(relay->server().syncDataTasks, 1u);
    EXPECT_EQ(relay->server().syncPeerTasks, 1u);
  });
  ASSERT_FALSE(subscriber->ready.notices().empty());
  EXPECT_EQ(subscriber->ready.notices()[0].cid, relay->connectId);
}

INSTANTIATE_TEST_SUITE_P(Networks, LivePtpTransfer,
                         ::testing::Values(Topology{"loopback", false, 0}, Topology{"netns_loss5", true, 5}),
                         [](const ::testing::TestParamInfo<Topology>& i) { return std::string(i.param.name); });

}  // namespace
