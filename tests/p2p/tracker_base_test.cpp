// The tracker client against the loopback test tracker (a Python process
// written from the tracker tables, listening on 127.0.0.1-3): timelines on
// the injected clock, group changes, the reply checks, relays and logout.
#include "p2p/tracker_base.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_metric.h"
#include "engine/client_context.h"
#include "p2p/chan_comm.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/drain_datagrams.h"
#include "tests/p2p/support/test_tracker_kind.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::RecordingComm;
using qztest::TestTrackerKind;
using qztest::TestTrackerProc;

constexpr uint64_t kCid = 0x1122334455667788ull;
// Types the client sends. The tests write the tracker's own messages as plain numbers, such as
// 1002 for the connect reply and 1006 for the relay.
constexpr uint32_t kConnect = 1001, kAnnounce = 1003, kRelayReq = 1005, kLogout = 1009;

using FakeClock = qztest::FakeMonoClock;

// Spreads test processes over 45000 to 49900 in steps of 100, the same 100 that is passed to the
// transport's initialize. Process id 1234 gives 1234 % 50 = 34, so 48400.
uint16_t base_port() { return static_cast<uint16_t>(45000 + (getpid() % 50) * 100); }

qz_sock_addr addr_of(const std::string& hostport) {
  return P2PUtils::hostToSocketAddr(hostport.c_str(), ':', nullptr, 0);
}

std::string text_of(const qz_sock_addr& a) {
  char buf[24];
  return P2PUtils::socketAddrToHost(&a, buf);
}

// A tracker client with its own transport, beside a test tracker.
struct Rig {
  // The client sends through rec, which records each datagram with its clock value in front of the
  // real transport. The local address can be set only after comm.initialize, because the port is
  // not known before.
  explicit Rig(TestTrackerProc& t, uint64_t cid = kCid) : tracker(t), kind(TrackerBase::KIND_LIVE, &rec, cid) {
    EXPECT_EQ(reactor.open(50, 20, "trtest", nullptr), 0);
    EXPECT_EQ(comm.initialize(&reactor, base_port(), 100), 0);
    kind.localAddr = qz_sock_addr{2, comm.get_socket_port(), 0x7F000001};
  }
  ~Rig() { comm.close(); }

  int init(const std::string& text) { return kind.initialize(&reactor, nullptr, text.c_str()); }
  uint64_t since(uint64_t t0) const { return clock.ms() - t0; }
  // Reads what has arrived; the count of datagrams taken.
  int drain() { return qztest::drain_transport(comm); }
  // Until the tracker has handled all it got and nothing more comes back.
  void settle() {
    // After "sync" the replies are waiting in the socket, and reading them can make the client
    // send again, so the loop runs until a round takes nothing. A login needs this: connect,
    // reply, announce, announce reply. A failed ASSERT leaves only this function, not the test
    // that called it.
    do {
      ASSERT_EQ(tracker.command("sync").substr(0, 2), "ok");
    } while (drain() > 0);
  }
  // One second of the client's life. The timer is called by hand instead of by the reactor, so the
  // timelines depend on the injected clock and not on how fast the machine is.
  void tick() {
    clock.advance(1000);
    kind.handle_timeout(const_cast<char*>(kind.getScheduleName()));
    settle();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  // Clock values (seconds after t0) of the sends of `type`, one per tick that sent any.
  std::vector<uint64_t> send_ticks(uint32_t type, uint64_t t0) const {
    // Copies and several addresses within one second collapse into one entry: four connects at t0
    // + 2000 give a single 2. t0 must not be later than the first send of the type, or the
    // unsigned difference wraps.
    std::vector<uint64_t> out;
    for (auto& s : rec.sent) {
      if (s.msgId != type) continue;
      uint64_t sec = (s.clock - t0) / 1000;
      if (out.empty() || out.back() != sec) out.push_back(sec);
    }
    return out;
  }
  // There is no upper bound, so the result covers the sends from from_clock to the end of the
  // recording.
  std::set<std::string> destinations(uint32_t type, uint64_t from_clock) const {
    std::set<std::string> out;
    for (auto& s : rec.sent)
      if (s.msgId == type && s.clock >= from_clock) out.insert(text_of(s.to));
    return out;
  }
  // Logs in and settles; the clock of the login.
  uint64_t login() {
    kind.start();
    settle();
    EXPECT_EQ(kind.state(), TrackerBase::STATE_CONNECTED);
    // Settling does not move the clock, so this is also the time of the connect and of the first
    // announces. That is why the expected lists start with 0.
    return clock.ms();
  }

  FakeClock clock;  // before everything that reads the clock
  TestTrackerProc& tracker;
  qz_select_reactor reactor;
  CChanComm comm;
  RecordingComm rec{&comm};
  // Declared last, so it is destroyed first, while the recorder, transport and reactor it was
  // given still exist.
  TestTrackerKind kind;
};

// Each test gets its own tracker process, so "answer" and "set" commands and the log do not carry
// over to the next test. A1 to A3 are the tracker's three addresses as text, ready to be joined
// into address groups.
class TrackerBaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tracker.ok()) << tracker.error();
    A1 = tracker.addr(0);
    A2 = tracker.addr(1);
    A3 = tracker.addr(2);
  }
  std::string cmd(const std::string& line) {
    // A refused command fails the test here with its text; otherwise a typing mistake would show
    // up only as a missing reply later on.
    std::string r = tracker.command(line);
    EXPECT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
    return r;
  }
  // The tracker answers without a key unless a test asks for one (no RSA helper here).
  TestTrackerProc tracker{{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {"--token", "nokey"}};
  std::string A1, A2, A3;
};

// ---- timelines on the injected clock ----

TEST_F(TrackerBaseTest, ConnectRetriesThenNextGroupOnceAndBackToTheFirst) {
  // The tracker stays silent but still logs what it receives, which the per-address counts below
  // rely on.
  cmd("answer all all off");
  Rig r(tracker);
  // A comma joins addresses into one group and a dash starts the next, so group 0 is A1 and A2,
  // and group 1 is A3.
  ASSERT_EQ(r.init(A1 + "," + A2 + "-" + A3), 0);
  uint64_t t0 = r.clock.ms();
  r.kind.start();
  r.settle();
  r.ticks(70);
  // 1, 2, 4, 10 s apart within a group; after 30 s the next group at once.
  std::vector<uint64_t> expect = {0, 2, 6, 16, 30, 32, 36, 46, 60, 62, 66};
  // Group 0 is tried at 0, 2, 6 and 16 s, group 1 at 30, 32, 36 and 46 s, then group 0 again from
  // 60 s. The next retry would fall at 76 s, after the 70 ticks.
  EXPECT_EQ(r.send_ticks(kConnect, t0), expect);
  // Two-address group: each connect twice to both; one-address group: twice to it.
  EXPECT_EQ(r.rec.count_at(t0, kConnect), 4u);
  EXPECT_EQ(r.rec.count_at(t0 + 30000, kConnect), 2u);
  EXPECT_EQ(r.destinations(kConnect, t0 + 30000), (std::set<std::string>{A1, A2, A3}));
  EXPECT_EQ(r.rec.count_at(t0 + 31000, kConnect), 0u) << "no second group change a second later";
  EXPECT_EQ(r.kind.currentGroup(), 0);
  // The tracker saw them all on the addresses they went to.
  auto in = tracker.entries("in", kConnect);
  // Counted by the address each datagram arrived on. Group 0 had 4 + 3 = 7 connects and group 1
  // had 4, and each went twice to every address of its group.
  std::map<std::string, int> per;
  for (auto& e : in) per[e.on_ip()]++;
  EXPECT_EQ(per["127.0.0.1"], 2 * 7);
  EXPECT_EQ(per["127.0.0.2"], 2 * 7);
  EXPECT_EQ(per["127.0.0.3"], 2 * 4);
  // Eleven connects were sent; the first of them marks nothing, which leaves ten.
  EXPECT_EQ(r.kind.triedGroups.size(), 11u - 1u) << "every retry and group change marks the group tried";
}

TEST_F(TrackerBaseTest, HeartbeatEveryFiveSecondsAndTokenlessReconnectStaysInTheGroup) {
  Rig r(tracker);
  // A1 is there as a second group the client could move to, so seeing only A3 below proves that it
  // stayed.
  ASSERT_EQ(r.init(A3 + "-" + A1), 0);
  uint64_t t0 = r.login();
  // Two connect replies (a one-address group is sent to twice), each answered by an announce.
  EXPECT_EQ(r.rec.count_at(t0, kAnnounce), 2u);
  r.ticks(66);
  std::vector<uint64_t> expect;
  // 66 ticks take in the heartbeat at 65 s and stop short of the one at 70 s. The announce that
  // follows the reconnect at 60 s falls in the same second as a heartbeat and adds no entry.
  for (uint64_t s = 0; s <= 65; s += 5) expect.push_back(s);
  EXPECT_EQ(r.send_ticks(kAnnounce, t0), expect);
  // Without a token the client logs in again every 60 s, to the same group.
  EXPECT_EQ(r.send_ticks(kConnect, t0), (std::vector<uint64_t>{0, 60}));
  EXPECT_EQ(r.destinations(kConnect, t0), (std::set<std::string>{A3}));
  EXPECT_EQ(r.kind.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_EQ(r.kind.currentGroup(), 0);
  EXPECT_EQ(r.kind.announceCount(), 0) << "announce replies clear the count";
  EXPECT_GT(r.kind.announceReplies, 10u);
}

TEST_F(TrackerBaseTest, ReannouncesAfterAPeerRequestUntilAReply) {
  // Moves the heartbeat out of the 95 s measured below, so that the announces seen come from the
  // peer request or a login. The setting is static and outlives this test's client, hence the
  // reset at the end.
  TrackerBase::set_tracker_heart(119000);
  // Only announces go unanswered; connects still get their reply, which the login needs.
  cmd("answer all 1003 off");
  Rig r(tracker);
  ASSERT_EQ(r.init(A1 + "," + A2 + "," + A3), 0);
  uint64_t t0 = r.login();
  ASSERT_EQ(r.kind.ask_peers(r.kind.chanHash, 20), 20);
  r.ticks(95);
  // On the next tick, then 2, 5, 10, 15 and 30 s apart; the reconnect at 60 s
  // (no token) announces once on its own and leaves the sequence alone.
  EXPECT_EQ(r.send_ticks(kAnnounce, t0), (std::vector<uint64_t>{0, 1, 3, 8, 18, 33, 60, 63, 93}));
  EXPECT_EQ(r.rec.count_at(t0 + 1000, kAnnounce), 3u) << "an announce goes once to each address";
  auto last = tracker.entries("in", kAnnounce).back();
  EXPECT_EQ(last.num("wanted"), 20u);
  EXPECT_EQ(r.kind.pendingPeers(), 20u);

  // A reply clears the request and hands the peers up.
  cmd("answer all 1003 on");
  cmd("set peers gid=9,kind=0,addrs=127.0.0.5:4000+127.0.0.6:4001");
  // The clock stands at 95 s and the next repeat is due at 93 + 30 = 123 s, so 30 ticks are enough
  // for an announce to be sent and answered.
  r.ticks(30);
  EXPECT_EQ(r.kind.pendingPeers(), 0u);
  ASSERT_GE(r.kind.peers.size(), 1u);
  EXPECT_EQ(r.kind.peers[0].groupId, 9u);
  EXPECT_EQ(r.kind.peers[0].count, 2u);
  EXPECT_EQ(text_of(r.kind.peers[0].addrs[1]), "127.0.0.6:4001");
  size_t before = r.rec.count(kAnnounce);
  // These ticks run from 125 to 145 s, clear of the 60 s reconnects, so any further announce would
  // be a repeat of the answered request.
  r.ticks(20);
  EXPECT_EQ(r.rec.count(kAnnounce), before) << "no re-announce once answered (heartbeat is 119 s)";
  TrackerBase::set_tracker_heart(5000);
}

TEST_F(TrackerBaseTest, TokenlessReconnectToASilentTrackerMovesOnAfterThirtySeconds) {
  Rig r(tracker);
  ASSERT_EQ(r.init(A1 + "-" + A2 + "-" + A3), 0);
  uint64_t t0 = r.login();
  // Switched off only after the login, so the client starts out connected and finds the silence by
  // itself.
  cmd("answer all all off");
  // The first group gets 60, 64 and 74 s: the 2 s step is missing because the login at 0 already
  // used it. Each group change starts the steps afresh, at 90 s for the second group, 120 s for
  // the third and 150 s for the first again.
  r.ticks(152);
  // The login without a token is renewed after 60 s, to the same group; that
  // group then gets its full 30 s before the next one. The attempts count on
  // from the first login (they count since the last group change).
  EXPECT_EQ(r.send_ticks(kConnect, t0),
            (std::vector<uint64_t>{0, 60, 64, 74, 90, 92, 96, 106, 120, 122, 126, 136, 150, 152}));
  EXPECT_EQ(r.destinations(kConnect, t0 + 60000), (std::set<std::string>{A1, A2, A3}));
  EXPECT_EQ(r.rec.count_at(t0 + 61000, kConnect), 0u) << "no group change a second after the reconnect";
  std::set<std::string> at60;
  // Picks the exact clock value, because destinations() would also take in the later groups.
  for (auto& s : r.rec.sent)
    if (s.msgId == kConnect && s.clock == t0 + 60000) at60.insert(text_of(s.to));
  EXPECT_EQ(at60, (std::set<std::string>{A1}));
  // Three changes, at 90, 120 and 150 s, lead through groups 1 and 2 back to 0.
  EXPECT_EQ(r.kind.currentGroup(), 0);
  // Heartbeats went unanswered and counted as trouble.
  EXPECT_EQ(r.send_ticks(kAnnounce, t0).back(), 60u);
  EXPECT_GE(r.kind.announceCount(), 11);
  EXPECT_GT(r.kind.troubleSum(), 0);
}

TEST_F(TrackerBaseTest, SequenceContinuesFromTheConnectReply) {
  // The client takes over the sequence number of the connect reply and counts on from it, so its
  // first announce must carry 5001.
  cmd("set replyseq 5000");
  Rig r(tracker);
  ASSERT_EQ(r.init(A3), 0);
  r.login();
  auto announces = tracker.entries("in", kAnnounce);
  ASSERT_FALSE(announces.empty());
  EXPECT_EQ(announces[0].num("seq"), 5001u);
  // The session code is the tracker's choice: the client must hold the value that the logged reply
  // carried.
  EXPECT_EQ(r.kind.cc(), tracker.entries("out", 1002)[0].num("cc"));
}

// ---- stopping ----

TEST_F(TrackerBaseTest, LogoutReachesTheTrackerAtStop) {
  Rig r(tracker);
  ASSERT_EQ(r.init(A1 + "," + A2), 0);
  r.login();
  r.kind.stop_work();
  // Two addresses with two copies each make four datagrams. They were sent without a settle, so
  // the test has to wait for them to arrive.
  ASSERT_TRUE(tracker.wait_for("in", kLogout, 4));
  auto outs = tracker.entries("in", kLogout);
  std::map<std::string, int> per;
  for (auto& e : outs) {
    per[e.on_ip()]++;
    EXPECT_EQ(e.num("cid"), kCid);
    EXPECT_EQ(e.num("cc"), r.kind.cc());
    // 36 bytes is the header alone; a logout has no body.
    EXPECT_EQ(e.num("len"), 36u);
  }
  EXPECT_EQ(per["127.0.0.1"], 2);
  EXPECT_EQ(per["127.0.0.2"], 2);
  EXPECT_EQ(r.kind.handle_timeout(const_cast<char*>("TrackerBase")), -1) << "a stopped tracker's timer ends";
  r.kind.stop_work();
  // The settle makes the tracker handle whatever the second stop might have sent before the log is
  // counted; without it an extra logout could arrive too late to be seen.
  r.settle();
  EXPECT_EQ(tracker.entries("in", kLogout).size(), 4u) << "logout once";
}

// ---- the reply checks ----

struct ForgeCase {
  const char* name;
  std::string send;  // control command after "send "
  bool accepted;
};

TEST_F(TrackerBaseTest, ConnectReplyOnlyFromTheGroupWithTheLoginsConnectId) {
  // With automatic replies off the login stays open, and only the replies sent by command below
  // can complete it.
  cmd("answer all all off");
  Rig r(tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.kind.start();
  r.settle();
  std::string to = "to=" + std::to_string(kCid);
  qztest::LogCapture logs;
  // The accepted row has to be last. Once a reply is taken the client is connected, and every row
  // expecting a refusal after it would fail the state check. Each refused row changes one thing
  // against the accepted one: sender address, sender port, connect id or length.
  const ForgeCase cases[] = {
      {"foreign address", "1002 " + to + " from=127.0.0.9", false},
      {"group address, other port", "1002 " + to + " from=127.0.0.1:" + std::to_string(base_port() - 7), false},
      {"wrong connect id", "1002 " + to + " hcid=99", false},
      {"short", "1002 " + to + " cut=43", false},
      {"the group's tracker", "1002 " + to, true},
  };
  for (auto& c : cases) {
    cmd("send " + c.send);
    r.settle();
    EXPECT_EQ(r.kind.state() == TrackerBase::STATE_CONNECTED, c.accepted) << c.name;
  }
  EXPECT_TRUE(logs.contains("[trtest] recv connect response, not for current addr group"));
  EXPECT_TRUE(logs.contains("[trtest] recv tracker's invalid Connect's reponse!"));
  EXPECT_TRUE(logs.contains("[trtest] Tracker recv error connect response(len:43)"));
  // Connected: a reply with another cc is refused, the same cc is taken.
  uint32_t cc = r.kind.cc();
  // The xor with a nonzero value makes sure the code differs from the current one. Only the code
  // is checked here; what happens to the state is the subject of the next test.
  cmd("send 1002 " + to + " hcc=" + std::to_string(cc ^ 0x55));
  r.settle();
  EXPECT_EQ(r.kind.cc(), cc);
}

TEST_F(TrackerBaseTest, AForgedConnectReplyThatWinsTheRaceDoesNotKeepTheSession) {
  // Each row: the first reply while connecting, then another from the tracker's address
  // (with its own code unless forged) after `laterMs`.
  struct Case {
    const char* what;
    bool firstForged;
    bool secondForged;
    uint64_t laterMs;
    bool connectsAgain;
  };
  const Case cases[] = {
      {"control: the tracker's reply twice", false, false, 100, false},
      {"a forged reply first, the tracker's after it", true, false, 100, true},
      {"the tracker's first, a forged one at once", false, true, 100, true},
      {"control: a forged reply long after the login", false, true, 6000, false},
  };
  // Sent as hcc, which replaces the tracker's own code in the reply. It marks a forged reply, so
  // the last check can tell whose code the client ended up with.
  const uint32_t forged = 0x2B2B2B2B;
  uint64_t cid = kCid;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    cmd("answer all all off");
    // A new connect id for each row keeps the tracker's "to=" from reaching the login of an
    // earlier row.
    Rig r(tracker, ++cid);
    ASSERT_EQ(r.init(A1), 0);
    r.kind.start();
    r.settle();
    const std::string to = "1002 to=" + std::to_string(cid);
    const std::string forge = to + " hcc=" + std::to_string(forged);
    cmd("send " + (c.firstForged ? forge : to));
    r.settle();
    ASSERT_EQ(r.kind.state(), TrackerBase::STATE_CONNECTED);
    const uint32_t first = r.kind.cc();
    size_t connects = 0;
    for (auto& s : r.rec.sent) connects += s.msgId == kConnect ? 1 : 0;
    // The clock moves but the timer is not fired, so no retry can be due to it. A Connect counted
    // after this can come only from the second reply.
    r.clock.advance(c.laterMs);
    cmd("send " + (c.secondForged ? forge : to));
    r.settle();
    size_t after = 0;
    for (auto& s : r.rec.sent) after += s.msgId == kConnect ? 1 : 0;
    // Two replies with different codes 100 ms apart send the client back to connecting, whichever
    // came first, since it cannot tell which one is genuine. The same conflict 6000 ms after the
    // login is ignored, so a late forgery cannot break the session.
    EXPECT_EQ(r.kind.state() == TrackerBase::STATE_CONNECTING, c.connectsAgain);
    EXPECT_EQ(after > connects, c.connectsAgain) << "a new Connect goes out";
    EXPECT_EQ(r.kind.cc(), first) << "neither reply's code is taken over the other";
    if (c.connectsAgain) {
      // Only a reply to the new Connect settles the code, and this time it is the tracker's own.
      cmd("send " + to);  // the tracker answers the new Connect
      r.settle();
      EXPECT_EQ(r.kind.state(), TrackerBase::STATE_CONNECTED);
      EXPECT_NE(r.kind.cc(), forged);
    }
  }
}

TEST_F(TrackerBaseTest, RepliesAndNoticesFromForeignSendersOrForOtherLoginsAreDropped) {
  Rig r(tracker);
  ASSERT_EQ(r.init(A2), 0);
  r.login();
  std::string to = "to=" + std::to_string(kCid);
  std::string relay = "1006 " + to + " peer=4242 rangecc=77 account=bob addrs=10.0.0.1:5000+10.0.0.2:5001 chan=" +
                      std::string(40, 'c') + " play=9";
  // Only the last row is accepted, and its fields are checked after the loop. Six addresses are
  // too many, while the relay of five in the two-client test gets through. The cut at 90 bytes
  // leaves an account whose stated length reaches past the end of the datagram.
  const ForgeCase relays[] = {
      {"relay from a foreign address", relay + " from=127.0.0.9", false},
      {"relay for another connect id", relay + " hcid=1", false},
      {"relay with another cc", relay + " hcc=3", false},
      {"relay of six addresses", "1006 " + to + " peer=1 addrs=" + std::string("1.1.1.1:1+1.1.1.2:1+1.1.1.3:1+") +
                                     "1.1.1.4:1+1.1.1.5:1+1.1.1.6:1 account=x",
       false},
      {"relay whose account runs past the end",
       "1006 " + to + " peer=5 rangecc=1 addrs=10.0.0.1:5000 account=" + std::string(40, 'q') + " cut=90", false},
      {"relay from the tracker", relay, true},
  };
  for (auto& c : relays) {
    // Comparing with the count before the row keeps the rows independent of each other.
    size_t before = r.kind.relays.size();
    cmd("send " + c.send);
    r.settle();
    EXPECT_EQ(r.kind.relays.size() - before, c.accepted ? 1u : 0u) << c.name;
  }
  ASSERT_EQ(r.kind.relays.size(), 1u);
  const auto& rel = r.kind.relays[0];
  EXPECT_EQ(rel.remoteConnectId, 4242u);
  ASSERT_EQ(rel.addrs.size(), 2u);
  EXPECT_EQ(text_of(rel.addrs[1]), "10.0.0.2:5001");
  EXPECT_EQ(rel.rangeCC, 77u);
  EXPECT_EQ(rel.account, "bob");
  // The 40 digits 'c' in the command are hex for 20 bytes of 0xCC.
  EXPECT_EQ(rel.chanHash, std::string(20, '\xcc'));
  EXPECT_EQ(rel.playIdx, 9u);

  // Change-IP reply, announce reply, address notice and cache-clear reply:
  // from a foreign sender nothing reaches the client's handlers.
  const ForgeCase others[] = {
      {"1004 foreign", "1004 " + to + " peers=gid=1,kind=0,addrs=127.0.0.8:1 from=127.0.0.9", false},
      {"1004", "1004 " + to + " peers=gid=1,kind=0,addrs=127.0.0.8:1", true},
      {"1011 foreign", "1011 " + to + " groups=2:gid=3,server=http%3A//127.0.0.1/x,token=t from=127.0.0.9", false},
      {"1011", "1011 " + to + " groups=2:gid=3,server=http%3A//127.0.0.1/x,token=t", true},
      {"1014 foreign", "1014 " + to + " ids=" + std::string(40, 'a') + " from=127.0.0.9", false},
      {"1014", "1014 " + to + " ids=" + std::string(40, 'a'), true},
      {"1008 foreign", "1008 " + to + " ext=9.9.9.9:99 from=127.0.0.9", false},
      {"1008 other login", "1008 " + to + " ext=9.9.9.9:99 hcid=5", false},
      {"1008", "1008 " + to + " ext=9.9.9.9:99", true},
  };
  for (auto& c : others) {
    // The four counters belong to different handlers and are added up, so an accepted message must
    // raise the sum by exactly one and a dropped one must leave all of them alone.
    size_t before = r.kind.externChanges.size() + r.kind.notifyPeersCalls + r.kind.notices + r.kind.resReports;
    cmd("send " + c.send);
    r.settle();
    size_t after = r.kind.externChanges.size() + r.kind.notifyPeersCalls + r.kind.notices + r.kind.resReports;
    EXPECT_EQ(after - before, c.accepted ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(text_of(r.kind.selfAddr(TrackerBase::SELF_EXTERNAL)), "9.9.9.9:99");
  EXPECT_EQ(r.kind.noticeGroups, 1u);
}

TEST_F(TrackerBaseTest, TokenRepliesWithoutAHostHelper) {
  // Without an RSA helper the key cannot be installed: event 4098 "pubKey", still connecting.
  cmd("set token good");
  Rig r(tracker);
  ASSERT_EQ(r.init(A3), 0);
  qztest::LogCapture logs;
  r.kind.start();
  r.settle();
  EXPECT_EQ(r.kind.state(), TrackerBase::STATE_CONNECTING);
  // A one-address group is sent each connect twice, and both copies are answered, so the failure
  // is reported twice.
  ASSERT_EQ(r.kind.events.size(), 2u) << "one event per reply";
  EXPECT_EQ(r.kind.events[0].code, 4098);
  EXPECT_EQ(r.kind.events[0].name, "pubKey");
  EXPECT_TRUE(logs.contains("Tracker set pubkey failed(1122334455667788)"));
  EXPECT_NE(r.kind.cc(), 0u) << "the cc is taken before the token check";
  EXPECT_NE(r.kind.selfAddr(TrackerBase::SELF_EXTERNAL).port, 0) << "and so is the external address";

  // A 131-byte token is dropped without a word; a 300-byte one is taken unchecked and not kept.
  std::string to = "to=" + std::to_string(kCid);
  cmd("send 1002 " + to + " token=short");
  r.settle();
  EXPECT_EQ(r.kind.state(), TrackerBase::STATE_CONNECTING);
  EXPECT_EQ(r.kind.events.size(), 2u);
  cmd("send 1002 " + to + " token=long");
  r.settle();
  EXPECT_EQ(r.kind.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_EQ(r.kind.isValidPeer(), 0);
  // Neither the short nor the long token raised an event; the two are still those of the login.
  EXPECT_EQ(r.kind.events.size(), 2u);
}

// ---- relay between two clients ----

TEST_F(TrackerBaseTest, ApplySdpReachesTheOtherClientThroughTheTracker) {
  Rig a(tracker, 0xA1);
  ASSERT_EQ(a.init(A1), 0);
  a.login();
  // The second client with its own transport; the clock is shared.
  qz_select_reactor reactor2;
  ASSERT_EQ(reactor2.open(50, 20, "trtest2", nullptr), 0);
  CChanComm comm2;
  // b is put together by hand because a second Rig would bring a second fake clock.
  ASSERT_EQ(comm2.initialize(&reactor2, base_port(), 100), 0);
  RecordingComm rec2(&comm2);
  TestTrackerKind b(TrackerBase::KIND_LIVE, &rec2, 0xB2);
  b.localAddr = qz_sock_addr{2, comm2.get_socket_port(), 0x7F000001};
  b.account = "user-b";
  ASSERT_EQ(b.initialize(&reactor2, nullptr, A1.c_str()), 0);
  b.start();
  // settle() reads only a's transport, so b's socket is polled here until its login completes.
  ASSERT_TRUE(qztest::wait_until([&] {
    comm2.handle_input(static_cast<long>(comm2.main_socket()));
    return b.state() == TrackerBase::STATE_CONNECTED;
  }));

  uint8_t hash[20];
  std::memset(hash, 0x3C, sizeof hash);
  // The arguments are the range code, the connect id of the client to reach, the channel hash and
  // the play index, as the checks of the logged request show. 0xA1 is a's connect id, by which the
  // tracker finds it.
  ASSERT_GT(b.apply_sdp(0x1234, 0xA1, hash, 17), 0);
  ASSERT_TRUE(tracker.wait_for("in", kRelayReq, 2));
  auto req = tracker.entries("in", kRelayReq)[0];
  EXPECT_EQ(req.num("peer"), 0xA1u);
  // Logged as hex: the six letters of "user-b" and the closing zero, seven bytes. On the other
  // side the account comes out without the zero.
  EXPECT_EQ(req.get("account"), "757365722d6200") << "the account with its NUL";
  EXPECT_EQ(req.num("rangecc"), 0x1234u);
  EXPECT_EQ(req.num("play"), 17u);
  // All five self addresses go out, the zero ones too; the first is the external one.
  std::string ext = text_of(b.selfAddr(TrackerBase::SELF_EXTERNAL));
  EXPECT_EQ(req.get("addrs"), ext + "+0.0.0.0:0+0.0.0.0:0+0.0.0.0:0+127.0.0.1:" +
                                  std::to_string(comm2.get_socket_port()));
  a.settle();
  // The request went to the tracker twice and the client does not filter copies, so a handler must
  // expect the same relay again.
  ASSERT_EQ(a.kind.relays.size(), 2u) << "one relay per copy of the request";
  const auto& rel = a.kind.relays[0];
  EXPECT_EQ(rel.remoteConnectId, 0xB2u);
  EXPECT_EQ(rel.addrs.size(), 5u);
  EXPECT_EQ(text_of(rel.addrs[0]), ext);
  EXPECT_EQ(rel.rangeCC, 0x1234u);
  EXPECT_EQ(rel.account, "user-b");
  EXPECT_EQ(rel.chanHash, std::string(20, '\x3c'));
  EXPECT_EQ(rel.playIdx, 17u);
  b.stop_work();
  EXPECT_EQ(b.apply_sdp(1, 2, hash, 3), -1) << "nothing once stopped";
  comm2.close();
}

// ---- the external address and the metric fields ----

TEST_F(TrackerBaseTest, ExternalAddressFromTheConnectReplyAndMetrics) {
  Rig r(tracker);
  ASSERT_EQ(r.init(A1 + "," + A2), 0);
  r.login();
  std::string own = "127.0.0.1:" + std::to_string(r.comm.get_socket_port());
  // The tracker reports the address it saw the connect come from, which on loopback is the
  // client's own socket.
  EXPECT_EQ(text_of(r.kind.selfAddr(TrackerBase::SELF_EXTERNAL)), own);
  // Two addresses with two copies each bring four connect replies with the same external address;
  // only the first of them changes anything.
  ASSERT_EQ(r.kind.externChanges.size(), 1u) << "reported once, when it changed";
  qz_sock_addr ext = r.kind.selfAddr(TrackerBase::SELF_EXTERNAL);
  qz_sock_addr local = r.kind.selfAddr(TrackerBase::SELF_LOCAL);
  // The result is a set of bits: 1 for the external address, 2 for the UPnP one and 0x10 for the
  // local one. An address equal to several of them gets all their bits, here 0x11.
  EXPECT_EQ(r.kind.judge_used_addr_type(ext), 1 | 0x10) << "external and local are the same here";
  qz_sock_addr other = addr_of("10.1.1.1:1");
  r.kind.update_upnp_addr(other);
  EXPECT_EQ(r.kind.judge_used_addr_type(other), 2);
  (void)local;

  CChanMetric metric(0);
  r.kind.getChanMetric(metric);
  EXPECT_EQ(metric.trState, 1);
  EXPECT_EQ(text_of(metric.selfAddr[0]), own);
  EXPECT_EQ(text_of(metric.trAddr[0]), A1);
  EXPECT_EQ(text_of(metric.trAddr[1]), A2);
  EXPECT_EQ(metric.tRTimes, 1);
  // The text of the current group joins its addresses with commas again, in the order they were
  // given.
  EXPECT_EQ(std::string(r.kind.getTrackerAddr()), A1 + "," + A2);
}

}  // namespace

// ---- address groups, settings and the handler table, without a tracker ----

namespace {

std::vector<uint8_t> connect_reply(uint64_t cid, uint32_t cc, uint32_t seq) {
  std::vector<uint8_t> d(50 + 132, 0);
  qz::store_be32(d.data() + 4, CTrackerMsgHead::PROTOCOL_ID);
  qz::store_be32(d.data() + 8, CTrackerMsgHead::PROTOCOL_VER);
  qz::store_be32(d.data() + 12, 1002);
  qz::store_be64(d.data() + 16, cid);
  qz::store_be32(d.data() + 24, cc);
  qz::store_be32(d.data() + 28, seq);
  qz::store_be32(d.data() + 32, static_cast<uint32_t>(d.size() - 36));
  qz::store_be32(d.data() + 36, 0x0A000001);
  qz::store_be16(d.data() + 40, 4000);
  qz::store_be32(d.data() + 46, 132);
  return d;
}

struct GroupCase {
  const char* text;
  uint32_t groups;
  std::vector<std::pair<uint16_t, std::string>> addrs;  // group, address
};

// Parsing stops at the first entry it cannot use and keeps what came before it. A bad first entry
// therefore yields no groups, even when a good address follows.
TEST(TrackerGroups, AddressTextIntoGroups) {
  const GroupCase cases[] = {
      {"127.0.0.1:1000,127.0.0.2:1001-127.0.0.3:1002", 2,
       {{0, "127.0.0.1:1000"}, {0, "127.0.0.2:1001"}, {1, "127.0.0.3:1002"}}},
      {"10.0.0.1:80", 1, {{0, "10.0.0.1:80"}}},
      {"", 0, {}},
      {"127.0.0.1:0,127.0.0.2:5", 0, {}},                      // a zero port ends the text
      {"127.0.0.1:5,0.0.0.0:6", 1, {{0, "127.0.0.1:5"}}},     // so does a zero address
      {"127.0.0.1:5;127.0.0.2:6", 1, {{0, "127.0.0.1:5"}}},   // and any other separator
      {"a.example:7-127.0.0.4:8", 2, {{0, "10.9.8.7:7"}, {1, "127.0.0.4:8"}}},
  };
  P2PUtils::setResolver([](const char* name, qz_sock_addr& a) {
    if (std::string(name) != "a.example") return 0;
    a = qz_sock_addr{2, 0, 0x0A090807};
    return 1;
  });
  for (auto& c : cases) {
    TestTrackerKind k(TrackerBase::KIND_LIVE, nullptr, 1);
    EXPECT_EQ(k.parse_ip_groups(c.text), c.groups) << c.text;
    // An ASSERT, because the loop below indexes the parsed list by the expected count.
    ASSERT_EQ(k.allAddrCount(), c.addrs.size()) << c.text;
    for (size_t i = 0; i < c.addrs.size(); ++i) {
      const auto& g = k.allAddrs()[i];
      EXPECT_EQ(g.group, c.addrs[i].first) << c.text;
      EXPECT_EQ(text_of(qz_sock_addr{2, g.port, g.ip}), c.addrs[i].second) << c.text;
    }
  }
  // The resolver is a process-wide setting, so it must not stay in place for the tests that
  // follow.
  P2PUtils::setResolver(nullptr);
  TestTrackerKind k(TrackerBase::KIND_LIVE, nullptr, 1);
  EXPECT_EQ(k.parse_ip_groups(nullptr), 0u);
}

TEST(TrackerGroups, NextGroupInTurnAndOneGroupNeverChanges) {
  TestTrackerKind two(TrackerBase::KIND_LIVE, nullptr, 1);
  two.parse_ip_groups("127.0.0.1:1,127.0.0.2:1-127.0.0.3:1");
  // true selects the first group, false the one after the current; with two groups that gives 0, 1
  // and 0 again.
  two.change_tracker_addr(true);
  EXPECT_EQ(two.currentGroup(), 0);
  EXPECT_EQ(two.currentGroupSize(), 2u);
  two.change_tracker_addr(false);
  EXPECT_EQ(two.currentGroup(), 1);
  EXPECT_EQ(two.currentGroupSize(), 1u);
  EXPECT_EQ(text_of(two.currentGroupAddrs()[0]), "127.0.0.3:1");
  two.change_tracker_addr(false);
  EXPECT_EQ(two.currentGroup(), 0);
  TestTrackerKind one(TrackerBase::KIND_LIVE, nullptr, 1);
  one.parse_ip_groups("127.0.0.1:1,127.0.0.2:1");
  // With a single group there is nowhere to go: the index stays 0 and the attempt count is 0 after
  // each call.
  for (bool first : {true, false, false}) {
    one.change_tracker_addr(first);
    EXPECT_EQ(one.currentGroup(), 0);
    EXPECT_EQ(one.connectAttempts(), 0);
  }
}

TEST(TrackerSettings, IntervalsTakeOnlyValuesWithinTheirBounds) {
  // Both bounds are exclusive: 1000 and 120000 are refused, 1001 and 119999 are taken. The order
  // of the rows matters, because a refused value leaves the previous one standing; -5 and 0
  // therefore expect the 119999 of the row before.
  struct Case {
    int ms;
    uint32_t heart;
  } heart[] = {{1000, 5000}, {120000, 5000}, {1001, 1001}, {119999, 119999}, {-5, 119999}, {0, 119999}};
  for (auto& c : heart) {
    TrackerBase::set_tracker_heart(c.ms);
    EXPECT_EQ(TrackerBase::tracker_heart(), c.heart) << c.ms;
  }
  TrackerBase::set_tracker_heart(5000);
  // The same rule with the bounds 5000 and 1800000, starting from 60000.
  struct Case2 {
    int ms;
    uint32_t report;
  } report[] = {{5000, 60000}, {1800000, 60000}, {5001, 5001}, {1799999, 1799999}};
  for (auto& c : report) {
    TrackerBase::set_tracker_report_res_inteval(c.ms);
    EXPECT_EQ(TrackerBase::tracker_report_res_inteval(), c.report) << c.ms;
  }
  TrackerBase::set_tracker_report_res_inteval(60000);
  // The client context's numbered settings reach them.
  CClientContext ctx;
  // The context gets the value as text, and it must arrive in the tracker's static setting as a
  // number.
  ctx.update_config(CClientContext::kTrackerHeart, "7000");
  EXPECT_EQ(TrackerBase::tracker_heart(), 7000u);
  ctx.update_config(CClientContext::kTrackerReportRes, "9000");
  EXPECT_EQ(TrackerBase::tracker_report_res_inteval(), 9000u);
  // Static settings last for the whole process, so both go back to the values the other tests
  // count on.
  TrackerBase::set_tracker_heart(5000);
  TrackerBase::set_tracker_report_res_inteval(60000);
}

TEST(TrackerReplies, SequenceWrapsFromTheLargestPositiveValueToOne) {
  FakeClock clock;
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(20, 4, "seq", nullptr), 0);
  // No transport underneath: the datagrams are only recorded, and the reply is handed to proc_msg
  // directly.
  RecordingComm rec(nullptr);
  TestTrackerKind k(TrackerBase::KIND_LIVE, &rec, 77);
  ASSERT_EQ(k.initialize(&reactor, nullptr, "127.0.0.1:9000"), 0);
  k.start();
  qz_sock_addr from = addr_of("127.0.0.1:9000");
  // 2147483647 is the largest positive 32-bit signed value. The next number must be 1, neither 0
  // nor a negative one.
  auto reply = connect_reply(77, 5, 2147483647u);
  k.proc_msg(reply.data(), static_cast<uint32_t>(reply.size()), from);
  ASSERT_EQ(k.state(), TrackerBase::STATE_CONNECTED);
  ASSERT_EQ(rec.count(kAnnounce), 1u);
  const auto& a = rec.sent.back().data;
  // The recorded datagram is in its sent form. cleanOrd turns it back in place, so it must run
  // before the sequence number is read, and once only.
  CTrackerMsgHead::cleanOrd(const_cast<uint8_t*>(a.data()), static_cast<uint32_t>(a.size()));
  EXPECT_EQ(CTrackerMsgHead::parse_seq(a.data()), 1u);
  EXPECT_EQ(k.cc(), 5u);
  EXPECT_EQ(k.requestInfoCalls, 1u);
  EXPECT_EQ(k.savedConnected, 1u);
  // A second reply while connected does not ask for play information again.
  k.proc_msg(reply.data(), static_cast<uint32_t>(reply.size()), from);
  // The same code arrives again, so it counts as a repeat of the login and not as a conflict.
  EXPECT_EQ(k.requestInfoCalls, 1u);
  // Wrong major version: ignored.
  auto other = connect_reply(77, 6, 9);
  // The major version is the upper half of the word. The sequence number 9 in this reply would
  // show up in pkgSeq if it were taken; instead pkgSeq remains 1.
  qz::store_be32(other.data() + 8, 0x00020003);
  k.proc_msg(other.data(), static_cast<uint32_t>(other.size()), from);
  EXPECT_EQ(k.pkgSeq(), 1u);
}

TEST(TrackerSetup, InitializeReportsWhatIsMissing) {
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(20, 4, "init", nullptr), 0);
  // Each missing part has its own code: 2 without a transport, 3 when the transport already has a
  // tracker, 4 without a reactor.
  TestTrackerKind noComm(TrackerBase::KIND_LIVE, nullptr, 1);
  EXPECT_EQ(noComm.initialize(&reactor, nullptr, "127.0.0.1:1"), 2);
  EXPECT_FALSE(noComm.initialized());

  CChanComm comm;
  ASSERT_EQ(comm.initialize(&reactor, base_port(), 100), 0);
  TestTrackerKind first(TrackerBase::KIND_LIVE, &comm, 1);
  EXPECT_EQ(first.initialize(&reactor, nullptr, "127.0.0.1:1"), 0);
  EXPECT_TRUE(first.initialized());
  TestTrackerKind second(TrackerBase::KIND_VOD, &comm, 2);
  EXPECT_EQ(second.initialize(&reactor, nullptr, "127.0.0.1:1"), 3) << "one tracker per transport";

  // A recorder without a transport is enough to get past the first two checks and reach the one
  // for the reactor.
  RecordingComm rec(nullptr);
  TestTrackerKind noReactor(TrackerBase::KIND_LIVE, &rec, 3);
  EXPECT_EQ(noReactor.initialize(nullptr, nullptr, "127.0.0.1:1"), 4);
  comm.close();
}

// Counts calls per handler. Nothing clears it, so the test's exact numbers hold for a single run
// in a process.
int g_calls[3];
int h_keep(const unsigned char*, int, unsigned int, qz_sock_addr&, void*) { return ++g_calls[0], 0; }
// Returning 1 asks to be taken out of the table; the other two return 0 and stay.
int h_once(const unsigned char*, int, unsigned int, qz_sock_addr&, void*) { return ++g_calls[1], 1; }
int h_other(const unsigned char*, int, unsigned int, qz_sock_addr&, void*) { return ++g_calls[2], 0; }

TEST(TrackerHandlers, TableKeepsEntriesThatAnswerZero) {
  TestTrackerKind k(TrackerBase::KIND_LIVE, nullptr, 1);
  // The first argument is a bit mask tested against the dispatched type. Type 1 meets 0x1 and 0x3
  // but not 0x4.
  k.register_handler(0x1, h_keep, nullptr);
  k.register_handler(0x3, h_once, nullptr);
  k.register_handler(0x1, nullptr, nullptr);
  k.register_handler(0x4, h_other, nullptr);
  EXPECT_EQ(k.handlerCount(), 4u);
  uint8_t d[36] = {0};
  qz_sock_addr from{};
  // One pass drops two entries while it walks the table: h_once because it returned 1, and the
  // second 0x1 entry because it has no callback.
  k.dispach_msg(d, 36, 1, from);
  EXPECT_EQ(g_calls[0], 1);
  EXPECT_EQ(g_calls[1], 1);
  EXPECT_EQ(g_calls[2], 0);
  EXPECT_EQ(k.handlerCount(), 2u) << "the one that answered 1 and the one without a callback are gone";
  // 5 has the bits 0x1 and 0x4, so both remaining handlers run, h_other for the first time.
  k.dispach_msg(d, 36, 5, from);
  EXPECT_EQ(g_calls[0], 2);
  EXPECT_EQ(g_calls[1], 1);
  EXPECT_EQ(g_calls[2], 1);
  k.stop_work();
  k.dispach_msg(d, 36, 5, from);
  EXPECT_EQ(g_calls[0], 2) << "nothing once stopped";
}

}  // namespace
