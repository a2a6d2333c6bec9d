// The transfer coordinator: download tags, the request checks, and the statistics of
// finished downloads and sends with their one-minute windows.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "engine/object_value.h"
#include "p2p/one_min_window.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_trans_base.h"
#include "p2p/ptp_client.h"
#include "p2p/ptp_defs.h"
#include "p2p/storage_object.h"
#include "tests/p2p/support/ptp_hand.h"
#include "tests/p2p/support/test_tracker_kind.h"

namespace {

using qztest::HandNode;
using qztest::LoopbackUdp;

// Reaches the tag counter so the wrap can be shown without 10^8 calls.
class TagTrans : public qztest::TestPeerTrans {
 public:
  // Sets the counter directly; the next incAndGetTag call steps on from this value.
  void setCounter(uint32_t v) { tagCounter_ = v; }
  uint32_t counter() const { return tagCounter_; }
};

TEST(PeerTrans, TagsCountFromARandomStartSkipThePushMarkerAndWrap) {
  std::set<uint32_t> starts;
  for (int i = 0; i < 40; ++i) {
    // Reseeding on each pass would make all 40 starts equal if they came from rand(). More than 10
    // distinct values out of 100 rules that out.
    srand(3);  // the seeded generator does not decide the start
    TagTrans t;
    t.initialize_base(nullptr, nullptr, nullptr);
    EXPECT_GE(t.counter(), 1u);
    EXPECT_LE(t.counter(), 100u);
    starts.insert(t.counter());
  }
  EXPECT_GT(starts.size(), 10u);
  TagTrans t;
  struct Row {
    uint32_t from, next;
  } rows[] = {{1, 2}, {99999997, 99999998}, {99999998, 100000000}, {100000000, 1}, {100000001, 1}};
  // From 99999998 the step skips 99999999 and lands on 100000000. From there, or from a value
  // already beyond it, the count goes back to 1, so 0 is not handed out in these cases.
  for (const Row& r : rows) {
    t.setCounter(r.from);
    EXPECT_EQ(t.incAndGetTag(), r.next) << r.from;
  }
}

TEST(PeerTrans, OneMinuteWindow) {
  OneMinWindow w;
  // Each value gets its own bucket. There is no shift after the last one, so all six are still
  // held and 1 + 2 + ... + 6 = 21.
  for (uint32_t i = 1; i <= 6; ++i) {
    w.add(i);
    if (i < 6) w.shift();
  }
  EXPECT_EQ(w.sum, 21u);
  w.shift();
  EXPECT_EQ(w.sum, 20u) << "the oldest bucket (1) left";
  // Six shifts push out every bucket, and the sum has to fall with them: it is kept as a separate
  // field and could drift from the buckets.
  for (int i = 0; i < 6; ++i) w.shift();
  EXPECT_EQ(w.sum, 0u);
  for (uint32_t b : w.buckets) EXPECT_EQ(b, 0u);
}

class PeerTransStats : public ::testing::Test {
 public:
  // The smoothed figures are static and outlive a coordinator, so without this reset one test's
  // rates would leak into the next.
  void SetUp() override { CPeerTransBase::resetSmoothed(); }
  CPeerTransBase& trans() { return hand.node.trans; }
  // A finished download of `len` bytes; the object is made for it and handed over.
  void recv(uint32_t result, uint32_t len, uint16_t usedMs, uint8_t upPct, bool withUp, int commons, uint8_t kind = 1) {
    uint8_t hash[20] = {1};
    StorageObject* obj = create_storage_object(hash, hash, kStorageOwnerPtpClient, 10);
    // A new index for each download also gives a new tag in the call below, so no two results look
    // like repeats.
    obj->tsIdx = ++ts;
    obj->resType = 2;
    obj->data = new CObjectValue();
    obj->data->setLength(len, true);
    DownResultDetail d;
    std::memset(&d, 0, sizeof d);
    d.object = obj;
    // Rounds up to whole pieces of 1328 bytes: 12000 bytes give (12000 + 1327) / 1328 = 10, and
    // exactly 1328 bytes give 1.
    d.pieceCount = static_cast<int32_t>((len + 1327) / 1328);
    d.newPieces = d.pieceCount;
    d.usedMs = usedMs;
    d.upPct = upPct;
    d.kind = kind;
    d.upPeer = withUp ? up : nullptr;
    d.upRtt = 40;
    // Each entry names the same peer, with 10 pieces asked and 5 delivered. The 30 turns up later
    // as that peer's capacityHint.
    for (int i = 0; i < commons; ++i) d.commonResult[i] = {peer, 30, 1, 50, 10, 5};
    d.peersUsed = static_cast<uint8_t>(commons);
    // The call takes the object out of the detail record and nulls the field there, so later steps
    // must use obj.
    trans().notifyRecvResult(100 + ts, result, &d);
    EXPECT_EQ(d.object, nullptr) << "handed to the channel";
    free_storage_object(obj, obj->hashV, kStorageOwnerPtpClient, false);
  }

  // Members are initialised in the order they are declared. The node and both sockets must come
  // before the two peers, whose initialisers use them.
  HandNode hand;
  LoopbackUdp upSock, peerSock;
  Peer* up = hand.addPeer(upSock, 0x5EED, Peer::kKindServer);
  Peer* peer = hand.addPeer(peerSock, 0xBEEF);
  uint32_t ts = 0;
};

TEST_F(PeerTransStats, FreshCoordinatorFigures) {
  char buf[512];
  uint32_t n = trans().build_logsrv_log(buf, sizeof buf);
  ASSERT_GT(n, 0u);
  EXPECT_STREQ(buf, "TRt:[0,0,0],PRt:[0,0,0],SND:[0,0,0],Lost:[0,0,0,0],CDN:[0,0,0,0,0,0,0],Nat:[0,0,0,0,0,0,0];");
  // A buffer that is too small gives length 0 and an empty string, not a cut-off line. genQelLog
  // has its own limit: 65 bytes are accepted and 64 are not.
  EXPECT_EQ(trans().build_logsrv_log(buf, 63), 0u);
  EXPECT_STREQ(buf, "");
  EXPECT_GT(trans().genQelLog(buf, 65), 0u);
  EXPECT_EQ(trans().genQelLog(buf, 64), 0u);
  // The outputs start at 9 to show that an empty minute writes zeros to them.
  uint8_t lost = 9;
  uint32_t rate = 9;
  EXPECT_EQ(trans().getQosOneMin(lost, rate), 0u);
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(rate, 0u);
  uint16_t sends = 9;
  EXPECT_EQ(trans().getSendMetricOneMin(sends), 0);
  EXPECT_EQ(sends, 0);
}

TEST_F(PeerTransStats, DownloadsAndTheirFigures) {
  // 12000 bytes over the assumed 12000 ms make 1 byte per ms. The peer's capacityHint of 40 is the
  // upRtt set in recv.
  recv(0, 12000, 0, 100, true, 0);  // 0 ms counts as 12000: rate 1
  EXPECT_EQ(trans().recentUsed[0], 12000u);
  EXPECT_EQ(trans().lastServerRate, 1u);
  EXPECT_EQ(up->speedFigure, 1u);
  EXPECT_EQ(up->capacityHint, 40);
  // Drops the rate of 1 from the smoothed value, so that the next sample, 1000, becomes its
  // starting point. The one-minute window isn't touched and still holds that first download.
  CPeerTransBase::resetSmoothed();
  recv(0, 1000 * 100, 100, 100, true, 0);  // 1000 bytes per ms
  recv(0, 2000 * 100, 100, 100, true, 0);  // 2000
  EXPECT_EQ(CPeerTransBase::smoothed().rate, 1050u) << "(19 x 1000 + 2000) / 20";
  uint8_t lost = 0;
  uint32_t rate = 0;
  EXPECT_EQ(trans().getQosOneMin(lost, rate), 3u);
  // The mean of the three rates in bytes per second: 3001 * 1000 / 3 = 1000333 in whole numbers.
  EXPECT_EQ(rate, (1 + 1000 + 2000) * 1000u / 3);
  // Ten received, the up peer's share summing to 700: TRt [3,10,30].
  for (int i = 0; i < 7; ++i) recv(0, 1328, 10, 100, true, 0);
  // Setting the sum by hand gives round figures. Ten downloads at 100 percent make 1000, of which
  // 700 came from the up peer; the other 300 are worth 3 downloads, or 30 percent.
  trans().upShare = 700;
  EXPECT_EQ(trans().received, 10u);
  char buf[512];
  ASSERT_GT(trans().build_logsrv_log(buf, sizeof buf), 0u);
  EXPECT_EQ(std::string(buf).substr(0, 15), "TRt:[3,10,30],P");
  // A failure with common peers: their own rate is measured from what they delivered.
  recv(ptp::kResultTimeout, 1328, 10, 0, false, 1, 3);
  EXPECT_EQ(trans().failed, 1u);
  EXPECT_EQ(trans().failWindow.sum, 1u);
  EXPECT_EQ(peer->ownRate, 50) << "5 of 10 asked";
  EXPECT_EQ(peer->capacityHint, 30);
  EXPECT_EQ(trans().kind3, 1u);
  // A result that lists a common peer creates a record for it, even though the download itself
  // failed.
  PeerTransV* rec = trans().find_peer(peer->connectId);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->results, 1u);
  // The minute moves on: windows of the 10 s tick empty after six shifts, the counters stay.
  for (int i = 0; i < 6; ++i) trans().onMetricTimer();
  EXPECT_EQ(trans().recvWindow.sum, 0u);
  EXPECT_EQ(trans().directWindow.sum, 0u);
  // The failure isn't in this sum: it went to failWindow, which leaves the ten successes. Two
  // timers drive the windows, and calling onMetricTimer alone does not age this one.
  EXPECT_EQ(trans().okWindow.sum, 10u) << "shifted by the owner's metric period only";
  for (int i = 0; i < 6; ++i) trans().metricTimer();
  EXPECT_EQ(trans().okWindow.sum, 0u);
  EXPECT_EQ(trans().received, 10u);
}

TEST_F(PeerTransStats, SendsAndTheirFigures) {
  trans().notifySendResult(peer, 0, 5, 30, 20, 100, 0, 0);  // ended by the server
  trans().notifySendResult(peer, 0, 6, 10, 20, 50, 60, 0);  // ended by the requester's 4043
  // A send without a peer still counts as a send, but adds no pieces and no share and creates no
  // peer record.
  trans().notifySendResult(nullptr, 1, 7, 0, 0, 0, 0, 0);   // the peer was gone
  EXPECT_EQ(trans().sends, 3u);
  EXPECT_EQ(trans().validWindow.sum, 60u);
  // Both real sends brought 20 pieces, and their shares of 100 and 50 add up to 150. The peer's
  // own record reaches the same 150 over 2 results.
  EXPECT_EQ(trans().sentPiecesWindow.sum, 40u);
  EXPECT_EQ(trans().sentPctSum, 150u);
  uint16_t sends = 0;
  EXPECT_EQ(trans().getSendMetricOneMin(sends), 60);
  EXPECT_EQ(sends, 3);
  PeerTransV* rec = trans().find_peer(peer->connectId);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->shareSum, 150u);
  EXPECT_EQ(rec->results, 2u);
  // A record whose peer went away is dropped when met.
  hand.node.links.remove(peer->connectId);
  // The record is gone from the links, so the pointer must not be used again. The lookup below
  // therefore spells out the connect ID.
  peer = nullptr;
  EXPECT_EQ(trans().find_peer(0xBEEF), nullptr);
  // The count has to be read after the lookup, because it is the lookup that drops the stale
  // record.
  EXPECT_EQ(trans().peerRecordCount(), 0);
}

TEST_F(PeerTransStats, RequestsNeedTheLinkCodeAndANewSequence) {
  // Gives the node segment 3, the one that every request below asks for.
  hand.node.putSegment(3, qztest::test_pattern(1328, 3));
  uint8_t buf[512];
  uint8_t hash[20] = {9};
  // Builds a request as the peer would send it and passes it to proc_msg from the peer's own
  // address, so only the code and the sequence number differ between calls.
  auto request = [&](uint32_t cc, uint32_t seq) {
    uint32_t len = CP2PMsgHeader::MsgRequest::craft(buf, sizeof buf, peer->connectId, cc, seq, 0, 2, hash, 3, 3000, 41,
                                                    0, 0, 0, 0, 0, 7, nullptr, 0, nullptr, 0);
    CP2PMsgHeader::cleanOrd(buf, len);
    qz_sock_addr from = hand.addrOf(peerSock);
    trans().proc_msg(buf, static_cast<int>(len), from);
  };
  // Flipping the lowest bit gives a code that is sure to differ from the right one, whatever value
  // was drawn.
  request(peer->ownCertifyCode ^ 1, 10);
  EXPECT_EQ(trans().getServer()->requests, 0) << "wrong code";
  EXPECT_EQ(hand.node.links.fresh, 0u);
  // The same sequence 10 is accepted now, so the refused request did not use it up. The code has
  // to be checked before the sequence is recorded; otherwise a message with a wrong code could
  // block a genuine one.
  request(peer->ownCertifyCode, 10);
  EXPECT_EQ(trans().getServer()->requests, 1);
  EXPECT_EQ(hand.node.links.fresh, 1u);
  request(peer->ownCertifyCode, 10);
  EXPECT_EQ(trans().getServer()->requests, 1) << "repeated sequence";
  // The next higher number passes again, so the repeat was dropped without closing the link.
  request(peer->ownCertifyCode, 11);
  EXPECT_EQ(trans().getServer()->requests, 2);
}

TEST_F(PeerTransStats, LiveIndexObjectsAndSegmentZeroAreNotDownloaded) {
  hand.node.task.m_taskType = 1;
  uint8_t hash[20] = {4};
  for (uint8_t type : {1, 3, 5}) {
    StorageObject* obj = create_storage_object(hash, hash, kStorageOwnerCreator, 10);
    obj->resType = type;
    // A non-zero index makes sure that the type alone causes the first refusal. The second call
    // swaps this round: type 2 with index 0.
    obj->tsIdx = 4;
    Peer* peers[2] = {peer, nullptr};
    EXPECT_EQ(trans().startDownloadFile(obj, peers, 0, 1, 1), 0) << int(type);
    obj->resType = 2;
    obj->tsIdx = 0;
    EXPECT_EQ(trans().startDownloadFile(obj, peers, 0, 1, 1), 0);
    // A refused start leaves the object with its creator, so the test frees it under the same
    // owner it was created with.
    free_storage_object(obj, obj->hashV, kStorageOwnerCreator, true);
  }
  EXPECT_EQ(trans().getClient()->taskCount(), 0u);
}

}  // namespace

namespace {

TEST_F(PeerTransStats, CdnBlocksCountAsDownloadsWithoutPeerShare) {
  // Each block counts as one download with a full 100 for the upper share, even the one that took
  // 0 ms. Two blocks give 200 in both windows, which leaves nothing to credit to common peers.
  trans().countCdnBlock(500);
  trans().countCdnBlock(0);
  EXPECT_EQ(trans().received, 2u);
  EXPECT_EQ(trans().recvWindow.sum, 200u);
  EXPECT_EQ(trans().upShareWindow.sum, 200u);
  EXPECT_EQ(trans().firstUsedMs, 500u);
  char buf[512];
  ASSERT_GT(trans().build_logsrv_log(buf, sizeof buf), 0u);
  EXPECT_EQ(std::string(buf).substr(0, 26), "TRt:[0,2,0],PRt:[0,2,0],SN") << "no share from common peers";
}

TEST_F(PeerTransStats, PreCloseWaitsForTheServerAndTheFetcher) {
  hand.node.putSegment(3, qztest::test_pattern(1328, 3));
  // Starts a send task for this peer. The values 3 and 9 come back in the finish message below,
  // which has to match the task to end it.
  ASSERT_TRUE(trans().getServer()->ProcMsg_DownRequest(peer, 3, 9, 0, 1, 0));
  // PreClose returns 0 for not yet and is meant to be called again. Its first call already stops
  // the client, while the running send is left to finish.
  EXPECT_EQ(trans().PreClose(), 0) << "a send task still runs";
  EXPECT_TRUE(trans().getClient()->stopped()) << "the client stops at once";
  trans().getServer()->ProcMsg_TaskFinish(peer->connectId, 3, 9, 0, 0);
  EXPECT_EQ(trans().PreClose(), 1);
  EXPECT_TRUE(trans().cdn.canUnload());
  EXPECT_EQ(trans().PreClose(), 1) << "repeatable";
}

}  // namespace

namespace {

// What goes out to serving peers: the code they expect, a fresh sequence, twice to each
// address, from the qel socket for a server peer.
TEST(PeerTransSends, RequestsCarryThePeersCodeAndGoTwiceToEachAddress) {
  qztest::RecordingComm comm(nullptr);
  // The 0xE3 given here is the connect ID that each outgoing datagram must carry, not the ID of
  // the peer it goes to.
  qztest::TestChanTask task(reinterpret_cast<const unsigned char*>("01234567890123456789"), 9, 0xE3);
  task.comm = &comm;
  qztest::TestPeerTrans trans;
  qztest::TestLinks links;
  trans.setPeerLinks(&links);
  trans.initialize_base(nullptr, &task, nullptr);
  qz_sock_addr two[2] = {{2, 4100, 0x7F000001}, {2, 4101, 0x7F000002}};
  Peer* server = links.add(0x5EED, two[0], Peer::kKindServer);
  // Built directly because this peer needs two addresses and links.add takes one. The links still
  // own it, and server2 only borrows the pointer.
  links.peers.push_back(std::make_unique<Peer>(0x5EEE, two, 2, Peer::kKindServer, nullptr, 0));
  Peer* server2 = links.peers.back().get();
  Peer* common = links.add(0xBEEF, two[0], Peer::kKindCommon);
  // Three different codes, so a message that carries another peer's code shows up at once.
  server->remoteCertifyCode = 111;
  server2->remoteCertifyCode = 222;
  common->remoteCertifyCode = 333;
  uint8_t hash[20] = {5};
  StorageObject* obj = create_storage_object(hash, hash, kStorageOwnerCreator, 10);
  obj->resType = 2;
  obj->tsIdx = 12;
  struct Row {
    Peer* peer;
    size_t datagrams;
    bool qel;
  } rows[] = {{server, 2, true}, {server2, 4, true}, {common, 2, false}};
  for (const Row& r : rows) {
    // Start empty for each peer, as the index checks at the end count from the first datagram.
    comm.sent.clear();
    uint32_t seq = trans.getPeerMsgSeq(r.peer);
    ASSERT_TRUE(trans.sendRequest(obj, r.peer, 3000, seq, 77, 0));
    ASSERT_TRUE(trans.sendRequestEx(obj, r.peer, 78, trans.getPeerMsgSeq(r.peer), 3000, 8, 0, 0, 50, 1));
    trans.sendDnldEnd(r.peer, 12, 77, 0, 90);
    // Three messages go out, each twice per address: 3 * 2 = 6 datagrams for a peer with one
    // address and 3 * 4 = 12 for server2.
    ASSERT_EQ(comm.sent.size(), 3 * r.datagrams);
    std::set<uint32_t> seqs;
    for (const auto& s : comm.sent) {
      // cleanOrd works in place, so it gets a copy and the recorded datagram stays as it was sent.
      std::vector<uint8_t> d = s.data;
      CP2PMsgHeader::cleanOrd(d.data(), static_cast<uint32_t>(d.size()));
      EXPECT_EQ(CP2PMsgHeader::parse_cc(d.data()), r.peer->remoteCertifyCode);
      EXPECT_EQ(CP2PMsgHeader::parse_connectid(d.data()), 0xE3u);
      EXPECT_EQ(s.qel, r.qel);
      seqs.insert(CP2PMsgHeader::parse_seq(d.data()));
    }
    // With 12 datagrams there must still be only 3 sequence numbers. If each copy had its own, the
    // receiver's check for repeats could not tell that it was a copy.
    EXPECT_EQ(seqs.size(), 3u) << "each message its own sequence, copies the same";
    EXPECT_EQ(comm.sent[0].msgId, 4041u);
    // The copies of one message lie next to each other, so for server2 the three messages start at
    // indexes 0, 4 and 8.
    EXPECT_EQ(comm.sent[r.datagrams].msgId, 4045u);
    EXPECT_EQ(comm.sent[2 * r.datagrams].msgId, 4043u);
  }
  free_storage_object(obj, obj->hashV, kStorageOwnerCreator, true);
  trans.stop_work();
}

}  // namespace
