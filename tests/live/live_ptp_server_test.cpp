// The live piece server driven by hand on the fake clock: a relay node fetches a segment
// from a stand-in server peer (a loopback socket) as a relaying download and pushes it to a
// subscriber (another socket) while it arrives: sync notices before the first piece,
// pieces as they come, gap pieces at once, zero pieces held back, acknowledgements that
// stop or retag the pushes, and how long a segment stays.
#include "live/live_ptp_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "live/live_ptp_client.h"
#include "p2p/ptp_defs.h"
#include "tests/live/support/live_harness.h"
#include "tests/live/support/live_ptp_node.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::be16;
using qztest::be32;
using qztest::FakeClock;
using qztest::LivePtpNode;
using qztest::LoopbackUdp;
using qztest::PttHead;
using qztest::Seen;

constexpr uint32_t kTs = 60;
constexpr uint32_t kSubTag = 900;
constexpr uint32_t kSubSeq = 50;
constexpr uint32_t kAskTs = 0xABCD;

std::vector<uint8_t> pattern(uint32_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(1 + (i * 13 + seed) % 241);
  return v;
}

class LiveServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not a TS channel: the test segments skip the format check of a finished download.
    relay.task.m_solutionType = 0;
    ASSERT_TRUE(relay.open(qztest::test_base_port(3), 50));
    upPeer = relay.links.add(0x5E0F, qztest::loopback_addr(up.port()), Peer::kKindServer);
    upPeer->remoteCertifyCode = 0x7711;
    subPeer = relay.links.add(0xC5B, qztest::loopback_addr(sub.port()), Peer::kKindCommon);
    subPeer->remoteCertifyCode = 0x7722;
  }
  CLivePTPServer& server() { return relay.server(); }
  ResDataTask* seg() { return server().findSegment(kTs); }
  void serverTick() { server().handle_timeout(nullptr); }
  // Server ticks for `ms` of fake time.
  void serve(uint64_t ms) { qztest::run_fake_ms(ms, CPTPServer::kTickMs, [&] { serverTick(); }); }
  // The relay's download of the segment, relayed, and the subscriber taken on.
  void startRelay(bool withSubscriber = true) {
    relayTag = relay.subscribe(kTs, {upPeer}, CLivePTPClient::kTypeBest, 1);
    ASSERT_NE(relayTag, 0u);
    relay.client().handle_timeout(nullptr);  // the task starts: the server peer is asked
    qztest::drain_seen(up);
    if (withSubscriber) {
      ASSERT_TRUE(server().notifySubscriber(kTs, kSubTag, kSubSeq, kAskTs, subPeer));
    }
  }
  // Piece i of `bytes` reaching the relay from the server peer.
  void arrive(const std::vector<uint8_t>& bytes, uint32_t i) {
    qztest::deliver_piece(relay.client(), up.port(), upPeer, bytes, i, kTs, relayTag);
  }
  // The subscriber's datagrams of one code.
  std::vector<Seen> received(uint32_t code) {
    std::vector<Seen> out;
    for (Seen& s : qztest::drain_seen(sub))
      if (s.type == code) out.push_back(std::move(s));
    return out;
  }
  static std::vector<uint32_t> indexes(const std::vector<Seen>& pieces) {
    std::vector<uint32_t> out;
    for (const Seen& s : pieces) out.push_back(be32(s.d, 60));
    return out;
  }
  void ack(uint32_t result, uint32_t clientTag, uint32_t tag = kSubTag) {
    PttHead h;
    h.connectId = subPeer->connectId;
    h.cc = subPeer->ownCertifyCode;
    h.tsIdx = kTs;
    h.downTag = tag;
    auto d = qztest::sync_ack_datagram(h, result, clientTag, 0x4242);
    qz_sock_addr from = qztest::loopback_addr(sub.port());
    server().proc_msg_ptp_server(d.data(), static_cast<int>(d.size()), from);
  }

  FakeClock clock;
  LivePtpNode relay{0x2E1A00000000000AULL, 17};
  LoopbackUdp up, sub;
  Peer* upPeer = nullptr;
  Peer* subPeer = nullptr;
  uint32_t relayTag = 0;
};

TEST_F(LiveServerTest, PieceImagesForPushing) {
  const struct {
    uint32_t size, pieces;
    bool ok;
  } cases[] = {
      {1328, 1, true},
      {1329, 2, true},
      {20u << 20, 15792, true},
      {(20u << 20) + 1, 15792, false},  // above 20 MiB: not served by push
      {1329, 1, false},                 // not the client's piece count
  };
  uint32_t ts = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    int made = server().sync_ts_data_create(ts, c.pieces, c.size, 2000, nullptr, 1, 2);
    EXPECT_EQ(made, c.ok ? 1 : 0);
    ResDataTask* res = server().findSegment(ts);
    if (!c.ok) {
      EXPECT_EQ(res, nullptr);
      continue;
    }
    ASSERT_NE(res, nullptr);
    ASSERT_EQ(res->pieceCount, c.pieces);
    uint32_t lastData = c.size - (c.pieces - 1) * ptp::kPieceData;
    for (uint32_t i : {0u, c.pieces - 1}) {
      const uint8_t* img = res->getPiece(i);
      std::vector<uint8_t> head(img, img + 72);
      EXPECT_EQ(be32(head, 4), 0x72fe72d5u);
      EXPECT_EQ(be32(head, 32), ts);
      EXPECT_EQ(be16(head, 46), (i + 1 < c.pieces ? ptp::kPieceData : lastData) + 24) << i;
      EXPECT_EQ(be32(head, 48), c.size);
      EXPECT_EQ(be32(head, 52), c.pieces);
      EXPECT_EQ(be32(head, 60), i);
    }
    EXPECT_EQ(CLivePTPServer::segState(res), CLivePTPServer::kArriving);
    ++ts;
  }
  EXPECT_EQ(server().syncDataTasks, 3u);
}

TEST_F(LiveServerTest, SubscriberTakenOnBeforeTheFirstPieceGetsASyncNoticeEvery200Ms) {
  startRelay();
  serve(1000);
  auto notices = received(0x6006);
  ASSERT_EQ(notices.size(), 6u) << "one at once, then one per 200 ms";
  for (size_t i = 0; i < notices.size(); ++i) {
    const Seen& n = notices[i];
    EXPECT_EQ(n.protocol, 0x72fe72d5u);
    EXPECT_EQ(n.connectId, relay.connectId);
    EXPECT_EQ(n.cc, subPeer->remoteCertifyCode);
    EXPECT_EQ(n.tsIdx, kTs);
    EXPECT_EQ(n.downTag, kSubTag);
    EXPECT_EQ(n.playIdx, 17u) << "the channel's own id";
    EXPECT_EQ(be32(n.d, 48), 0u);  // waiting pieces
    EXPECT_EQ(be32(n.d, 52), 0u);  // the total is not known yet
    EXPECT_EQ(n.d.at(56), 1) << "the relay level";
    EXPECT_EQ(n.d.at(57), i) << "sync notices counted";
    EXPECT_EQ(be32(n.d, 58), kAskTs);
    EXPECT_EQ(be32(n.d, 62), 1u) << "the subscriber's serial";
  }
  EXPECT_EQ(server().syncPeerTasks, 1u);
  // The same subscriber again: nothing new.
  EXPECT_TRUE(server().notifySubscriber(kTs, kSubTag, kSubSeq, kAskTs, subPeer));
  EXPECT_EQ(server().subscribers(seg()), 1u);
  EXPECT_TRUE(received(0x6006).empty());
}

TEST_F(LiveServerTest, PiecesArePushedAsTheyArriveAndAGapPieceAtOnce) {
  startRelay();
  received(0x6006);
  const auto bytes = pattern(8 * ptp::kPieceData + 77, 1);  // 9 pieces
  for (uint32_t i : {0u, 1u, 2u, 5u}) arrive(bytes, i);
  serve(40);
  auto pieces = received(0x6001);
  EXPECT_EQ(indexes(pieces), (std::vector<uint32_t>{0, 1, 2, 5})) << "3 and 4 have not arrived";
  for (const Seen& p : pieces) {
    EXPECT_EQ(p.downTag, kSubTag);
    EXPECT_EQ(p.seq, kSubSeq) << "the subscriber's message sequence";
    EXPECT_EQ(be32(p.d, 56), kAskTs) << "its ask time stamp echoed";
    uint32_t i = be32(p.d, 60);
    EXPECT_EQ(0, std::memcmp(p.d.data() + 72, bytes.data() + size_t(i) * ptp::kPieceData, p.d.size() - 72));
  }
  // 3 fills a gap below the highest piece: pushed as it is saved, without a tick.
  arrive(bytes, 3);
  EXPECT_EQ(indexes(received(0x6001)), std::vector<uint32_t>{3});
  for (uint32_t i : {4u, 6u, 7u, 8u}) arrive(bytes, i);
  serve(40);
  EXPECT_EQ(indexes(received(0x6001)), (std::vector<uint32_t>{4, 6, 7, 8}));
  ResDataTask* res = seg();
  EXPECT_EQ(CLivePTPServer::segSaved(res), 9u);
  EXPECT_EQ(CLivePTPServer::segPrefix(res), 9u);
}

TEST_F(LiveServerTest, PieceWhoseFirst256BytesAreZeroIsNotSent) {
  startRelay();
  received(0x6006);
  auto bytes = pattern(2 * ptp::kPieceData + 100, 2);  // the last piece holds 100 bytes
  std::memset(bytes.data() + ptp::kPieceData, 0, 256);
  std::memset(bytes.data() + 2 * ptp::kPieceData, 0, 100);  // too short to be judged: sent
  for (uint32_t i = 0; i < 3; ++i) arrive(bytes, i);
  serve(40);
  EXPECT_EQ(indexes(received(0x6001)), (std::vector<uint32_t>{0, 2}));
}

TEST_F(LiveServerTest, AcknowledgementsRetagOrStopThePushes) {
  startRelay();
  received(0x6006);
  const auto bytes = pattern(6 * ptp::kPieceData, 3);
  arrive(bytes, 0);
  serve(20);
  EXPECT_EQ(received(0x6001).size(), 1u);
  // A wrong code changes nothing.
  PttHead h;
  h.connectId = subPeer->connectId;
  h.cc = subPeer->ownCertifyCode + 1;
  h.tsIdx = kTs;
  h.downTag = kSubTag;
  auto bad = qztest::sync_ack_datagram(h, 0, 901, 1);
  qz_sock_addr from = qztest::loopback_addr(sub.port());
  server().proc_msg_ptp_server(bad.data(), static_cast<int>(bad.size()), from);
  EXPECT_EQ(server().clientTagChanges, 0u);
  // The subscriber's task has another tag: the pushes take it.
  ack(0, 901);
  EXPECT_EQ(server().clientTagChanges, 1u);
  arrive(bytes, 1);
  serve(20);
  auto pieces = received(0x6001);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].downTag, 901u);
  // A refusal (the subscriber holds no task for it) ends the pushes on the next pass.
  ack(59, 1200, 901);
  serve(8);
  EXPECT_EQ(server().subscribers(seg()), 0u);
  for (uint32_t i = 2; i < 6; ++i) arrive(bytes, i);
  serve(40);
  EXPECT_TRUE(received(0x6001).empty());
}

TEST_F(LiveServerTest, MalformedAcknowledgementsAreDropped) {
  startRelay();
  PttHead h;
  h.connectId = subPeer->connectId;
  h.cc = subPeer->ownCertifyCode;
  h.tsIdx = kTs;
  h.downTag = kSubTag;
  const auto good = qztest::sync_ack_datagram(h, 3, 0, 1);  // a refusal, were it taken
  std::vector<std::vector<uint8_t>> cases;
  cases.emplace_back(good.begin(), good.begin() + 59);  // one byte short
  {
    auto d = good;
    qztest::put16(d, 46, 13);
    cases.push_back(d);  // body length past the datagram
  }
  {
    auto d = good;
    qztest::put32(d, 4, 0x72fe72d5);
    cases.push_back(d);  // the other direction's id
  }
  {
    PttHead other = h;
    other.downTag = kSubTag + 1;
    cases.push_back(qztest::sync_ack_datagram(other, 3, 0, 1));  // no send task under that tag
  }
  {
    PttHead other = h;
    other.connectId ^= 0x100;
    cases.push_back(qztest::sync_ack_datagram(other, 3, 0, 1));  // another peer
  }
  for (auto& d : cases) {
    qz_sock_addr from = qztest::loopback_addr(sub.port());
    server().proc_msg_ptp_server(d.data(), static_cast<int>(d.size()), from);
  }
  serve(8);
  EXPECT_EQ(server().subscribers(seg()), 1u) << "the subscriber is still served";
  auto d = good;
  qz_sock_addr from = qztest::loopback_addr(sub.port());
  server().proc_msg_ptp_server(d.data(), static_cast<int>(d.size()), from);
  serve(8);
  EXPECT_EQ(server().subscribers(seg()), 0u);
}

TEST_F(LiveServerTest, SegmentThatEndedShortIsNotServed) {
  startRelay();
  received(0x6006);
  const auto bytes = pattern(4 * ptp::kPieceData, 4);
  arrive(bytes, 0);
  serve(20);
  received(0x6001);
  server().sync_ts_data_finish(kTs, 1101);
  EXPECT_EQ(CLivePTPServer::segState(seg()), CLivePTPServer::kEndedShort);
  serve(8);
  EXPECT_EQ(server().subscribers(seg()), 0u);
  EXPECT_TRUE(received(0x6001).empty());
}

TEST_F(LiveServerTest, FinishedSegmentStaysFor1000PassesAfterItsLastPiece) {
  startRelay(false);
  const auto bytes = pattern(2 * ptp::kPieceData, 5);
  arrive(bytes, 0);
  serve(400);  // still arriving: kept whatever the time
  arrive(bytes, 1);
  relay.client().handle_timeout(nullptr);  // the client finishes, the server is told
  ASSERT_EQ(CLivePTPServer::segState(seg()), CLivePTPServer::kArrived);
  for (int i = 0; i < 1000; ++i) serverTick();
  EXPECT_NE(seg(), nullptr);
  serverTick();
  EXPECT_EQ(seg(), nullptr);
}

TEST_F(LiveServerTest, CompleteSegmentIsServedWholeThenTheSubscriberEnds) {
  startRelay();
  received(0x6006);
  const auto bytes = pattern(20 * ptp::kPieceData, 6);
  for (uint32_t i = 0; i < 20; ++i) arrive(bytes, i);
  relay.client().handle_timeout(nullptr);
  ASSERT_EQ(CLivePTPServer::segState(seg()), CLivePTPServer::kArrived);
  serve(100);
  auto got = indexes(received(0x6001));
  std::vector<uint32_t> want(20);
  for (uint32_t i = 0; i < 20; ++i) want[i] = i;
  EXPECT_EQ(got, want);
  // Ended 4000 ms after the last piece went out.
  serve(3900);
  EXPECT_EQ(server().subscribers(seg()), 1u);
  serve(200);
  EXPECT_EQ(server().subscribers(seg()), 0u);
}

}  // namespace
