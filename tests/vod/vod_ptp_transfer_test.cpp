// ctest-labels: tsan
// VOD blocks between engine sides over real UDP, on loopback and between network namespaces
// with 5 % and 20 % of the datagrams dropped by nftables: a downloader fetches an item's
// blocks split by percent over two common peers, whole from a server peer, and from a peer
// that first has to load the block (its request waits in a delay task). Every block must
// arrive equal to its source; under loss the retry path completes them.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/critical_section.h"
#include "tests/p2p/support/netns.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/vod/support/vod_ptp_node.h"

namespace {

using qztest::VodPtpNode;

// Blocks 1..4: the test storage finds a block by index from 1 on.
constexpr uint32_t kFirst = 1;
constexpr uint32_t kBlocks = 5;
constexpr uint32_t kBlockSize = 256 * 1024 + 777;  // a short last piece

std::vector<uint8_t> block_bytes(uint32_t block) { return qztest::test_pattern(kBlockSize, 0x600D + block); }

struct Topology {
  const char* name;
  bool netns;
  int loss;
};

qztest::NetnsLab* g_lab = nullptr;

class VodPtpTransfer : public ::testing::TestWithParam<Topology> {
 protected:
  static void SetUpTestSuite() { g_lab = new qztest::NetnsLab(3); }
  static void TearDownTestSuite() {
    delete g_lab;
    g_lab = nullptr;
  }
  void SetUp() override {
    if (GetParam().netns && !g_lab->ok()) GTEST_SKIP() << g_lab->reason();
  }
  void TearDown() override {
    for (auto& n : nodes_) n->stop();
    if (GetParam().netns && g_lab != nullptr && g_lab->ok()) {
      for (int i = 0; i < 3; ++i) g_lab->setLoss(i, 0);
    }
  }
  // The first node sits in the hub, the others each in a namespace of their own.
  VodPtpNode* add(uint64_t cid) {
    const int ns = static_cast<int>(nodes_.size());
    nodes_.push_back(std::make_unique<VodPtpNode>(cid));
    nodes_.back()->shareEngineLock(&engineLock_);
    bool opened = false;
    if (GetParam().netns) {
      g_lab->enter(ns, [&] { opened = nodes_.back()->open(42000, 100); });
    } else {
      opened = nodes_.back()->open(qztest::test_base_port(20 + ns), 50);
    }
    EXPECT_TRUE(opened);
    return nodes_.back().get();
  }
  int nsOf(VodPtpNode* n) const {
    for (size_t i = 0; i < nodes_.size(); ++i)
      if (nodes_[i].get() == n) return static_cast<int>(i);
    return 0;
  }
  // Where n is reached from the namespace of `from` (a spoke reaches the hub by its link).
  qz_sock_addr addrOf(VodPtpNode* n, VodPtpNode* from) {
    if (!GetParam().netns) return qz_sock_addr{2, n->port(), 0x7F000001};
    const int ns = nsOf(n);
    return qz_sock_addr{2, n->port(), ns == 0 ? g_lab->hubIp(nsOf(from)) : g_lab->ip(ns)};
  }
  std::pair<Peer*, Peer*> link(VodPtpNode* a, VodPtpNode* b, uint8_t kind = Peer::kKindCommon) {
    return qztest::link_nodes(*a, addrOf(a, b), *b, addrOf(b, a), kind);
  }
  void startAll() {
    if (GetParam().netns) {
      for (int i = 0; i < 3; ++i) ASSERT_TRUE(g_lab->setLoss(i, GetParam().loss));
    }
    for (auto& n : nodes_) n->run();
  }
  // Downloads every block in turn; each must come whole and equal to its source.
  static void fetchAll(VodPtpNode* d, const std::vector<Peer*>& from) {
    for (uint32_t b = kFirst; b < kBlocks; ++b) {
      d->task.clearResults();
      uint32_t tag = 0;
      d->locked([&] {
        d->task.engine.peers = from;
        tag = d->download(b, from);
      });
      ASSERT_NE(tag, 0u) << b;
      ASSERT_TRUE(qztest::wait_until([&] { return !d->task.results().empty(); }, std::chrono::seconds(60))) << b;
      auto r = d->task.results();
      ASSERT_EQ(r.size(), 1u);
      EXPECT_TRUE(r[0].ok) << "block " << b << ": " << r[0].code;
      EXPECT_EQ(r[0].block, b);
      EXPECT_TRUE(r[0].data == qztest::as_text(block_bytes(b))) << "block " << b << " differs from its source";
    }
  }

  critical_section engineLock_;
  std::vector<std::unique_ptr<VodPtpNode>> nodes_;
};

TEST_P(VodPtpTransfer, BlocksComeByPercentRangesFromTwoCommonPeers) {
  VodPtpNode* d = add(0xD0D0000000000001ULL);
  std::vector<Peer*> from;
  std::vector<VodPtpNode*> holders;
  for (int i = 0; i < 2; ++i) {
    VodPtpNode* h = add(0xB0B0000000000001ULL + uint64_t(i));
    for (uint32_t b = kFirst; b < kBlocks; ++b) h->putBlock(b, block_bytes(b));
    from.push_back(link(d, h).first);
    holders.push_back(h);
  }
  startAll();
  fetchAll(d, from);
  for (VodPtpNode* h : holders) {
    int32_t asked = 0;
    h->locked([&] { asked = h->server().requests; });
    EXPECT_GT(asked, 0) << "every common peer was asked for its range";
  }
}

TEST_P(VodPtpTransfer, BlocksComeWholeFromAServerPeer) {
  VodPtpNode* d = add(0xD0D0000000000002ULL);
  VodPtpNode* s = add(0x5E5E000000000001ULL);
  for (uint32_t b = kFirst; b < kBlocks; ++b) s->putBlock(b, block_bytes(b));
  Peer* server = link(d, s, Peer::kKindServer).first;
  startAll();
  fetchAll(d, {server});
}

TEST_P(VodPtpTransfer, PeerThatLoadsTheBlockFirstServesItThroughADelayTask) {
  VodPtpNode* d = add(0xD0D0000000000003ULL);
  VodPtpNode* h = add(0xB0B0000000000009ULL);
  for (uint32_t b = kFirst; b < kBlocks; ++b) h->view.admit(b);
  Peer* p = link(d, h).first;
  startAll();
  // The holder's "disk load" lands in memory a little after each request.
  std::atomic<bool> stop{false};
  std::thread loader([&] {
    uint32_t next = kFirst;
    while (!stop && next < kBlocks) {
      size_t asked = h->view.requests().size();
      if (asked + kFirst > next) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        h->locked([&] { h->putBlock(next, block_bytes(next)); });
        ++next;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  fetchAll(d, {p});
  stop = true;
  loader.join();
  EXPECT_GE(h->view.requests().size(), kBlocks - kFirst);
}

INSTANTIATE_TEST_SUITE_P(Networks, VodPtpTransfer,
                         ::testing::Values(Topology{"loopback", false, 0}, Topology{"netns_loss5", true, 5},
                                           Topology{"netns_loss20", true, 20}),
                         [](const ::testing::TestParamInfo<Topology>& i) { return std::string(i.param.name); });

}  // namespace
