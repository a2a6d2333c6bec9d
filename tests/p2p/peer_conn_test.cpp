// The connection manager on the injected clock, with recording stand-ins
// around it: the time-outs of each link state, the handshake and keep-alive
// rules, peer supply, settings and metrics, and a malformed-datagram table
// over every message it dispatches. Received datagrams are written here
// from the peer-control layout tables.
#include "p2p/peer_conn_base.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "engine/chan_metric.h"
#include "engine/setting_table.h"
#include "p2p/channel_group.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_time.h"
#include "runtime/vs_vector.h"
#include "tests/p2p/support/peer_conn_rig.h"
#include "tests/runtime/support/log_capture.h"

namespace {

using qztest::ConnRig;
using qztest::FakeMonoClock;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kOwnCid = 0x5000000000000001ull;
// The version decides which keep-alive a linked peer gets: 0x10008 is sent 4061, 0x10007 is sent
// 4017.
constexpr uint32_t kVer = 0x00010008;

qz_sock_addr A(const char* text) { return P2PUtils::hostToSocketAddr(text, ':', nullptr, 0); }

// Big-endian fields in layout order; done() fills the header's body length.
struct Dg {
  Bytes b;
  // Returning *this lets the writers be chained, and the wider ones put their high half first:
  // u32(0x00010008) appends 00 01 00 08. The cast keeps the low byte, which is why u16 can pass v
  // >> 8 unmasked.
  Dg& u8(uint32_t v) { return b.push_back(static_cast<uint8_t>(v)), *this; }
  Dg& u16(uint32_t v) { return u8(v >> 8).u8(v); }
  Dg& u32(uint32_t v) { return u16(v >> 16).u16(v); }
  Dg& u64(uint64_t v) { return u32(static_cast<uint32_t>(v >> 32)).u32(static_cast<uint32_t>(v)); }
  Dg& raw(const void* p, size_t n) {
    const uint8_t* c = static_cast<const uint8_t*>(p);
    b.insert(b.end(), c, c + n);
    return *this;
  }
  // A 32-bit length and then the bytes, with no terminator. An empty string is four zero bytes.
  Dg& blob32(const std::string& s) { return u32(static_cast<uint32_t>(s.size())).raw(s.data(), s.size()); }
  Dg& addr6(const qz_sock_addr& a) { return u32(a.ip).u16(a.port); }
  Bytes done() {
    // Works on a copy, so one builder can be finished twice. It needs the 52 header bytes in
    // place: a 4018 reply with two u32 fields is 60 bytes long and gets a body length of 8 at
    // offset 48.
    Bytes out = b;
    qz::store_be32(out.data() + 48, static_cast<uint32_t>(out.size() - 52));
    return out;
  }
};

Dg head(uint32_t type, uint64_t cid, uint32_t cc, uint32_t seq = 9, uint32_t playIdx = 0, uint32_t ts = 1234,
        uint32_t ver = kVer) {
  Dg d;
  // The fields add up to 52 bytes: the type lies at offset 12, the connect id at 16, the certify
  // code at 24, the timestamp at 40 and the body length at 48. That last one stays 0 until done()
  // fills it in. A reply puts the value it echoes into `ts`.
  d.u32(0).u32(0x7d055ffd).u32(ver).u32(type).u64(cid).u32(cc).u32(seq).u32(0).u32(playIdx).u32(ts).u32(0).u32(0);
  return d;
}

// A sent datagram with its header unmasked.
struct Out {
  CP2PMsgHeader::Header h;
  Bytes data;
  qz_sock_addr to;
  bool qel;
  uint64_t clock;
};

// The helpers are public because the set-up functions in the TimeoutCase and Malformed tables call
// them through a reference to the test. A typical test feeds a datagram, lets the rig run, then
// reads sent() and the list a peer is in.
class PeerConnTest : public ::testing::Test {
 public:
  // The address is copied because proc_msg takes it by non-const reference. The length given is
  // the real size, whatever the header claims.
  void feed(const Bytes& d, const qz_sock_addr& from) {
    qz_sock_addr f = from;
    rig.conn.proc_msg(d.data(), static_cast<uint32_t>(d.size()), f);
  }
  // Picks the recorded sends of one type from index `from` on, so a caller can note the current
  // size and look at later traffic alone. Unmasking happens in place on a copy; the recording
  // stays masked, and a later call can decode it again.
  std::vector<Out> sent(uint32_t type, size_t from = 0) {
    std::vector<Out> out;
    for (size_t i = from; i < rig.comm.sent.size(); ++i) {
      auto& s = rig.comm.sent[i];
      if (s.msgId != type) continue;
      Out o;
      o.data = s.data;
      CP2PMsgHeader::cleanOrd(o.data.data(), static_cast<uint32_t>(o.data.size()));
      CP2PMsgHeader::parse_header(o.data.data(), static_cast<uint32_t>(o.data.size()), o.h);
      o.to = s.to;
      o.qel = s.qel;
      o.clock = s.clock;
      out.push_back(o);
    }
    return out;
  }
  // The challenge last sent to `to` (a keep-alive of either kind), answered from there with
  // its value echoed; false when none went there.
  bool answerChallenge(uint64_t cid, const qz_sock_addr& to) {
    // Looks from the newest send backwards and answers in kind: 4062 for a 4061, 4018 for a 4017.
    // The reply carries the peer's proper code and returns the challenge's ask_timeStamp, and it
    // is fed from the address that was challenged. The peer must still have a link, since its code
    // is read here.
    Peer* p = peer(cid);
    for (uint32_t type : {4061u, 4017u}) {
      std::vector<Out> out = sent(type);
      // The condition tests before it decrements, so an empty vector gives no iteration and the
      // unsigned index does not wrap inside the body.
      for (size_t i = out.size(); i-- > 0;) {
        if (!qz_same_addr(out[i].to, to)) continue;
        const uint32_t echo = out[i].h.ask_timeStamp;
        if (type == 4061)
          feed(head(4062, cid, p->ownCertifyCode, 9, 0, echo).u16(1).u16(0).u16(0).u32(5).done(), to);
        else
          feed(head(4018, cid, p->ownCertifyCode, 9, 0, echo).u32(0).u32(0).done(), to);
        return true;
      }
    }
    return false;
  }
  Peer* peer(uint64_t cid) {
    // Covers the lists of both handshake directions and the connected one; null means the id is in
    // none of them. The Peer goes away with its link, so tests that outlast a link save the code
    // instead of the pointer.
    PeerConnect* l = rig.conn.find_peer(cid, nullptr, {&rig.conn.m_newPeers, &rig.conn.m_helloPeers,
                                                       &rig.conn.m_toConnectPeers, &rig.conn.m_connectingPeers,
                                                       &rig.conn.m_connectedPeers, &rig.conn.m_activeOutPeers,
                                                       &rig.conn.m_helloRspPeers});
    return l ? l->peer : nullptr;
  }
  void givePeers(const std::vector<CTrackerMsgHead::AddrChunk>& chunks) {
    vs_vector list(sizeof(CTrackerMsgHead::AddrChunk), 8, 16);
    for (auto& c : chunks) list.append(&c);
    rig.conn.notify_peers(list, static_cast<uint32_t>(chunks.size()), 0);
  }
  static CTrackerMsgHead::AddrChunk chunk(uint64_t cid, uint32_t kind, std::vector<const char*> addrs) {
    CTrackerMsgHead::AddrChunk c;
    std::memset(&c, 0, sizeof c);
    c.groupId = cid;
    c.peerKind = kind;
    c.count = static_cast<uint32_t>(addrs.size());
    for (size_t i = 0; i < addrs.size() && i < 5; ++i) c.addrs[i] = A(addrs[i]);
    return c;
  }
  Bytes helloRsp(uint64_t cid, uint32_t result, uint32_t arrangeCC, const std::string& account = "peer-b",
                 uint32_t playIdx = 8) {
    // The code is looked up when the datagram is built, so the link has to exist by then;
    // otherwise the reply carries 0. arrangeCC is the code the peer wants to see in what we send
    // it.
    Peer* p = peer(cid);
    return head(4001, cid, p ? p->ownCertifyCode : 0).u32(result).u32(arrangeCC).blob32(account).u32(playIdx).done();
  }
  // The version in this header is the one that counts for the link: connectCommon sends its Hello
  // response with kVer, yet a Connect response with 0x10007 gets the older keep-alive.
  Bytes connectRsp(uint64_t cid, uint32_t result, uint32_t ver = kVer) {
    Peer* p = peer(cid);
    return head(4011, cid, p ? p->ownCertifyCode : 0, 0, 0, 1234, ver).u32(result).addr6(A("10.0.0.1:41000")).done();
  }
  // A common peer linked through our own Hello and Connect.
  Peer* connectCommon(uint64_t cid, const char* addr, uint32_t ver = kVer) {
    // The first pass turns the list entry into a Hello. With a single candidate address, its reply
    // lets the next pass send the Connect without waiting out the hello phase.
    givePeers({chunk(cid, 0, {addr})});
    rig.pass();
    // Gives the peer a code made from the low byte of its id, for example 0xC0DE0001 for id 0x201.
    feed(helloRsp(cid, 0, 0xC0DE0000 + static_cast<uint32_t>(cid & 0xff)), A(addr));
    rig.pass();
    feed(connectRsp(cid, 0, ver), A(addr));
    EXPECT_EQ(rig.conn.where(cid), "connected");
    return peer(cid);
  }
  Bytes quickRsp(uint64_t cid, uint32_t cc, uint32_t arranged, uint32_t result, const std::string& hash = "",
                 const std::string& name = "") {
    // With both strings empty the datagram ends after the result, which is the short form of the
    // reply. If either is set, both are written, because the second can be located only past the
    // first.
    Dg d = head(4013, cid, cc, 5).u32(arranged).u32(result);
    if (!hash.empty() || !name.empty()) d.blob32(hash).blob32(name);
    return d.done();
  }
  // The one server peer, linked by a quick connect.
  Peer* connectServer(uint64_t cid, const char* addr) {
    // Before the reply the server's real id is unknown, so the link is filed under the
    // placeholder. The id in the reply's header then replaces it, which is why the two checks ask
    // for different ids.
    rig.conn.startFromSuperSeeder(addr);
    EXPECT_EQ(rig.conn.where(Peer::kServerPlaceholderId), "connecting");
    feed(quickRsp(cid, CPeerConnBase::serverCertifyCode(), 0x5E5E0001, 0), A(addr));
    EXPECT_EQ(rig.conn.where(cid), "connected");
    return peer(cid);
  }

  // Declared before rig, which is constructed with a reference to it.
  FakeMonoClock clock;
  ConnRig rig{clock, kOwnCid};
};

// ---- time-outs, one table on the injected clock ----

struct TimeoutCase {
  const char* name;
  // The report must come no sooner than this and at most two ticks later.
  uint64_t limitMs;
  // Brings a link of `cid` into the state; returns the clock it entered it.
  std::function<uint64_t(PeerConnTest&, uint64_t cid)> setup;
};

TEST_F(PeerConnTest, EachLinkStateTimesOutOnTime) {
  const TimeoutCase cases[] = {
      {"hello phase (5 s)", 5000,
       [](PeerConnTest& t, uint64_t cid) {
         t.givePeers({chunk(cid, 0, {"10.0.1.1:4000"})});
         t.rig.pass();
         return t.clock.ms();
       }},
      {"hello-response (10 s)", 10000,
       [](PeerConnTest& t, uint64_t cid) {
         // A relayed request from an unknown peer puts the link straight into the hello-response
         // list, without a pass.
         qz_sock_addr a[2] = {A("10.0.2.1:4000"), A("10.0.2.2:4000")};
         t.rig.conn.notify_SDPRequest(cid, a, 2, 0xAB, "acct", 3);
         return t.clock.ms();
       }},
      {"connecting (4 s)", 4000,
       [](PeerConnTest& t, uint64_t cid) {
         t.givePeers({chunk(cid, 0, {"10.0.3.1:4000"})});
         t.rig.pass();
         t.feed(t.helloRsp(cid, 0, 0x77), A("10.0.3.1:4000"));
         t.rig.pass();
         EXPECT_EQ(t.rig.conn.where(cid), "connecting");
         return t.clock.ms();
       }},
      {"connected server peer (20 s)", 20000,
       [](PeerConnTest& t, uint64_t cid) {
         t.connectServer(cid, "10.0.4.1:5000");
         return t.clock.ms();
       }},
      {"connected common peer (60 s)", 60000,
       [](PeerConnTest& t, uint64_t cid) {
         t.connectCommon(cid, "10.0.5.1:4000");
         return t.clock.ms();
       }},
  };
  uint64_t cid = 0x7000;
  for (auto& c : cases) {
    // A new id for each row, so a report belongs to the row being checked.
    ++cid;
    uint64_t t0 = c.setup(*this, cid);
    // The link may sit under its own id or, for a server not yet answered, under the placeholder.
    // The test stops if it is under neither.
    ASSERT_FALSE(rig.conn.where(cid).empty() && rig.conn.where(Peer::kServerPlaceholderId).empty()) << c.name;
    uint64_t lostAt = 0;
    // Takes the clock at the first pass after which the owner has the report. The extra five
    // seconds bound the wait, so a link that does not time out fails the assertion below instead
    // of looping on.
    for (uint64_t waited = 0; waited < c.limitMs + 5000 && !lostAt; waited += CPeerConnBase::kTickMs) {
      rig.pass();
      for (uint64_t id : rig.owner.lost)
        if (id == cid) lostAt = clock.ms();
    }
    ASSERT_NE(lostAt, 0u) << c.name << " never timed out";
    EXPECT_GE(lostAt - t0, c.limitMs) << c.name;
    EXPECT_LE(lostAt - t0, c.limitMs + 2 * CPeerConnBase::kTickMs) << c.name;
    EXPECT_EQ(rig.conn.where(cid), "") << c.name << " is freed once reported";
    rig.owner.lost.clear();
  }
}

TEST_F(PeerConnTest, ResendsEvery800MsAndKeepAlivesEvery1500Ms) {
  size_t mark = rig.comm.sent.size();
  givePeers({chunk(0x101, 0, {"10.0.1.1:4000"})});
  rig.run(4000);
  auto hellos = sent(4000, mark);
  // 4000 / 800 leaves room for five Hellos, and the loop below checks that the gaps are exactly
  // 800 ms.
  ASSERT_GE(hellos.size(), 5u);
  for (size_t i = 1; i < hellos.size(); ++i) EXPECT_EQ(hellos[i].clock - hellos[i - 1].clock, 800u);
  EXPECT_EQ(hellos[0].h.cc, peer(0x101)->ownCertifyCode) << "the Hello carries the code we give the peer";
  EXPECT_EQ(rig.tracker.sdps.size(), hellos.size()) << "one SDP relay request per Hello built";

  Peer* p = connectCommon(0x102, "10.0.5.2:4000", 0x10007);
  mark = rig.comm.sent.size();
  rig.run(6000);
  auto alive = sent(4017, mark);
  // 6000 / 1500 = 4. The code in them is the one the peer arranged, not the one we gave it.
  ASSERT_EQ(alive.size(), 4u) << "a 0x10007 peer gets 4017 every 1.5 s";
  for (auto& o : alive) EXPECT_EQ(o.h.cc, p->remoteCertifyCode);
  EXPECT_TRUE(sent(4061, mark).empty());
  Peer* q = connectCommon(0x103, "10.0.5.3:4000", 0x10008);
  (void)q;
  // Both peers are linked from here on, but 0x102 is still sent 4017, so the two 4061 counted in 3
  // s belong to 0x103.
  mark = rig.comm.sent.size();
  rig.run(3000);
  EXPECT_EQ(sent(4061, mark).size(), 2u) << "a 0x10008 peer gets 4061";
}

TEST_F(PeerConnTest, AnsweredKeepAlivesKeepACommonLinkPastItsTimeOut) {
  // The code is kept by value because the second loop goes on feeding replies after the link, and
  // with it the Peer, is gone.
  uint32_t own = connectCommon(0x201, "10.0.6.1:4000")->ownCertifyCode;
  for (int s = 0; s < 90; ++s) {
    rig.run(1000);
    // Good replies come at 0, 20, 40, 60 and 80 s, so the silence between them stays far below the
    // 60 s limit over the 90 s run.
    if (s % 20 == 0) feed(head(4018, 0x201, own).u32(0).u32(0).done(), A("10.0.6.1:4000"));
  }
  EXPECT_EQ(rig.conn.where(0x201), "connected");
  // A reply with the wrong code does not count.
  for (int s = 0; s < 65; ++s) {
    // Flipping one bit makes the code wrong while the id and source stay right. The last good
    // reply is about ten seconds old here, so 65 more seconds take the link past its limit.
    rig.run(1000);
    feed(head(4018, 0x201, own ^ 1).u32(0).u32(0).done(), A("10.0.6.1:4000"));
  }
  EXPECT_EQ(rig.conn.where(0x201), "");
}

// ---- the server peer ----

TEST_F(PeerConnTest, SilentServerPeerChangesPortEveryEighthCheckAndIsDroppedAfter20s) {
  Peer* s = connectServer(0x301, "10.0.4.1:5000");
  ASSERT_NE(s, nullptr);
  size_t mark = rig.comm.sent.size();
  rig.run(13000);
  EXPECT_EQ(rig.comm.qelPortChanges, 1) << "the 8th silent check (12 s) changes the port";
  EXPECT_EQ(rig.conn.portChanges(), 1);
  auto change = sent(4016, mark);
  // The new port is of no use until the server knows it, and these datagrams carry the news.
  ASSERT_EQ(change.size(), 2u) << "the change-IP goes twice to the server";
  EXPECT_TRUE(change[0].qel);
  CP2PMsgHeader::MsgChangeIP::Fields f;
  ASSERT_TRUE(CP2PMsgHeader::MsgChangeIP::parse(change[0].data.data(), static_cast<uint32_t>(change[0].data.size()), f));
  EXPECT_EQ(f.externIPPort, 0u) << "with a zero external address";
  for (auto& o : sent(4017, mark)) EXPECT_TRUE(o.qel) << "keep-alives to the server leave on its socket";
  // 13000 + 7200 = 20200 ms since the link was made, just past the 20 s limit.
  rig.run(7200);
  EXPECT_EQ(rig.owner.lost.size(), 1u);
  EXPECT_EQ(rig.conn.where(0x301), "");
  EXPECT_EQ(rig.tracker.statuses.back().second, 1u) << "the server group is reported as stopped";
}

TEST_F(PeerConnTest, ASilentServerPeerIsLoggedInAgainAndItsNewCodeTaken) {
  Peer* s = connectServer(0x305, "10.0.4.6:5000");
  ASSERT_NE(s, nullptr);
  const uint32_t own = s->ownCertifyCode;
  const qz_sock_addr at = A("10.0.4.6:5000");
  // Answered keep-alives: no login again.
  size_t mark = rig.comm.sent.size();
  // A reply each second keeps the silence well below the 4 s after which a login is sent.
  for (int i = 0; i < 20; ++i) {
    rig.run(1000);
    feed(head(4018, 0x305, own).u32(0).u32(0).done(), at);
  }
  EXPECT_TRUE(sent(4012, mark).empty()) << "a server that answers is not logged in again";
  // Silent (it started again and forgot the link): the quick connect goes with the
  // keep-alives once it has been silent 4 s, long before the 20 s time-out.
  mark = rig.comm.sent.size();
  const uint64_t silentFrom = clock.ms();
  // The two runs lie on either side of the limit: 3800 ms is below 4000, and 3800 + 1600 = 5400 ms
  // takes in the next keep-alive check after it.
  rig.run(3800);
  EXPECT_TRUE(sent(4012, mark).empty()) << "not before 4 s of silence";
  rig.run(1600);
  auto quick = sent(4012, mark);
  ASSERT_FALSE(quick.empty()) << "logged in again after 4 s of silence";
  // The login goes out with a keep-alive check, so it can come up to one keep-alive period after
  // the silence limit.
  EXPECT_LE(quick[0].clock - silentFrom, CPeerConnBase::kServerReloginMs + CPeerConnBase::kKeepAliveMs);
  EXPECT_TRUE(quick[0].qel);
  EXPECT_EQ(quick[0].h.cc, own) << "with the code the link already gives the server";
  // Its reply arranges a new code: the link keeps going with it, never lost.
  feed(quickRsp(0x305, own, 0x5E5E0777, 0), at);
  ASSERT_EQ(rig.conn.where(0x305), "connected");
  EXPECT_EQ(peer(0x305)->remoteCertifyCode, 0x5E5E0777u);
  // 1600 ms is longer than one keep-alive period, so at least one datagram with the new code must
  // go out.
  mark = rig.comm.sent.size();
  rig.run(1600);
  auto alive = sent(4017, mark);
  ASSERT_FALSE(alive.empty());
  EXPECT_EQ(alive.back().h.cc, 0x5E5E0777u) << "keep-alives carry the new code";
  EXPECT_TRUE(sent(4012, mark).empty()) << "the reply ends the logins";
  // The replies still use `own`: the new login changed the code we send to the server, not the one
  // the server sends to us.
  for (int i = 0; i < 20; ++i) {
    rig.run(1000);
    feed(head(4018, 0x305, own).u32(0).u32(0).done(), at);
  }
  EXPECT_TRUE(rig.owner.lost.empty());
  EXPECT_EQ(rig.conn.where(0x305), "connected");
}

TEST_F(PeerConnTest, AStoppedChannelLogsInToNoServerPeer) {
  // A stopped channel's login after its replacement's would take the server's link from the
  // new channel (one connect id for both). Connecting: resent every 800 ms only while it runs.
  rig.conn.startFromSuperSeeder("10.0.4.7:5000");
  ASSERT_EQ(rig.conn.where(Peer::kServerPlaceholderId), "connecting");
  size_t mark = rig.comm.sent.size();
  // One second is enough for the 800 ms resend, so the silence checked after the channel stops
  // cannot be put down to too short a wait.
  rig.run(1000);
  EXPECT_FALSE(sent(4012, mark).empty()) << "resent while running";
  rig.task.m_active.store(0);
  mark = rig.comm.sent.size();
  rig.run(3000);
  EXPECT_TRUE(sent(4012, mark).empty()) << "a stopped channel resent its login";
  // Connected and silent: a stopped channel quits the link instead of logging in again.
  rig.task.m_active.store(1);
  Peer* s = connectServer(0x306, "10.0.4.8:5000");
  ASSERT_NE(s, nullptr);
  // Three seconds of silence are still below the 4 s limit, so no login has gone out when the
  // channel stops. The next three seconds cross the limit, and the quit appears in place of the
  // login.
  rig.run(3000);
  rig.task.m_active.store(0);
  mark = rig.comm.sent.size();
  rig.run(3000);
  EXPECT_TRUE(sent(4012, mark).empty());
  EXPECT_FALSE(sent(4019, mark).empty()) << "the link is quit";
  EXPECT_EQ(rig.conn.where(0x306), "");
}

TEST_F(PeerConnTest, PiecesFromTheServerKeepTheMissedCountAtOne) {
  Peer* s = connectServer(0x302, "10.0.4.2:5000");
  // 60 x 200 ms = 12 s, the time in which eight silent checks would change the port. With pieces
  // counted between checks the missed count stays at 1 and the port is kept.
  for (int i = 0; i < 60; ++i) {
    s->piecesSinceCheck += 3;
    rig.run(200);
  }
  EXPECT_EQ(rig.conn.missedQelActives(), 1);
  EXPECT_EQ(rig.comm.qelPortChanges, 0);
}

TEST_F(PeerConnTest, QuickConnectReplyOnlyFromTheServersAddress) {
  rig.conn.startFromSuperSeeder("10.0.4.3:5000,10.0.4.4:5000");
  auto quick = sent(4012);
  ASSERT_EQ(quick.size(), 4u) << "twice to each of the two addresses, on the server socket";
  EXPECT_TRUE(quick[0].qel);
  uint32_t code = CPeerConnBase::serverCertifyCode();
  EXPECT_EQ(quick[0].h.cc, code);
  struct Forged {
    const char* name;
    uint64_t cid;
    uint32_t cc;
    const char* from;
  } forged[] = {
      {"placeholder id, right code, foreign address", Peer::kServerPlaceholderId, code, "10.0.9.9:5000"},
      {"server id, right code, foreign address", 0x303, code, "10.0.9.9:5000"},
      {"server id, right code, server ip but other port", 0x303, code, "10.0.4.3:5001"},
      {"server id, wrong code, foreign address", 0x303, code ^ 5, "10.0.9.9:5000"},
  };
  // A refused reply must leave the link waiting under the placeholder, with neither a connect nor
  // a loss reported. The rows vary the id, the code, the IP and the port in turn, so the port
  // alone is enough to refuse a reply.
  for (auto& f : forged) {
    feed(quickRsp(f.cid, f.cc, 0x1111, 0), A(f.from));
    EXPECT_EQ(rig.conn.where(Peer::kServerPlaceholderId), "connecting") << f.name;
    EXPECT_TRUE(rig.owner.lost.empty()) << f.name;
    EXPECT_TRUE(rig.owner.connected.empty()) << f.name;
  }
  // The second address of the list is as good a source as the first. The reply moves the link from
  // the placeholder to 0x303 and supplies the code for later sends.
  feed(quickRsp(0x303, code, 0x2222, 0, "hashbytes", "index.m3u8"), A("10.0.4.4:5000"));
  ASSERT_EQ(rig.conn.where(0x303), "connected");
  Peer* p = peer(0x303);
  EXPECT_EQ(p->remoteCertifyCode, 0x2222u);
  // The account id of a server peer is its connect id in hexadecimal.
  EXPECT_STREQ(p->getAccountId(), "303");
  // Once connected, a reply from elsewhere with a new arranged code changes nothing.
  feed(quickRsp(0x303, code, 0x3333, 0), A("10.0.9.9:5000"));
  EXPECT_EQ(p->remoteCertifyCode, 0x2222u);
  // The server itself may re-arrange.
  feed(quickRsp(0x303, code, 0x4444, 0), A("10.0.4.3:5000"));
  EXPECT_EQ(peer(0x303)->remoteCertifyCode, 0x4444u);
  // A repeated reply changes nothing.
  size_t connects = rig.owner.connected.size();
  feed(quickRsp(0x303, code, 0x4444, 0), A("10.0.4.3:5000"));
  EXPECT_EQ(rig.owner.connected.size(), connects);
}

TEST_F(PeerConnTest, MediaCommandsFromTheServerPeer) {
  Peer* s = connectServer(0x401, "10.0.4.5:5000");
  auto cmdMsg = [&](uint32_t code, uint32_t idx, uint32_t ctrl, uint32_t cc) {
    // The terminators are appended by hand and counted in the lengths, so "p=1" is sent as 4 bytes
    // and "desc" as 5.
    std::string params = std::string("p=1") + '\0', desc = std::string("desc") + '\0';
    return head(4015, 0x401, cc)
        .u32(7)
        .u16(code)
        .u16(idx)
        .u16(ctrl)
        .u16(static_cast<uint32_t>(params.size()))
        .u16(static_cast<uint32_t>(desc.size()))
        .raw(params.data(), params.size())
        .raw(desc.data(), desc.size())
        .done();
  };
  // `events` and `acks` are running totals, not counts for the row: the second row delivers
  // nothing new but raises the acknowledgements from 2 to 4. The last two rows share index 5, so
  // they also show that a command refused for its code does not use up its index.
  struct Case {
    uint32_t code, idx, ctrl;
    bool ownCode;
    size_t events, acks;
  } cases[] = {
      {8192, 1, 1, true, 1, 2},   // delivered, acknowledged twice
      {8192, 1, 1, true, 1, 4},   // same index: not delivered again, acknowledged again
      {9000, 2, 0, true, 2, 4},   // no control word: no acknowledgement
      {8191, 3, 1, true, 2, 4},   // below the range
      {24577, 4, 1, true, 2, 4},  // above the range
      {24576, 5, 1, false, 2, 4}, // wrong certify code
      {24576, 5, 1, true, 3, 6},
  };
  // A row with ownCode false sends code 1. The rest of the datagram is well formed, so that
  // refusal comes from the code.
  for (auto& c : cases) {
    feed(cmdMsg(c.code, c.idx, c.ctrl, c.ownCode ? s->ownCertifyCode : 1), A("10.0.4.5:5000"));
    EXPECT_EQ(rig.task.events.size(), c.events) << c.code << "/" << c.idx;
    EXPECT_EQ(sent(4060).size(), c.acks) << c.code << "/" << c.idx;
  }
  EXPECT_EQ(rig.task.events[0].code, 8192);
  EXPECT_EQ(rig.task.events[0].name, "p=1");
  EXPECT_EQ(rig.task.events[0].value, "desc");
  EXPECT_EQ(rig.task.events[0].arg, 7u);
}

// ---- the handshake ----

TEST_F(PeerConnTest, FourteenNewPeersGiveTenHellosAndFourAreDropped) {
  std::vector<CTrackerMsgHead::AddrChunk> list;
  for (int i = 0; i < 14; ++i) list.push_back(chunk(0x900 + i, 0, {"10.0.7.1:4000"}));
  givePeers(list);
  EXPECT_EQ(rig.conn.m_newPeers.count, 14);
  rig.pass();
  // Ten of the fourteen fit, and the pass empties the new list instead of keeping the other four
  // for later.
  EXPECT_EQ(rig.conn.m_helloPeers.count, 10);
  EXPECT_EQ(rig.conn.m_newPeers.count, 0);
  EXPECT_TRUE(rig.owner.lost.empty()) << "dropped without a report";
  // The most recently given peers (inserted at the front) went first.
  EXPECT_EQ(rig.conn.where(0x900 + 13), "hello");
  EXPECT_EQ(rig.conn.where(0x900 + 0), "");
}

TEST_F(PeerConnTest, APeerAnsweringFromItsSecondOfThreeAddressesIsConnectedThere) {
  givePeers({chunk(0x501, 0, {"10.0.8.1:4000", "10.0.8.2:4000", "10.0.8.3:4000"})});
  rig.pass();
  auto hellos = sent(4000);
  ASSERT_EQ(hellos.size(), 3u) << "a Hello to each candidate";
  feed(helloRsp(0x501, 0, 0x99), A("10.0.8.2:4000"));
  EXPECT_EQ(rig.conn.where(0x501), "hello") << "waits for the best address";
  rig.run(2000);
  // Two resends, at 800 and 1600 ms, go to the two addresses that are still silent, which makes
  // four.
  EXPECT_EQ(sent(4000).size() - 3, 2u * 2u) << "resends go only to addresses that did not answer";
  // 2000 + 3200 = 5200 ms takes the link past the 5 s hello phase. The Connect then goes to the
  // one address that answered.
  rig.run(3200);
  auto connects = sent(4010);
  ASSERT_EQ(connects.size(), 2u) << "the Connect goes twice";
  for (auto& c : connects) {
    EXPECT_EQ(P2PUtils::socketAddrToHost_unSafe(&c.to), std::string("10.0.8.2:4000"));
    EXPECT_EQ(c.h.cc, 0x99u) << "with the code the peer arranged";
  }
}

TEST_F(PeerConnTest, HelloReplyWithARefusalDropsTheLink) {
  givePeers({chunk(0x502, 0, {"10.0.8.4:4000"})});
  rig.pass();
  // A result other than 0 frees the link while the datagram is handled, so no pass is needed
  // before the checks.
  feed(helloRsp(0x502, 1, 0x99), A("10.0.8.4:4000"));
  EXPECT_EQ(rig.conn.where(0x502), "");
  EXPECT_EQ(rig.owner.lost, std::vector<uint64_t>{0x502});
}

TEST_F(PeerConnTest, SimultaneousHellosTheLargerConnectIdKeepsItsHello) {
  // A peer with a smaller id contacts us while our Hello to it is out: we keep ours.
  uint64_t smaller = kOwnCid - 1, larger = kOwnCid + 1;
  givePeers({chunk(smaller, 0, {"10.0.9.1:4000"}), chunk(larger, 0, {"10.0.9.2:4000"})});
  rig.pass();
  qz_sock_addr a1 = A("10.0.9.1:4000"), a2 = A("10.0.9.2:4000");
  rig.conn.notify_SDPRequest(smaller, &a1, 1, 0x10, "s", 1);
  rig.conn.notify_SDPRequest(larger, &a2, 1, 0x20, "l", 1);
  EXPECT_EQ(rig.conn.where(smaller), "hello");
  EXPECT_EQ(rig.conn.where(larger), "hellorsp") << "the larger side's request is answered";
  qz_sock_addr a3 = A("10.0.9.3:4000");
  rig.conn.notify_SDPRequest(kOwnCid + 2, &a3, 1, 0x30, "n", 1);
  EXPECT_EQ(rig.conn.where(kOwnCid + 2), "hellorsp") << "an unknown peer's request makes a link";
  CChanMetric m(0);
  rig.conn.getChanMetric(m);
  // The two requests about peers already in the hello list count. The third, about an unknown id,
  // does not.
  EXPECT_EQ(m.connBusy, 2u) << "SDP requests about known peers are counted";
}

TEST_F(PeerConnTest, AHelloWithoutAGoodTokenNeitherReKeysNorMakesALink) {
  Peer* p = connectCommon(0x601, "10.0.10.1:4000");
  uint32_t remote = p->remoteCertifyCode;
  qztest::LogCapture logs;
  std::string token(140, 'x');
  // The Hello names its addressee and the channel hash ahead of the token, so each can be made
  // wrong by itself in the cases below.
  auto hello = [&](uint64_t cid, uint32_t cc, uint64_t to, const unsigned char* hash) {
    return head(4000, cid, cc).u64(to).raw(hash, 20).blob32(token).blob32("peer").done();
  };
  // No RSA helper here: the token's block cannot be deciphered, so the check fails.
  feed(hello(0x601, 0xBAD, kOwnCid, rig.task.m_chanHash), A("10.0.10.1:4000"));
  EXPECT_EQ(p->remoteCertifyCode, remote) << "not re-keyed";
  feed(hello(0x602, 0xBAD, kOwnCid, rig.task.m_chanHash), A("10.0.10.2:4000"));
  EXPECT_EQ(rig.conn.where(0x602), "");
  EXPECT_TRUE(logs.contains("QelConn,recv Hello,failed!(1002:602)"));
  // The log line gives the reason and the connect id in hexadecimal: 1001 for another channel's
  // hash, 1002 for another addressee or a token that fails its check.
  unsigned char otherHash[20] = {0};
  feed(hello(0x603, 1, kOwnCid, otherHash), A("10.0.10.3:4000"));
  EXPECT_TRUE(logs.contains("QelConn,recv Hello,failed!(1001:603)"));
  feed(hello(0x604, 1, kOwnCid + 1, rig.task.m_chanHash), A("10.0.10.4:4000"));
  EXPECT_TRUE(logs.contains("QelConn,recv Hello,failed!(1002:604)"));
  // A token of 131 bytes is refused for its length with 1003, while the 140-byte ones above got as
  // far as the check itself.
  token.resize(131);
  feed(hello(0x605, 1, kOwnCid, rig.task.m_chanHash), A("10.0.10.5:4000"));
  EXPECT_TRUE(logs.contains("QelConn,recv Hello,failed!(1003:605)"));
}

TEST_F(PeerConnTest, AHelloForAConnectedPeerReKeysItOnlyFromItsAddressInUse) {
  // Connect ids travel in clear and any swarm member holds a token: a Hello naming a
  // linked peer from elsewhere would stamp a stranger's code on all we send that peer.
  Peer* p = connectCommon(0x611, "10.0.19.1:4000");
  const uint32_t remote = p->remoteCertifyCode;
  std::string token(140, 'k');
  auto hello = [&](uint32_t cc) {
    return head(4000, 0x611, cc).u64(kOwnCid).raw(rig.task.m_chanHash, 20).blob32(token).blob32("peer").done();
  };
  const qz_sock_addr elsewhere = A("10.0.19.9:4000"), own = A("10.0.19.1:4000");
  // Both addresses are made to pass the token check, so the address in use is what decides between
  // the two Hellos.
  rig.conn.trustToken(elsewhere, token);
  rig.conn.trustToken(own, token);
  const size_t answers = sent(4001).size();
  feed(hello(0xBAD0), elsewhere);
  EXPECT_EQ(p->remoteCertifyCode, remote) << "not re-keyed from another address";
  EXPECT_EQ(sent(4001).size(), answers) << "nor answered";
  EXPECT_EQ(rig.conn.where(0x611), "connected");
  EXPECT_EQ(std::string(P2PUtils::socketAddrToHost_unSafe(&p->find_valid_addrs()[0])), "10.0.19.1:4000");
  // The same Hello from the address in use is taken: the code changes and one answer goes out.
  feed(hello(0x600D), own);
  EXPECT_EQ(p->remoteCertifyCode, 0x600Du) << "the peer itself may give a new code";
  EXPECT_EQ(sent(4001).size(), answers + 1);
  // A peer whose address changed says so with its code first; then it speaks from the new one.
  const qz_sock_addr moved = A("10.0.19.7:4100");
  rig.conn.trustToken(moved, token);
  feed(head(4016, 0x611, p->ownCertifyCode).u64(0).u64(0).done(), moved);
  ASSERT_TRUE(answerChallenge(0x611, moved)) << "the new source is asked first";
  // Once the challenge is answered, the link's address has moved, and the rule that refused
  // `elsewhere` now lets this source re-key the link.
  feed(hello(0x600E), moved);
  EXPECT_EQ(p->remoteCertifyCode, 0x600Eu) << "re-keyed from the address it moved to";
  EXPECT_EQ(sent(4001).size(), answers + 2);
}

TEST_F(PeerConnTest, TheTokenCheckIsRateLimitedPerSenderAddress) {
  rig.tracker.valid = 1;
  std::string token(140, 'y');
  auto hello = [&](uint64_t cid) {
    return head(4000, cid, 1).u64(kOwnCid).raw(rig.task.m_chanHash, 20).blob32(token).blob32("p").done();
  };
  // The clock stands still during the loop, so the ten Hellos fall into one second: four are
  // checked and 10 - 4 = 6 refused. Their ids differ, which shows that the allowance goes by
  // sender and not by connect id.
  for (int i = 0; i < 10; ++i) feed(hello(0x700 + i), A("10.0.11.1:4000"));
  EXPECT_EQ(rig.conn.helloRefusals(), 6u) << "4 checks per second from one address";
  feed(hello(0x720), A("10.0.11.2:4000"));
  EXPECT_EQ(rig.conn.helloRefusals(), 6u) << "another address has its own allowance";
  clock.advance(1000);
  feed(hello(0x730), A("10.0.11.1:4000"));
  EXPECT_EQ(rig.conn.helloRefusals(), 6u) << "a new second, a new allowance";
}

TEST_F(PeerConnTest, HellosWithAReplayedTokenHoldABoundedNumberOfPendingLinks) {
  // Any swarm member's token can be replayed, and the sender address of a Hello can be
  // forged: each accepted Hello makes a pending link that answers its source for 10 s.
  std::string token(140, 't');
  auto hello = [&](uint64_t cid) {
    return head(4000, cid, 1).u64(kOwnCid).raw(rig.task.m_chanHash, 20).blob32(token).blob32("p").done();
  };
  qztest::LogCapture logs;
  qz_sock_addr one = A("10.0.15.1:4000");
  rig.conn.trustToken(one, token);
  // Different ports of one IP share the limit: ids a000 to a003 make links, and a004 is the first
  // one refused, with reason 1004.
  for (uint32_t i = 0; i < 50; ++i) {
    qz_sock_addr from = one;
    from.port = static_cast<uint16_t>(4000 + i);
    feed(hello(0xA000 + i), from);
  }
  EXPECT_EQ(static_cast<uint32_t>(rig.conn.m_helloRspPeers.count), CPeerConnBase::kHelloRspPerIp) << "links pending from one address";
  EXPECT_TRUE(logs.contains("QelConn,recv Hello,failed!(1004:a004)"));
  for (uint32_t i = 0; i < 200; ++i) {
    qz_sock_addr from = A("10.0.16.1:4000");
    from.ip += i;
    rig.conn.trustToken(from, token);
    feed(hello(0xB000 + i), from);
  }
  EXPECT_EQ(static_cast<uint32_t>(rig.conn.m_helloRspPeers.count), CPeerConnBase::kMaxHelloRsp) << "links pending in all";
  const size_t answers = sent(4001).size();
  EXPECT_LE(answers, size_t{CPeerConnBase::kMaxHelloRsp}) << "one immediate answer per link made";
  rig.run(CPeerConnBase::kHelloRspMs + 1000);
  EXPECT_EQ(rig.conn.m_helloRspPeers.count, 0) << "pending links expire";
  // With a resend every 800 ms a pending link repeats its answer about twelve times in 10 s.
  // Together with the immediate answer that makes about thirteen, below the fourteen allowed here.
  EXPECT_LE(sent(4001).size(), size_t{CPeerConnBase::kMaxHelloRsp} * 14) << "resends stay per pending link";
  // Room again: a new peer's Hello makes its link, and so does a tracker's relay request.
  qz_sock_addr later = A("10.0.17.1:4000");
  rig.conn.trustToken(later, token);
  feed(hello(0xC001), later);
  EXPECT_EQ(rig.conn.where(0xC001), "hellorsp");
  // Relay requests need no token, yet the hundred of them together with the link made just above
  // stop at the same total.
  for (uint32_t i = 0; i < 100; ++i) {
    qz_sock_addr a = A("10.0.18.1:4000");
    a.ip += i;
    rig.conn.notify_SDPRequest(0xD000 + i, &a, 1, 0x30, "n", 1);
  }
  EXPECT_EQ(static_cast<uint32_t>(rig.conn.m_helloRspPeers.count), CPeerConnBase::kMaxHelloRsp) << "relay requests share the bound";
}

TEST_F(PeerConnTest, PendingLinksCompleteWhileTheHelloResponseListIsFull) {
  // The list's bounds keep new Hellos out; a pending link that answers with its code moves
  // on, or a flood of Hellos would keep real peers (four behind one NAT here) from linking.
  std::string token(140, 'f');
  auto hello = [&](uint64_t cid) {
    return head(4000, cid, 1).u64(kOwnCid).raw(rig.task.m_chanHash, 20).blob32(token).blob32("p").done();
  };
  // Shifts a base address by whole IPs or by ports. The fill below uses port steps for hosts
  // behind one NAT and IP steps for separate hosts.
  auto at = [](const char* base, uint32_t ipStep, uint32_t portStep) {
    qz_sock_addr a = A(base);
    a.ip += ipStep;
    a.port = static_cast<uint16_t>(a.port + portStep);
    return a;
  };
  // Uses up the allowance of one IP with consecutive ports. The next loop adds one link per IP for
  // the remaining kMaxHelloRsp - kHelloRspPerIp places, so the list is exactly full.
  for (uint32_t i = 0; i < CPeerConnBase::kHelloRspPerIp; ++i) {
    rig.conn.trustToken(at("10.0.21.1:4000", 0, i), token);
    feed(hello(0xE000 + i), at("10.0.21.1:4000", 0, i));
  }
  for (uint32_t i = 0; i + CPeerConnBase::kHelloRspPerIp < CPeerConnBase::kMaxHelloRsp; ++i) {
    rig.conn.trustToken(at("10.0.22.1:4000", i, 0), token);
    feed(hello(0xE100 + i), at("10.0.22.1:4000", i, 0));
  }
  ASSERT_EQ(static_cast<uint32_t>(rig.conn.m_helloRspPeers.count), CPeerConnBase::kMaxHelloRsp);
  // Sends a Connect with the code the link gave its peer. The ASSERT returns from this lambda, so
  // a missing link is recorded and the test goes on.
  auto connect = [&](uint64_t cid, const qz_sock_addr& from) {
    Peer* p = peer(cid);
    ASSERT_NE(p, nullptr);
    feed(head(4010, cid, p->ownCertifyCode).raw(rig.task.m_chanHash, 20).blob32("p").addr6(from).done(), from);
  };
  connect(0xE003, at("10.0.21.1:4000", 0, 3));
  EXPECT_EQ(rig.conn.where(0xE003), "connected") << "the fourth behind the NAT";
  connect(0xE100, at("10.0.22.1:4000", 0, 0));
  EXPECT_EQ(rig.conn.where(0xE100), "connected") << "one of a full list";
  // The two completed links left the pending list and freed two places, and nothing else was
  // dropped to make room.
  EXPECT_EQ(static_cast<uint32_t>(rig.conn.m_helloRspPeers.count), CPeerConnBase::kMaxHelloRsp - 2);
}

TEST_F(PeerConnTest, ConnectFromTheHelloResponseListAndFromAConnectedPeer) {
  qz_sock_addr a = A("10.0.12.1:4000");
  // 0x4242 comes with the relay request as the code the remote side expects, so it must appear in
  // the header of our replies.
  rig.conn.notify_SDPRequest(0x801, &a, 1, 0x4242, "remote", 6);
  Peer* p = peer(0x801);
  ASSERT_NE(p, nullptr);
  // Wrong code: refused with -1, nothing else changes.
  feed(head(4010, 0x801, p->ownCertifyCode ^ 1).raw(rig.task.m_chanHash, 20).blob32("remote").addr6(a).done(), a);
  auto rsp = sent(4011);
  ASSERT_EQ(rsp.size(), 1u);
  // Offset 52 is the first field after the header, here the result; -1 reads as 0xFFFFFFFF.
  EXPECT_EQ(qz::load_be32(rsp[0].data.data() + 52), 0xFFFFFFFFu);
  EXPECT_EQ(rig.conn.where(0x801), "hellorsp");
  feed(head(4010, 0x801, p->ownCertifyCode).raw(rig.task.m_chanHash, 20).blob32("remote").addr6(a).done(), a);
  EXPECT_EQ(rig.conn.where(0x801), "connected");
  rsp = sent(4011);
  ASSERT_EQ(rsp.size(), 2u);
  EXPECT_EQ(qz::load_be32(rsp[1].data.data() + 52), 0u);
  EXPECT_EQ(rsp[1].h.cc, 0x4242u) << "the reply carries the code the peer expects";
  // Again from the connected peer: answered with 0 again, the link refreshed.
  clock.advance(30000);
  feed(head(4010, 0x801, p->ownCertifyCode).raw(rig.task.m_chanHash, 20).blob32("remote").addr6(a).done(),
       A("10.0.12.9:4001"));
  // The count is still 2, so the Connect from the new source got no reply. It has to be repeated
  // after the challenge is answered.
  EXPECT_EQ(sent(4011).size(), 2u) << "a new source is challenged, not answered";
  ASSERT_TRUE(answerChallenge(0x801, A("10.0.12.9:4001")));
  feed(head(4010, 0x801, p->ownCertifyCode).raw(rig.task.m_chanHash, 20).blob32("remote").addr6(a).done(),
       A("10.0.12.9:4001"));
  EXPECT_EQ(sent(4011).size(), 3u);
  // 30 + 45 = 75 s after the first Connect, but 45 s after the repeat. Had the repeat not
  // refreshed the link, the 60 s limit would have ended it.
  rig.run(45000);
  EXPECT_EQ(rig.conn.where(0x801), "connected") << "refreshed 30 s in, so not dropped at 60 s";
  EXPECT_EQ(std::string(P2PUtils::socketAddrToHost_unSafe(&p->find_valid_addrs()[0])), "10.0.12.9:4001")
      << "the address in use follows the source that answered";
}

TEST_F(PeerConnTest, AFirstConnectFromAnotherSourceIsAnsweredThereAndTheSourceChallenged) {
  // A peer behind a NAT may say Connect from an address the tracker never gave; the link
  // is made, and its data goes there once the source echoed a challenge sent after the answer.
  struct Case {
    const char* what;
    const char* source;
    bool challenged;
  };
  const Case cases[] = {
      {"control: from the address the tracker gave", "10.0.23.1:4000", false},
      {"from another address", "10.0.23.9:4100", true},
  };
  uint64_t cid = 0x831;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qz_sock_addr a = A("10.0.23.1:4000");
    // A fresh id for each row, so the Connect is the first on its link.
    rig.conn.notify_SDPRequest(++cid, &a, 1, 0x4343, "remote", 6);
    Peer* p = peer(cid);
    ASSERT_NE(p, nullptr);
    const size_t before = rig.comm.sent.size();
    feed(head(4010, cid, p->ownCertifyCode).raw(rig.task.m_chanHash, 20).blob32("remote").addr6(a).done(), A(c.source));
    EXPECT_EQ(rig.conn.where(cid), "connected");
    // Each holds the index of the first matching send plus one, so 0 can mean that none was seen
    // and the two can still be compared for order.
    size_t answer = 0, challenge = 0;
    for (size_t i = before; i < rig.comm.sent.size(); ++i) {
      if (!qz_same_addr(rig.comm.sent[i].to, A(c.source))) continue;
      if (rig.comm.sent[i].msgId == 4011 && answer == 0) answer = i + 1;
      if (rig.comm.sent[i].msgId == 4061 && challenge == 0) challenge = i + 1;
    }
    EXPECT_NE(answer, 0u) << "answered at its source";
    EXPECT_EQ(challenge != 0, c.challenged);
    if (c.challenged) {
      EXPECT_GT(challenge, answer) << "the challenge follows the answer";
      // The link is connected already, but its address in use is still the one from the tracker
      // until the echo arrives.
      EXPECT_EQ(std::string(P2PUtils::socketAddrToHost_unSafe(&p->find_valid_addrs()[0])), "10.0.23.1:4000");
      ASSERT_TRUE(answerChallenge(cid, A(c.source)));
    }
    EXPECT_EQ(std::string(P2PUtils::socketAddrToHost_unSafe(&p->find_valid_addrs()[0])), c.source);
  }
}

TEST_F(PeerConnTest, QuitAndChangeOfAddressNeedTheCode) {
  Peer* p = connectCommon(0x901, "10.0.13.1:4000");
  feed(head(4016, 0x901, p->ownCertifyCode ^ 1).addr6(A("1.1.1.1:1")).addr6(A("2.2.2.2:2")).done(), A("10.0.13.7:4000"));
  EXPECT_EQ(std::string(P2PUtils::socketAddrToHost_unSafe(&p->find_valid_addrs()[0])), "10.0.13.1:4000");
  feed(head(4016, 0x901, p->ownCertifyCode).addr6(A("1.1.1.1:1")).addr6(A("2.2.2.2:2")).done(), A("10.0.13.7:4000"));
  EXPECT_EQ(std::string(P2PUtils::socketAddrToHost_unSafe(&p->find_valid_addrs()[0])), "10.0.13.1:4000");
  ASSERT_TRUE(answerChallenge(0x901, A("10.0.13.7:4000")));
  EXPECT_EQ(std::string(P2PUtils::socketAddrToHost_unSafe(&p->find_valid_addrs()[0])), "10.0.13.7:4000");
  // Flipping one bit of the code tests the quit by itself, since it comes from the address already
  // in use.
  feed(head(4019, 0x901, p->ownCertifyCode ^ 1).u32(1).blob32("").done(), A("10.0.13.7:4000"));
  EXPECT_EQ(rig.conn.where(0x901), "connected");
  feed(head(4019, 0x901, p->ownCertifyCode).u32(1).blob32("").done(), A("10.0.13.7:4000"));
  EXPECT_EQ(rig.conn.where(0x901), "");
  EXPECT_EQ(rig.owner.lost, std::vector<uint64_t>{0x901});
}

TEST_F(PeerConnTest, NoCertifyCodeInAnyLogLine) {
  Peer* c = connectCommon(0xB01, "10.0.22.1:4000");
  Peer* s = connectServer(0xB02, "10.0.22.2:5000");
  ASSERT_TRUE(c && s);
  const uint32_t wrong = 0x13579BDF;
  struct Row {
    const char* what;
    Bytes datagram;
    qz_sock_addr from;
    const char* logged;  // the line the refusal writes
    Peer* peer;
  };
  const Row rows[] = {
      {"keep-alive reply with a wrong code", head(4018, 0xB01, wrong).u32(0).u32(0).done(), A("10.0.22.1:4000"),
       "recv active rsp,but check cc failed", c},
      {"peer-active reply with a wrong code", head(4062, 0xB01, wrong).u16(1).u16(0).u16(0).u32(5).done(),
       A("10.0.22.1:4000"), "recv PeerActiveRsp,but check cc failed", c},
      {"quick-connect reply with a wrong code", quickRsp(0xB02, wrong, 0x2468ACE0, 0), A("10.0.22.2:5000"),
       "but error-cc", s},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // A new capture for each row, so a refusal logged for one row cannot satisfy the next.
    qztest::LogCapture logs;
    feed(r.datagram, r.from);
    EXPECT_TRUE(logs.contains(r.logged)) << "control: the refusal is logged";
    // Looks for both real codes and the wrong one in three spellings. 0xC0DE0001 would show as
    // 3235774465, as -1059192831 when printed signed, or as c0de0001.
    for (uint32_t code : {r.peer->ownCertifyCode, r.peer->remoteCertifyCode, wrong}) {
      char dec[16], sdec[16], hex[16];
      std::snprintf(dec, sizeof dec, "%u", code);
      std::snprintf(sdec, sizeof sdec, "%d", static_cast<int>(code));
      std::snprintf(hex, sizeof hex, "%x", code);
      for (const char* text : {dec, sdec, hex}) EXPECT_FALSE(logs.contains(text)) << "code " << text << " logged";
    }
  }
}

TEST_F(PeerConnTest, AForgedSourceNeverMovesTheAddressInUse) {
  // Each row: one coded datagram of the linked peer's from another source (the victim),
  // perhaps answered from there. Only an echo of the challenge sent there moves the link.
  struct Case {
    // `answer` says what follows the first datagram: nothing, a true echo from the victim, a wrong
    // value from the victim, or the true value from a third address. `moves` is the expected
    // outcome.
    const char* what;
    uint32_t type;
    enum { kNone, kAnswer, kWrongEcho, kEchoFromElsewhere } answer;
    bool moves;
  };
  const Case cases[] = {
      {"control: ChangeIP, the new source answers the challenge", 4016, Case::kAnswer, true},
      {"control: keep-alive (NAT rebinding), answered", 4017, Case::kAnswer, true},
      {"control: peer-active, answered", 4061, Case::kAnswer, true},
      {"ChangeIP alone", 4016, Case::kNone, false},
      {"keep-alive alone", 4017, Case::kNone, false},
      {"keep-alive reply alone", 4018, Case::kNone, false},
      {"peer-active alone", 4061, Case::kNone, false},
      {"peer-active reply alone", 4062, Case::kNone, false},
      {"Connect on the connected link alone", 4010, Case::kNone, false},
      {"ChangeIP, then a reply with another value", 4016, Case::kWrongEcho, false},
      {"ChangeIP, then the echo from a third source", 4016, Case::kEchoFromElsewhere, false},
  };
  uint64_t cid = 0xA100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Peer* p = connectCommon(++cid, "10.0.21.1:4000");
    ASSERT_NE(p, nullptr);
    const qz_sock_addr victim = A("10.0.21.66:5000");
    const uint32_t cc = p->ownCertifyCode;
    const size_t before = rig.comm.sent.size();
    Dg d = head(c.type, cid, cc);
    // Gives each type a body in its own layout, so the datagram is refused or challenged for its
    // source and not for being malformed.
    switch (c.type) {
      case 4016: d.u64(0).u64(0); break;
      case 4017: d.u32(0).u32(0).u32(0).u16(0).u16(1).u32(5).u16(0).u16(0); break;
      case 4018: d.u32(0).u32(0); break;
      case 4061:
      case 4062: d.u16(1).u16(0).u16(0).u32(5); break;
      default: d.raw(rig.task.m_chanHash, 20).blob32("remote").addr6(victim); break;
    }
    feed(d.done(), victim);
    // To the victim at most one small datagram (the challenge), none of the link's data.
    size_t toVictim = 0;
    // The header alone is 52 bytes, so the 80-byte limit leaves room for a challenge but not for
    // the link's data.
    for (size_t i = before; i < rig.comm.sent.size(); ++i) {
      if (!qz_same_addr(rig.comm.sent[i].to, victim)) continue;
      ++toVictim;
      EXPECT_LE(rig.comm.sent[i].data.size(), 80u);
    }
    EXPECT_LE(toVictim, 1u);
    if (c.answer == Case::kAnswer) {
      EXPECT_TRUE(answerChallenge(cid, victim));
    } else if (c.answer == Case::kWrongEcho) {
      feed(head(4062, cid, cc, 9, 0, 0x1234).u16(1).u16(0).u16(0).u32(5).done(), victim);
    } else if (c.answer == Case::kEchoFromElsewhere) {
      // Takes the value from the challenge that was really sent, so the source is the one thing
      // wrong with this reply.
      std::vector<Out> ch = sent(4061);
      ASSERT_FALSE(ch.empty());
      feed(head(4062, cid, cc, 9, 0, ch.back().h.ask_timeStamp).u16(1).u16(0).u16(0).u32(5).done(),
           A("10.0.21.77:5000"));
    }
    EXPECT_EQ(std::string(P2PUtils::socketAddrToHost_unSafe(&p->find_valid_addrs()[0])),
              c.moves ? "10.0.21.66:5000" : "10.0.21.1:4000");
    // Repeats within the challenge period send nothing more there.
    const size_t again = rig.comm.sent.size();
    if (!c.moves) {
      // The clock has not moved since the first datagram, so the repeat falls within the challenge
      // period. The builder `d` can be finished a second time because done() leaves it unchanged.
      feed(d.done(), victim);
      for (size_t i = again; i < rig.comm.sent.size(); ++i) EXPECT_FALSE(qz_same_addr(rig.comm.sent[i].to, victim));
    }
    feed(head(4019, cid, cc).u32(1).blob32("").done(), p->find_valid_addrs()[0]);  // room for the next row
  }
}

TEST_F(PeerConnTest, OnlyTheAlwaysHandledTypesPassBeforeTheTrackerHoldsAToken) {
  rig.tracker.valid = 0;
  // A second manager whose tracker client holds no token from the start, so the token has not been
  // seen when the first Hello arrives.
  ConnRig other(clock, kOwnCid + 9);
  other.tracker.valid = 0;
  qztest::LogCapture logs;
  Bytes d = head(4000, 0x1, 1).u64(kOwnCid + 9).raw(other.task.m_chanHash, 20).blob32(std::string(140, 'z'))
                .blob32("a")
                .done();
  qz_sock_addr from = A("10.0.14.1:4000");
  other.conn.proc_msg(d.data(), static_cast<uint32_t>(d.size()), from);
  EXPECT_FALSE(other.conn.tokenSeen());
  // A refused Hello writes this line, so its absence shows that the datagram was dropped before
  // the check.
  EXPECT_FALSE(logs.contains("recv Hello,failed")) << "a Hello before the token is not even checked";
  Bytes rsp = head(4018, 0x1, 1).u32(0).u32(0).done();
  other.conn.proc_msg(rsp.data(), static_cast<uint32_t>(rsp.size()), from);
  EXPECT_TRUE(logs.contains("QelConn,recv active rsp,but find null peer:1")) << "4018 is handled";
  other.tracker.valid = 1;
  // The same bytes again, now with a token held: the gate opens on this datagram, as tokenSeen()
  // shows.
  other.conn.proc_msg(d.data(), static_cast<uint32_t>(d.size()), from);
  EXPECT_TRUE(other.conn.tokenSeen());
}

// ---- peer supply ----

TEST_F(PeerConnTest, ServerEntriesOfOneIdMakeOneSuperSeeder) {
  givePeers({chunk(0xA1, 1, {"10.1.0.1:5000", "10.1.0.2:5000"}), chunk(0xA1, 1, {"10.1.0.3:5000", "10.1.0.4:5000"}),
             chunk(0xA1, 1, {"10.1.0.5:5000", "10.1.0.6:5000"}), chunk(0xA2, 0, {"10.1.1.1:4000"})});
  ASSERT_EQ(rig.conn.m_seeders.count, 1);
  // Three entries with two addresses each merge under one id into a single seeder with six
  // addresses. The kind 0 entry goes to the new list instead.
  EXPECT_EQ(rig.conn.m_seeders.front()->addrCount, 6);
  EXPECT_EQ(rig.conn.m_seeders.front()->seederId, 0xA1u);
  EXPECT_EQ(rig.conn.where(0xA2), "new");
  rig.pass();
  // An entry for a peer already saying Hello changes nothing.
  givePeers({chunk(0xA2, 0, {"10.1.9.9:4000"})});
  EXPECT_EQ(rig.conn.where(0xA2), "hello");
  EXPECT_EQ(std::string(P2PUtils::socketAddrToHost_unSafe(&peer(0xA2)->find_valid_addrs()[0])), "10.1.1.1:4000");
}

TEST_F(PeerConnTest, ThePeerRequestWaitsForRoomAndThirtySeconds) {
  struct Case {
    const char* name;
    // The numbers of links put into the connected, hello and new lists. With a limit of 10, the 4
    // + 6 row leaves no room. The rows with 4 and 5 new peers mark the boundary from which the
    // manager stops asking.
    int connected, inflight, fresh;
    bool tracker;
    bool asks;
  } cases[] = {
      {"nothing yet", 0, 0, 0, true, true},
      {"4 connected and 6 in flight", 4, 6, 0, true, false},
      {"5 in the new list", 0, 0, 5, true, false},
      {"4 in the new list", 0, 0, 4, true, true},
      {"no tracker", 0, 0, 0, false, false},
  };
  for (auto& c : cases) {
    ConnRig r(clock, kOwnCid);
    CPeerConnBase::set_p2pconnect_param("10,20");
    for (int i = 0; i < c.connected; ++i) {
      auto* l = PeerConnect::create(new Peer(0xB00 + i, nullptr, 0, 0, nullptr, 0));
      r.conn.m_connectedPeers.push_back(l);
    }
    for (int i = 0; i < c.inflight; ++i) {
      auto* l = PeerConnect::create(new Peer(0xC00 + i, nullptr, 0, 0, nullptr, 0));
      // Stamped with the present clock, so these links do not count as overdue when the apply step
      // looks at them.
      l->stateStamp = clock.ms();
      r.conn.m_helloPeers.push_back(l);
    }
    for (int i = 0; i < c.fresh; ++i)
      r.conn.m_newPeers.push_back(PeerConnect::create(new Peer(0xD00 + i, nullptr, 0, 0, nullptr, 0)));
    if (!c.tracker) r.task.tracker = nullptr;
    r.task.m_active = 0;  // no hello or connect work, only the apply step called by hand
    r.conn.tryApplyPeers(clock.ms());
    EXPECT_EQ(r.tracker.asks, c.asks ? 1u : 0u) << c.name;
    // Frees the links made by hand while the tracker and task of this rig still exist.
    r.conn.cleanEvn();
    // The limits are static and shared by the managers, so they are put back before other code
    // reads them.
    CPeerConnBase::reset_p2pconnect_param(1);
  }
  // Asked once, then not again before 30 s have passed.
  rig.run(200);
  EXPECT_EQ(rig.tracker.asks, 1u);
  // 200 + 29000 = 29200 ms is still inside the waiting time; the next 1400 ms bring it to 30600
  // and allow the second request.
  rig.run(29000);
  EXPECT_EQ(rig.tracker.asks, 1u);
  rig.run(1400);
  EXPECT_EQ(rig.tracker.asks, 2u);
}

TEST_F(PeerConnTest, AddressNoticesAndStartUpListsOfServerPeers) {
  // A notice while the channel has an msid changes nothing.
  rig.task.msid = "ms";
  channel_group g{};
  ChannelGroupNode node{};
  node.group = &g;
  // Zeroed memory leaves the unused address slots and fields at 0. The test owns the chunk: it
  // takes it out of the group before freeing it, so the group keeps no dangling pointer.
  auto* c = static_cast<channel_addr_chunk*>(std::calloc(1, sizeof(channel_addr_chunk)));
  c->chunkId = 0xE1;
  c->peerKind = 1;
  c->count = 2;
  c->addrs[0] = A("10.2.0.1:5000");
  c->addrs[1] = A("10.2.0.2:5000");
  g.chunks.push_back(c);
  rig.conn.addrNotify(&node);
  EXPECT_EQ(rig.conn.m_seeders.count, 0);
  rig.task.msid.clear();
  rig.conn.addrNotify(&node);
  EXPECT_EQ(rig.conn.m_seeders.count, 1);
  EXPECT_EQ(rig.conn.where(Peer::kServerPlaceholderId), "connecting");
  g.chunks.erase(c);
  std::free(c);
  // The default list is used only while no server is known.
  rig.conn.startFromDefaultSeeder("10.2.1.1:5000", "tr");
  // Still one seeder with the two addresses of the notice, so the default list neither replaced it
  // nor added to it.
  EXPECT_EQ(rig.conn.m_seeders.count, 1);
  EXPECT_EQ(rig.conn.m_seeders.front()->addrCount, 2);
}

TEST_F(PeerConnTest, StartUpListKeepsEveryServersAddressSet) {
  // Sets of one server's addresses are joined by ",", sets of several servers by "-".
  struct Case {
    const char* text;
    std::vector<std::vector<const char*>> servers;  // front first
  } cases[] = {
      {"10.5.0.1:5000,10.5.0.2:5000", {{"10.5.0.1:5000", "10.5.0.2:5000"}}},
      {"10.5.0.1:5000,10.5.0.2:5000-10.5.1.1:6000", {{"10.5.0.1:5000", "10.5.0.2:5000"}, {"10.5.1.1:6000"}}},
      {"10.5.0.1:5000-10.5.1.1:6000-10.5.2.1:7000", {{"10.5.0.1:5000"}, {"10.5.1.1:6000"}, {"10.5.2.1:7000"}}},
      {"10.5.0.1:5000--0.0.0.0:1-10.5.2.1:7000", {{"10.5.0.1:5000"}, {"10.5.2.1:7000"}}},
      {"junk-10.5.2.1:7000", {{"10.5.2.1:7000"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    rig.conn.startFromSuperSeeder(c.text);
    ASSERT_EQ(rig.conn.m_seeders.count, static_cast<int>(c.servers.size()));
    SeederExt* s = rig.conn.m_seeders.front();
    for (const auto& want : c.servers) {
      ASSERT_NE(s, nullptr);
      ASSERT_EQ(s->addrCount, want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(qz_same_addr(s->addrs[i], A(want[i]))) << want[i];
      s = rig.conn.m_seeders.next(s);
    }
  }
  // A list with no usable address keeps the servers known.
  rig.conn.startFromSuperSeeder("-0.0.0.0:1-");
  // The one server left is that of the last row, since a list without a usable address replaces
  // nothing.
  EXPECT_EQ(rig.conn.m_seeders.count, 1);
}

TEST_F(PeerConnTest, PickingASeederWhoseAddressAHelloResponseLinkHoldsFreesThatLink) {
  qz_sock_addr a = A("10.3.0.1:5000");
  rig.conn.notify_SDPRequest(0xF1, &a, 1, 0x1, "x", 1);
  ASSERT_EQ(rig.conn.where(0xF1), "hellorsp");
  rig.conn.startFromSuperSeeder("10.3.0.1:5000");
  // The server link needs the address that the pending link holds, so that link is freed and
  // reported as lost before the placeholder link starts connecting.
  EXPECT_EQ(rig.conn.where(0xF1), "");
  EXPECT_EQ(rig.owner.lost, std::vector<uint64_t>{0xF1});
  EXPECT_EQ(rig.conn.where(Peer::kServerPlaceholderId), "connecting");
}

// ---- settings, life cycle, locked ids ----

TEST_F(PeerConnTest, PconSettingTable) {
  struct Case {
    // The rows build on each other, because the limits are not reset between them. "8" has no
    // second number and changes nothing. The zeros in "0,0,1" keep 8 and 3 while the third value
    // sets the refusal. "0x10,0,0" is read as hexadecimal 16 and clears the refusal again.
    const char* text;
    uint32_t max, enough;
    bool refuse;
  } cases[] = {{"8", 10, 5, false}, {"8,3", 8, 3, false}, {"0,0,1", 8, 3, true}, {"0x10,0,0", 16, 3, false},
               {"", 16, 3, false}};
  CPeerConnBase::reset_p2pconnect_param(1);
  for (auto& c : cases) {
    CPeerConnBase::set_p2pconnect_param(c.text);
    EXPECT_EQ(CPeerConnBase::getMaxPeerNums(), c.max) << c.text;
    EXPECT_EQ(CPeerConnBase::getEnoughPeerNums(), c.enough) << c.text;
    EXPECT_EQ(CPeerConnBase::refuseNewPeers(), c.refuse) << c.text;
  }
  config_system("pcon=7,2");
  EXPECT_EQ(CPeerConnBase::getMaxPeerNums(), 7u) << "the setting call reaches the limits";
  EXPECT_EQ(CPeerConnBase::getEnoughPeerNums(), 2u);
  CPeerConnBase::reset_p2pconnect_param(2);
  EXPECT_EQ(CPeerConnBase::getMaxPeerNums(), 12u);
  // Goes back to the first set of defaults, because these static limits outlive the test.
  CPeerConnBase::reset_p2pconnect_param(1);
  EXPECT_EQ(CPeerConnBase::getMaxPeerNums(), 10u);
}

TEST_F(PeerConnTest, PreCloseWithLinksThenStopSendsQuit) {
  Peer* p = connectCommon(0x1001, "10.4.0.1:4000");
  uint32_t own = p->ownCertifyCode;
  // False means that links remain. From then on the manager takes no datagrams and its timer
  // returns -1, so the peer's own quit, though it has the right code, does not free the link.
  EXPECT_FALSE(rig.conn.PreClose());
  feed(head(4019, 0x1001, own).u32(1).blob32("").done(), A("10.4.0.1:4000"));
  EXPECT_EQ(rig.conn.where(0x1001), "connected") << "datagrams are ignored while closing";
  EXPECT_EQ(rig.conn.handle_timeout(nullptr), -1);
  // Stopping still works in the closing state: it sends the quits and empties the lists, after
  // which PreClose() returns true.
  rig.conn.stop_work();
  auto quits = sent(4019);
  EXPECT_EQ(quits.size(), 2u) << "a quit twice to the peer";
  EXPECT_EQ(rig.conn.where(0x1001), "");
  EXPECT_TRUE(rig.conn.PreClose());
}

TEST_F(PeerConnTest, LockedIdRing) {
  uint64_t out[12];
  EXPECT_EQ(rig.conn.getLockCid(out, 5), 0);
  // Twelve ids go into a ring of ten, so 1 and 2 are pushed out and 3 becomes index 0. A search
  // that finds nothing returns kLockedIds, one past the last index.
  for (uint64_t i = 1; i <= 12; ++i) rig.conn.addLockCid(i);
  EXPECT_EQ(rig.conn.findLockCid(1), CPeerConnBase::kLockedIds) << "the oldest left the full ring";
  EXPECT_EQ(rig.conn.findLockCid(3), 0);
  // Reading takes the ids out, oldest first: 3 to 6 are handed over, and 7 moves up to index 0.
  EXPECT_EQ(rig.conn.getLockCid(out, 4), 4);
  EXPECT_EQ(out[0], 3u);
  EXPECT_EQ(out[3], 6u);
  EXPECT_EQ(rig.conn.findLockCid(7), 0);
}

// ---- metrics and the diagnostic text ----

TEST_F(PeerConnTest, MetricPeerEntriesStopAtTheVectorsCapacity) {
  for (int i = 0; i < 5; ++i) connectCommon(0x1100 + i, "10.5.0.1:4000");
  CChanMetric m(0);
  // Room for three entries while five peers are linked. The list stops at three, but the counters
  // below still include the five.
  m.peers.initialize(sizeof(PMData), 3, 0);
  rig.conn.getChanMetric(m);
  ASSERT_EQ(m.peerCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m.peerAt(i)->state, 4);
  EXPECT_EQ(m.connectedPeers, 5u);
  EXPECT_EQ(m.connTotal, 5u);
  EXPECT_EQ(m.connCommon, 5u);
  EXPECT_EQ(m.connHighRate, 5u);
  // A buffer of 63 bytes is refused with a length of 0 rather than filled with a shortened line.
  char small[63];
  EXPECT_EQ(rig.conn.build_logsrv_log(small, sizeof small), 0u);
  char line[128];
  ASSERT_GT(rig.conn.build_logsrv_log(line, sizeof line), 0u);
  EXPECT_EQ(std::string(line).substr(0, 4), "con:");
}

TEST_F(PeerConnTest, DiagnosticTextStaysWithinItsBudget) {
  rig.task.statusText = std::string(300, 'T');
  rig.owner.transText = std::string(200, 'R');
  rig.owner.notifyText = std::string(60, 'N');
  // Six records are offered, more than the text has room for after offset 560. Counting '(' tells
  // how many were written.
  for (int i = 0; i < 6; ++i) rig.owner.records.push_back({100u + i, 1, 2, 3, 4, 5, 6, 7, 8});
  std::string text = rig.conn.genQelLog("act");
  EXPECT_LE(text.size(), 600u);
  size_t ps = text.find("ps=0,ev=");
  ASSERT_NE(ps, std::string::npos);
  EXPECT_EQ(ps, 560u);
  EXPECT_NE(text.find(",tp=act,"), std::string::npos);
  EXPECT_LE(std::count(text.begin(), text.end(), '('), 4) << "at most one segment record after 560 bytes";
  // Parts far larger than the buffer are cut, never written past it.
  rig.task.statusText = std::string(5000, 'T');
  rig.task.userAccount = std::string(900, 'U');
  // Both the status text and the account are now longer than the whole 600-byte budget, so the cut
  // must hold for each part and not just for the total.
  text = rig.conn.genQelLog("quit");
  EXPECT_LE(text.size(), 600u);
}

// ---- malformed datagrams, every message the manager dispatches ----

struct Malformed {
  const char* name;
  std::function<Bytes(PeerConnTest&)> make;
  bool fromServer;
};

TEST_F(PeerConnTest, MalformedDatagramsChangeNothing) {
  // One link of each kind, connected common, connected server and hello phase, so the cases reach
  // a live link with its right code and get as far as the length checks.
  Peer* common = connectCommon(0x1201, "10.6.0.1:4000");
  Peer* server = connectServer(0x1202, "10.6.0.2:5000");
  givePeers({chunk(0x1204, 0, {"10.6.0.4:4000"})});
  rig.pass();
  ASSERT_EQ(rig.conn.where(0x1204), "hello");
  uint32_t cc = common->ownCertifyCode, sc = server->ownCertifyCode, hc = peer(0x1204)->ownCertifyCode;
  qz_sock_addr peerAddr = A("10.6.0.1:4000"), serverAddr = A("10.6.0.2:5000"), helloAddr = A("10.6.0.4:4000");
  // A length that makes a 32-bit sum wrap. In the first case the token would start at offset 84,
  // and 84 + 0xFFFFFFF0 wraps to 68, which lies inside the 88-byte datagram and would pass a plain
  // end check.
  const uint32_t huge = 0xFFFFFFF0u;
  const Malformed cases[] = {
      {"4000 token length wraps",
       [&](PeerConnTest& t) {
         return head(4000, 0x1203, 1).u64(kOwnCid).raw(t.rig.task.m_chanHash, 20).u32(huge).u32(0).done();
       },
       false},
      {"4000 account runs past the end",
       [&](PeerConnTest& t) {
         return head(4000, 0x1203, 1).u64(kOwnCid).raw(t.rig.task.m_chanHash, 20).blob32(std::string(132, 't'))
             .u32(50)
             .done();
       },
       false},
      {"4001 account length wraps",
       [&](PeerConnTest&) { return head(4001, 0x1204, hc).u32(0).u32(5).u32(huge - 4).u32(0).done(); }, false},
      {"4001 without its play index",
       [&](PeerConnTest&) { return head(4001, 0x1204, hc).u32(0).u32(5).blob32("abcd").done(); }, false},
      {"4010 of 60 bytes", [&](PeerConnTest& t) { return head(4010, 0x1201, cc).raw(t.rig.task.m_chanHash, 8).done(); },
       false},
      {"4010 account wraps",
       [&](PeerConnTest& t) {
         return head(4010, 0x1201, cc).raw(t.rig.task.m_chanHash, 20).u32(huge).addr6(A("1.2.3.4:5")).done();
       },
       false},
      {"4011 of 55 bytes", [&](PeerConnTest&) { return head(4011, 0x1201, cc).u16(0).u8(0).done(); }, false},
      {"4013 of 59 bytes", [&](PeerConnTest&) { return head(4013, 0x1202, sc).u32(1).u16(0).u8(0).done(); }, true},
      {"4013 hash length wraps",
       [&](PeerConnTest&) { return head(4013, 0x1202, sc).u32(9).u32(0).u32(huge).u32(0).done(); }, true},
      {"4013 name runs past the end",
       [&](PeerConnTest&) { return head(4013, 0x1202, sc).u32(9).u32(0).blob32("h").u32(40).done(); }, true},
      {"4015 of 53 bytes", [&](PeerConnTest&) { return head(4015, 0x1202, sc).u8(1).done(); }, true},
      {"4016 of 63 bytes",
       [&](PeerConnTest&) { return head(4016, 0x1201, cc).addr6(A("9.9.9.9:9")).u32(0).u8(0).done(); }, false},
      {"4017 of 60 bytes", [&](PeerConnTest&) { return head(4017, 0x1201, cc).u32(1).u32(0).done(); }, false},
      {"4017 text runs past the end",
       [&](PeerConnTest&) { return head(4017, 0x1201, cc).u32(1).u32(0).u32(0).u16(0xFFFF).u32(7).done(); }, false},
      {"4018 of 55 bytes", [&](PeerConnTest&) { return head(4018, 0x1201, cc).u16(0).u8(0).done(); }, false},
      {"4019 of 59 bytes", [&](PeerConnTest&) { return head(4019, 0x1201, cc).u32(0).u16(0).u8(0).done(); }, false},
      {"4061 of 61 bytes", [&](PeerConnTest&) { return head(4061, 0x1201, cc).u32(1).u32(2).u8(0).done(); }, false},
      {"4062 of 61 bytes", [&](PeerConnTest&) { return head(4062, 0x1201, cc).u32(1).u32(2).u8(0).done(); }, false},
      {"4063 key runs past the end",
       [&](PeerConnTest&) { return head(4063, 0x1202, sc).blob32("h").u32(huge).done(); }, true},
      {"body length claims more than was sent",
       [&](PeerConnTest&) {
         Bytes d = head(4019, 0x1201, cc).u32(1).blob32("").done();
         // The datagram has 8 bytes of body, so a claim of 1000 points far past its end.
         qz::store_be32(d.data() + 48, 1000);
         return d;
       },
       false},
  };
  auto snapshot = [&] {
    // Joins what a datagram could change: the codes, the list each peer is in, the numbers of
    // losses and events, and the common peer's address in use. One comparison then covers them
    // together.
    return std::to_string(common->remoteCertifyCode) + "/" + std::to_string(server->remoteCertifyCode) + "/" +
           std::to_string(peer(0x1204)->remoteCertifyCode) + "/" + rig.conn.where(0x1201) + "/" +
           rig.conn.where(0x1202) + "/" + rig.conn.where(0x1203) + "/" + rig.conn.where(0x1204) + "/" +
           std::to_string(rig.owner.lost.size()) + "/" + std::to_string(rig.task.events.size()) + "/" +
           P2PUtils::socketAddrToHost_unSafe(&common->find_valid_addrs()[0]);
  };
  std::string before = snapshot();
  for (auto& c : cases) {
    Bytes d = c.make(*this);
    // The type is read at offset 12 to choose the sender. A 4001 comes from the peer in its hello
    // phase, so an unexpected source address is not the reason for its refusal.
    const qz_sock_addr& from = c.fromServer ? serverAddr : (qz::load_be32(d.data() + 12) == 4001 ? helloAddr : peerAddr);
    feed(d, from);
    EXPECT_EQ(snapshot(), before) << c.name;
    // Every cut of it too, its header's body length made to match: refused or read as a
    // shorter valid form, never past its end.
    for (size_t n = 52; n < d.size(); ++n) {
      Bytes cut(d.begin(), d.begin() + static_cast<long>(n));
      qz::store_be32(cut.data() + 48, static_cast<uint32_t>(n - 52));
      feed(cut, from);
    }
    // A cut can be a valid shorter message and may change the state, so the next case is compared
    // with the state as it is now.
    before = snapshot();
  }
}
}  // namespace
