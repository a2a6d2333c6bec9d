// The VOD P2P engine and its connection manager and transfer part on a test channel (real
// reactor and transport, no loop): the share-less and good peer tables, the pruning of
// share-less common peers down to three, the CDN address split, the CDN switch refused
// without a usable header and a peer notice leaving CDN mode, the resource requirement
// reaching the notify, and the media-file answer whose lengths run past the datagram.
#include "vod/vod_p2p_engine.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "p2p/channel_group.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_connect.h"
#include "runtime/byte_order.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/ptp_node.h"
#include "vod/vod_p2p_engine_link.h"
#include "vod/vod_peer_conn.h"
#include "vod/vod_peer_notify.h"
#include "vod/vod_peer_trans.h"

namespace {

const unsigned char kHash[20] = {0x4F, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19};

// Members are built in this order and destroyed in reverse, so the link goes before the task and
// the node it holds pointers to. Moving the link up would leave it with pointers to dead objects
// during teardown.
class VodEngineTest : public ::testing::Test {
 protected:
  // The task gets its comm and storage before openBase and initialize are handed the task, and
  // start_work comes last. A failed ASSERT here skips the test body, but TearDown still runs and
  // closes the link.
  void SetUp() override {
    task.comm = &node.comm;
    task.storage = &node.storage;
    task.m_taskType = 2;
    ASSERT_TRUE(node.openBase(task, qztest::test_base_port(14), 50));
    ASSERT_EQ(link.initialize(&node.reactor, &task), 0);
    link.start_work();
  }
  void TearDown() override { link.close(); }
  CVodP2PEngine& engine() { return link.engine(); }
  CVodPeerConn& conn() { return *engine().vodConn(); }
  // Puts a peer straight into the connected list, with no handshake, so a test can set both rates
  // that shareLess and goodPeer judge by. The returned pointer is for later changes to the peer;
  // the fixture never deletes it.
  Peer* connected(uint64_t cid, uint8_t ownRate, uint8_t peerRate, uint8_t kind = Peer::kKindCommon) {
    qz_sock_addr a{2, static_cast<uint16_t>(20000 + (cid & 0xFFF)), 0x7F000001};
    auto* p = new Peer(cid, &a, 1, kind, "peer", 4);
    p->ownRate = ownRate;
    p->peerRate = peerRate;
    PeerConnect* l = PeerConnect::create(p);
    conn().m_connectedPeers.push_back(l);
    return p;
  }

  qztest::FakeMonoClock clock;
  qztest::NodeParts node{0xE0E0000000000001ULL};
  qztest::TestChanTask task{kHash, 21, 0xE0E0000000000001ULL};
  CVodP2PEngineLink link;
};

// The rows sit on the edges of both rules. Rates (5,5) are share-less while (0,6) and (6,255) are
// good, and an own rate of 100 can be good while 101 is not. A rate of 255 counts differently by
// side: (3,255) is share-less, (255,40) is neither.
TEST(VodPeerRates, ShareLessAndGoodPeersByTheirTwoRates) {
  const struct {
    uint8_t own, peer;
    bool shareLess, good;
  } cases[] = {{3, 255, true, false},  {255, 255, true, false}, {3, 40, false, true},   {255, 40, false, false},
               {5, 5, true, false},    {6, 255, false, true},   {100, 0, false, true},  {101, 3, false, false},
               {0, 254, false, true},  {0, 6, false, true},     {5, 255, true, false}};
  for (const auto& c : cases) {
    // The casts matter for the message only: a uint8_t would be streamed as a character instead of
    // a number.
    EXPECT_EQ(CVodPeerConn::shareLess(c.own, c.peer), c.shareLess) << int(c.own) << "," << int(c.peer);
    EXPECT_EQ(CVodPeerConn::goodPeer(c.own, c.peer), c.good) << int(c.own) << "," << int(c.peer);
  }
}

TEST(VodCdnAddress, CombinedAddressesSplitIntoBaseAndQuery) {
  const struct {
    const char* address;
    bool combine;
    const char* base;
    const char* query;
  } cases[] = {
      {"http://127.0.0.1:8080/vod/x/index?tk=abc", true, "http://127.0.0.1:8080/vod/x", "?tk=abc"},
      {"http://127.0.0.1:8080/vod/x/index", true, "http://127.0.0.1:8080/vod/x", ""},
      {"http://h/a?x=1/b?y=2", true, "http://h/a?x=1", "?y=2"},
      {"/index", true, "", ""},
      {"noslash", true, "", ""},
      {"http://127.0.0.1:8080/vod/x/index?tk=abc", false, "http://127.0.0.1:8080/vod/x/index?tk=abc", ""},
  };
  for (const auto& c : cases) {
    std::string base, query;
    CVodPeerTrans::splitCdnAddr(c.address, c.combine, base, query);
    EXPECT_EQ(base, c.base) << c.address;
    EXPECT_EQ(query, c.query) << c.address;
  }
}

TEST_F(VodEngineTest, ConnectedPeerCheckDropsShareLessPeersDownToThree) {
  // Five common peers: two share-less, one neither, two good.
  connected(0xC1, 3, 255);
  // Both rates at 255 also count as share-less, so this peer and the one before are the two that
  // may go.
  connected(0xC2, 255, 255);
  // Neither share-less nor good: it survives the pruning but does not help to reach enough good
  // peers.
  connected(0xC3, 255, 40);
  connected(0xC4, 50, 0);
  connected(0xC5, 2, 60);
  EXPECT_FALSE(conn().isConnectedPeerEnough(qz_clock())) << "two good peers are not enough";
  EXPECT_EQ(conn().removedPeers(), 2u) << "at most connected - 3 go";
  // Five connected less the two share-less ones leaves 0xC3, 0xC4 and 0xC5.
  EXPECT_EQ(conn().m_connectedPeers.count, 3);
  // Within the try interval the last count answers.
  EXPECT_FALSE(conn().isConnectedPeerEnough(qz_clock() + 10));
  // These two raise the good peers from two to four, but the answer changes only once the try
  // interval has passed and the peers are counted again.
  connected(0xC6, 70, 0);
  connected(0xC7, 80, 0);
  clock.advance(conn().getPeersTryInterval());
  EXPECT_TRUE(conn().isConnectedPeerEnough(qz_clock())) << "four good peers";
  EXPECT_EQ(conn().removedPeers(), 2u);
  EXPECT_TRUE(conn().disconnShareLessPeer(0) == false) << "no share-less peer is left";
  // Rates (1,1) make this sixth peer share-less, so there is again one to drop and the removed
  // count goes from 2 to 3.
  connected(0xC8, 1, 1);
  EXPECT_TRUE(conn().disconnShareLessPeer(0));
  EXPECT_EQ(conn().removedPeers(), 3u);
}

TEST_F(VodEngineTest, LinkReleaseMarksTheConnection) {
  connected(0xD1, 50, 50);
  engine().notify_peer_link_state(0xD1, true);
  // The notice only sets or clears a flag; the connection itself stays in the list.
  EXPECT_EQ(conn().m_connectedPeers.front()->dropFlag, 1u);
  engine().notify_peer_link_state(0xD1, false);
  EXPECT_EQ(conn().m_connectedPeers.front()->dropFlag, 0u);
  connected(0x5E, 50, 50, Peer::kKindServer);
  // Before this call the list holds the common peer 0xD1 and the server peer 0x5E.
  engine().close_all_seeder_connections();
  EXPECT_EQ(conn().m_connectedPeers.count, 1) << "only the server peer's link went";
}

TEST_F(VodEngineTest, CdnSwitchNeedsAddressAndHeaderAndAPeerNoticeEndsIt) {
  // An empty header is refused, and so is one that holds two fields split by a line break. Both
  // refusals must leave the CDN mode at 0, which is checked before the good header is tried.
  EXPECT_FALSE(link.startFromCdnAddr(kHash, "http://127.0.0.1:8080/vod/x/index?tk=abc", "", 1));
  EXPECT_FALSE(link.startFromCdnAddr(kHash, "http://127.0.0.1:8080/vod/x/index?tk=abc", "X-A: 1\r\nX-B: 2", 1));
  EXPECT_EQ(task.m_cdnMode, 0);
  // The last argument is the combine flag that getCdnUrlCombine gives back, and it makes the
  // transfer part store the address already split into base and query.
  ASSERT_TRUE(link.startFromCdnAddr(kHash, "http://127.0.0.1:8080/vod/x/index?tk=abc", "X-Token: abc", 1));
  EXPECT_EQ(task.m_cdnMode, 1);
  EXPECT_EQ(link.getCdnUrlCombine(), 1);
  EXPECT_EQ(engine().vodTrans()->baseAddr, "http://127.0.0.1:8080/vod/x");
  EXPECT_EQ(engine().vodTrans()->query, "?tk=abc");

  channel_group g{};
  g.type = 3;
  // The node only points at the group, so changing g.type below is enough to send a second notice
  // of another type.
  ChannelGroupNode n{};
  n.group = &g;
  engine().vodTrans()->addrNotify(&n);
  EXPECT_EQ(task.m_cdnMode, 0) << "a group of peers leaves CDN mode";
  // CDN mode is already off here; this notice must not switch it on again.
  g.type = 9;
  engine().vodTrans()->addrNotify(&n);
  EXPECT_EQ(task.m_cdnMode, 0);
}

TEST_F(VodEngineTest, ResourceRequirementReachesTheNotifyAndClosedEngineTakesNothing) {
  // The flag arrives inverted: no requirement makes the notify idle, a requirement makes it busy.
  link.set_self_resource_requirement(false);
  EXPECT_EQ(engine().vodNotify()->idle(), 1);
  link.set_self_resource_requirement(true);
  EXPECT_EQ(engine().vodNotify()->idle(), 0);
  const uint32_t want[] = {1, 2, 3};
  // The return value counts the peers asked, which is 0 here, yet the want list of three blocks is
  // kept.
  EXPECT_EQ(link.queryBlocksFromPeers(1, want, 3), 0) << "no peer to ask";
  EXPECT_EQ(engine().vodNotify()->wantCount(), 3);
  // TearDown closes the link once more, so a second close has to be harmless.
  link.close();
  unsigned char d[60] = {0};
  qz_sock_addr from{2, 9, 0x7F000001};
  EXPECT_EQ(link.proc_msg_p2p_manage(d, sizeof d, from), 0);
}

TEST_F(VodEngineTest, MediaFileAnswerWithLengthsPastTheDatagramIsDropped) {
  // A linked server peer whose code the answers carry.
  Peer* server = connected(0x5E, 50, 50, Peer::kKindServer);
  // The answers carry this same code and the id 0x5E, so a wrong sender is no reason to drop them
  // and the lengths inside decide.
  server->ownCertifyCode = 0x777;
  // Builds a header of 52 bytes, then a length and the hash, then a length and the key. The first
  // two arguments are the lengths claimed, the last two the bytes really there: a hash of 20 and a
  // key of 4 make 84 bytes. The body length in the header stays true, so only the inner lengths
  // lie.
  auto answer = [&](uint32_t hashLen, uint32_t keyLen, uint32_t realHash, uint32_t realKey) {
    std::vector<uint8_t> d(52 + 4 + realHash + 4 + realKey, 0x41);
    qz::store_be32(d.data() + 4, CP2PMsgHeader::PROTOCOL_ID);
    qz::store_be32(d.data() + 8, CP2PMsgHeader::PROTOCOL_VER);
    qz::store_be32(d.data() + 12, 4063);
    qz::store_be64(d.data() + 16, 0x5E);
    qz::store_be32(d.data() + 24, 0x777);
    qz::store_be32(d.data() + 48, static_cast<uint32_t>(d.size() - 52));  // the body length
    qz::store_be32(d.data() + 52, hashLen);
    qz::store_be32(d.data() + 56 + realHash, keyLen);
    return d;
  };
  qz_sock_addr from{2, 9, 0x7F000001};
  // The 59 bytes are one short of the header and two length fields. In the last row 56 +
  // 0xFFFFFFF0 wraps to 40 in 32 bits, which would seem to fit into the 80 bytes, so a bound check
  // must not rely on that sum. The 7-byte hash fits its datagram but is not a 20-byte hash.
  const struct {
    const char* name;
    std::vector<uint8_t> d;
  } cases[] = {
      {"59 bytes", std::vector<uint8_t>(59, 0)},
      {"hash length past the datagram", answer(4000, 0, 20, 0)},
      {"key length past the datagram", answer(20, 900, 20, 4)},
      {"hash of 7 bytes", answer(7, 0, 7, 0)},
      {"huge hash length", answer(0xFFFFFFF0u, 0, 20, 0)},
  };
  for (const auto& c : cases) {
    // The call gets a writable copy of the const row in a heap buffer of its own, where a memory
    // checker can notice a read past the end.
    std::vector<uint8_t> d = c.d;
    conn().ProcMeidaFileInfoResponseMsg(d.data(), static_cast<uint32_t>(d.size()), from);  // must not read past
    SUCCEED() << c.name;
  }
}

}  // namespace
