// The live piece client driven by hand on the fake clock, its peers plain loopback
// sockets: how a segment is split over common peers, when the server peer is asked, the
// retry passes, pushed segments, sync notices, the play subscriber and the "twc" setting.
// Datagrams are written and read from the layout tables by the test support.
#include "live/live_ptp_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "live/live_ptp_server.h"
#include "p2p/storage_base.h"
#include "p2p/storage_object.h"
#include "p2p/ptp_defs.h"
#include "runtime/p2p_utils.h"
#include "tests/live/support/live_harness.h"
#include "tests/live/support/live_ptp_node.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::be32;
using qztest::FakeClock;
using qztest::LivePtpNode;
using qztest::LoopbackUdp;
using qztest::PttHead;
using qztest::Seen;

constexpr uint32_t kTs = 41;

// Segment bytes without a zero run (the zero check would drop such pieces).
std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(1 + (i * 7 + seed) % 251);
  return v;
}

// `packets` TS packets: the format check of a finished segment passes.
std::vector<uint8_t> ts_pattern(uint32_t packets, uint32_t seed) {
  std::vector<uint8_t> v = pattern(packets * 188, seed);
  for (uint32_t i = 0; i < packets; ++i) v[size_t(i) * 188] = 0x47;
  return v;
}

class LiveClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CLivePTPClient::resetPttclientParam();
    ASSERT_TRUE(node.open(qztest::test_base_port(2), 50));
  }
  void TearDown() override { CLivePTPClient::resetPttclientParam(); }

  Peer* addPeer(LoopbackUdp& s, uint64_t cid, uint8_t kind = Peer::kKindCommon) {
    Peer* p = node.links.add(cid, qztest::loopback_addr(s.port()), kind);
    p->remoteCertifyCode = 0x1234567;
    return p;
  }
  CLivePTPClient& client() { return node.client(); }
  DownloadTask* task() { return client().findTask(kTs); }
  void tick() { client().handle_timeout(nullptr); }
  void run(uint64_t ms) { qztest::run_fake_ms(ms, CPTPClient::kTickMs, [&] { tick(); }); }
  // Piece i of `bytes` from the peer behind `s`, for the task's tag.
  void piece(LoopbackUdp& s, Peer* p, const std::vector<uint8_t>& bytes, uint32_t i, uint32_t tag,
             uint16_t code = 0x6001) {
    qztest::deliver_piece(client(), s.port(), p, bytes, i, kTs, tag, code);
  }
  static std::vector<Seen> of_type(const std::vector<Seen>& all, uint32_t type) {
    std::vector<Seen> out;
    for (const Seen& s : all)
      if (s.type == type) out.push_back(s);
    return out;
  }

  FakeClock clock;
  LivePtpNode node{0xA11CE00000000001ULL};
};

// ---- splitting a segment ----

struct RangeCase {
  const char* name;
  bool invalidSecond;
  // Expected [sefoStart, sefoEnd] per peer; {-1, -1}: nothing asked.
  int ranges[3][2];
};

TEST_F(LiveClientTest, CommonPeersShareTheSegmentByPercentRanges) {
  const RangeCase cases[] = {
      {"three valid peers", false, {{0, 33}, {33, 66}, {66, 99}}},
      // The share stays a third: [66,99] is left for a retry or a new peer.
      {"second peer invalid", true, {{0, 33}, {-1, -1}, {33, 66}}},
  };
  uint32_t ts = kTs;
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackUdp s[3];
    Peer* p[3];
    for (int i = 0; i < 3; ++i) p[i] = addPeer(s[i], 0xC000 + ts * 8 + uint64_t(i));
    uint32_t tag = node.download(ts, {p[0], p[1], p[2]}, CLivePTPClient::kTypeNow);
    ASSERT_NE(tag, 0u);
    if (c.invalidSecond) p[1]->connectId ^= 0xFF;  // the slot no longer matches its peer
    tick();
    for (int i = 0; i < 3; ++i) {
      auto seen = of_type(qztest::drain_seen(s[i]), 4045);
      if (c.ranges[i][0] < 0) {
        EXPECT_TRUE(seen.empty()) << "peer " << i;
        continue;
      }
      ASSERT_FALSE(seen.empty()) << "peer " << i;
      // Every copy (each request goes out twice) asks the same range under the task's tag.
      for (const Seen& r : seen) {
        EXPECT_EQ(be32(r.d, 80), ts);
        EXPECT_EQ(be32(r.d, 84), tag);
        EXPECT_EQ(r.d.at(98), c.ranges[i][0]) << "peer " << i;
        EXPECT_EQ(r.d.at(99), c.ranges[i][1]) << "peer " << i;
        EXPECT_EQ(be32(r.d, 92), CLivePTPClient::kRangeSendMs);
        EXPECT_EQ(qztest::be16(r.d, 96), CLivePTPClient::kRangeMaxPs);
      }
    }
    ++ts;
  }
}

TEST_F(LiveClientTest, RequestTypeFollowsTheDeliveryType) {
  const struct {
    uint8_t type;
    uint8_t flag;
  } cases[] = {{1, 1}, {4, 2}, {2, 12}, {0, 12}};
  uint32_t ts = kTs;
  for (const auto& c : cases) {
    LoopbackUdp up;
    Peer* server = addPeer(up, 0x5E000 + ts, Peer::kKindServer);
    ASSERT_NE(node.download(ts, {server}, c.type), 0u);
    tick();
    auto seen = of_type(qztest::drain_seen(up), 4041);
    ASSERT_FALSE(seen.empty()) << int(c.type);
    EXPECT_EQ(seen[0].d.at(52), c.flag) << int(c.type);
    ++ts;
  }
  EXPECT_EQ(CLivePTPClient::requestType(3), 11);
}

// ---- the server peer ----

TEST_F(LiveClientTest, ServerPeerIsAskedWhileItsRequestCountIsAtMostMaxUpRequests) {
  LoopbackUdp up;
  Peer* server = addPeer(up, 0x5E0001, Peer::kKindServer);
  ASSERT_NE(node.download(kTs, {server}, CLivePTPClient::kTypeNow), 0u);
  tick();
  DownloadTask* t = task();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->up.requests, 1);
  qztest::drain_seen(up);

  const uint64_t now = FakeClock::now();
  t->up.requests = 4;  // at the limit: still asked
  EXPECT_TRUE(client().TaskStart(t, now));
  EXPECT_EQ(t->up.requests, 5);
  EXPECT_FALSE(of_type(qztest::drain_seen(up), 4041).empty());
  EXPECT_TRUE(client().TaskStart(t, now));  // above it: not asked, the task waits
  EXPECT_EQ(t->up.requests, 5);
  EXPECT_TRUE(of_type(qztest::drain_seen(up), 4041).empty());
}

TEST_F(LiveClientTest, SilentServerPeerIsGivenUpAfterNoAnswerFactorDurations) {
  LoopbackUdp up;
  Peer* server = addPeer(up, 0x5E0002, Peer::kKindServer);
  ASSERT_NE(node.download(kTs, {server}, CLivePTPClient::kTypeNow, 20), 0u);  // 2 s
  tick();
  DownloadTask* t = task();
  ASSERT_NE(t, nullptr);
  t->up.requests = 5;
  // Just short of two durations it waits; past them, on step 1 without the total, it ends.
  for (uint64_t elapsed : {4000u, 4001u}) {
    const uint64_t now = t->startMs + elapsed;
    t->firstRound = 1;
    t->stepStartMs = now;
    t->lastAdvanceMs = now - 500;
    FakeClock::set(now);
    bool goOn = client().TaskTryNext(t, now);
    EXPECT_EQ(goOn, elapsed <= 4000) << elapsed;
  }
  EXPECT_EQ(t->state, 3);
}

// ---- retry passes ----

TEST_F(LiveClientTest, RetryPassLeavesTheServerOutWhileCommonPeersCoverTheRestUpToStep2) {
  LoopbackUdp up, a, b;
  Peer* server = addPeer(up, 0x5E0003, Peer::kKindServer);
  Peer* pa = addPeer(a, 0xC0A);
  Peer* pb = addPeer(b, 0xC0B);
  const auto bytes = pattern(99 * ptp::kPieceData + 500, 3);  // 100 pieces
  uint32_t tag = node.download(kTs, {server, pa, pb}, CLivePTPClient::kTypeNow, 100);  // 10 s
  ASSERT_NE(tag, 0u);
  tick();  // the first requests: only the common peers, the server waits for half a duration
  EXPECT_TRUE(of_type(qztest::drain_seen(up), 4041).empty());
  for (uint32_t i = 0; i < 50; ++i) piece(a, pa, bytes, i, tag);
  for (uint32_t i = 50; i < 85; ++i) piece(b, pb, bytes, i, tag);
  ASSERT_EQ(task()->newPieces, 85u);
  qztest::drain_seen(a);
  qztest::drain_seen(b);

  run(CLivePTPClient::kStepMs);  // step 2
  EXPECT_EQ(CLivePTPClient::step(task()), 2);
  auto lists = of_type(qztest::drain_seen(a), 0x6005);
  EXPECT_FALSE(lists.empty()) << "the best common peer is asked for the 15 missing pieces";
  EXPECT_TRUE(qztest::drain_seen(up).empty()) << "85 % in and the rest covered: the server is left out";

  run(CLivePTPClient::kStepMs);  // step 3
  EXPECT_EQ(CLivePTPClient::step(task()), 3);
  EXPECT_FALSE(of_type(qztest::drain_seen(up), 0x6005).empty()) << "after step 2 the server is asked again";
}

// A lossy link drops a few pieces of every segment: they are asked again once the sender
// has been silent a while, long before the next step, and the next pass waits for the
// answers of the first.
TEST_F(LiveClientTest, PiecesLostOnTheWayAreAskedAgainOnceTheSenderFallsSilent) {
  const struct {
    const char* name;
    uint64_t trickleMs;  // one more new piece this often before the silence (0: none)
  } cases[] = {{"silent at once", 0}, {"pieces trickling in", 50}};
  uint64_t cid = 0x5E0010;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackUdp up;
    Peer* server = addPeer(up, ++cid, Peer::kKindServer);
    const auto bytes = pattern(20 * ptp::kPieceData, 9);
    const uint32_t tag = node.download(kTs, {server}, CLivePTPClient::kTypeNow, 10);  // 1 s segment
    ASSERT_NE(tag, 0u);
    tick();
    for (uint32_t i = 0; i < 12; ++i)
      if (i != 3 && i != 7) piece(up, server, bytes, i, tag);  // 3 and 7 lost
    qztest::drain_seen(up);
    uint32_t next = 12;
    if (c.trickleMs != 0) {
      // While pieces keep coming nothing is asked again.
      for (; next < 16; ++next) {
        run(c.trickleMs);
        piece(up, server, bytes, next, tag);
      }
      EXPECT_TRUE(of_type(qztest::drain_seen(up), 0x6005).empty());
    }
    run(CLivePTPClient::kQuietMs - 40);
    EXPECT_TRUE(of_type(qztest::drain_seen(up), 0x6005).empty()) << "too soon";
    run(60);
    auto lists = of_type(qztest::drain_seen(up), 0x6005);
    ASSERT_FALSE(lists.empty()) << "silent with pieces missing: asked again";
    EXPECT_EQ(lists[0].downTag, tag);
    EXPECT_EQ(CLivePTPClient::step(task()), 1) << "within the first step";
    run(CLivePTPClient::kQuietMs - 40);
    EXPECT_TRUE(of_type(qztest::drain_seen(up), 0x6005).empty()) << "the answers get their time";
    for (uint32_t i : {3u, 7u}) piece(up, server, bytes, i, tag);
    for (; next < 20; ++next) piece(up, server, bytes, next, tag);
    run(CLivePTPClient::kTickMs);
    EXPECT_EQ(task(), nullptr) << "complete";
  }
}

TEST_F(LiveClientTest, PeerOfAnOldVersionGetsPlainLists) {
  LoopbackUdp a;
  Peer* pa = addPeer(a, 0xC0C);
  pa->protocolVersion = 0x00010005;
  const auto bytes = pattern(10 * ptp::kPieceData, 4);
  uint32_t tag = node.download(kTs, {pa}, CLivePTPClient::kTypeNow, 100);
  tick();
  for (uint32_t i = 0; i < 5; ++i) piece(a, pa, bytes, i, tag);
  qztest::drain_seen(a);
  run(CLivePTPClient::kStepMs);
  auto seen = qztest::drain_seen(a);
  EXPECT_FALSE(of_type(seen, 0x6002).empty());
  EXPECT_TRUE(of_type(seen, 0x6005).empty());
}

// ---- subscriptions ----

TEST_F(LiveClientTest, SubscriptionTaskAsksNothingForItsFirst800Ms) {
  LoopbackUdp a, b;
  Peer* pa = addPeer(a, 0xC0D);
  Peer* pb = addPeer(b, 0xC0E);
  uint32_t tag = node.subscribe(kTs, {pa, pb}, CLivePTPClient::kTypeSubscribe, 2);
  ASSERT_NE(tag, 0u);
  EXPECT_EQ(task()->syncFlag, 1);
  EXPECT_EQ(CLivePTPClient::relayLevel(task()), 2);
  run(CLivePTPClient::kStepMs - 20);
  EXPECT_TRUE(qztest::drain_seen(a).empty());
  EXPECT_TRUE(qztest::drain_seen(b).empty());
  // Pieces pushed under the task's tag are taken, and copied into the relay server.
  const auto bytes = pattern(4 * ptp::kPieceData, 5);
  piece(a, pa, bytes, 0, tag);
  piece(a, pa, bytes, 1, tag);
  EXPECT_EQ(task()->newPieces, 2u);
  ResDataTask* relay = node.server().findSegment(kTs);
  ASSERT_NE(relay, nullptr);
  EXPECT_EQ(CLivePTPServer::segSaved(relay), 2u);
  EXPECT_EQ(CLivePTPServer::segPrefix(relay), 2u);
  ASSERT_EQ(node.ready.notices().size(), 1u);
  EXPECT_EQ(node.ready.notices()[0].type, CLivePTPClient::kTypeSubscribe);
  EXPECT_EQ(node.ready.notices()[0].cid, pa->connectId);
}

TEST_F(LiveClientTest, LostPushedPiecesAreAskedOfThePusher) {
  LoopbackUdp a;
  Peer* pa = addPeer(a, 0xC0F);
  uint32_t tag = node.subscribe(kTs, {pa}, CLivePTPClient::kTypeSubscribe, 2, 100);
  const auto bytes = pattern(6 * ptp::kPieceData, 6);
  for (uint32_t i : {0u, 1u, 3u, 5u}) piece(a, pa, bytes, i, tag);  // 2 and 4 lost on the way
  qztest::drain_seen(a);
  run(2 * CLivePTPClient::kStepMs);
  auto lists = of_type(qztest::drain_seen(a), 0x6005);
  ASSERT_FALSE(lists.empty());
  EXPECT_EQ(lists[0].downTag, tag);
}

TEST_F(LiveClientTest, SyncNoticesAreAnswered) {
  LoopbackUdp a, b, stranger;
  Peer* pa = addPeer(a, 0xC10);
  Peer* pb = addPeer(b, 0xC11);
  auto notice = [&](LoopbackUdp& from, Peer* p, uint32_t ts, uint32_t senderTag, uint32_t cc, uint8_t rtt,
                    uint32_t waitPs, uint32_t totalPs) {
    PttHead h;
    h.connectId = p->connectId;
    h.cc = cc;
    h.tsIdx = ts;
    h.downTag = senderTag;
    h.playIdx = 77;
    auto d = qztest::sync_active_datagram(h, waitPs, totalPs, rtt, 1, 0x1234, 9);
    qz_sock_addr addr = qztest::loopback_addr(from.port());
    client().proc_msg_ptp_client(d.data(), static_cast<int>(d.size()), addr);
  };
  auto acks = [&](LoopbackUdp& s) { return of_type(qztest::drain_seen(s), 0x6007); };

  // No task: the answer's result (non-zero) stops the sender.
  notice(a, pa, kTs, 555, pa->ownCertifyCode, 0, 0, 0);
  auto got = acks(a);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(be32(got[0].d, 48), kTs);
  EXPECT_EQ(got[0].downTag, 555u);
  EXPECT_EQ(got[0].playIdx, 77u);
  EXPECT_EQ(got[0].protocol, 0x7b73218cu);

  // A wrong code, or the right peer id from another address, is not answered.
  notice(a, pa, kTs, 555, pa->ownCertifyCode + 1, 0, 0, 0);
  EXPECT_TRUE(acks(a).empty());
  notice(stranger, pa, kTs, 555, pa->ownCertifyCode, 0, 0, 0);
  EXPECT_TRUE(acks(a).empty());
  EXPECT_TRUE(acks(stranger).empty());

  // With a subscription task: result 0 and the task's own tag as the client tag.
  uint32_t tag = node.subscribe(kTs, {pa}, CLivePTPClient::kTypeSubscribe, 1);
  ASSERT_NE(tag, 0u);
  notice(a, pa, kTs, 555, pa->ownCertifyCode, 3, 10, 40);
  got = acks(a);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(be32(got[0].d, 48), 0u);
  EXPECT_EQ(be32(got[0].d, 52), tag);
  EXPECT_EQ(got[0].downTag, 555u);
  EXPECT_EQ(CLivePTPClient::relayLevel(task()), 4);
  EXPECT_EQ(CLivePTPClient::connected(task()), 1);
  ASSERT_EQ(node.ready.notices().size(), 1u);
  notice(a, pa, kTs, 555, pa->ownCertifyCode, 3, 10, 40);
  EXPECT_EQ(node.ready.notices().size(), 1u) << "told once";

  // A linked peer the task does not know joins it as its hot peer.
  notice(b, pb, kTs, 556, pb->ownCertifyCode, 1, 0, 40);
  EXPECT_FALSE(acks(b).empty());
  EXPECT_EQ(task()->commPeers, 2);
  ASSERT_NE(task()->current, nullptr);
  EXPECT_EQ(task()->current->connectId, pb->connectId);
}

TEST_F(LiveClientTest, MalformedSyncNoticesAreDropped) {
  LoopbackUdp a;
  Peer* pa = addPeer(a, 0xC16);
  uint32_t tag = node.subscribe(kTs, {pa}, CLivePTPClient::kTypeSubscribe, 1);
  ASSERT_NE(tag, 0u);
  PttHead h;
  h.connectId = pa->connectId;
  h.cc = pa->ownCertifyCode;
  h.tsIdx = kTs;
  h.downTag = 5;
  const auto good = qztest::sync_active_datagram(h, 1, 50, 2, 0, 7, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> d;
  };
  std::vector<Case> cases;
  cases.push_back({"header only", std::vector<uint8_t>(good.begin(), good.begin() + 48)});
  cases.push_back({"cut before the times byte", qztest::sync_active_datagram(h, 1, 50, 2, 0, 7, 1, 56)});
  {
    auto d = good;
    qztest::put16(d, 46, 40);  // claims more body than was received
    cases.push_back({"body length past the datagram", d});
  }
  {
    auto d = good;
    qztest::put32(d, 4, 0x7b73218c);  // the other direction's id
    cases.push_back({"wrong protocol id", d});
  }
  {
    PttHead other = h;
    other.tsIdx = kTs + 9;
    other.cc ^= 1;
    cases.push_back({"wrong code for another segment", qztest::sync_active_datagram(other, 1, 50, 2, 0, 7, 1)});
  }
  const uint8_t levelBefore = CLivePTPClient::relayLevel(task());
  for (const Case& c : cases) {
    auto d = c.d;
    qz_sock_addr from = qztest::loopback_addr(a.port());
    client().proc_msg_ptp_client(d.data(), static_cast<int>(d.size()), from);
    EXPECT_TRUE(qztest::drain_seen(a).empty()) << c.name;
    EXPECT_EQ(CLivePTPClient::relayLevel(task()), levelBefore) << c.name;
    EXPECT_EQ(CLivePTPClient::connected(task()), 0) << c.name;
  }
  // The well-formed one is taken (a 57-byte one without the optional tail too).
  auto d = qztest::sync_active_datagram(h, 1, 50, 2, 0, 7, 1, 57);
  qz_sock_addr from = qztest::loopback_addr(a.port());
  client().proc_msg_ptp_client(d.data(), static_cast<int>(d.size()), from);
  EXPECT_FALSE(qztest::drain_seen(a).empty());
  EXPECT_EQ(CLivePTPClient::connected(task()), 1);
}

TEST_F(LiveClientTest, AddedSubscriberPeerBecomesTheHotPeer) {
  LoopbackUdp a, b;
  Peer* pa = addPeer(a, 0xC12);
  Peer* pb = addPeer(b, 0xC13);
  EXPECT_EQ(client().addSubscribeBk(kTs, 5, 1, 0, pa), 0u) << "no task";
  uint32_t tag = node.subscribe(kTs, {pa}, CLivePTPClient::kTypeSubscribe, 1);
  EXPECT_EQ(client().addSubscribeBk(kTs, 5, 1, 0, pb), tag);
  EXPECT_EQ(task()->commPeers, 2);
  ASSERT_NE(task()->current, nullptr);
  EXPECT_EQ(task()->current->connectId, pb->connectId);
  // A second subscription of a segment being fetched keeps its tag and takes the new peers.
  EXPECT_EQ(node.subscribe(kTs, {pb}, CLivePTPClient::kTypeSubscribe, 3), tag);
  EXPECT_EQ(task()->commPeers, 1);
  EXPECT_EQ(task()->common[0].connectId, pb->connectId);
}

// ---- pushed segments ----

TEST_F(LiveClientTest, ServerPeerPushesOnlyBeforeOrdinaryPieces) {
  LoopbackUdp up, a;
  Peer* server = addPeer(up, 0x5E0004, Peer::kKindServer);
  Peer* pa = addPeer(a, 0xC14);
  const auto bytes = ts_pattern(21, 7);  // three pieces
  // A common peer cannot push.
  piece(a, pa, bytes, 0, ptp::kPushTag);
  EXPECT_EQ(task(), nullptr);
  // A server peer can: the engine gives the object; the time-out is four durations in ms.
  node.task.down.pushDuration = 20;
  piece(up, server, bytes, 0, ptp::kPushTag);
  ASSERT_NE(task(), nullptr);
  EXPECT_EQ(task()->timeoutMs, P2PUtils::getDownTsTimeout(2000, 4));
  EXPECT_EQ(task()->timeoutMs, 8000u);
  EXPECT_EQ(task()->state, 1);
  piece(up, server, bytes, 1, ptp::kPushTag);
  piece(up, server, bytes, 2, ptp::kPushTag);
  tick();
  ASSERT_EQ(node.task.results().size(), 1u);
  EXPECT_TRUE(node.task.results()[0].ok);
  EXPECT_TRUE(node.task.results()[0].data == std::string(bytes.begin(), bytes.end()));

  // After ordinary pieces arrived, a push makes no task.
  uint32_t tag = node.download(kTs + 1, {pa}, CLivePTPClient::kTypeNow);
  tick();
  PttHead h;
  h.connectId = pa->connectId;
  h.cc = pa->ownCertifyCode;
  h.tsIdx = kTs + 1;
  h.downTag = tag;
  auto d = qztest::piece_datagram(h, 100, 1, 0, bytes.data(), 100);
  qz_sock_addr from = qztest::loopback_addr(a.port());
  client().proc_msg_ptp_client(d.data(), static_cast<int>(d.size()), from);
  ASSERT_NE(client().lastRecvTs, 0u);
  size_t asked = node.task.down.pushes.size();
  h.connectId = server->connectId;
  h.cc = server->ownCertifyCode;
  h.tsIdx = kTs + 2;
  h.downTag = ptp::kPushTag;
  d = qztest::piece_datagram(h, 100, 1, 0, bytes.data(), 100);
  from = qztest::loopback_addr(up.port());
  client().proc_msg_ptp_client(d.data(), static_cast<int>(d.size()), from);
  EXPECT_EQ(client().findTask(kTs + 2), nullptr);
  EXPECT_EQ(node.task.down.pushes.size(), asked);
}

// ---- the play subscriber ----

struct Handed {
  uint32_t tsIdx, len, total;
};
std::vector<Handed> g_handed;
int record_handed(uint32_t tsIdx, const unsigned char*, uint32_t len, uint32_t total, uint8_t, void*) {
  g_handed.push_back({tsIdx, len, total});
  return 1;
}

TEST_F(LiveClientTest, PlaySubscriberIsNeverHandedMoreThanTheSegmentHolds) {
  g_handed.clear();
  LoopbackUdp a;
  Peer* pa = addPeer(a, 0xC15);
  const auto bytes = pattern(2 * ptp::kPieceData + 100, 8);  // the last piece holds 100 bytes
  uint32_t tag = node.download(kTs, {pa}, CLivePTPClient::kTypeNow);
  EXPECT_TRUE(client().subscribe_data_from_proto(0, record_handed, nullptr));
  tick();
  piece(a, pa, bytes, 0, tag);
  piece(a, pa, bytes, 1, tag);
  run(200);
  ASSERT_FALSE(g_handed.empty());
  EXPECT_EQ(g_handed.back().len, 2 * ptp::kPieceData);
  EXPECT_EQ(client().playSubTs(), kTs);
  DownloadTask* t = task();
  piece(a, pa, bytes, 2, tag);
  // The whole prefix, once more than 100 ms after the last hand-over: the segment's length.
  FakeClock::set(FakeClock::now() + 200);
  client().TaskTryNext(t, FakeClock::now());
  ASSERT_FALSE(g_handed.empty());
  EXPECT_EQ(g_handed.back().len, bytes.size());
  for (const Handed& h : g_handed) EXPECT_LE(h.len, h.total);
}

// ---- how a task ends ----

TEST_F(LiveClientTest, CompletedTaskSendsTheEndNoticeToEachCommonPeerItUsed) {
  LoopbackUdp s[3];
  Peer* p[3];
  for (int i = 0; i < 3; ++i) p[i] = addPeer(s[i], 0xE000 + uint64_t(i));
  const auto bytes = ts_pattern(40, 3);  // 6 pieces
  uint32_t tag = node.download(kTs, {p[0], p[1], p[2]}, CLivePTPClient::kTypeNow);
  ASSERT_NE(tag, 0u);
  tick();
  for (auto& sock : s) qztest::drain_seen(sock);
  const uint32_t pieces = (uint32_t(bytes.size()) + ptp::kPieceData - 1) / ptp::kPieceData;
  for (uint32_t i = 0; i < pieces; ++i) piece(s[i % 3], p[i % 3], bytes, i, tag);
  run(100);
  EXPECT_EQ(task(), nullptr) << "the task did not finish";
  for (int i = 0; i < 3; ++i) {
    auto ends = of_type(qztest::drain_seen(s[i]), 4043);
    ASSERT_FALSE(ends.empty()) << "no end-of-download notice to common peer " << i;
    EXPECT_EQ(be32(ends[0].d, 52), kTs) << "peer " << i;
    EXPECT_EQ(be32(ends[0].d, 56), tag) << "peer " << i;
  }
}

TEST_F(LiveClientTest, EndedTaskReleasesItsSegmentObject) {
  enum End { kFinished, kFailed, kCleared };
  const struct {
    const char* name;
    End end;
  } cases[] = {{"finished", kFinished}, {"failed", kFailed}, {"cleared", kCleared}};
  uint32_t ts = kTs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackUdp a;
    Peer* pa = addPeer(a, 0xE100 + ts);
    const auto bytes = ts_pattern(20, ts);
    uint32_t tag = node.download(ts, {pa}, CLivePTPClient::kTypeNow);
    ASSERT_NE(tag, 0u);
    DownloadTask* t = client().findTask(ts);
    ASSERT_NE(t, nullptr);
    // The download engine's lock stays until the end, as the engine keeps its own.
    StorageObject* obj = t->object;
    const uint32_t hashV = t->objectHash;
    tick();
    if (c.end == kFinished) {
      const uint32_t pieces = (uint32_t(bytes.size()) + ptp::kPieceData - 1) / ptp::kPieceData;
      for (uint32_t i = 0; i < pieces; ++i) piece(a, pa, bytes, i, tag);
      run(100);
    } else if (c.end == kFailed) {
      run(60000);  // nothing ever comes: the task gives up
    } else {
      client().clearDownTask();
    }
    ASSERT_EQ(client().findTask(ts), nullptr) << "the task did not end";
    // The rig's download engine lets go of a finished or failed segment itself, of a
    // cleared one here; the client's own lock must be gone in every case.
    if (storage_object_alive(obj, hashV)) {
      EXPECT_EQ(obj->ownerBits & (1u << kStorageOwnerPtpClient), 0u) << "the ended task still locks its object";
      StorageObject* mine = obj;
      if (obj->ownerBits & (1u << kStorageOwnerCreator)) free_storage_object(mine, hashV, kStorageOwnerCreator, false);
    }
    for (int i = 0; i < StorageBase::kSegmentTtl + 1; ++i) node.storage.handle_timeout(nullptr);
    EXPECT_FALSE(storage_object_alive(obj, hashV)) << "a lock of the ended task keeps the object";
    ++ts;
  }
}

// A task counts as late only once it ran more than 1.5 s and at least a quarter of its
// segment's duration.
TEST_F(LiveClientTest, LateTaskNeedsBothItsConditions) {
  const struct {
    uint32_t durationTenths;
    uint64_t elapsedMs;
    bool late;
  } cases[] = {
      {20, 1000, false},   // a quarter passed, not 1.5 s
      {20, 1600, true},    // both
      {100, 1600, false},  // 1.5 s passed, not a quarter of 10 s
      {100, 2600, true},   // both
      {100, 1400, false},  // neither
  };
  uint32_t ts = kTs;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.durationTenths * 100 << " ms segment, " << c.elapsedMs << " ms on");
    LoopbackUdp a;
    Peer* pa = addPeer(a, 0xE200 + ts);
    ASSERT_NE(node.download(ts, {pa}, CLivePTPClient::kTypeNow, c.durationTenths), 0u);
    tick();  // starts it now
    const uint64_t start = FakeClock::now();
    FakeClock::set(start + c.elapsedMs);
    tick();
    ASSERT_NE(client().findTask(ts), nullptr) << "the task ended before it could be late";
    EXPECT_EQ(client().lateTasks, c.late ? 1 : 0);
    client().clearDownTask();
    tick();
    ++ts;
  }
}

// ---- "twc" ----

TEST(LiveClientSetting, TwcTable) {
  struct Case {
    const char* text;
    uint8_t want[6];
  } cases[] = {
      {"3,5,6,30,90,4", {3, 5, 6, 30, 90, 4}},
      {"3,5,6,30,90", {2, 4, 5, 20, 80, 2}},          // five numbers: nothing changes
      {"9,5,6,30,90,4", {2, 5, 6, 30, 90, 4}},        // out of range: the default, no clamping
      {"0,0,9,4,101,11", {2, 4, 5, 20, 80, 2}},       // every value out of range
      {"1,8,8,80,100,", {1, 8, 8, 80, 100, 2}},       // an empty last number: its default
      {" 0x4,\t0x8,1,5,10,10", {4, 8, 1, 5, 10, 10}},  // hexadecimal, blanks and tabs
      {"", {2, 4, 5, 20, 80, 2}},
  };
  for (const Case& c : cases) {
    CLivePTPClient::resetPttclientParam();
    CLivePTPClient::set_live_pttclient_param(c.text);
    LivePttClientParam p = CLivePTPClient::pttclientParam();
    uint8_t got[6] = {p.noAnswerFactor, p.maxUpRequests, p.maxTurns, p.twcReserved, p.upSkipPercent, p.upSkipSteps};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], c.want[i]) << "\"" << c.text << "\" position " << i + 1;
  }
  CLivePTPClient::resetPttclientParam();
}

}  // namespace
