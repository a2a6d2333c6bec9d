// The piece server driven by hand on the fake clock: piece images, ranges, burst sizes and
// the slowdown, when a send task ends, and what a missing-piece list must pass before the
// server does any work for it. Lists come from an encoder written from the layout table.
#include "p2p/ptp_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "engine/setting_table.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/ptp_defs.h"
#include "p2p/ptt_message.h"
#include "p2p/ptt_retry_codec.h"
#include "runtime/bit_set.h"
#include "tests/p2p/support/ptp_hand.h"

namespace {

using qztest::HandNode;
using qztest::LoopbackUdp;

using qztest::be_get32;
using qztest::be_put16;
using qztest::be_put32;

// Inputs of craft_list. A test can spoil one field before crafting; claimedCount in particular
// lets the written count disagree with the entries that really follow. A claimed count of 0 cannot
// be written this way, because 0 selects the real size.
struct ListSpec {
  uint64_t connectId;
  uint32_t cc, tsIdx, downTag, msgSeq;
  std::vector<uint32_t> pieces;
  uint32_t claimedCount = 0;  // 0: the list's size
  uint16_t sendMs = 0;
};

// A plain missing-piece list (0x6002), unmasked.
std::vector<uint8_t> craft_list(const ListSpec& s) {
  uint32_t n = static_cast<uint32_t>(s.pieces.size());
  // 48 header bytes, 18 fixed list bytes and 4 per piece, so three pieces give 78. Twelve of the
  // 18 stand before the entries, which start at 60, and six after them. The vector starts zeroed,
  // so whatever is not written below goes out as 0.
  std::vector<uint8_t> b(48 + 18 + 4 * n, 0);
  be_put32(b, 4, 0x7b73218c);
  be_put16(b, 8, 1);
  b[11] = 2;
  be_put16(b, 14, 0x6002);
  be_put32(b, 16, static_cast<uint32_t>(s.connectId >> 32));
  be_put32(b, 20, static_cast<uint32_t>(s.connectId));
  be_put32(b, 24, s.cc);
  be_put32(b, 32, s.tsIdx);
  be_put32(b, 36, s.downTag);
  be_put32(b, 40, s.msgSeq);
  // This length leaves out the 48-byte header: 30 for three pieces, while the whole datagram is 78
  // bytes.
  be_put16(b, 46, 18 + 4 * n);
  be_put32(b, 56, s.claimedCount != 0 ? s.claimedCount : n);
  for (uint32_t i = 0; i < n; ++i) be_put32(b, 60 + 4 * i, s.pieces[i]);
  be_put16(b, 60 + 4 * n, 1);  // normlStop
  be_put16(b, 62 + 4 * n, s.sendMs);
  return b;
}

class PtpServerTest : public ::testing::Test {
 public:
  // The parameters and the late count are set through static calls and so are not tied to one
  // test's node. They are set before each test to give every one the same start.
  void SetUp() override {
    CPTPServer::set_pttserver_param("1");
    CPTPServer::notify_client_slave_bk(0);
    req = hand.addPeer(reqSock, 0xDEC0DE0000000001ULL);
  }
  // A test may end with a late count of 4; without this reset, tests run later in the same process
  // would start slowed down.
  void TearDown() override { CPTPServer::notify_client_slave_bk(0); }
  CPTPServer& server() { return hand.node.trans.server; }
  struct Sent {
    uint32_t index;
    uint16_t code;
    uint32_t tag;
  };
  // Ticks for `ms` of fake time; every piece that reached the requester (read after each
  // tick, so the socket's buffer never overflows).
  std::vector<Sent> serve(uint32_t ms) {
    std::vector<Sent> out;
    // The loop runs while t is below ms, so a time that is no multiple of the tick is rounded up
    // to whole ticks. The clock moves before the tick, which lets the server see the new time.
    for (uint32_t t = 0; t < ms; t += CPTPServer::kTickMs) {
      clock.advance(CPTPServer::kTickMs);
      hand.serverTick();
      take(reqSock, out);
    }
    for (auto& d : HandNode::drain(reqSock)) add(d, out);
    return out;
  }
  // The pieces of one service of the tag's send task: ticks until a tick sends some.
  std::vector<Sent> oneService(uint32_t tag) {
    // Gives up after ten ticks and returns an empty list, which callers can count as a service
    // that sent nothing. Pieces of other tags seen in those ticks are read off the socket and
    // dropped, so a later call cannot find them.
    for (int i = 0; i < 10; ++i) {
      std::vector<Sent> mine;
      for (auto& p : serve(CPTPServer::kTickMs)) {
        if (p.tag == tag) mine.push_back(p);
      }
      if (!mine.empty()) return mine;
    }
    return {};
  }
  // Keeps a datagram only if read_ptt accepts it and its body has at least 24 bytes. The size test
  // has to come before the read of the piece index at body offset 12. Other datagrams are dropped
  // without failing the test.
  static void add(const std::vector<uint8_t>& d, std::vector<Sent>& out) {
    qztest::SeenPtt h;
    if (qztest::read_ptt(d, h) && h.body.size() >= 24) out.push_back({be_get32(h.body, 12), h.code, h.downTag});
  }
  static void take(LoopbackUdp& sock, std::vector<Sent>& out) {
    // Larger than a full piece datagram, which is 72 bytes ahead of the data plus 1328 of data,
    // 1400 in all.
    uint8_t buf[2048];
    // Only a negative result ends the loop; a datagram of zero bytes would not.
    for (long n; (n = sock.recv(buf, sizeof buf)) >= 0;) add(std::vector<uint8_t>(buf, buf + n), out);
  }
  static std::vector<Sent> pieces(LoopbackUdp& sock) {
    std::vector<Sent> out;
    for (auto& d : HandNode::drain(sock)) add(d, out);
    return out;
  }
  // Fills in the id and certify code that belong to req, so a test of the checks has to spoil just
  // the one field it is about.
  ListSpec list(uint32_t ts, uint32_t tag, uint32_t seq, std::vector<uint32_t> p) {
    return ListSpec{req->connectId, req->ownCertifyCode, ts, tag, seq, std::move(p)};
  }

  // Declared before hand, so the fake time is in place while the node is built and until after it
  // is destroyed.
  qztest::FakeMonoClock clock{1000000};
  HandNode hand;
  LoopbackUdp reqSock, strangerSock;
  Peer* req = nullptr;
};

// A segment is cut into pieces of 1328 bytes and the count is rounded up: 1329 bytes give two
// pieces, the last holding 1 byte. The largest allowed length gives 15792 pieces, and one byte
// more must give no task at all.
TEST_F(PtpServerTest, PieceImages) {
  struct Row {
    uint32_t size;
    bool built;
    uint32_t pieces, lastData;
  } rows[] = {{1, true, 1, 1},
              {1328, true, 1, 1328},
              {1329, true, 2, 1},
              {2 * 1328, true, 2, 1328},
              {ptp::kMaxSegmentLen, true, 15792, ptp::kMaxSegmentLen - 15791 * 1328},
              {ptp::kMaxSegmentLen + 1, false, 0, 0}};
  uint32_t ts = 10;
  for (const Row& r : rows) {
    auto bytes = qztest::test_pattern(r.size, ts);
    // Each size is stored under a new index, so no row can be answered with the task built for an
    // earlier one.
    hand.node.putSegment(++ts, bytes);
    ResDataTask* res = server().getAndCreateResData(ts);
    ASSERT_EQ(res != nullptr, r.built) << r.size;
    if (res == nullptr) continue;
    EXPECT_EQ(res->pieceCount, r.pieces) << r.size;
    uint8_t* last = res->getPiece(r.pieces - 1);
    ASSERT_NE(last, nullptr);
    // The length counts 24 bytes ahead of the data but not the 48 before those, while the data
    // itself starts at 72. For the 1329-byte row the last piece therefore says 25.
    EXPECT_EQ(PttMessage::getMsgLength(last), 24 + r.lastData) << r.size;
    EXPECT_EQ(0, std::memcmp(last + 72, bytes.data() + (r.pieces - 1) * 1328ull, r.lastData));
    // Valid indexes stop one below the piece count; the count itself must give null, not a read
    // past the images.
    EXPECT_EQ(res->getPiece(r.pieces), nullptr);
  }
}

TEST_F(PtpServerTest, RangedRequestsSendTheirWidenedRange) {
  hand.node.putSegment(1, qztest::test_pattern(200 * 1328, 1));
  // The expected range is the percentage range with ten more pieces on each side, cut at 0 and
  // 200. For 30 to 60 percent of 200 pieces that is 60-10 to 120+10, so 50 up to but not including
  // 130.
  struct Row {
    uint8_t from, to;
    uint32_t first, end;
  } rows[] = {{30, 60, 50, 130}, {0, 100, 0, 200}, {95, 100, 180, 200}, {0, 5, 0, 20}};
  uint32_t tag = 40, seq = 1;
  for (const Row& r : rows) {
    // A new tag and a new sequence for each row keep the request from being taken for a repeat of
    // the one before.
    ASSERT_TRUE(server().ProcMsg_DownRequestEx(req, 1, ++tag, ++seq, r.from, r.to, 8, 0, 0));
    // A set hides a piece sent twice; this test is about which pieces go out, not how often.
    std::set<uint32_t> got;
    for (auto& p : serve(400)) {
      if (p.tag == tag) got.insert(p.index);
    }
    std::set<uint32_t> want;
    for (uint32_t i = r.first; i < r.end; ++i) want.insert(i);
    EXPECT_EQ(got, want) << int(r.from) << "-" << int(r.to);
  }
}

TEST_F(PtpServerTest, BurstTable) {
  // The rows fit a rate of left * 8 / sendMs, rounded up and held between 1 and 8. For 100 ms and
  // 40 pieces that is 3.2, so 4; for 4 ms it is 80, so 8; with nothing left it is still 1.
  struct Row {
    uint32_t sendMs, left;
    uint8_t burst;
  } rows[] = {{100, 40, 4}, {4, 40, 8}, {8, 40, 8}, {12000, 1, 1}, {20000, 100, 1}, {100, 0, 1}, {1000, 1000, 8}};
  for (const Row& r : rows) {
    PeerTask t;
    // With nextPiece at 0, end is itself the number of pieces left.
    t.nextPiece = 0;
    t.end = r.left;
    CPTPServer::calTaskSendRt(&t, r.sendMs);
    EXPECT_EQ(t.burst, r.burst) << r.sendMs << "," << r.left;
  }
  // 8 shifted by 3 is 1 and by 4 is 0. Shifting a 32-bit value by 32 or more is undefined in C++,
  // so the rows with 40 and 255 need their result of 0 from a bound in the function, not from the
  // shift.
  struct Shift {
    uint8_t burst, shift;
    uint32_t limit;
  } shifts[] = {{8, 0, 8}, {8, 2, 2}, {8, 3, 1}, {8, 4, 0}, {8, 7, 0}, {8, 8, 0}, {8, 40, 0}, {8, 255, 0}};
  for (const Shift& s : shifts) EXPECT_EQ(CPTPServer::shiftedBurst(s.burst, s.shift), s.limit) << int(s.shift);
}

// Pieces per 8 ms service at each slowdown shift while "tws" is on.
TEST_F(PtpServerTest, SlowdownShiftsTheBurst) {
  hand.node.putSegment(1, qztest::test_pattern(400 * 1328, 1));
  // The late count serves as the shift: 8 pieces, then 4, then 2, and none from 4 on. For the rows
  // with 0 oneService runs through its ten ticks and returns an empty list.
  struct Row {
    uint8_t late;
    size_t normal;
  } rows[] = {{0, 8}, {1, 4}, {2, 2}, {4, 0}, {40, 0}};
  uint32_t tag = 60, seq = 1;
  for (const Row& r : rows) {
    CPTPServer::notify_client_slave_bk(r.late);
    ASSERT_TRUE(server().ProcMsg_DownRequest(req, 1, ++tag, 0, ++seq, 0));
    oneService(tag);  // the first service
    size_t normal = 0;
    for (auto& p : oneService(tag)) normal += p.code == 0x6001 ? 1 : 0;
    EXPECT_EQ(normal, r.normal) << "late " << int(r.late);
  }
  // With four or more late downloads a service still sends one resent piece, and no normal one.
  CPTPServer::notify_client_slave_bk(4);
  ASSERT_TRUE(server().ProcMsg_DownRequest(req, 1, 99, 0, 50, 0));
  // Four pieces, so that at one resent piece per service the three services looked at below each
  // still have one to send.
  hand.toServer(reqSock, craft_list(list(1, 99, 51, {3, 4, 5, 6})));
  for (int i = 0; i < 3; ++i) {
    std::vector<Sent> mine = oneService(99);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].code, 0x6003);
  }
  // "tws" off through the setting call: the late count changes nothing.
  CPTPServer::notify_client_slave_bk(0);
  config_system("tws=0");
  CPTPServer::notify_client_slave_bk(4);
  EXPECT_EQ(CPTPServer::slowdownShift(), 0);
  // Besides the check that follows, this leaves the setting on for later tests; TearDown resets
  // the late count but not "tws".
  config_system("tws=1");
  CPTPServer::notify_client_slave_bk(4);
  EXPECT_EQ(CPTPServer::slowdownShift(), 4);
}

TEST_F(PtpServerTest, FinishedTaskIsReportedOnce4000MsAfterItsLastService) {
  hand.node.putSegment(1, qztest::test_pattern(1000, 1));
  // 1000 bytes are a single piece, so the first service sends everything and the 4000 ms start
  // there. The 3980 ms below stay short of that limit and the next 40 cross it.
  ASSERT_TRUE(server().ProcMsg_DownRequest(req, 1, 7, 0, 1, 0));
  EXPECT_EQ(serve(8).size(), 1u);
  CPeerTransBase& trans = hand.node.trans;
  serve(3980);
  EXPECT_EQ(trans.sends, 0u);
  serve(40);
  EXPECT_EQ(trans.sends, 1u);
  EXPECT_EQ(trans.validWindow.sum, 0u) << "ended by the server: no valid figure";
  serve(2000);
  EXPECT_EQ(trans.sends, 1u) << "exactly once";
}

TEST_F(PtpServerTest, EndOfDownloadReportsTheRequestersFigure) {
  hand.node.putSegment(1, qztest::test_pattern(1000, 1));
  ASSERT_TRUE(server().ProcMsg_DownRequest(req, 1, 7, 0, 1, 0));
  serve(8);
  // The last argument, 77, is the requester's own figure and must come back in the window sum. The
  // one piece went out in the tick before, which makes the sent share 100 percent.
  server().ProcMsg_TaskFinish(req->connectId, 1, 7, 0, 77);
  EXPECT_EQ(hand.node.trans.sends, 1u);
  EXPECT_EQ(hand.node.trans.validWindow.sum, 77u);
  EXPECT_EQ(hand.node.trans.sentPctSum, 100u);
}

TEST_F(PtpServerTest, RequestNamingThePreviousTagEndsThatTask) {
  hand.node.putSegment(1, qztest::test_pattern(50 * 1328, 1));
  hand.node.putSegment(2, qztest::test_pattern(50 * 1328, 2));
  ASSERT_TRUE(server().ProcMsg_DownRequest(req, 1, 5, 0, 1, 0));
  // The fourth argument names the requester's previous tag. Here it is 5, the task opened one line
  // up; the 0 in the other requests names none.
  ASSERT_TRUE(server().ProcMsg_DownRequest(req, 2, 6, 5, 2, 0));
  EXPECT_EQ(hand.node.trans.sends, 1u) << "the older send task ends at once";
  PeerTask* t = nullptr;
  server().getTask(1, 5, t, req->connectId);
  EXPECT_EQ(t, nullptr);
  EXPECT_TRUE(server().ProcMsg_DownRequest(req, 2, 6, 0, 2, 0)) << "a repeated request is accepted";
}

TEST_F(PtpServerTest, PeerGoneEndsItsSendTasks) {
  hand.node.putSegment(1, qztest::test_pattern(50 * 1328, 1));
  ASSERT_TRUE(server().ProcMsg_DownRequest(req, 1, 5, 0, 1, 0));
  serve(8);
  // The send task is checked only after one more tick. From here on req is not used; the test
  // looks at the segment's side instead.
  hand.node.links.remove(req->connectId);
  serve(8);
  EXPECT_EQ(hand.node.trans.sends, 1u);
  // The segment task stays in the list with its send task count back at 0, so it does not end
  // together with its last requester.
  ResDataTask* res = server().segments().front();
  ASSERT_NE(res, nullptr);
  EXPECT_EQ(res->tasks.count, 0);
}

TEST_F(PtpServerTest, SendTasksPerPeerAreBounded) {
  hand.node.putSegment(1, qztest::test_pattern(1328, 1));
  for (uint32_t i = 0; i < CPTPServer::kMaxTasksPerPeer; ++i) {
    // Tag and sequence differ in each round, so every request opens a task of its own and none
    // passes as a repeat.
    ASSERT_TRUE(server().ProcMsg_DownRequest(req, 1, 1000 + i, 0, 10 + i, 0)) << i;
  }
  EXPECT_FALSE(server().ProcMsg_DownRequest(req, 1, 5000, 0, 9999, 0));
}

// What a missing-piece list must pass before the server builds anything for it.
TEST_F(PtpServerTest, MissingPieceListChecks) {
  hand.node.putSegment(3, qztest::test_pattern(20 * 1328, 3));
  struct Row {
    const char* what;
    std::function<std::vector<uint8_t>(PtpServerTest&)> datagram;
    bool served;
  };
  // Captured by reference and raised for each list, so no list can be turned away merely because
  // its sequence was seen before.
  uint32_t seq = 100;
  std::vector<Row> rows = {
      {"wrong certify code",
       [&](PtpServerTest& f) {
         ListSpec s = f.list(3, 8, ++seq, {1, 2});
         s.cc ^= 0x10;
         return craft_list(s);
       },
       false},
      {"unknown sender",
       [&](PtpServerTest& f) {
         ListSpec s = f.list(3, 8, ++seq, {1, 2});
         s.connectId ^= 1;
         return craft_list(s);
       },
       false},
      {"count beyond the datagram",
       [&](PtpServerTest& f) {
         ListSpec s = f.list(3, 8, ++seq, {1});
         // The 4 bytes it wraps to are just what the one real entry takes, so a length check
         // multiplied in 32 bits would let this count through.
         s.claimedCount = 0x40000001;  // times 4 wraps to 4
         return craft_list(s);
       },
       false},
      {"empty list", [&](PtpServerTest& f) { return craft_list(f.list(3, 8, ++seq, {})); }, false},
      {"shorter than a list of one",
       [&](PtpServerTest& f) {
         auto d = craft_list(f.list(3, 8, ++seq, {1}));
         // A list of one piece is 48 + 18 + 4 = 70 bytes; this cut leaves it one byte short.
         d.resize(69);
         return d;
       },
       false},
  };
  for (const Row& r : rows) {
    uint32_t refused0 = server().refusedLists;
    hand.toServer(reqSock, r.datagram(*this));
    // Segment 3 is held, so a list that got past the checks could be served. A count of 0 shows
    // that the refusal came before any building.
    EXPECT_EQ(server().segments().count, 0) << r.what << ": no segment task, no copy";
    EXPECT_TRUE(serve(16).empty()) << r.what;
    (void)refused0;
  }
  EXPECT_EQ(server().refusedLists, 2u);
  EXPECT_EQ(req->recvMsgSeq, 0u) << "no refused list records its sequence";
}

TEST_F(PtpServerTest, ListsAreServedOncePerPieceToTheRecordsAddress) {
  hand.node.putSegment(3, qztest::test_pattern(20 * 1328, 3));
  // Repeated entries are sent once; the list came from another address, the pieces go to the record's.
  hand.toServer(strangerSock, craft_list(list(3, 8, 5, {7, 3, 3, 7, 19, 19, 19, 25})));
  auto got = serve(40);
  // A multiset, so a piece sent twice would show up as a second entry.
  std::multiset<uint32_t> idx;
  for (auto& p : got) {
    idx.insert(p.index);
    EXPECT_EQ(p.code, 0x6003);
  }
  EXPECT_EQ(idx, (std::multiset<uint32_t>{3, 7, 19})) << "25 is beyond the segment";
  EXPECT_TRUE(pieces(strangerSock).empty());
  // The same list again (its sequence repeats): served no second time.
  hand.toServer(reqSock, craft_list(list(3, 8, 5, {7, 3})));
  EXPECT_TRUE(serve(40).empty());
  // A coded list naming pieces 1, 2 and 17 of the segment.
  CBitSet missing;
  // Set bits stand for received pieces, so the missing ones are cleared.
  missing.init(20, true);
  for (uint32_t i : {1u, 2u, 17u}) missing.clear_bit(i);
  uint8_t code[64];
  uint32_t len = sizeof code;
  // len goes in as the room in code and comes back as the number of bytes written.
  ptt_retry_packet_code(missing, code, len, 0, nullptr, 20);
  std::vector<uint8_t> ex(48 + 18 + len, 0);
  auto plain = craft_list(list(3, 8, 6, {1}));
  // The 48 header bytes are borrowed from a plain list with the next sequence, 6. Message type and
  // length must then be overwritten, because they still describe a list of one piece.
  std::copy(plain.begin(), plain.begin() + 48, ex.begin());
  be_put16(ex, 14, 0x6005);
  be_put16(ex, 46, 18 + len);
  be_put16(ex, 52, len);
  ex[54] = 1;
  // The code follows all 18 fixed bytes, at 66, whereas the entries of a plain list start at 60.
  std::copy(code, code + len, ex.begin() + 66);
  hand.toServer(reqSock, ex);
  idx.clear();
  for (auto& p : serve(40)) idx.insert(p.index);
  EXPECT_EQ(idx, (std::multiset<uint32_t>{1, 2, 17}));
  EXPECT_EQ(server().retryExMsgs, 1u);
}

// A request for a segment not held is answered 1104, at the requester's own address only.
TEST_F(PtpServerTest, RefusalGoesToTheKnownAddressOnly) {
  uint8_t buf[512];
  uint8_t hash[20] = {9};
  uint32_t len = CP2PMsgHeader::MsgRequest::craft(buf, sizeof buf, req->connectId, req->ownCertifyCode, 77, 0, 2, hash,
                                                  555, 3000, 41, 0, 0, 0, 0, 0, 7, nullptr, 0, nullptr, 0);
  ASSERT_GT(len, 0u);
  CP2PMsgHeader::cleanOrd(buf, len);
  // The request carries req's id and certify code but arrives from the stranger's address, so the
  // answer shows which of the two the server trusts for sending.
  qz_sock_addr forged = hand.addrOf(strangerSock);
  hand.node.trans.proc_msg(buf, static_cast<int>(len), forged);
  auto atReq = HandNode::drain(reqSock);
  ASSERT_EQ(atReq.size(), 1u) << "once, to the record's address";
  std::vector<uint8_t> d = atReq[0];
  CP2PMsgHeader::cleanOrd(d.data(), static_cast<uint32_t>(d.size()));
  CP2PMsgHeader::RequestAck::Fields f;
  ASSERT_TRUE(CP2PMsgHeader::RequestAck::parse(d.data(), static_cast<uint32_t>(d.size()), f));
  EXPECT_EQ(f.ErrorCode, ptp::kResultRefused);
  EXPECT_EQ(f.ts, 555u);
  EXPECT_EQ(f.downTag, 41u);
  // The request carried ownCertifyCode; the answer must carry the code of the other direction.
  EXPECT_EQ(CP2PMsgHeader::parse_cc(d.data()), req->remoteCertifyCode);
  EXPECT_TRUE(HandNode::drain(strangerSock).empty());
  // The same request again is a repeat: no second answer.
  hand.node.trans.proc_msg(buf, static_cast<int>(len), forged);
  EXPECT_TRUE(HandNode::drain(reqSock).empty());
}

}  // namespace
