// The VOD piece client's policy driven by hand on the fake clock, its peers plain loopback
// sockets: whether the server peer takes part, the percent split over common peers, the
// TCP seeder asked once, the first retry round with and without the server peer, the
// missing count that cannot wrap, the wait table, and the peer choice through the engine.
#include "vod/vod_ptp_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "p2p/storage_object.h"
#include "tests/p2p/support/drain_datagrams.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/runtime/support/loopback_udp.h"
#include "tests/vod/support/vod_ptp_node.h"

namespace {

using qztest::LoopbackUdp;
using qztest::VodPtpNode;

// Drives the client's decision methods one at a time and reads each outcome from two places: the
// counters in the task's peer slots, and the datagrams that reached the sockets standing in for
// peers. A test adds peers, starts a block with node.download, shapes the task by hand and then
// calls one policy method; the last test goes through handle_timeout instead, so the clock
// decides. Table tests take a new block number for each row and count on the newest task being at
// the front of the client's list.
constexpr uint32_t kBlock = 12;

class VodClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(node.open(qztest::test_base_port(11), 50)); }

  Peer* addPeer(LoopbackUdp& s, uint64_t cid, uint8_t kind = Peer::kKindCommon) {
    Peer* p = node.links.add(cid, qz_sock_addr{2, s.port(), 0x7F000001}, kind);
    p->remoteCertifyCode = 0x1234567;
    p->protocolVersion = 65542;
    return p;
  }
  CVodPTPClient& client() { return node.client(); }
  DownloadTask* task() { return client().tasks().front(); }
  // Reading empties the socket, so each call counts just the datagrams that came since the one
  // before.
  static size_t received(LoopbackUdp& s) { return qztest::drain_datagrams(s).size(); }

  // Declared before node, so the clock is built first and outlives it.
  qztest::FakeMonoClock clock;
  VodPtpNode node{0xB0D0000000000001ULL};
};

TEST_F(VodClientTest, WaitPeriodFollowsTheTryTable) {
  // The rows sit on both sides of each step: 3 tries still give 1600 ms, 4 give 3000, 5 give 6000.
  // From 7 on the wait stays at 12000, as the 200 row shows.
  const struct {
    uint32_t tries;
    uint16_t ms;
  } cases[] = {{0, 800}, {1, 800}, {2, 1600}, {3, 1600}, {4, 3000}, {5, 6000}, {6, 6000}, {7, 12000}, {200, 12000}};
  for (const auto& c : cases) EXPECT_EQ(CVodPTPClient::waitForTries(c.tries), c.ms) << c.tries;
  LoopbackUdp s;
  ASSERT_NE(node.download(kBlock, {addPeer(s, 0xC1)}), 0u);
  task()->pieceCount = 10;
  // Seven tries alone would mean 12000 ms by the table, so the 800 below can come only from the
  // known piece count.
  task()->sub[0] = 7;
  client().updateCurPeriodWaitMs(task());
  EXPECT_EQ(task()->waitMs, 800) << "once the piece count is known the period is 800 ms";
}

TEST_F(VodClientTest, CommonPeersGetEqualPercentRangesAndTheServerPeerOnlyTheFirst) {
  struct Case {
    const char* name;
    int commons;
    bool server;
    bool usePm;
    int asked[4][2];  // {start, end} per common peer; {-1,-1} not asked
  };
  // A share is 100 / commons in whole percent. Three peers get 33 each, so the ranges end at 99
  // and the last percent is in no range; four get 25 each and reach 100. In the last row the
  // server peer is present but not allowed, and the common peers then split as if it were absent.
  const Case cases[] = {
      {"three common peers", 3, false, false, {{0, 33}, {33, 66}, {66, 99}, {-1, -1}}},
      {"server peer and four common peers", 4, true, true, {{0, 25}, {-1, -1}, {-1, -1}, {-1, -1}}},
      {"server peer not used, four common peers", 4, true, false, {{0, 25}, {25, 50}, {50, 75}, {75, 100}}},
  };
  uint32_t block = kBlock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackUdp up, s[4];
    std::vector<Peer*> peers;
    if (c.server) peers.push_back(addPeer(up, 0xA00 + block, Peer::kKindServer));
    // Steps of 8 per block leave room for four peers, so ids do not collide between rows: block 12
    // uses 0xC60 to 0xC63, block 13 starts at 0xC68.
    for (int i = 0; i < c.commons; ++i) peers.push_back(addPeer(s[i], 0xC00 + block * 8 + uint64_t(i)));
    ASSERT_NE(node.download(block, peers), 0u);
    DownloadTask* t = task();
    ASSERT_TRUE(client().doWholeTask(t, qz_clock(), c.usePm));
    for (int i = 0; i < c.commons; ++i) {
      const TaskPeer& slot = t->common[i];
      if (c.asked[i][0] < 0) {
        EXPECT_EQ(slot.requests, 0) << i;
        EXPECT_EQ(received(s[i]), 0u) << i;
        continue;
      }
      // After a whole-block request these two fields hold the start and end percent of the peer's
      // range.
      EXPECT_EQ(slot.stepAsked, c.asked[i][0]) << i;
      EXPECT_EQ(slot.stepRecv, c.asked[i][1]) << i;
      EXPECT_GT(received(s[i]), 0u) << i;
    }
    if (c.server) {
      EXPECT_EQ(received(up) > 0, c.usePm) << "the server peer is asked for the whole block";
    }
    EXPECT_EQ(CVodPTPClient::tries(t), 1);
    EXPECT_EQ(t->state, 1);
    ++block;
  }
}

TEST_F(VodClientTest, TcpSeederIsAskedOnce) {
  LoopbackUdp seeder;
  Peer* p = addPeer(seeder, 0x5EED, Peer::kKindTcpSeeder);
  p->usable = 1;
  ASSERT_NE(node.download(kBlock, {p}), 0u);
  DownloadTask* t = task();
  // Tries and requests part ways here: three calls raise the tries to 3, while the seeder, which
  // sits in the up slot as a server peer does, keeps a request count of 1.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(client().doWholeTask(t, qz_clock(), true)) << "the attempt counts as made";
  EXPECT_EQ(t->up.requests, 1);
  EXPECT_EQ(CVodPTPClient::tries(t), 3);
}

TEST_F(VodClientTest, ServerPeerJoinsOnlyWhileThePlayerIsShortInTheLoadWindow) {
  struct Case {
    const char* name;
    bool commons, playing, tried, inWindow, publisher;
    uint32_t cachedMs;
    bool background;
    bool expect;
  };
  // With common peers, the server peer joins only if the player runs, the block was tried and lies
  // in the window, and the cache is under 3000 ms; without a publisher the cached time does not
  // count, so 9000 still joins. Without common peers, neither an earlier try nor the cached time
  // matters: being in the window or caching in the background is enough.
  const Case cases[] = {
      {"not playing", true, false, true, true, true, 0, false, false},
      {"not tried yet", true, true, false, true, true, 0, false, false},
      {"player short of 3 s", true, true, true, true, true, 2999, false, true},
      {"player holds 3 s", true, true, true, true, true, 3000, false, false},
      {"no publisher", true, true, true, true, false, 9000, false, true},
      {"outside the load window", true, true, true, false, true, 0, false, false},
      {"no common peer, outside, not caching", false, true, false, false, true, 0, false, false},
      {"no common peer, caching in the background", false, true, false, false, true, 0, true, true},
      {"no common peer, in the window", false, true, false, true, true, 9000, false, true},
  };
  uint32_t block = 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackUdp up, s;
    std::vector<Peer*> peers{addPeer(up, 0xA000 + block, Peer::kKindServer)};
    if (c.commons) peers.push_back(addPeer(s, 0xC000 + block));
    ASSERT_NE(node.download(block, peers), 0u);
    DownloadTask* t = task();
    t->sub[0] = c.tried ? 1 : 0;
    node.view.play = c.playing;
    // The window's start is inclusive: starting at the block itself puts it inside, starting one
    // later leaves it just outside.
    node.view.loadFrom = c.inWindow ? block : block + 1;
    node.view.loadTo = block + 10;
    node.view.hasPublisher = c.publisher;
    node.view.cachedMs = c.cachedMs;
    node.view.background = c.background;
    EXPECT_EQ(client().checkPmJoinIn(t), c.expect);
    ++block;
  }
  // One client serves every row, so these are totals over the whole table, and a new row can
  // change them.
  EXPECT_GT(client().pmUsed, 0u);
  EXPECT_EQ(client().pmCached, 1u);
  EXPECT_EQ(client().pmOutside, 1u);
  char line[80];
  EXPECT_GT(client().build_logsrv_log_sub(line, sizeof line), 0u);
  EXPECT_EQ(std::string(line).rfind("usePm:[", 0), 0u);
  // A buffer too small for the line yields 0, not the length of a shortened line.
  EXPECT_EQ(client().build_logsrv_log_sub(line, 59), 0u);
}

TEST_F(VodClientTest, FirstRetryRoundLeavesTheServerPeerOutWhenCommonPeersCoverLittle) {
  const struct {
    uint32_t missing;
    // The limit lies between 35 and 36 missing pieces. With 100 pieces in the block, these counts
    // are percentages too.
    bool upAsked;
  } cases[] = {{30, false}, {35, false}, {36, true}};
  uint32_t block = 60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    LoopbackUdp up, s;
    Peer* server = addPeer(up, 0xA100 + block, Peer::kKindServer);
    Peer* common = addPeer(s, 0xC100 + block);
    ASSERT_NE(node.download(block, {server, common}), 0u);
    DownloadTask* t = task();
    ASSERT_TRUE(client().doWholeTask(t, qz_clock(), true));
    // The whole-block request has already reached both sockets; draining it here makes the later
    // counts show the retry alone.
    received(up);
    received(s);
    // 100 pieces of which the first 100 - missing came.
    t->pieceCount = 100;
    t->received.init(100, false);
    // The bitmap, the count and the first gap must tell the same story: for 30 missing, bits 0 to
    // 69 are set and both numbers are 70.
    for (uint32_t i = 0; i < 100 - c.missing; ++i) t->received.set_bit(i);
    t->newPieces = 100 - c.missing;
    t->nextMissing = 100 - c.missing;
    const uint8_t upBefore = t->up.requests;
    ASSERT_TRUE(client().doRetryTask(t, qz_clock(), true));
    EXPECT_EQ(t->up.requests != upBefore, c.upAsked);
    EXPECT_EQ(received(up) > 0, c.upAsked);
    EXPECT_GT(received(s), 0u) << "the common peer gets its share";
    EXPECT_EQ(t->retryRound, 2);
    ++block;
  }
}

TEST_F(VodClientTest, ReceivedBeyondTheTotalAsksNothing) {
  LoopbackUdp s;
  ASSERT_NE(node.download(kBlock, {addPeer(s, 0xC2)}), 0u);
  DownloadTask* t = task();
  t->pieceCount = 10;
  t->received.init(10, false);
  t->newPieces = 40;  // an inconsistent count must not wrap the missing number
  // The bitmap is empty and would suggest 10 missing pieces, but the count decides. In unsigned
  // 32-bit arithmetic 10 - 40 would be 4294967266.
  EXPECT_FALSE(client().doRetryTask(t, qz_clock(), true));
  EXPECT_EQ(received(s), 0u);
}

TEST_F(VodClientTest, PeerChoiceFollowsTheEngineAndClosesUp) {
  LoopbackUdp up, s[4];
  Peer* server = addPeer(up, 0xA9, Peer::kKindServer);
  Peer* c[4];
  for (int i = 0; i < 4; ++i) c[i] = addPeer(s[i], 0xC90 + uint64_t(i));
  ASSERT_NE(node.download(kBlock, {c[0], c[1]}), 0u);
  DownloadTask* t = task();
  // The engine no longer names c[0], though its link still exists. So c[1] must move from slot 1
  // to slot 0, with the two new peers behind it, and the server peer goes to the up slot instead
  // of counting as a common one.
  node.task.engine.peers = {server, c[1], c[2], c[3]};
  client().updatePeer(t);
  EXPECT_EQ(t->up.get(), server);
  ASSERT_EQ(t->commPeers, 3);
  EXPECT_EQ(t->common[0].get(), c[1]) << "a dropped peer's slot closes up";
  EXPECT_EQ(t->common[1].get(), c[2]);
  EXPECT_EQ(t->common[2].get(), c[3]);
  // An empty choice is taken as it is: the task keeps none of its former common peers.
  node.task.engine.peers.clear();
  client().updatePeer(t);
  EXPECT_EQ(t->commPeers, 0);
  EXPECT_FALSE(t->common[0].used());
}

TEST_F(VodClientTest, NextStepWaitsForThePeriodAndTheDownloadFlag) {
  LoopbackUdp s;
  Peer* p = addPeer(s, 0xC3);
  node.task.engine.peers = {p};
  ASSERT_NE(node.download(kBlock, {p}), 0u);
  DownloadTask* t = task();
  client().handle_timeout(nullptr);  // the start: the whole block asked
  EXPECT_GT(received(s), 0u);
  EXPECT_EQ(t->waitMs, 800);
  clock.advance(400);
  client().handle_timeout(nullptr);
  EXPECT_EQ(received(s), 0u) << "within the wait period nothing is asked again";
  node.view.down = false;
  // Now 900 ms after the start, so the 800 ms wait is over and only the missing flag holds the
  // request back.
  clock.advance(500);
  client().handle_timeout(nullptr);
  EXPECT_EQ(received(s), 0u) << "without the download flag nothing is asked";
  node.view.down = true;
  clock.advance(900);
  client().handle_timeout(nullptr);
  EXPECT_GT(received(s), 0u) << "the next period asks again";
  // The start and the last step count; the two steps that asked nothing did not use up a try.
  EXPECT_EQ(CVodPTPClient::tries(t), 2);
}

}  // namespace
