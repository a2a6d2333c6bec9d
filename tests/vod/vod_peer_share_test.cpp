// ctest-labels: tsan
// Two VOD P2P engines on loopback, linked by hand: the viewer asks the holder which blocks
// it has (4037/4038), chooses it for each block through its peer notify, and fetches the
// blocks by piece transfer; the holder admits only blocks it announced, loads them from its
// "disk" into memory while the request waits, and serves them. Every block must arrive
// equal to its source; a block never announced is refused and never loaded. An MPQ item's
// blocks, 512 KiB slices of its TS segments cut inside packets, arrive whole too, and one
// with a packet that lacks its sync byte is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "p2p/peer_connect.h"
#include "p2p/storage_object.h"
#include "runtime/critical_section.h"
#include "tests/p2p/support/ptp_node.h"
#include "tests/runtime/support/loopback_udp.h"
#include "vod/vod_p2p_engine.h"
#include "vod/vod_peer_conn.h"
#include "vod/vod_peer_notify.h"
#include "vod/vod_peer_trans.h"

namespace {

const unsigned char kItem[20] = {0x6A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0x6B};
constexpr uint32_t kBlockSize = 200 * 1024 + 99;

std::vector<uint8_t> block_bytes(uint32_t b) { return qztest::test_pattern(kBlockSize, 0xB10C + b); }

// The engine with a disk of its own: blocks "on disk" are announced and loaded into the
// node's storage on an admitted request.
class DiskEngine : public CVodP2PEngine {
 public:
  explicit DiskEngine(qztest::NodeParts& node) : node_(node) {}
  bool hasStorage() override { return true; }
  uint32_t QueryAndLoadReadys(const uint32_t* blocks, uint32_t n, uint32_t, uint32_t* out) override {
    uint32_t k = 0;
    for (uint32_t i = 0; i < n; ++i)
      if (disk.count(blocks[i]) != 0) out[k++] = blocks[i];
    return k;
  }
  int loadBlock(uint32_t block) override {
    loads.push_back(block);
    auto it = disk.find(block);
    if (it == disk.end()) return 0;
    node_.putSegmentOf(kItem, block, it->second, 40);
    return 1;
  }
  bool diskRecord(VodDiskView&) override { return false; }
  bool downloading() override { return true; }
  bool playing() override { return true; }
  bool isInLoadRange(uint32_t) override { return true; }

  std::map<uint32_t, std::vector<uint8_t>> disk;
  std::vector<uint32_t> loads;

 private:
  qztest::NodeParts& node_;
};

class EngineTask : public qztest::TestChanTask {
 public:
  using TestChanTask::TestChanTask;
  IP2PEngine* getP2PEngine() override { return engine; }
  IP2PEngine* engine = nullptr;
};

struct EngineNode {
  explicit EngineNode(uint64_t cid, uint8_t solution = 1) : node(cid), task(kItem, 31, cid), engine(node) {
    task.comm = &node.comm;
    task.storage = &node.storage;
    task.engine = &engine;
    task.m_taskType = 2;
    task.m_solutionType = solution;
    task.m_playing = 1;
    task.m_active = 1;
  }
  ~EngineNode() {
    node.endLoop();
    engine.close();
  }
  bool open(int slot) {
    if (!node.openBase(task, qztest::test_base_port(slot), 50)) return false;
    if (engine.initialize(&node.reactor, &task) != 0) return false;
    engine.start_work();
    return true;
  }
  // A connected common peer for `other`, whose messages carry `ownCc` and ours `remoteCc`.
  Peer* linkTo(EngineNode& other, uint32_t ownCc, uint32_t remoteCc) {
    qz_sock_addr a{2, other.node.port(), 0x7F000001};
    auto* p = new Peer(other.node.connectId, &a, 1, Peer::kKindCommon, "peer", 4);
    p->ownCertifyCode = ownCc;
    p->remoteCertifyCode = remoteCc;
    p->protocolVersion = 65542;
    engine.conn()->m_connectedPeers.push_back(PeerConnect::create(p));
    engine.onConnect(p);
    return p;
  }

  qztest::NodeParts node;
  EngineTask task;
  DiskEngine engine;
};

struct DownResultOf {
  bool ok = false;
  uint32_t code = 0;
  std::string data;
};

// The viewer asks `holder` (its peer `at`) for block `b` and waits for the result.
DownResultOf fetch(EngineNode& viewer, EngineNode& holder, Peer* at, uint32_t b) {
  viewer.task.clearResults();
  bool started = false;
  viewer.node.locked([&] {
    Peer* peers[8] = {};
    uint32_t wait = 0;
    if (viewer.engine.selectPeer(b, 2, viewer.task.m_chanHash, peers, nullptr, wait, 0) != 1 || peers[0] != at) return;
    StorageObject* obj = qztest::NodeParts::segmentObject(kItem, b, 40);
    started = viewer.engine.trans()->startDownloadFile(obj, peers, 0, 4, 2) == 1;
  });
  DownResultOf out;
  EXPECT_TRUE(started) << "block " << b << " from " << std::hex << holder.node.connectId;
  if (!started) return out;
  EXPECT_TRUE(qztest::wait_until([&] { return !viewer.task.results().empty(); }, std::chrono::seconds(60))) << b;
  auto r = viewer.task.results();
  EXPECT_EQ(r.size(), 1u);
  if (r.empty()) return out;
  out.ok = r[0].ok;
  out.code = r[0].code;
  out.data = r[0].data;
  return out;
}

// Links the two engines both ways and waits until the viewer knows the holder has `want`.
Peer* link_and_query(EngineNode& viewer, EngineNode& holder, const std::vector<uint32_t>& want) {
  Peer* holderAtViewer = viewer.linkTo(holder, 0x2222, 0x1111);
  holder.linkTo(viewer, 0x1111, 0x2222);
  holder.node.run();
  viewer.node.run();
  viewer.node.locked([&] {
    EXPECT_EQ(viewer.engine.queryBlocksFromPeers(want.front(), want.data(), static_cast<uint32_t>(want.size())), 1);
  });
  EXPECT_TRUE(qztest::wait_until(
      [&] {
        bool ready = false;
        viewer.node.locked([&] {
          VodPeerSharingNode* n = viewer.engine.vodNotify()->getPeerShare(holder.node.connectId);
          ready = n != nullptr && n->readyCount == want.size();
        });
        return ready;
      },
      std::chrono::seconds(20)))
      << "the holder's answer lists its blocks";
  return holderAtViewer;
}

TEST(VodPeerShare, ViewerFetchesAnnouncedBlocksFromAHolderThatLoadsThemFirst) {
  critical_section lock;
  EngineNode holder(0x401D000000000001ULL), viewer(0x71E4000000000001ULL);
  holder.node.shareEngineLock(&lock);
  viewer.node.shareEngineLock(&lock);
  ASSERT_TRUE(holder.open(40));
  ASSERT_TRUE(viewer.open(41));
  for (uint32_t b = 1; b <= 4; ++b) holder.engine.disk[b] = block_bytes(b);
  holder.engine.disk[9] = block_bytes(9);
  Peer* holderAtViewer = link_and_query(viewer, holder, {1, 2, 3, 4});
  ASSERT_FALSE(::testing::Test::HasFailure());

  for (uint32_t b = 1; b <= 4; ++b) {
    const DownResultOf r = fetch(viewer, holder, holderAtViewer, b);
    EXPECT_TRUE(r.ok) << "block " << b << ": " << r.code;
    EXPECT_TRUE(r.data == qztest::as_text(block_bytes(b))) << "block " << b << " differs from its source";
  }
  holder.node.locked([&] {
    EXPECT_EQ(holder.engine.loads, (std::vector<uint32_t>{1, 2, 3, 4})) << "each block loaded once, on request";
    EXPECT_EQ(holder.engine.onProcRequest(9, true, holder.engine.conn()->m_connectedPeers.front()->peer), 0)
        << "a block never announced is refused";
    EXPECT_EQ(holder.engine.loads.size(), 4u) << "and never loaded";
  });
}

// One TS segment of 1,099,988 bytes (whole packets, the sync byte first in each) cut into
// 512 KiB blocks as an MPQ item stores it: the second block starts 144 bytes into a packet,
// the last ends inside one. A copy of the second with one packet's sync byte gone is refused.
TEST(VodPeerShare, MpqBlocksCutInsidePacketsArriveWholeAndABrokenOneIsRefused) {
  constexpr uint32_t kSlice = 524288;
  std::vector<uint8_t> ts = qztest::test_pattern(188 * 5851, 0x75);
  for (size_t at = 0; at < ts.size(); at += 188) ts[at] = 0x47;
  auto slice = [&](uint32_t k) {
    const size_t from = size_t(k) * kSlice;
    return std::vector<uint8_t>(ts.begin() + from, ts.begin() + std::min(ts.size(), from + kSlice));
  };
  critical_section lock;
  EngineNode holder(0x401D000000000002ULL, 2), viewer(0x71E4000000000002ULL, 2);
  holder.node.shareEngineLock(&lock);
  viewer.node.shareEngineLock(&lock);
  ASSERT_TRUE(holder.open(42));
  ASSERT_TRUE(viewer.open(43));
  for (uint32_t k = 0; k < 3; ++k) holder.engine.disk[k + 1] = slice(k);
  std::vector<uint8_t> broken = slice(1);
  broken[(188 - kSlice % 188) + 188 * 700] = 0x46;
  holder.engine.disk[4] = broken;
  Peer* holderAtViewer = link_and_query(viewer, holder, {1, 2, 3, 4});
  ASSERT_FALSE(::testing::Test::HasFailure());

  for (uint32_t b = 1; b <= 3; ++b) {
    const DownResultOf r = fetch(viewer, holder, holderAtViewer, b);
    EXPECT_TRUE(r.ok) << "block " << b << ": " << r.code;
    EXPECT_TRUE(r.data == qztest::as_text(slice(b - 1))) << "block " << b << " differs from its source";
  }
  const DownResultOf r = fetch(viewer, holder, holderAtViewer, 4);
  EXPECT_FALSE(r.ok) << "a block with a packet that lacks its sync byte was taken";
}

}  // namespace
