// The live tracker client against the loopback test tracker (tests/origin/test_tracker.py,
// listening on 127.0.0.1-3): what Connect and Announce carry, the 5 s announce, the
// process-wide memory of groups across channels, announce answers and address notices,
// and the refusal of notices and answers that do not come from the channel's tracker.
#include "live/live_tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/chan_metric.h"
#include "p2p/chan_comm.h"
#include "p2p/tracker_mgr.h"
#include "runtime/engine_version.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_system.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "tests/live/support/live_test_task.h"
#include "tests/p2p/support/drain_datagrams.h"
#include "tests/p2p/support/test_tracker_kind.h"
#include "tests/p2p/support/test_tracker_proc.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_ports.h"

namespace {

using qztest::LiveTestTask;
using qztest::RecordingComm;
using qztest::RecordingEngine;
using qztest::RecordingTrans;
using qztest::TestTrackerProc;

constexpr uint32_t kConnect = 1001, kAnnounce = 1003, kLogout = 1009;

// Microseconds, as the clock source returns them; FakeClock takes and gives milliseconds and
// converts by 1000.
std::atomic<uint64_t> g_us{0};
uint64_t fake_us() { return g_us.load(); }

// The engine's monotonic clock, driven by the test.
struct FakeClock {
  FakeClock() {
    // Starts at 7,000,000,000 ms, more than the 4,294,967,295 that 32 bits hold, so a millisecond
    // time cut to 32 bits would not match clock.ms(). The value is set before the source is
    // installed, so nobody reads 0 from it.
    g_us = 7000000000ull * 1000;
    qz_set_mono_clock_source(fake_us);
  }
  // Puts the default source back, since the setting outlives this object and later tests would
  // otherwise run on a clock that stands still.
  ~FakeClock() { qz_set_mono_clock_source(nullptr); }
  void advance(uint64_t ms) { g_us += ms * 1000; }
  uint64_t ms() const { return g_us.load() / 1000; }
};

std::string text_of(const qz_sock_addr& a) {
  char buf[24];
  return P2PUtils::socketAddrToHost(&a, buf);
}

std::string hex_of(const std::string& s) { return qztest::hex_text(s); }

std::string hex_of(const uint8_t* p, size_t n) { return hex_of(std::string(reinterpret_cast<const char*>(p), n)); }

// One live channel's tracker client with its own transport and task.
struct Rig {
  // Member order matters here: rec wraps comm, so comm is declared first, and live is declared
  // last so that it is destroyed before the task, transport and reactor it was given. The rig runs
  // no reactor loop; tick and settle do that work by hand.
  Rig(FakeClock& c, TestTrackerProc& t, const std::string& key = "c1", uint32_t id = 1)
      : clock(c), tracker(t), task(key, id) {
    EXPECT_EQ(reactor.open(50, 20, "livetr", nullptr), 0);
    EXPECT_EQ(comm.initialize(&reactor, qztest::free_port(), 100), 0);
    // The client sends through the recorder, which keeps each message for send_ticks and
    // destinations, while the real transport underneath talks to the test tracker.
    task.comm = &rec;
    task.self = qz_sock_addr{2, comm.get_socket_port(), 0x7F000001};
    task.engine = &engine;
    task.trans = &trans;
    task.tracker = &live;
  }
  ~Rig() { comm.close(); }

  // An empty text is passed on as a null pointer.
  int init(const std::string& th) { return live.initialize(&reactor, &task, th.empty() ? nullptr : th.c_str()); }
  int drain() { return qztest::drain_transport(comm); }
  // Brings both sides to rest without moving the clock. The sync command lets the tracker finish
  // what it was sent, and the drain hands its answers to the client. Those may cause new sends, so
  // the round repeats until a drain finds nothing.
  void settle() {
    do {
      ASSERT_EQ(tracker.command("sync").substr(0, 2), "ok");
    } while (drain() > 0);
  }
  // One second of the client's life: the clock moves first, so the timer handler sees the new
  // time, and the answers to what it sends are handled within that same second.
  void tick() {
    clock.advance(1000);
    live.handle_timeout(const_cast<char*>(live.getScheduleName()));
    settle();
  }
  void ticks(int n) {
    for (int i = 0; i < n; ++i) tick();
  }
  // Returns the login time as the zero point for send_ticks. The clock does not move during start
  // and settle, so announces sent within the login count as second 0.
  uint64_t login() {
    live.start();
    settle();
    EXPECT_EQ(live.state(), TrackerBase::STATE_CONNECTED);
    return clock.ms();
  }
  // The whole seconds after t0 in which a message of this type was sent. Several sends in one
  // second give one entry: sends at 0, 0 and 5000 ms give {0, 5}. Comparing with the last entry is
  // enough because sends are recorded in time order.
  std::vector<uint64_t> send_ticks(uint32_t type, uint64_t t0) const {
    std::vector<uint64_t> out;
    for (auto& s : rec.sent) {
      if (s.msgId != type || s.clock < t0) continue;
      uint64_t sec = (s.clock - t0) / 1000;
      if (out.empty() || out.back() != sec) out.push_back(sec);
    }
    return out;
  }
  std::set<std::string> destinations(uint32_t type) const {
    std::set<std::string> out;
    for (auto& s : rec.sent)
      if (s.msgId == type) out.insert(text_of(s.to));
    return out;
  }
  std::string to() const { return "to=" + std::to_string(task.m_connectId); }

  FakeClock& clock;
  TestTrackerProc& tracker;
  qz_select_reactor reactor;
  CChanComm comm;
  RecordingComm rec{&comm};
  LiveTestTask task;
  RecordingEngine engine;
  RecordingTrans trans;
  CLiveTracker live;
};

class LiveTrackerTest : public ::testing::Test {
 protected:
  // The memory of tracker groups belongs to the process, not to a client, so what an earlier test
  // left would change which group this test's first channel starts with. It is cleared before and
  // after each test.
  void SetUp() override {
    ASSERT_TRUE(tracker.ok()) << tracker.error();
    CLiveTracker::forgetPrevious();
    int n = 0;
    getEngineCompileInfo(n);
    if (n == 0) qz_fill_engine_info();  // the engine's start fills it; Connect carries it
    A1 = tracker.addr(0);
    A2 = tracker.addr(1);
    A3 = tracker.addr(2);
  }
  void TearDown() override { CLiveTracker::forgetPrevious(); }
  // Sends a control line to the test tracker and fails the test if the answer does not begin with
  // ok. A notice or answer requested this way reaches the client at the next settle.
  std::string cmd(const std::string& line) {
    std::string r = tracker.command(line);
    EXPECT_EQ(r.substr(0, 2), "ok") << line << " -> " << r;
    return r;
  }
  // Declared in the fixture, so the fake clock is in place before a test builds its rigs and stays
  // until they are gone.
  FakeClock clock;
  TestTrackerProc tracker{{"127.0.0.1", "127.0.0.2", "127.0.0.3"}, {"--token", "nokey"}};
  std::string A1, A2, A3;
};

// ---- requests ----

TEST_F(LiveTrackerTest, ConnectCarriesTheTokenTextAndAnnouncesEveryFiveSeconds) {
  Rig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  uint64_t t0 = r.login();
  // 21 ticks reach second 21: far enough to see the announce at 20, too short for one at 25.
  r.ticks(21);
  // A one-address group gets every connect twice, so two replies and two announces at once.
  EXPECT_EQ(r.send_ticks(kAnnounce, t0), (std::vector<uint64_t>{0, 5, 10, 15, 20}));

  auto connects = tracker.entries("in", kConnect);
  ASSERT_FALSE(connects.empty());
  // The closing NUL is part of the attribute on the wire, hence the extra byte in the expected
  // hex.
  EXPECT_EQ(connects[0].get("attr"), hex_of(std::string("tkn=T0K&aid=ab12") + '\0'));
  EXPECT_EQ(connects[0].get("variant"), "live");
  EXPECT_EQ(connects[0].get("ckind"), "1");
  EXPECT_EQ(connects[0].get("entries"), "0");
  EXPECT_EQ(connects[0].num("cid"), r.task.getConnectId());

  auto announces = tracker.entries("in", kAnnounce);
  ASSERT_GE(announces.size(), 5u);
  const auto& a = announces.back();
  EXPECT_EQ(a.get("chan"), hex_of(r.task.m_chanHash, 20));
  EXPECT_EQ(a.get("mode"), "1") << "the channel type of a live task";
  EXPECT_EQ(a.get("akind"), "2");
  EXPECT_EQ(a.get("wanted"), "0");
  EXPECT_EQ(a.get("ekind"), "1");
  // Own addresses without the external one: only the local one is set.
  EXPECT_EQ(a.get("addrs"), text_of(r.task.self));
  EXPECT_EQ(a.num("cc"), r.live.cc());
}

TEST_F(LiveTrackerTest, AskPeersAnnouncesOnTheNextTickAndAfterCloseAnswersMinusOne) {
  Rig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  // The count taken here is also the index of the first announce that follows the request.
  size_t before = tracker.entries("in", kAnnounce).size();
  EXPECT_EQ(r.live.ask_peers(r.task.m_chanHash, 30), 30);
  // One second after login the five-second announce is not yet due, so an announce here comes from
  // the request.
  r.tick();
  auto announces = tracker.entries("in", kAnnounce);
  ASSERT_GT(announces.size(), before);
  EXPECT_EQ(announces[before].get("wanted"), "30");
  // The reply (without peers) settles the request.
  EXPECT_EQ(r.live.pendingPeers(), 0u);

  r.live.close(false);
  r.settle();
  EXPECT_EQ(r.live.ask_peers(r.task.m_chanHash, 30), -1);
  EXPECT_TRUE(tracker.wait_for("in", kLogout, 1));
}

// ---- the process-wide memory of tracker groups ----

TEST_F(LiveTrackerTest, SecondChannelWithTheSameTextGoesStraightToTheGroupThatAnswered) {
  cmd("answer 127.0.0.1 all off");
  // A dash separates groups and a comma separates the addresses within a group, so this text has
  // two groups of one address each.
  const std::string th = A1 + "-" + A2;
  {
    Rig r(clock, tracker, "c1", 1);
    ASSERT_EQ(r.init(th), 0);
    EXPECT_EQ(CLiveTracker::triedGroupBits(), 2u);
    r.live.start();
    r.settle();
    // One tick past the 30 s that the silent first group is given, so the move to the second group
    // and its answer both fall within the loop.
    r.ticks(31);
    ASSERT_EQ(r.live.state(), TrackerBase::STATE_CONNECTED) << "the second group answers after 30 s";
    EXPECT_EQ(r.live.currentGroup(), 1);
    EXPECT_EQ(CLiveTracker::triedGroupsSet(), 1u) << "group 0 timed out, group 1 answered";
    EXPECT_EQ(CLiveTracker::rememberedAddrCount(), 1u);
    // The memory outlives this client and its rig; the next channel reads it in initialize.
    r.live.close(false);
  }
  Rig r2(clock, tracker, "c2", 2);
  ASSERT_EQ(r2.init(th), 0);
  EXPECT_EQ(CLiveTracker::triedGroupBits(), 2u) << "the same text keeps the tried set";
  EXPECT_EQ(CLiveTracker::triedGroupsSet(), 1u);
  EXPECT_EQ(CLiveTracker::rememberedAddrCount(), 0u) << "the memory is used once";
  r2.live.start();
  r2.settle();
  // No connect went to the silent group, so the second channel is spared the 30 s wait.
  EXPECT_EQ(r2.destinations(kConnect), (std::set<std::string>{A2}));
  EXPECT_EQ(r2.live.state(), TrackerBase::STATE_CONNECTED);
  EXPECT_STREQ(r2.live.getTrackerAddr(), th.c_str());
}

TEST_F(LiveTrackerTest, GroupsMatchTheRememberedAddressesAsASet) {
  // The group that answers has two addresses; the next channel's text lists them the
  // other way round, after a group of its own.
  const std::string th1 = A2 + "," + A3;
  {
    Rig r(clock, tracker, "c1", 1);
    ASSERT_EQ(r.init(th1), 0);
    r.login();
    r.live.close(false);
  }
  ASSERT_EQ(CLiveTracker::rememberedAddrCount(), 2u);
  Rig r2(clock, tracker, "c2", 2);
  // Group 0 is A1 alone and group 1 holds the two remembered addresses in reverse order. The
  // choice is made in initialize, before any message is sent.
  ASSERT_EQ(r2.init(A1 + "-" + A3 + "," + A2), 0);
  EXPECT_EQ(r2.live.currentGroup(), 1) << "a new text still takes the remembered group when it matches";
  r2.live.start();
  r2.settle();
  EXPECT_EQ(r2.destinations(kConnect), (std::set<std::string>{A2, A3}));
}

TEST_F(LiveTrackerTest, AnUntriedGroupIsTakenFirstWhenNothingAnswered) {
  cmd("answer all all off");
  // Three addresses in two groups, so a count by address would give 3 where a count by group gives
  // 2.
  const std::string th = A1 + "," + A3 + "-" + A2;
  {
    Rig r(clock, tracker, "c1", 1);
    ASSERT_EQ(r.init(th), 0);
    // One bit per group, not per address.
    EXPECT_EQ(CLiveTracker::triedGroupBits(), 2u);
    r.live.start();
    r.settle();
    r.ticks(29);
    // With one of the two groups in the tried set, the client must not yet report that all of them
    // failed.
    EXPECT_EQ(CLiveTracker::triedGroupsSet(), 1u);
    EXPECT_FALSE(r.live.allPrevTrackerConnectFailed());
    r.live.close(false);
  }
  {
    Rig r(clock, tracker, "c2", 2);
    ASSERT_EQ(r.init(th), 0);
    // Group 0 is already in the tried set and no group has answered, so the choice falls on group
    // 1.
    EXPECT_EQ(r.live.currentGroup(), 1) << "the lowest group not tried yet";
    r.live.start();
    r.settle();
    EXPECT_EQ(r.destinations(kConnect), (std::set<std::string>{A2}));
    r.ticks(31);
    EXPECT_EQ(CLiveTracker::triedGroupsSet(), 2u);
    EXPECT_TRUE(r.live.allPrevTrackerConnectFailed()) << "every group timed out and none answered";
    r.live.close(false);
  }
  {
    Rig r(clock, tracker, "c3", 3);
    ASSERT_EQ(r.init(th), 0);
    // The result is known straight after initialize, with no request sent: it comes from what the
    // two channels before it left behind.
    EXPECT_TRUE(r.live.allPrevTrackerConnectFailed());
  }
  Rig r(clock, tracker, "c4", 4);
  // A2 was part of the previous text too, but the tried set belongs to the text as a whole, so a
  // different text starts again with one untried group.
  ASSERT_EQ(r.init(A2), 0);
  EXPECT_EQ(CLiveTracker::triedGroupBits(), 1u) << "a new text clears the tried set";
  EXPECT_FALSE(r.live.allPrevTrackerConnectFailed());
  EXPECT_STREQ(CLiveTracker::rememberedTrackerText(), A2.c_str());
}

TEST_F(LiveTrackerTest, TheEnginesShutDownForgetsTheMemory) {
  {
    Rig r(clock, tracker);
    ASSERT_EQ(r.init(A1), 0);
    r.login();
    r.live.close(false);
  }
  ASSERT_NE(CLiveTracker::rememberedTrackerText(), nullptr);
  // Runs the registered hooks by hand, as the engine's shutdown would. Text, addresses and tried
  // set must all go, or the next start would begin with stale groups.
  qz_run_shutdown_hooks();
  EXPECT_EQ(CLiveTracker::rememberedTrackerText(), nullptr);
  EXPECT_EQ(CLiveTracker::rememberedAddrCount(), 0u);
  EXPECT_EQ(CLiveTracker::triedGroupBits(), 0u);
}

TEST_F(LiveTrackerTest, TheTrackerManagerMakesALiveTrackerForKindZero) {
  // The factory is registered before the tracker is asked for, and is taken out again at the end
  // because the manager is shared by the whole process.
  CTrackerMgr::set_factory(0, CLiveTracker::create_for_manager);
  TrackerBase* t = CTrackerMgr::instance()->getTracker(0);
  ASSERT_NE(t, nullptr);
  EXPECT_NE(dynamic_cast<CLiveTracker*>(t), nullptr);
  EXPECT_EQ(t->kind(), TrackerBase::KIND_LIVE);
  uint32_t size = 0;
  EXPECT_NE(t->getMsgSendBuf(size), nullptr) << "without a task it has a buffer of its own";
  EXPECT_EQ(t->getConnectId(), 0u) << "and sends no connect";
  CTrackerMgr::instance()->closeTracker(0);
  CTrackerMgr::set_factory(0, nullptr);
  // The creation function checks the kind itself: for kind 1 it returns null.
  EXPECT_EQ(CLiveTracker::create_for_manager(1), nullptr);
}

// ---- announce answers ----

TEST_F(LiveTrackerTest, AnnounceAnswersTable) {
  Rig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  // The login has already reported one external address, so the cases below compare counts before
  // and after instead of totals.
  ASSERT_EQ(r.task.externChanges.size(), 1u) << "the connect reply's external address";
  const std::string to = r.to();
  const std::string peers = " peers=gid=9,kind=0,addrs=127.0.0.8:4000+127.0.0.9:4001";
  struct Case {
    const char* name;
    std::string send;
    bool taken;
  };
  // The cuts follow the layout: a 36-byte header, two 4-byte counts, 13 bytes of group head, 6
  // bytes per address and 6 for the external address. An answer without groups needs 50 bytes, so
  // 49 is one short. With this group the first address starts at byte 57, so 60 cuts into it, and
  // 69 ends exactly after the second one, where the external address should begin.
  const Case cases[] = {
      {"49 bytes", "1004 " + to + " ext=5.6.7.8:9 cut=49", false},
      // Group head in, addresses and the external address cut off: the parse fails, and
      // nothing is read from where the external address would have been.
      {"groups run past the end", "1004 " + to + peers + " ext=5.6.7.8:9 cut=60", false},
      {"addresses but no external address", "1004 " + to + peers + " ext=5.6.7.8:9 cut=69", false},
      {"another login", "1004 " + to + peers + " ext=5.6.7.8:9 hcid=5", false},
      {"another cc", "1004 " + to + peers + " ext=5.6.7.8:9 hcc=5", false},
      {"a foreign sender", "1004 " + to + peers + " ext=5.6.7.8:9 from=127.0.0.9", false},
      {"good", "1004 " + to + peers + " ext=5.6.7.8:9", true},
  };
  for (const Case& c : cases) {
    size_t ext = r.task.externChanges.size();
    uint32_t calls = r.engine.notifyCalls;
    cmd("send " + c.send);
    r.settle();
    // A refused answer must leave no trace in either place: no external address for the task and
    // no call to the engine.
    EXPECT_EQ(r.task.externChanges.size() - ext, c.taken ? 1u : 0u) << c.name;
    EXPECT_EQ(r.engine.notifyCalls - calls, c.taken ? 1u : 0u) << c.name;
  }
  EXPECT_EQ(text_of(r.live.selfAddr(TrackerBase::SELF_EXTERNAL)), "5.6.7.8:9");
  EXPECT_EQ(text_of(r.task.externChanges.back()), "5.6.7.8:9");
  // The one good case is the last, so a single chunk also shows that none of the refused answers
  // handed over peers.
  ASSERT_EQ(r.engine.chunks.size(), 1u);
  EXPECT_EQ(r.engine.chunks[0].groupId, 9u);
  EXPECT_EQ(r.engine.chunks[0].count, 2u);
  EXPECT_EQ(text_of(r.engine.chunks[0].addrs[1]), "127.0.0.9:4001");
  // The answer lists one peer entry with two addresses, so the peer count is 1 while the chunk's
  // address count is 2.
  EXPECT_EQ(r.engine.lastPeerCount, 1u);
}

// Logged into the first of two groups: an announce answer in this login is taken from the
// group's own address only, not from the other group's tracker nor from another port.
TEST_F(LiveTrackerTest, AnnounceAnswersComeOnlyFromTheCurrentGroup) {
  Rig r(clock, tracker);
  ASSERT_EQ(r.init(A1 + "-" + A2), 0);
  r.login();
  ASSERT_EQ(r.live.currentGroup(), 0);
  const std::string answer = "1004 " + r.to() + " peers=gid=9,kind=0,addrs=127.0.0.8:4000 ext=5.6.7.8:9";
  const struct {
    const char* name;
    std::string from;
    bool taken;
  } cases[] = {
      {"the other group's tracker", " from=127.0.0.2", false},
      {"the group's address from another port", " from=127.0.0.1:" + std::to_string(qztest::free_port()), false},
      {"the group's own address", "", true},
  };
  for (const auto& c : cases) {
    // The counter is read anew for each case, so a wrongly taken answer fails its own case and not
    // the ones after it.
    uint32_t calls = r.engine.notifyCalls;
    cmd("send " + answer + c.from);
    r.settle();
    EXPECT_EQ(r.engine.notifyCalls - calls, c.taken ? 1u : 0u) << c.name;
  }
  // The live client's own check, whatever reaches it: the same answer, written from the
  // layout table, from the other group's tracker is dropped, from its own taken.
  auto be = [](std::vector<uint8_t>& b, uint64_t v, int n) {
    // Appends the low n bytes of v, highest first: 4000 in two bytes becomes 0F A0.
    for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
  };
  std::vector<uint8_t> d;
  // The header takes 36 bytes: this line gives 16, the next one 20. Its last four bytes, at offset
  // 32, are zero for now and receive the body length once the body is written.
  be(d, 0, 4), be(d, 0x599D7A25, 4), be(d, 0x00010003, 4), be(d, 1004, 4);
  // Connect id and cc are those of the current login, since an answer with other values would be
  // refused before its sender could decide the outcome.
  be(d, r.task.m_connectId, 8), be(d, r.live.cc(), 4), be(d, 7, 4), be(d, 0, 4);
  be(d, 1, 4), be(d, 0, 4);                              // one group, no seeders
  be(d, 9, 8), be(d, 0, 1), be(d, 1, 4);                 // gid 9, common peer, one address
  be(d, 0x7F000008, 4), be(d, 4000, 2);                  // 127.0.0.8:4000
  be(d, 0x05060708, 4), be(d, 9, 2);                     // external address
  // The message is 69 bytes long: 36 of header, 8 of counts, 13 of group head and 6 for each of
  // the two addresses. The body length is therefore 33, stored as 00 00 00 21.
  const uint32_t body = uint32_t(d.size() - 36);
  for (int i = 0; i < 4; ++i) d[32 + i] = uint8_t(body >> (24 - 8 * i));
  ASSERT_EQ(r.live.currentGroupSize(), 1u);
  // Both start as the group's own address and differ in the IP alone, so a refusal cannot come
  // from the port.
  qz_sock_addr own = r.live.currentGroupAddrs()[0], other = own;
  other.ip = 0x7F000002;  // the tracker's address of the other group, on the same port
  uint32_t calls = r.engine.notifyCalls;
  // Called directly, past the transport, so the result is there on return and no settle is needed.
  r.live.ProcResponse_Announce(d.data(), uint32_t(d.size()), other);
  EXPECT_EQ(r.engine.notifyCalls, calls) << "taken from the other group's tracker";
  r.live.ProcResponse_Announce(d.data(), uint32_t(d.size()), own);
  EXPECT_EQ(r.engine.notifyCalls, calls + 1) << "refused from its own group";
}

TEST_F(LiveTrackerTest, ShortAnnounceAnswerIsLoggedAsARefusedResponse) {
  qztest::LogCapture logs;
  Rig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  // 49 bytes is one less than the shortest whole announce answer; the length in the expected log
  // line is this number.
  cmd("send 1004 " + r.to() + " cut=49");
  r.settle();
  EXPECT_TRUE(logs.contains("Tracker recv error connect response(len:49)"));
}

// ---- address notices ----

std::string cdn_group(uint32_t value, const std::string& tail) {
  // The value decides whose group it is: the task's own is 7. The tail is 32 hex digits, 16 bytes,
  // and serves as the checksum by which a repeat is recognised. The colon in the server address is
  // escaped as %3A.
  return "2:gid=11,value=" + std::to_string(value) + ",desc=edge,server=127.0.0.1%3A8080,token=abc,tail=" + tail;
}

TEST_F(LiveTrackerTest, AddressNoticesKeepTheGroupsAndApplyTheChannelsOwnOnce) {
  Rig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  const std::string to = r.to();
  const std::string tailA(32, 'a'), tailB(32, 'b');
  // Its value 8 is not the channel's 7, so this group is kept in the task's list and counted, but
  // not handed to the transport.
  const std::string other = "1:gid=5,value=8,desc=qel,kind=1,addrs=10.0.0.1:7000+10.0.0.2:7001";
  cmd("send 1011 " + to + " groups=" + other + ";" + cdn_group(7, tailA));
  r.settle();
  ASSERT_EQ(r.trans.notices.size(), 1u);
  EXPECT_EQ(r.trans.notices[0].type, 2);
  EXPECT_EQ(r.trans.notices[0].value, 7u);
  EXPECT_EQ(r.trans.notices[0].desc, "edge");
  EXPECT_EQ(r.task.channelGroups().count, 2);
  CChanMetric metric(10);
  r.live.getChanMetric(metric);
  // The clock has not moved since the notice was handled, so clock.ms() is still the time it came
  // in.
  EXPECT_EQ(metric.firstAddrTrMs, clock.ms() - r.task.m_created) << "ms from the channel's start to its first notice";

  // The same checksum again: nothing is applied.
  cmd("send 1011 " + to + " groups=" + other + ";" + cdn_group(7, tailA));
  r.settle();
  EXPECT_EQ(r.trans.notices.size(), 1u);
  // Another checksum is applied.
  cmd("send 1011 " + to + " groups=" + cdn_group(7, tailB));
  r.settle();
  ASSERT_EQ(r.trans.notices.size(), 2u);
  EXPECT_EQ(hex_of(r.trans.notices[1].tail), tailB);
  // A notice replaces the kept list instead of adding to it: the two groups from before have
  // become one.
  EXPECT_EQ(r.task.channelGroups().count, 1);
  // A notice without the channel's group keeps the list but applies nothing.
  cmd("send 1011 " + to + " groups=" + other);
  r.settle();
  EXPECT_EQ(r.trans.notices.size(), 2u);
  // The count is 1 as before, but the kept group is now the one with value 8.
  EXPECT_EQ(r.task.channelGroups().count, 1);
  // After a notice without it, the channel's group is new again.
  cmd("send 1011 " + to + " groups=" + cdn_group(7, tailB));
  // The tail is the same as the last one applied, yet the group is applied again because the
  // notice in between did not contain it.
  r.settle();
  EXPECT_EQ(r.trans.notices.size(), 3u);

  // Announces now carry one server entry per kept group.
  size_t before = tracker.entries("in", kAnnounce).size();
  // The clock has stood at the login time until now, so five ticks reach the next regular
  // announce.
  r.ticks(5);
  auto announces = tracker.entries("in", kAnnounce);
  ASSERT_GT(announces.size(), before);
  EXPECT_EQ(announces.back().get("entries"), "1");
  // A server group that stops serving makes the client announce at once.
  size_t sends = r.rec.count(kAnnounce);
  // The announce goes out within the call, so the recorder is checked without a tick or settle.
  r.live.updateServerStatus(7, r.task.m_chanHash, 1);
  EXPECT_EQ(r.rec.count(kAnnounce), sends + 1);
  EXPECT_EQ(r.task.channelGroups().front()->group->flag, 1);
  r.live.updateServerStatus(7, r.task.m_chanHash, 0);
  // Going back to status 0 sends nothing extra: the count is still the one announce caused by
  // status 1.
  EXPECT_EQ(r.rec.count(kAnnounce), sends + 1);
}

TEST_F(LiveTrackerTest, NoticesFromAnyoneButTheChannelsTrackerAreDropped) {
  Rig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  const std::string to = r.to();
  cmd("send 1011 " + to + " groups=" + cdn_group(7, std::string(32, 'a')));
  r.settle();
  ASSERT_EQ(r.trans.notices.size(), 1u);
  // The tail differs from the one already applied, so the check for repeats cannot be what drops
  // it. Sent at the end without changes it is applied, which shows that sender, connect id or cc
  // made the difference.
  const std::string forged = "1011 " + to + " groups=" + cdn_group(7, std::string(32, 'f'));
  struct Case {
    const char* name;
    std::string extra;
  };
  const Case cases[] = {
      {"a foreign address", " from=127.0.0.9"},
      {"the tracker's address from another port", " from=127.0.0.1:" + std::to_string(qztest::free_port())},
      {"another tracker of the text's other group", " from=127.0.0.2"},
      {"another login's connect id", " hcid=77"},
      {"another cc", " hcc=77"},
  };
  for (const Case& c : cases) {
    cmd("send " + forged + c.extra);
    r.settle();
    EXPECT_EQ(r.trans.notices.size(), 1u) << c.name;
    // An assertion that stops the test, because the next line reads the front of the list. The
    // tail must still be the first notice's: a forged one may neither apply nor replace what is
    // kept.
    ASSERT_EQ(r.task.channelGroups().count, 1) << c.name << ": the kept groups stay";
    EXPECT_EQ(hex_of(r.task.channelGroups().front()->group->tail, 16), std::string(32, 'a')) << c.name;
  }
  cmd("send " + forged);
  r.settle();
  EXPECT_EQ(r.trans.notices.size(), 2u) << "the same notice from the tracker itself is applied";
}

TEST_F(LiveTrackerTest, NoticesBeforeLoginAndEmptyNoticesApplyNothing) {
  Rig r(clock, tracker);
  ASSERT_EQ(r.init(A1), 0);
  r.login();
  const std::string to = r.to();
  cmd("send 1011 " + to + " groups=" + cdn_group(7, std::string(32, 'a')));
  r.settle();
  ASSERT_EQ(r.task.channelGroups().count, 1);
  cmd("send 1011 " + to + " groups=");
  r.settle();
  EXPECT_EQ(r.task.channelGroups().count, 0) << "an empty notice leaves no groups";
  // Clearing the list is not passed on to the transport, which still has just the first notice.
  EXPECT_EQ(r.trans.notices.size(), 1u);
  // Not logged in: ignored.
  r.live.close(false);
  r.settle();
  Rig r2(clock, tracker, "c2", 2);
  // The tracker stops answering connects once the first channel has logged in, so the second one
  // stays in its login.
  cmd("answer all 1001 off");
  ASSERT_EQ(r2.init(A1), 0);
  r2.live.start();
  r2.settle();
  // The notice carries the second channel's own connect id, and the missing login is the state
  // under test.
  cmd("send 1011 to=" + std::to_string(r2.task.getConnectId()) + " groups=" + cdn_group(7, std::string(32, 'c')));
  r2.settle();
  EXPECT_TRUE(r2.trans.notices.empty());
}

}  // namespace
