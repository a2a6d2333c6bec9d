// ctest-labels: tsan
// Three live channels' P2P sides (engine base, connection manager, live peer notify and
// live transfer part, over real UDP) and the loopback origin's server-peer stand-in serving
// a folder that holds one ffmpeg TS segment and its index. A and B reach the stand-in by a
// real quick connect and hear of the index from it; C hears of it only from A's and B's
// announcements. Each node is asked how to get the segment as the live download engine
// asks: A, the best placed, downloads it from the server peer and announces so (type 4); B
// subscribes to A and is pushed the pieces while A still receives them (type 3); C, asked
// once both hold it, fetches it by percentage ranges from the two of them (type 2). Every
// copy must be ffmpeg's bytes. On loopback and between network namespaces with 5 % loss.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live/live_peer_notify.h"
#include "live/live_ptp_client.h"
#include "live/live_ptp_server.h"
#include "p2p/storage_object.h"
#include "runtime/critical_section.h"
#include "runtime/engine_version.h"
#include "runtime/qz_time.h"
#include "tests/delivery/support/media_fixtures.h"
#include "tests/live/support/live_notify_node.h"
#include "tests/live/support/live_test_segment.h"
#include "tests/p2p/support/netns.h"
#include "tests/p2p/support/origin_proc.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::LiveNotifyNode;
using qztest::NetnsLab;
using qztest::OriginProc;

constexpr uint32_t kTs = 7;
constexpr uint32_t kDuration = 40;  // tenths: 16 s time-outs, room for the losses
constexpr uint64_t kServerCid = 0x5E5E00000000A11CULL;
// Equal weights rank by connect id: A above B above C.
constexpr uint64_t kCidA = 0x7100000000000003ULL;
constexpr uint64_t kCidB = 0x7100000000000002ULL;
constexpr uint64_t kCidC = 0x7100000000000001ULL;

const char* const kIndex = qztest::kLiveTestIndex;

const std::vector<uint8_t>& segment() { return qztest::live_test_segment(); }
using qztest::ip_text;

struct Topology {
  const char* name;
  bool netns;
  int loss;
};

NetnsLab* g_lab = nullptr;
bool g_routed = false;

// One node and how the test drives it as its download engine would.
struct Member {
  std::unique_ptr<LiveNotifyNode> node;
  int ns = 0;
  bool asking = false;  // asks for the segment every 100 ms until a task runs
  bool started = false;
  uint32_t type = 0;    // the delivery type it fetched under
};

class LivePeerExchange : public ::testing::TestWithParam<Topology> {
 protected:
  static void SetUpTestSuite() {
    qz_fill_engine_info();  // quick connects carry it, as after the engine's init
    g_lab = new NetnsLab(4);
    // Spokes reach each other through the hub.
    g_routed = g_lab->ok() && g_lab->exec(0, "sysctl -qw net.ipv4.ip_forward=1");
    for (int i = 1; g_routed && i < 4; ++i)
      g_routed = g_lab->exec(i, "ip route add default via " + ip_text(g_lab->hubIp(i)));
  }
  static void TearDownTestSuite() {
    delete g_lab;
    g_lab = nullptr;
  }

  void SetUp() override {
    if (GetParam().netns && !g_lab->ok()) GTEST_SKIP() << g_lab->reason();
    if (GetParam().netns) {
      ASSERT_TRUE(g_routed) << "routing between the namespaces";
    }
    ASSERT_FALSE(segment().empty()) << "ffmpeg could not make the test segment (is ffmpeg installed?)";
    CLivePeerNotify::resetResParam();
    // Every common peer but one may be waited for (n - 1 of n).
    CLivePeerNotify::set_live_res_notify_param("100");
    {
      std::ofstream(folder_.file("name_7.ts"), std::ios::binary)
          .write(reinterpret_cast<const char*>(segment().data()), static_cast<std::streamsize>(segment().size()));
      std::ofstream(folder_.file("chunks.m3u8")) << kIndex;
    }
    std::vector<std::string> listen = {"127.0.0.1"};
    qztest::OriginPlace place;
    if (GetParam().netns) {
      listen = {ip_text(g_lab->hubIp(1)), ip_text(g_lab->hubIp(2))};
      NetnsLab* l = g_lab;
      place = qztest::OriginPlace{l->name(0), [l](const std::function<void()>& f) { return l->enter(0, f); }};
    }
    server_.reset(new OriginProc("test_server_peer.py", listen,
                                 {"--cid", std::to_string(kServerCid), "--segments", folder_.path()}, place));
    ASSERT_TRUE(server_->ok()) << server_->error();
    // Two pieces per 8 ms: the segment takes the best-placed node about three seconds to
    // receive, time for its subscriber to be pushed pieces while they still arrive.
    ASSERT_EQ(server_->command("set burst 2"), "ok");
  }

  void TearDown() override {
    for (auto& m : members_) m.node->stop();
    members_.clear();
    server_.reset();
    CLivePeerNotify::resetResParam();
    if (GetParam().netns && g_lab != nullptr && g_lab->ok()) {
      for (int i = 0; i < 4; ++i) g_lab->setLoss(i, 0);
    }
  }

  Member& add(uint64_t cid, int ns) {
    Member m;
    m.node.reset(new LiveNotifyNode(cid));
    m.ns = ns;
    // The nodes are channels of one engine: process-wide figures are shared under its lock.
    m.node->shareEngineLock(&engineLock_);
    m.node->down.duration = kDuration;
    m.node->down.storeIndexes = true;
    bool opened = false;
    if (GetParam().netns) {
      g_lab->enter(ns, [&] { opened = m.node->open(41000, 100); });
    } else {
      opened = m.node->open(qztest::test_base_port(static_cast<int>(members_.size())), 50);
    }
    EXPECT_TRUE(opened);
    members_.push_back(std::move(m));
    return members_.back();
  }
  qz_sock_addr addrOf(const Member& m) const {
    if (!GetParam().netns) return qztest::loopback_addr(m.node->port());
    return qz_sock_addr{2, m.node->port(), g_lab->ip(m.ns)};
  }
  // The stand-in's address as the member reaches it.
  qz_sock_addr serverOf(const Member& m) const {
    return qz_sock_addr{2, server_->port(), GetParam().netns ? g_lab->hubIp(m.ns) : 0x7F000001u};
  }
  void link(Member& a, Member& b) { qztest::link_notify_nodes(*a.node, addrOf(a), *b.node, addrOf(b)); }

  // What other nodes last reported of themselves, as the connection manager keeps it: `strong`
  // is a fast, well-connected node whose weight is above anything a fresh node has.
  static void reported(LiveNotifyNode& at, uint64_t cid, bool strong) {
    Peer* p = at.conn().getPeerInf(cid);
    ASSERT_NE(p, nullptr);
    p->speedFigure = strong ? 600 : 0;
    p->connectedSec = strong ? 400 : 0;
    p->peerCount = strong ? 8 : 1;
    p->sendTimes = 0;
    p->sendRate = 0;
  }

  // The stand-in's log, for failure messages.
  std::string serverSeen() {
    server_->command("sync");
    std::string out;
    for (const auto& e : server_->log()) out += e.dir + " type=" + e.get("type") + " cid=" + e.get("cid") + "\n";
    return out.substr(0, 4000);
  }

  static std::string noticesOf(Member& m) {
    std::string out;
    for (const auto& n : m.node->down.notices())
      out += "type=" + std::to_string(n.resType) + " source=" + std::to_string(n.source) +
             " ts=" + std::to_string(n.tsIdx) + " content=" + std::to_string(n.content.size()) + "\n";
    return out;
  }

  bool stored(Member& m) { return m.node->task.stored().count(kTs) != 0; }

  // One 100 ms step of every node: the notify's tick, and the question a download engine
  // asks of the P2P engine for a segment it has not started.
  void step() {
    for (Member& m : members_) {
      m.node->locked([&] {
        m.node->notify().ProcTimer_100ms(qz_clock());
        if (!m.asking || m.started || m.node->trans().client.findTask(kTs) != nullptr || stored(m)) return;
        StorageObject* obj = LiveNotifyNode::segmentObject(qztest::notify_chan_hash(), kTs, kDuration);
        ASSERT_NE(obj, nullptr);
        Peer* peers[8] = {nullptr};
        unsigned int kind = 0;
        uint32_t waitMs = kDuration * 100;
        CP2PEngnieBase& engine = m.node->task.engine;
        const int found = engine.selectPeer(kTs, 2, obj->resHash, peers, &kind, waitMs, 0);
        if (found > 0) {
          // The best placed keeps a relay copy for its subscribers.
          m.started = kind == CLivePeerNotify::kTypeBest
                          ? m.node->task.engine.startSubscribeBk(kTs, 0, 1, waitMs, 4, peers, obj) != 0
                          : engine.startDownloadFile(obj, peers, 0, waitMs, 4, kind) != 0;
          if (m.started) m.type = kind;
        }
        free_storage_object(obj, obj->hashV, kStorageOwnerCreator, false);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  bool stepUntil(const std::function<bool()>& done, int seconds = 60) {
    for (int i = 0; i < seconds * 10; ++i) {
      if (done()) return true;
      step();
    }
    return done();
  }
  void expectSegment(Member& m, const char* who) {
    auto all = m.node->task.stored();
    ASSERT_EQ(all.count(kTs), 1u) << who;
    EXPECT_TRUE(all[kTs] == std::string(segment().begin(), segment().end())) << who << ": not byte-identical";
  }

  critical_section engineLock_;
  qztest::TempDir folder_;
  std::unique_ptr<OriginProc> server_;
  std::vector<Member> members_;
};

TEST_P(LivePeerExchange, AnnouncedSegmentGoesByPushAndByPercentRangesAsTheDeliveryTypesSay) {
  members_.reserve(3);
  Member& a = add(kCidA, 1);
  Member& b = add(kCidB, 2);
  Member& c = add(kCidC, 3);
  link(a, b);
  link(a, c);
  link(b, c);
  if (GetParam().netns) {
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(g_lab->setLoss(i, GetParam().loss));
  }
  for (Member* m : {&a, &b, &c}) m->node->run();
  // The server list as a group notice gives it (a loopback address is no server address
  // in a text list).
  for (Member* m : {&a, &b}) {
    m->node->locked([&] {
      m->node->conn().add_seeder(0, Peer::kKindServer, serverOf(*m));
      m->node->conn().startRandSeeder(false);
    });
  }

  // The stand-in's index notice reaches A and B (one of them may hear of the index from the
  // other first; the stand-in's ready list still names the segment as the server peer's),
  // and theirs reach C: each node takes index 7 as its newest, with the stand-in's stream id.
  auto told = [](Member& m, uint32_t resType, int source) {
    for (const auto& n : m.node->down.notices())
      if (n.resType == resType && n.tsIdx == kTs && (source < 0 || n.source == uint32_t(source))) return true;
    return false;
  };
  ASSERT_TRUE(stepUntil([&] {
    return told(a, 1, -1) && told(b, 1, -1) && told(a, 2, Peer::kKindServer) && told(b, 2, Peer::kKindServer);
  }))
      << "the quick connect and the stand-in's HaveContent; A was told:\n"
      << noticesOf(a) << "B was told:\n" << noticesOf(b) << "the stand-in saw:\n" << serverSeen();
  EXPECT_TRUE(told(a, 1, Peer::kKindServer) || told(b, 1, Peer::kKindServer));
  ASSERT_TRUE(stepUntil([&] { return told(c, 1, Peer::kKindCommon); })) << "HaveContent between common peers";
  const std::string payload = std::string(4, '\0') + kIndex;
  for (Member* m : {&a, &b, &c}) {
    m->node->locked([&] {
      EXPECT_EQ(m->node->notify().meShare.notifyIdx, kTs);
      EXPECT_EQ(m->node->notify().streamId, 5u);
    });
    bool same = false;
    for (const auto& n : m->node->down.notices())
      if (n.resType == 1 && n.tsIdx == kTs) same = n.content == payload;
    EXPECT_TRUE(same) << "the index payload as the stand-in sent it";
  }
  c.node->locked([&] {
    // One hop past A or B, whichever heard of it from the server peer or from the other.
    EXPECT_GE(c.node->notify().indexTtl, 2);
    EXPECT_LE(c.node->notify().indexTtl, 3);
  });

  // B and C are asked first, then A: B may wait for A (one above it, k = 1), C for nobody
  // (two above it); A has nobody above and downloads.
  for (Member* m : {&a, &b, &c}) {
    m->node->locked([&] {
      for (Member* o : {&a, &b, &c})
        if (o != m) reported(*m->node, o->node->connectId, o == &a || (m == &c && o == &b));
    });
  }
  b.asking = true;
  step();
  b.node->locked([&] { EXPECT_EQ(b.node->notify().delayType, CLivePeerNotify::kTypeSubscribe); });
  a.asking = true;
  step();
  EXPECT_TRUE(a.started);
  EXPECT_EQ(a.type, CLivePeerNotify::kTypeBest);

  // B is pushed pieces while A still receives them.
  std::atomic<bool> early{false};
  stepUntil([&] {
    uint32_t got = 0;
    bool arriving = false;
    b.node->locked([&] {
      DownloadTask* t = b.node->trans().client.findTask(kTs);
      got = t != nullptr ? t->newPieces : 0;
    });
    a.node->locked([&] {
      DownloadTask* t = a.node->trans().client.findTask(kTs);
      arriving = t != nullptr && (t->pieceCount == 0 || t->newPieces < t->pieceCount);
    });
    if (got > 0 && arriving) early = true;
    return early.load() || stored(b);
  });
  EXPECT_TRUE(early.load()) << "pieces reached the subscriber only after the relay had them all";
  ASSERT_TRUE(stepUntil([&] { return stored(a) && stored(b); }));
  expectSegment(a, "A (from the server peer)");
  expectSegment(b, "B (pushed by A)");
  b.node->locked([&] {
    EXPECT_EQ(b.node->notify().delayType, CLivePeerNotify::kTypeSubscribe);
    EXPECT_EQ(b.node->notify().lastSourceCid, kCidA) << "the subscription was confirmed";
  });
  a.node->locked([&] {
    EXPECT_EQ(a.node->trans().server.syncDataTasks, 1u);
    EXPECT_EQ(a.node->trans().server.syncPeerTasks, 1u);
  });

  // C heard of both copies by Have (and acknowledged them); asked now, it waits one step,
  // then fetches by ranges from A and B.
  ASSERT_TRUE(stepUntil([&] {
    bool both = false;
    c.node->locked([&] {
      PeerLiveSharing* ra = c.node->notify().getPeerShare(kCidA);
      PeerLiveSharing* rb = c.node->notify().getPeerShare(kCidB);
      both = ra != nullptr && rb != nullptr && ra->haveTs(kTs) && rb->haveTs(kTs);
    });
    return both;
  })) << "Have from A and B";
  uint32_t servedBefore[2] = {0, 0};
  a.node->locked([&] { servedBefore[0] = a.node->trans().server.requests; });
  b.node->locked([&] { servedBefore[1] = b.node->trans().server.requests; });
  c.asking = true;
  ASSERT_TRUE(stepUntil([&] { return stored(c); }));
  EXPECT_EQ(c.type, CLivePeerNotify::kTypeNow);
  expectSegment(c, "C (by ranges from A and B)");
  a.node->locked([&] { EXPECT_GT(a.node->trans().server.requests, servedBefore[0]) << "A served a range"; });
  b.node->locked([&] { EXPECT_GT(b.node->trans().server.requests, servedBefore[1]) << "B served a range"; });
  // A repeated Have of a segment the peer already holds goes unanswered (the next segment's
  // acknowledgement clears it), so with losses the first acknowledgement may be the only one.
  if (GetParam().loss > 0) return;
  EXPECT_TRUE(stepUntil([&] {
    bool acked = true;
    for (Member* m : {&a, &b}) {
      m->node->locked([&] {
        PeerLiveSharing* rc = m->node->notify().getPeerShare(kCidC);
        acked = acked && rc != nullptr && rc->pendingHaveTs == 0;
      });
    }
    return acked;
  })) << "C acknowledged the Have notices";
}

INSTANTIATE_TEST_SUITE_P(Networks, LivePeerExchange,
                         ::testing::Values(Topology{"loopback", false, 0}, Topology{"netns_loss5", true, 5}),
                         [](const ::testing::TestParamInfo<Topology>& i) { return std::string(i.param.name); });

}  // namespace
