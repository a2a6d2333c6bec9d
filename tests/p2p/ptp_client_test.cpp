// The piece client driven by hand on the fake clock: which pieces it takes, how a task
// ends, the peer scores and the two missing-piece lists. Pieces come from an encoder
// written from the layout table; what the client sends is read off plain sockets.
#include "p2p/ptp_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "engine/object_value.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/ptp_defs.h"
#include "p2p/ptp_server.h"
#include "p2p/ptt_retry_codec.h"
#include "tests/p2p/support/ptp_hand.h"

namespace {

using qztest::HandNode;
using qztest::LoopbackUdp;
using qztest::PieceFields;

// Drives one client node by hand: start() makes a download task and ticks it once so that its
// peers are asked, pieceOf() describes a piece that matches the task, and send() hands it to the
// client as a datagram from a chosen socket. Tests then read the task's fields, the client's
// counters or the datagrams that came back. They move time with clock.advance(), and time-outs,
// lateness and the result of a finished task are looked for after the next clientTick().
// getPeerCapacity() and getSliceFormatErrorNums() are static and are tested without a node.
class PtpClientTest : public ::testing::Test {
 public:
  // The two peers differ in kind, and several rules turn on that: peer is added with the default
  // kind and acts as the common peer, up is a server peer.
  void SetUp() override {
    peer = hand.addPeer(peerSock, 0xBEEF000000000001ULL);
    up = hand.addPeer(upSock, 0x5EED000000000001ULL, Peer::kKindServer);
  }
  CPTPClient& client() { return hand.node.trans.client; }
  // A task for a fresh segment from the peers, started by one tick (its requests drained).
  DownloadTask* start(const std::vector<Peer*>& from, uint32_t duration = 600) {
    // A new index for each call keeps one test's tasks apart. The first is 101, and the fixed
    // indexes 300 and 900 used below are well clear of it.
    uint32_t ts = ++nextTs;
    EXPECT_NE(hand.node.download(ts, from, 4, duration), 0u);
    hand.clientTick();
    HandNode::drain(peerSock);
    HandNode::drain(upSock);
    // Tests leave unfinished tasks in the list and call start() again, so they count on front()
    // being the task just added.
    return client().tasks().front();
  }
  // Addresses the piece with the sender's connect id and certify code and the task's own index and
  // tag, so it passes those checks unless a test alters a field afterwards. The geometry arguments
  // are taken as given, valid or not.
  PieceFields pieceOf(DownloadTask* t, Peer* from, uint32_t index, uint32_t count, uint32_t total, uint32_t len) {
    PieceFields s{from->connectId, from->ownCertifyCode, t->tsIdx, t->downTag, index, count, total, len};
    return s;
  }
  void send(LoopbackUdp& from, const PieceFields& s) { hand.toClient(from, qztest::craft_piece(s)); }

  // Declared before hand, so the fake clock exists when the node is built and outlives it.
  qztest::FakeMonoClock clock{1000000};
  HandNode hand;
  // strangerSock is not added as a peer, so what it sends comes from an address that belongs to
  // none.
  LoopbackUdp peerSock, upSock, strangerSock;
  Peer* peer = nullptr;
  Peer* up = nullptr;
  uint32_t nextTs = 100;
};

// One fresh task per row; each row sends one piece and names what must follow.
TEST_F(PtpClientTest, PieceValidityTable) {
  // The last four numbers are what the row adds: new pieces, then the three client counters. A row
  // of four zeros means the piece is dropped without being counted anywhere.
  struct Row {
    const char* what;
    std::function<void(PtpClientTest&, DownloadTask*)> act;
    uint32_t newPieces, lengthErrors, refused, stray;
  };
  // A full piece is 1328 bytes. The totals 0x1400000 and 0x13fffff both need 15792 such pieces, so
  // in those two rows only the limit on the total can make the difference. In the rows of 10
  // pieces, 12452 - 500 = 11952 is 9 times 1328, while 12453 - 500 = 11953 does not divide by 9,
  // so no piece size fits.
  const uint32_t kFull = ptp::kPieceData;
  std::vector<Row> rows = {
      {"full first piece",
       [&](PtpClientTest& f, DownloadTask* t) { f.send(peerSock, f.pieceOf(t, peer, 0, 2, 2 * kFull, kFull)); }, 1, 0, 0,
       0},
      {"1327-byte piece that is not the last",
       [&](PtpClientTest& f, DownloadTask* t) { f.send(peerSock, f.pieceOf(t, peer, 0, 2, 2 * kFull, kFull - 1)); }, 0, 1,
       0, 0},
      {"count 20481",
       [&](PtpClientTest& f, DownloadTask* t) { f.send(peerSock, f.pieceOf(t, peer, 0, 20481, 2 * kFull, kFull)); }, 0, 0,
       0, 0},
      {"total 0x1400000",
       [&](PtpClientTest& f, DownloadTask* t) { f.send(peerSock, f.pieceOf(t, peer, 0, 15792, 0x1400000, kFull)); }, 0, 0,
       0, 0},
      {"total 0x13fffff",
       [&](PtpClientTest& f, DownloadTask* t) { f.send(peerSock, f.pieceOf(t, peer, 0, 15792, 0x13fffff, kFull)); }, 1, 0,
       0, 0},
      {"index equal to the count",
       [&](PtpClientTest& f, DownloadTask* t) { f.send(peerSock, f.pieceOf(t, peer, 2, 2, 2 * kFull, kFull)); }, 0, 0, 0,
       0},
      {"data length 0", [&](PtpClientTest& f, DownloadTask* t) { f.send(peerSock, f.pieceOf(t, peer, 1, 2, kFull, 0)); },
       0, 0, 0, 0},
      {"first piece the last: 500 of 12452",
       [&](PtpClientTest& f, DownloadTask* t) { f.send(peerSock, f.pieceOf(t, peer, 9, 10, 12452, 500)); }, 1, 0, 0, 0},
      {"first piece the last: 500 of 12453",
       [&](PtpClientTest& f, DownloadTask* t) { f.send(peerSock, f.pieceOf(t, peer, 9, 10, 12453, 500)); }, 0, 0, 0, 0},
      {"wrong certify code",
       [&](PtpClientTest& f, DownloadTask* t) {
         PieceFields s = f.pieceOf(t, peer, 0, 2, 2 * kFull, kFull);
         s.cc ^= 1;
         f.send(peerSock, s);
       },
       0, 0, 1, 0},
      {"right code from a foreign address",
       [&](PtpClientTest& f, DownloadTask* t) { f.send(strangerSock, f.pieceOf(t, peer, 0, 2, 2 * kFull, kFull)); }, 0, 0,
       1, 0},
      {"unknown download tag",
       [&](PtpClientTest& f, DownloadTask* t) {
         PieceFields s = f.pieceOf(t, peer, 0, 2, 2 * kFull, kFull);
         s.downTag += 7;
         f.send(peerSock, s);
       },
       0, 0, 0, 1},
      {"cut below its body length",
       [&](PtpClientTest& f, DownloadTask* t) {
         auto d = qztest::craft_piece(f.pieceOf(t, peer, 0, 2, 2 * kFull, kFull));
         d.resize(d.size() - 10);
         f.hand.toClient(peerSock, d);
       },
       0, 0, 0, 0},
      {"40-byte datagram",
       [&](PtpClientTest& f, DownloadTask* t) {
         auto d = qztest::craft_piece(f.pieceOf(t, peer, 0, 2, 2 * kFull, kFull));
         d.resize(40);  // exactly 40 bytes on the heap: ASan sees any read of the header
         f.hand.toClient(peerSock, d);
       },
       0, 0, 0, 0},
      {"zero page from a common peer",
       [&](PtpClientTest& f, DownloadTask* t) {
         PieceFields s = f.pieceOf(t, peer, 0, 2, 2 * kFull, kFull);
         s.fill = 0;
         f.send(peerSock, s);
       },
       0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    DownloadTask* t = start({peer});
    // The counters belong to the client and run on from row to row, so only the differences are
    // compared. newPieces belongs to the fresh task and starts at 0.
    uint32_t len0 = client().lengthErrors, ref0 = client().refusedPieces, stray0 = client().strayPieces;
    r.act(*this, t);
    EXPECT_EQ(t->newPieces, r.newPieces) << r.what;
    EXPECT_EQ(client().lengthErrors - len0, r.lengthErrors) << r.what;
    EXPECT_EQ(client().refusedPieces - ref0, r.refused) << r.what;
    EXPECT_EQ(client().strayPieces - stray0, r.stray) << r.what;
    if (r.newPieces == 0) {
      EXPECT_EQ(t->pieceCount, 0u) << r.what << ": no geometry from a refused piece";
    }
  }
}

// A last piece may be short, so its own length does not give the piece size. It has to come from
// the rest: (12452 - 500) / 9 = 1328.
TEST_F(PtpClientTest, FirstPieceBeingTheLastFixesThePieceSize) {
  DownloadTask* t = start({peer});
  send(peerSock, pieceOf(t, peer, 9, 10, 12452, 500));
  EXPECT_EQ(t->pieceSize, ptp::kPieceData);
  EXPECT_EQ(t->pieceCount, 10u);
  EXPECT_EQ(t->totalLen, 12452u);
  // Piece 9 is in, but the search for gaps still starts at piece 0.
  EXPECT_EQ(t->nextMissing, 0u);
  for (uint32_t i = 0; i < 9; ++i) send(peerSock, pieceOf(t, peer, i, 10, 12452, ptp::kPieceData));
  EXPECT_EQ(t->state, 3) << "finished with the last missing piece";
  // The task is already in state 3 here, so this repeat must leave both counters at 10.
  send(peerSock, pieceOf(t, peer, 3, 10, 12452, ptp::kPieceData));
  EXPECT_EQ(t->newPieces, 10u) << "a repeat is accepted but not new";
  EXPECT_EQ(t->acceptedPieces, 10u) << "a finished task takes nothing more";
}

TEST_F(PtpClientTest, TheServerPeersGeometryOverrulesACommonPeersFirstPiece) {
  // Each row: a first piece (from the common peer or the server peer) fixes a geometry, then
  // the other sends the segment as it knows it. The server peer's segment is the one kept.
  const uint32_t kFull = ptp::kPieceData;
  struct Row {
    const char* what;
    bool commonFirst;
    uint32_t commonCount;  // the common peer's claim: pieces of a full 1328 bytes
    bool commonLeaves;
  };
  const Row rows[] = {
      {"control: the common peer agrees, first", true, 2, false},
      {"control: the common peer agrees, second", false, 2, false},
      {"the common peer's first piece claims three pieces", true, 3, true},
      {"the common peer claims three after the server peer", false, 3, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Set again for each row, because a row in which the common peer leaves takes the rate down to
    // 0.
    peer->ownRate = 90;
    DownloadTask* t = start({up, peer});
    auto fromCommon = [&] {
      PieceFields c = pieceOf(t, peer, 0, r.commonCount, r.commonCount * kFull, kFull);
      // The two senders use different fill bytes, so the stored bytes show whose piece was kept.
      // Neither is 0, since an all-zero piece from a common peer is dropped.
      c.fill = 0x66;
      send(peerSock, c);
    };
    if (r.commonFirst) fromCommon();
    // The server peer sends piece 1 and the common peer piece 0, so where they agree the two
    // pieces complete the segment without a repeat.
    PieceFields u = pieceOf(t, up, 1, 2, 2 * kFull, kFull);
    u.fill = 0x47;
    send(upSock, u);
    if (!r.commonFirst) fromCommon();
    EXPECT_EQ(t->pieceCount, 2u) << "the server peer's geometry";
    EXPECT_EQ(t->totalLen, 2 * kFull);
    EXPECT_EQ(t->commPeers, r.commonLeaves ? 0 : 1);
    EXPECT_EQ(peer->ownRate, r.commonLeaves ? 0 : 90) << "scored down";
    // With a claim of three pieces, the common peer's piece 0 does not count whether it came
    // before or after the server peer's, which leaves 1. With a matching claim both count, which
    // makes 2.
    EXPECT_EQ(t->newPieces, r.commonLeaves ? 1u : 2u) << "the common peer's pieces are dropped";
    if (r.commonLeaves) {
      // Piece 0 is missing again once the common peer's copy is dropped, so the server peer has to
      // supply it.
      u.index = 0;
      send(upSock, u);
    }
    EXPECT_EQ(t->state, 3) << "the server peer's segment completes";
    // Read before the tick below, which ends the finished task; t is not used after that.
    const unsigned char* bytes = t->object->data->getValueBuf(0, 2 * kFull);
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(bytes[0], r.commonLeaves ? 0x47 : 0x66);
    EXPECT_EQ(bytes[kFull], 0x47);
    hand.clientTick();
  }
}

// The same all-zero piece is dropped in PieceValidityTable when the common peer sends it, so the
// sender's kind alone decides.
TEST_F(PtpClientTest, ZeroPageFromTheServerPeerIsKept) {
  DownloadTask* t = start({up, peer});
  PieceFields s = pieceOf(t, up, 0, 2, 2 * ptp::kPieceData, ptp::kPieceData);
  s.fill = 0;
  send(upSock, s);
  EXPECT_EQ(t->newPieces, 1u);
}

// A pushed piece may make a task and an object of the engine's: the task maker hears of it
// only from a linked peer at its address with the code it was given.
TEST_F(PtpClientTest, APushReachesTheTaskMakerOnlyFromALinkedPeerWithItsCode) {
  const struct {
    const char* what;
    LoopbackUdp* from;
    uint64_t cid;  // 0: the server peer's
    // XORed into the right code: 0 leaves it as it is, 1 spoils its lowest bit.
    uint32_t ccFlip;
    uint32_t asks, refused;
  } cases[] = {
      {"its code from its address", &upSock, 0, 0, 1, 0},
      {"a wrong code from its address", &upSock, 0, 1, 0, 1},
      {"its code from a stranger's address", &strangerSock, 0, 0, 0, 0},
      {"an unknown connect id", &upSock, 0x5EED0000000000FFULL, 0, 0, 0},
  };
  qztest::TestPTPClient& c = hand.node.trans.client;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const uint32_t asks = c.pushAsks, refused = c.refusedPieces;
    // No task is started: the piece names segment 300 and carries the push tag in place of a
    // task's download tag.
    PieceFields s{k.cid != 0 ? k.cid : up->connectId, up->ownCertifyCode ^ k.ccFlip, 300, ptp::kPushTag, 0, 2,
                2 * ptp::kPieceData, ptp::kPieceData};
    send(*k.from, s);
    EXPECT_EQ(c.pushAsks - asks, k.asks);
    EXPECT_EQ(c.refusedPieces - refused, k.refused);
  }
}

TEST_F(PtpClientTest, GiveUpMarkerRemovesThePeer) {
  DownloadTask* t = start({up, peer});
  ASSERT_EQ(t->state, 1);
  // The marker travels in the index field with no data, so it is far above the count of 2 and has
  // to be recognised before the index is checked against the count.
  send(upSock, pieceOf(t, up, ptp::kGiveUpPiece, 2, 2 * ptp::kPieceData, 0));
  EXPECT_FALSE(t->up.used());
  // Losing the server peer puts the task in state 2 even though a common peer is left.
  EXPECT_EQ(t->state, 2);
  EXPECT_EQ(t->commPeers, 1);
  hand.clientTick();  // TaskModify takes it back to 1
  send(peerSock, pieceOf(t, peer, ptp::kGiveUpPiece, 2, 2 * ptp::kPieceData, 0));
  EXPECT_EQ(t->commPeers, 0);
}

TEST_F(PtpClientTest, ResultsByHowATaskEnds) {
  struct Row {
    const char* what;
    // Picks the peer to ask, and may change its kind first. It runs before start(), so the task is
    // made with that kind.
    std::function<Peer*(PtpClientTest&)> from;
    std::function<void(PtpClientTest&, DownloadTask*)> then;
    uint32_t result;
  };
  // One millisecond past the 30 s cap. The end is noticed in the tick, not when the clock moves.
  auto silent = [](PtpClientTest& f, DownloadTask*) {
    f.clock.advance(30001);
    f.hand.clientTick();
  };
  std::vector<Row> rows = {
      {"silent common peer past the time-out", [](PtpClientTest& f) { return f.peer; }, silent, ptp::kResultTimeout},
      {"server peer asked, nothing came", [](PtpClientTest& f) { return f.up; }, silent, ptp::kResultServerFailed},
      {"TCP seeder asked, nothing came",
       [](PtpClientTest& f) {
         f.up->kind = Peer::kKindTcpSeeder;
         return f.up;
       },
       silent, ptp::kResultTcpSeederFailed},
      {"whole segment", [](PtpClientTest& f) { return f.peer; },
       [](PtpClientTest& f, DownloadTask* t) {
         // The only piece is also the last, so its 100 bytes are the whole segment.
         f.send(f.peerSock, f.pieceOf(t, f.peer, 0, 1, 100, 100));
         f.hand.clientTick();
       },
       ptp::kResultOk},
  };
  for (const Row& r : rows) {
    // Results pile up over the rows, so each row must add exactly one, and its code is read from
    // the back.
    size_t before = hand.node.task.results().size();
    DownloadTask* t = start({r.from(*this)});
    r.then(*this, t);
    auto res = hand.node.task.results();
    ASSERT_EQ(res.size(), before + 1) << r.what;
    EXPECT_EQ(res.back().code, r.result) << r.what;
    // Undoes the change made by the TCP seeder row, so the next row gets a server peer again.
    up->kind = Peer::kKindServer;
  }
}

// Ending before the first tick with nothing to ask: no peer at all.
TEST_F(PtpClientTest, NoPeerBeforeTheFirstTickIs1108) {
  // start() is not used because it ticks at once, and the peer has to leave before that first
  // tick.
  ASSERT_NE(hand.node.download(900, {peer}), 0u);
  client().onPeerDisconnect(peer->connectId);
  hand.clientTick();
  auto res = hand.node.task.results();
  ASSERT_EQ(res.size(), 1u);
  EXPECT_EQ(res[0].code, ptp::kResultNoPeer);
}

// A transport-stream channel takes a segment only when every packet starts with its sync
// byte. A live segment (solution 3) is whole packets from its first byte; an MPQ block
// (solution 2) is a slice of its segment cut anywhere, its packets starting where the cut
// left them, and a slice with a packet that lacks its sync byte is refused all the same.
TEST_F(PtpClientTest, SegmentFailingItsFormatCheckIsAFailure) {
  struct Row {
    const char* name;
    uint8_t solution;
    uint32_t len;
    // Packets are 188 bytes apart. With 1000 bytes and a first packet at 44 they start at 44, 232,
    // 420, 608, 796 and 984, so packet 5 is the last and only its first 16 bytes are in the slice.
    // An offset at or beyond len writes no sync byte at all.
    uint32_t firstSync;  // offset of the first packet in the data
    int badPacket;       // packet whose sync byte is wrong; -1 none
    bool ok;
  };
  const Row rows[] = {
      {"live whole packets", 3, 376, 0, -1, true},
      {"live packet without sync", 3, 376, 0, 1, false},
      {"live slice", 3, 1000, 44, -1, false},
      {"live no whole packets", 3, 400, 0, -1, false},
      {"mpq whole packets", 2, 376, 0, -1, true},
      {"mpq packet without sync", 2, 376, 0, 1, false},
      {"mpq slice cut inside a packet", 2, 1000, 44, -1, true},
      {"mpq slice ending inside a packet", 2, 1000, 0, -1, true},
      {"mpq slice, first packet without sync", 2, 1000, 44, 0, false},
      {"mpq slice, last packet without sync", 2, 1000, 44, 5, false},
      {"mpq slice shorter than a packet", 2, 100, 30, -1, true},
      {"mpq last slice inside the last packet", 2, 100, 1000, -1, true},
      {"mpq no sync byte at all", 2, 1000, 1000, -1, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    hand.node.task.m_solutionType = r.solution;
    DownloadTask* t = start({peer});
    PieceFields s = pieceOf(t, peer, 0, 1, r.len, r.len);
    // The filler is not the sync byte, so a packet start can be found only where the loop puts
    // one. It is not 0 either, as a zero page from this common peer would be dropped before any
    // format check.
    s.fill = 0x11;
    auto d = qztest::craft_piece(s);
    int n = 0;
    // The piece's data begins 72 bytes into the datagram. The chosen bad packet gets 0x46, one off
    // the sync byte 0x47.
    for (uint32_t at = r.firstSync; at < r.len; at += 188, ++n) d[72 + at] = n == r.badPacket ? 0x46 : 0x47;
    hand.toClient(peerSock, d);
    hand.clientTick();
    auto res = hand.node.task.results();
    ASSERT_FALSE(res.empty());
    EXPECT_EQ(res.back().ok, r.ok) << res.back().code;
  }
  hand.node.task.m_solutionType = 0;
}

// The check is given only the bytes, not where in the segment they were cut, so it must find the
// packet positions from the sync bytes themselves.
TEST(PtpSliceFormat, MissingSyncBytesWhereTheSlicesPacketsStart) {
  std::vector<uint8_t> slice(524288, 0x00);
  // The second 512 KiB block of a segment: its first packet starts 44 bytes in.
  for (uint32_t at = 44; at < slice.size(); at += 188) slice[at] = 0x47;
  EXPECT_EQ(CPTPClient::getSliceFormatErrorNums(slice.data(), 524288), 0u);
  // Two packets out of nearly 2800 lose their sync byte, one to the filler value and one to a
  // neighbouring value. The positions must still be found from the others, and each loss counts
  // once.
  slice[44 + 188 * 100] = 0x00;
  slice[44 + 188 * 2000] = 0x48;
  EXPECT_EQ(CPTPClient::getSliceFormatErrorNums(slice.data(), 524288), 2u);
  // With no data there is nothing to count, and 0xFFFFFFFF keeps that case apart from a count of
  // 0, which means the slice is good.
  EXPECT_EQ(CPTPClient::getSliceFormatErrorNums(slice.data(), 0), 0xFFFFFFFFu);
  EXPECT_EQ(CPTPClient::getSliceFormatErrorNums(nullptr, 10), 0xFFFFFFFFu);
  // A segment's last slice inside its last packet starts none.
  const uint8_t tail[3] = {1, 2, 3};
  EXPECT_EQ(CPTPClient::getSliceFormatErrorNums(tail, 3), 0u);
  // From a packet's length on some packet starts in it.
  const std::vector<uint8_t> noSync(188, 0x11);
  EXPECT_EQ(CPTPClient::getSliceFormatErrorNums(noSync.data(), 188), 1u);
}

// Asked without a buffer, getDownTsList() answers with a state: 1 with this one task on time, 2
// while it is late. With a buffer it gives the number of tasks listed, which stays 1.
TEST_F(PtpClientTest, LateTasksAnswerTwoAndSlowTheServers) {
  CPTPServer::set_pttserver_param("1");
  // Durations are in tenths of a second, so 40 is 4 s, and the 1600 ms below go just past the 1.5
  // s mark.
  start({peer}, 40);  // 4 s: late after 1.5 s
  EXPECT_EQ(client().getDownTsList(nullptr, 0), 1u);
  clock.advance(1600);
  hand.clientTick();
  EXPECT_EQ(client().lateTasks, 1);
  EXPECT_EQ(client().getDownTsList(nullptr, 0), 2u) << "2 while late, whatever the count";
  EXPECT_EQ(CPTPServer::slowdownShift(), 1);
  uint32_t list[4];
  EXPECT_EQ(client().getDownTsList(list, 4), 1u);
  client().clearDownTask();
  // The shift is held by the server class, not by one node, so it would last beyond this test. A
  // tick after the task list is cleared brings it back to 0.
  hand.clientTick();
  EXPECT_EQ(CPTPServer::slowdownShift(), 0);
}

TEST_F(PtpClientTest, RequestAckRefusalKeepsThePeerOtherCodesRemoveIt) {
  DownloadTask* t = start({peer});
  uint8_t buf[256];
  uint8_t hash[20] = {0};
  qz_sock_addr from = hand.addrOf(peerSock);
  // The refusal must come first: it leaves the peer in the task, and the second code then has a
  // peer to remove.
  for (uint32_t code : {ptp::kResultRefused, ptp::kResultServerFailed}) {
    uint32_t len = CP2PMsgHeader::RequestAck::craft(buf, sizeof buf, peer->connectId, peer->ownCertifyCode, 9 + code,
                                                    t->tsIdx, t->downTag, code, hash, 0, 0);
    ASSERT_GT(len, 0u);
    CP2PMsgHeader::cleanOrd(buf, len);
    hand.node.trans.proc_msg(buf, static_cast<int>(len), from);
    EXPECT_EQ(t->commPeers, code == ptp::kResultRefused ? 1 : 0) << code;
  }
  // Both acks count as errors, the one that kept the peer included.
  EXPECT_EQ(hand.node.trans.ackErrors, 2u);
}

TEST(PtpScores, CapacityTable) {
  struct Row {
    // Round trip and share delivered both count. At full delivery the score falls from 600 to 500
    // between 79 and 80 ms. With nothing asked there is no share to divide out, and the score is
    // 250. One piece out of 0xFFFFFFFF scores 300, the same as none out of ten at 50 ms in
    // BestCommonPeers.
    uint32_t rtt, received, asked, score;
  } rows[] = {{0, 5, 0, 250},    {50, 9, 10, 600},  {100, 8, 10, 350}, {300, 5, 10, 70},  {200, 0, 10, 100},
              {79, 10, 10, 600}, {80, 10, 10, 500}, {149, 7, 10, 270}, {250, 9, 10, 320}, {10, 1, 0xFFFFFFFF, 300}};
  for (const Row& r : rows) {
    EXPECT_EQ(CPTPClient::getPeerCapacity(r.rtt, r.received, r.asked), r.score)
        << r.rtt << "," << r.received << "," << r.asked;
  }
}

TEST_F(PtpClientTest, BestCommonPeers) {
  // Owns the peers that the slots point to. It is declared before the tasks, so it is destroyed
  // after them.
  std::vector<std::unique_ptr<Peer>> own;
  auto slot = [&](TaskPeer& s, uint16_t rtt, uint16_t asked, uint16_t matched, uint8_t requests, uint16_t hint) {
    own.push_back(std::make_unique<Peer>(own.size() + 1, nullptr, 0, Peer::kKindCommon, nullptr, 0));
    own.back()->capacityHint = hint;
    s.fill(own.back().get());
    s.state = 1;
    s.rttMs = rtt;
    s.stepAsked = asked;
    s.stepMatched = matched;
    s.requests = requests;
  };
  DownloadTask t;
  slot(t.common[0], 50, 10, 0, 0, 0);    // 300
  slot(t.common[1], 100, 10, 10, 0, 0);  // 500
  slot(t.common[2], 100, 10, 10, 0, 0);  // 500
  slot(t.common[3], 0, 10, 9, 0, 0);     // 400
  t.commPeers = 4;
  TaskPeer* best[3];
  uint8_t good = 0;
  // Four slots compete for three places: the 300 is left out, and the two equal scores keep their
  // slot order.
  EXPECT_EQ(client().getBestCommPeer(&t, best, 1000, 95, &good), 3);
  EXPECT_EQ(best[0], &t.common[1]);
  EXPECT_EQ(best[1], &t.common[2]);
  EXPECT_EQ(best[2], &t.common[3]);
  EXPECT_EQ(good, 2) << "the two 500s deliver 100%, above 95; 90% and 300 points are not good";

  DownloadTask two;
  slot(two.common[0], 50, 10, 0, 0, 0);    // 300
  slot(two.common[1], 100, 10, 10, 0, 0);  // 500
  two.commPeers = 2;
  EXPECT_EQ(client().getBestCommPeer(&two, best, 1000, 95, nullptr), 2);
  EXPECT_EQ(best[0], &two.common[1]);
  EXPECT_EQ(best[1], &two.common[0]);
  // The array still held a slot of the first task here, so an unused place is cleared whenever at
  // least one peer is found.
  EXPECT_EQ(best[2], nullptr);

  // An unmeasured slot uses the peer's capacity hint only while it has had fewer than two requests.
  for (uint8_t requests : {1, 2}) {
    DownloadTask h;
    slot(h.common[0], 50, 10, 0, 0, 0);         // 300
    slot(h.common[1], 0, 0, 0, requests, 100);  // hint 100: 350; unmeasured: 250
    h.commPeers = 2;
    EXPECT_EQ(client().getBestCommPeer(&h, best, 1000, 95, nullptr), 2);
    EXPECT_EQ(best[0], requests < 2 ? &h.common[1] : &h.common[0]) << int(requests);
  }
  DownloadTask none;
  // Serves only as a recognisable address and is never read through. A task without peers must
  // return 0 before it touches the array.
  best[0] = reinterpret_cast<TaskPeer*>(&none);
  EXPECT_EQ(client().getBestCommPeer(&none, best, 0, 0, nullptr), 0);
  EXPECT_EQ(best[0], reinterpret_cast<TaskPeer*>(&none)) << "left as it was";
}

// A task with pieceCount pieces of which `missing` are not received.
DownloadTask* with_missing(PtpClientTest& f, uint32_t count, const std::set<uint32_t>& missing) {
  DownloadTask* t = f.start({f.peer});
  f.send(f.peerSock, f.pieceOf(t, f.peer, 0, count, count * ptp::kPieceData, ptp::kPieceData));
  for (uint32_t i = 0; i < count; ++i) {
    if (missing.count(i) == 0) t->received.set_bit(i);
  }
  // Setting bits by hand does not move nextMissing, and the list builders start no earlier than
  // it.
  t->nextMissing = t->received.nextBit(0, false);
  return t;
}

// The end is not included: range_set(50, 70) holds the 20 pieces 50 to 69.
std::set<uint32_t> range_set(uint32_t from, uint32_t to) {
  std::set<uint32_t> s;
  for (uint32_t i = from; i < to; ++i) s.insert(i);
  return s;
}

TEST_F(PtpClientTest, PlainMissingPieceLists) {
  struct Row {
    uint32_t count, from, n;
    std::set<uint32_t> missing;
    // result is where the next list starts. A full list returns its own last index, so that piece
    // is asked for again: 160 pieces from 50 end at 209. A list that reaches the end returns the
    // piece count.
    uint32_t listed, result;
  };
  std::vector<Row> rows = {
      {200, 0, 4, range_set(50, 70), 5, 54},        // n + 1 indexes; the next list starts at the fifth
      {400, 0, 500, range_set(50, 350), 160, 209},  // at most 160
      {200, 60, 500, range_set(50, 70), 10, 200},   // from inside the gap, to the end
      {200, 200, 500, range_set(50, 70), 0, 200},   // from at the piece count: nothing
  };
  for (const Row& r : rows) {
    DownloadTask* t = with_missing(*this, r.count, r.missing);
    TaskPeer* slot = &t->common[0];
    // The tick in start() has already sent this slot a request, so its totals are compared with
    // what they were before the call.
    uint16_t asked0 = slot->askedPieces;
    uint8_t requests0 = slot->requests;
    uint32_t seq0 = peer->msgSeq;
    EXPECT_EQ(client().TaskBuildRetryMsgAndSend(t, slot, r.from, r.n, 300, 2, 7), r.result) << r.n;
    auto sent = HandNode::drain(peerSock);
    if (r.listed == 0) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(slot->requests, requests0) << "slot unchanged";
      EXPECT_EQ(peer->msgSeq, seq0);
      continue;
    }
    ASSERT_EQ(sent.size(), 2u) << "twice to the peer's one address";
    qztest::SeenPtt h;
    ASSERT_TRUE(qztest::read_ptt(sent[0], h));
    EXPECT_EQ(h.protocol, 0x7b73218cu);
    EXPECT_EQ(h.code, 0x6002);
    EXPECT_EQ(h.msgSeq, seq0 + 1) << "one sequence step per list";
    EXPECT_EQ(peer->msgSeq, seq0 + 1);
    EXPECT_EQ(h.cc, peer->remoteCertifyCode);
    EXPECT_EQ(h.downTag, t->downTag);
    // Body: stamp, flag, 3 reserved, count, the list, normlStop, sendMs, commPeers.
    ASSERT_GE(h.body.size(), 12u);
    uint32_t n = (uint32_t(h.body[8]) << 24) | (uint32_t(h.body[9]) << 16) | (uint32_t(h.body[10]) << 8) | h.body[11];
    EXPECT_EQ(n, r.listed);
    EXPECT_EQ(h.body[4], 7) << "flag byte passed through";
    // 12 bytes come before the list and 6 after it, with 4 bytes for each index.
    ASSERT_EQ(h.body.size(), 18u + 4 * n);
    std::vector<uint32_t> got;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* p = &h.body[12 + 4 * i];
      got.push_back((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]);
    }
    // The list starts at the later of `from` and the first gap. Cutting it to r.listed then
    // applies the limit of the row; a gap shorter than that would be padded with zeros and fail
    // the comparison.
    std::vector<uint32_t> want(r.missing.lower_bound(std::max(r.from, t->nextMissing)), r.missing.end());
    want.resize(r.listed);
    EXPECT_EQ(got, want);
    EXPECT_EQ(slot->requests, requests0 + 1);
    EXPECT_EQ(slot->askedPieces, asked0 + r.listed);
    // stepAsked holds this list alone, while askedPieces adds up over all requests.
    EXPECT_EQ(slot->stepAsked, r.listed);
  }
}

TEST_F(PtpClientTest, CodedMissingPieceLists) {
  DownloadTask* full = with_missing(*this, 100, {});
  uint8_t requests0 = full->common[0].requests;
  // With nothing missing the answer is the piece count, 100, the same as after a list that covered
  // everything.
  EXPECT_EQ(client().TaskBuildRetryMsgAndSendCompress(full, &full->common[0], 0, 0, 300, 1, 0), 100u);
  EXPECT_TRUE(HandNode::drain(peerSock).empty());
  EXPECT_EQ(full->common[0].requests, requests0) << "nothing to code leaves the slot";

  // Single pieces, short runs and wide gaps, with the very last index 1999 among them.
  std::set<uint32_t> missing = {3, 4, 5, 40, 41, 700, 701, 702, 703, 1999};
  DownloadTask* t = with_missing(*this, 2000, missing);
  uint32_t seq0 = peer->msgSeq;
  uint16_t ex0 = client().retryExSent;
  uint32_t next = client().TaskBuildRetryMsgAndSendCompress(t, &t->common[0], 0, 0, 300, 1, 0);
  EXPECT_EQ(next, 2000u);
  auto sent = HandNode::drain(peerSock);
  ASSERT_EQ(sent.size(), 2u);
  qztest::SeenPtt h;
  ASSERT_TRUE(qztest::read_ptt(sent[0], h));
  EXPECT_EQ(h.code, 0x6005);
  EXPECT_EQ(h.msgSeq, seq0 + 1);
  // The coded length is two bytes, high byte first, at offset 4 of the body, and the coded bytes
  // start at offset 18.
  uint32_t codedLen = (uint32_t(h.body[4]) << 8) | h.body[5];
  ASSERT_LE(18u + codedLen, h.body.size());
  EXPECT_LE(codedLen, ptp::kMaxRetryCoded);
  vs_stack<unsigned int> out;
  ptt_retry_packet_decode(h.body.data() + 18, codedLen, 2000, out);
  std::set<uint32_t> got;
  unsigned int v;
  while (out.pop(v)) got.insert(v);
  EXPECT_EQ(got, missing);
  // Counts lists, not datagrams: the two copies sent add 1.
  EXPECT_EQ(client().retryExSent, ex0 + 1);
  // Counts the pieces asked for, ten here, not the coded bytes.
  EXPECT_EQ(t->common[0].stepAsked, missing.size());
}

}  // namespace
