// Piece transfers over real UDP between network namespaces: a downloading node in the hub
// namespace, up to three serving nodes each in a namespace of its own on a veth link, and
// random loss from nftables on every side. Segments must arrive byte for byte.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "p2p/ptp_defs.h"
#include "tests/p2p/support/netns.h"
#include "tests/p2p/support/ptp_node.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::as_text;
using qztest::NetnsLab;
using qztest::PtpNode;

struct Segment {
  uint32_t tsIdx;
  size_t size;
};
// 1 B; one whole piece; one piece and one byte; 2 MiB; 8 MiB.
const Segment kSegments[] = {{1, 1}, {2, 1328}, {3, 1329}, {4, 2u << 20}, {5, 8u << 20}};

NetnsLab* g_lab = nullptr;

class PtpNetns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { g_lab = new NetnsLab(4); }
  static void TearDownTestSuite() {
    delete g_lab;
    g_lab = nullptr;
  }

  void SetUp() override {
    if (!g_lab->ok()) GTEST_SKIP() << g_lab->reason();
    client = std::make_unique<PtpNode>(0xC0FFEE0000000001ULL);
    ASSERT_TRUE(g_lab->enter(0, [&] { ASSERT_TRUE(client->open(41000, 100)); }));
  }
  void TearDown() override {
    if (client) client->stop();
    for (auto& s : servers) s->stop();
    if (g_lab != nullptr && g_lab->ok()) {
      for (int i = 0; i < 4; ++i) g_lab->setLoss(i, 0);
    }
  }

  // A serving node in namespace i holding every test segment, linked to the client.
  Peer* addServer(int i) {
    auto s = std::make_unique<PtpNode>(0x5E47E40000000000ULL + static_cast<uint64_t>(i));
    bool opened = false;
    g_lab->enter(i, [&] { opened = s->open(41000, 100); });
    EXPECT_TRUE(opened);
    for (const Segment& seg : kSegments) s->putSegment(seg.tsIdx, qztest::test_pattern(seg.size, seg.tsIdx));
    auto link = qztest::link_nodes(*client, qz_sock_addr{2, client->port(), g_lab->hubIp(i)}, *s,
                                   qz_sock_addr{2, s->port(), g_lab->ip(i)});
    servers.push_back(std::move(s));
    return link.first;
  }

  // Downloads every test segment at once from the peers and checks each byte. With
  // retryTimeouts, a segment whose download hit the 30 s cap is asked for once more, as
  // the download engine does: at heavy loss on a loaded machine the cap can be reached.
  void transferAll(const std::vector<Peer*>& peers, bool retryTimeouts = false) {
    client->run();
    for (auto& s : servers) s->run();
    client->locked([&] {
      for (const Segment& seg : kSegments) ASSERT_NE(client->download(seg.tsIdx, peers), 0u) << seg.tsIdx;
    });
    size_t n = sizeof kSegments / sizeof kSegments[0];
    ASSERT_TRUE(qztest::wait_until([&] { return client->task.results().size() >= n; }, std::chrono::seconds(120)));
    std::map<uint32_t, qztest::FakeChanTask::Result> last;
    for (const auto& r : client->task.results()) last[r.block] = r;
    if (retryTimeouts) {
      std::vector<uint32_t> again;
      for (const auto& [block, r] : last) {
        if (!r.ok && r.code == ptp::kResultTimeout) again.push_back(block);
      }
      if (!again.empty()) {
        client->locked([&] {
          for (uint32_t b : again) ASSERT_NE(client->download(b, peers), 0u) << b;
        });
        ASSERT_TRUE(qztest::wait_until([&] { return client->task.results().size() >= n + again.size(); },
                                       std::chrono::seconds(120)));
        for (const auto& r : client->task.results()) last[r.block] = r;
      }
    }
    ASSERT_EQ(last.size(), n);
    for (const auto& [block, r] : last) {
      EXPECT_TRUE(r.ok) << "segment " << block << ": " << r.code;
      EXPECT_TRUE(r.data == as_text(qztest::test_pattern(kSegments[block - 1].size, block))) << "segment " << block;
    }
  }

  // Until the client's running task holds more than n pieces.
  bool waitPieces(uint32_t n) {
    return qztest::wait_until(
        [&] {
          bool mid = false;
          client->locked([&] {
            DownloadTask* t = client->trans.client.tasks().front();
            mid = t != nullptr && t->newPieces > n;
          });
          return mid;
        },
        std::chrono::seconds(30));
  }

  std::unique_ptr<PtpNode> client;
  std::vector<std::unique_ptr<PtpNode>> servers;
};

struct LossCase {
  int peers;
  int loss;
};

class PtpNetnsLoss : public PtpNetns, public ::testing::WithParamInterface<LossCase> {};

TEST_P(PtpNetnsLoss, SegmentsArriveByteIdentical) {
  std::vector<Peer*> peers;
  for (int i = 1; i <= GetParam().peers; ++i) peers.push_back(addServer(i));
  for (int i = 0; i <= GetParam().peers; ++i) ASSERT_TRUE(g_lab->setLoss(i, GetParam().loss));
  transferAll(peers, GetParam().loss >= 20);
  if (GetParam().loss >= 5) {
    EXPECT_GT(client->trans.client.rounds, 0u) << "missing pieces were asked again";
  }
}

INSTANTIATE_TEST_SUITE_P(PeersAndLoss, PtpNetnsLoss,
                         ::testing::Values(LossCase{1, 0}, LossCase{3, 0}, LossCase{1, 5}, LossCase{3, 5},
                                           LossCase{1, 20}, LossCase{3, 20}),
                         [](const ::testing::TestParamInfo<LossCase>& i) {
                           return std::to_string(i.param.peers) + "peers_" + std::to_string(i.param.loss) + "pct";
                         });

// One of three serving peers falls silent mid-segment: the other two take its pieces.
TEST_F(PtpNetns, VanishedPeerIsReplacedByTheOthers) {
  std::vector<Peer*> peers = {addServer(1), addServer(2), addServer(3)};
  client->run();
  for (auto& s : servers) s->run();
  client->locked([&] { ASSERT_NE(client->download(5, peers), 0u); });
  ASSERT_TRUE(waitPieces(1000));
  servers[1]->stop();
  ASSERT_TRUE(qztest::wait_until([&] { return !client->task.results().empty(); }, std::chrono::seconds(60)));
  auto r = client->task.results();
  EXPECT_TRUE(r[0].ok) << r[0].code;
  EXPECT_TRUE(r[0].data == as_text(qztest::test_pattern(8u << 20, 5)));
}

// The only serving peer vanishes; a peer announced afterwards finishes the segment.
TEST_F(PtpNetns, VanishedOnlyPeerIsReplacedByAnAnnouncedOne) {
  Peer* first = addServer(1);
  Peer* second = addServer(2);
  client->run();
  for (auto& s : servers) s->run();
  client->locked([&] { ASSERT_NE(client->download(4, {first}), 0u); });
  ASSERT_TRUE(waitPieces(300));
  servers[0]->stop();
  client->locked([&] { client->trans.notifyReadyTs(second, 4); });
  ASSERT_TRUE(qztest::wait_until([&] { return !client->task.results().empty(); }, std::chrono::seconds(60)));
  auto r = client->task.results();
  EXPECT_TRUE(r[0].ok) << r[0].code;
  EXPECT_TRUE(r[0].data == as_text(qztest::test_pattern(2u << 20, 4)));
}

}  // namespace
