// ctest-labels: tsan
// The P2P engine base with its three helpers: dispatch by message type, the checks before
// it, the close steps, the figures it keeps, and the notify base's notices and messages.
// One case runs the engine on its reactor thread and feeds it over real UDP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/i_down_engine.h"
#include "p2p/p2p_engine_base.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_conn_base.h"
#include "p2p/peer_notify_base.h"
#include "p2p/ptp_client.h"
#include "p2p/res_message.h"
#include "runtime/pkg_writer.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/peer_conn_rig.h"
#include "tests/p2p/support/ptp_hand.h"
#include "tests/p2p/support/ptp_node.h"
#include "tests/p2p/support/test_tracker_kind.h"
#include "tests/runtime/support/log_capture.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::LoopbackUdp;

// A notify helper that records what the engine passes on and gives fixed answers. In the live case
// the reactor thread writes types and ticks while the test reads them, so types is guarded by mu
// and ticks is atomic. The other fields are plain and are read in the cases driven by hand.
class TestNotify : public CPeerNotifyBase {
 public:
  // Fills the base's own fields, through which the inherited notices and Have messages reach the
  // task and its transport.
  int initialize_base(qz_select_reactor*, IChanTask* task, CP2PEngnieBase* engine) override {
    m_task = task;
    m_engine = engine;
    return 0;
  }
  void start_work() override { ++starts; }
  void stop_work() override { ++stops; }
  void updateSelfDFSData(uint32_t, uint32_t rate) override { dfsRate = rate; }
  void getChanMetric(CChanMetric&) override {}
  uint32_t genQelLog(char* buf, uint32_t len) override { return static_cast<uint32_t>(std::snprintf(buf, len, "nt ")); }
  void metricTimer() override { ++metricTimers; }
  // Writes peers[0] even when chosen is null, so the array needs at least one slot. kind may be
  // null. The answer 5 is just a value a test can recognise when it comes back through the engine.
  uint32_t selectPeer(uint32_t, uint32_t, Peer** peers, uint32_t* kind, uint32_t&, const uint8_t*, uint32_t running,
                      uint32_t flags) override {
    lastRunning = running;
    lastFlags = flags;
    if (kind != nullptr) *kind = 5;
    peers[0] = chosen;
    return chosen != nullptr ? 1 : 0;
  }
  // Keeps the type alone, in order of arrival. The test thread may be in seen() at the same
  // moment, hence the lock.
  void proc_msg(const uint8_t* data, int, qz_sock_addr&) override {
    std::lock_guard<std::mutex> g(mu);
    types.push_back(CP2PMsgHeader::parse_msgType(data));
  }
  void onSwitchStream() override {}
  void procIndexFromCdn(unsigned char*&, uint32_t, uint16_t, uint8_t) override { ++indexes; }
  void onTimer(uint32_t) override { ++ticks; }
  int onCreate(Peer*) override { return 7; }
  void onConnect(Peer*) override { ++connects; }
  void onDisconnect(uint64_t id) override { lost = id; }

  // Returns a copy made under the lock, so the caller can compare it while more messages arrive.
  std::vector<uint32_t> seen() {
    std::lock_guard<std::mutex> g(mu);
    return types;
  }

  std::mutex mu;
  std::vector<uint32_t> types;
  int starts = 0, stops = 0, metricTimers = 0, indexes = 0, connects = 0;
  std::atomic<int> ticks{0};
  // The 99s mark "not called yet": a test can then tell a running count of 0 that was passed on
  // from one that was not.
  uint32_t dfsRate = 0, lastRunning = 99, lastFlags = 99;
  uint64_t lost = 0;
  Peer* chosen = nullptr;
};

// The real engine base with test helpers put in through its three factory methods. testNotify may
// cast without a check because createPeerNotifyHelper makes nothing but a TestNotify; call it
// after initialize_base.
class TestEngine : public CP2PEngnieBase {
 public:
  CPeerConnBase* createPeerConnHelper() override { return new qztest::TestPeerConn(); }
  CPeerNotifyBase* createPeerNotifyHelper() override { return new TestNotify(); }
  CPeerTransBase* createPeerTransHelper() override { return new qztest::TestPeerTrans(); }
  TestNotify& testNotify() { return *static_cast<TestNotify*>(notify()); }
};

// A download engine that stores a copy of each notice, because the reference it gets need not
// outlive the call.
class RecordingDownEngine : public IDownEngine {
 public:
  void notifyResult(uint32_t, uint32_t, uint32_t, unsigned char) override {}
  int canStartDownTs(uint32_t) override { return 1; }
  int notify_res_ready(ResMessage& msg) override {
    notices.push_back(msg);
    return 0;
  }
  uint32_t getPreFinishedTsTag() override { return 0; }
  uint32_t getIndexFailedTimes() override { return 0; }
  std::vector<ResMessage> notices;
};

// An engine on a recording transport, driven by hand.
class EngineTest : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_EQ(reactor.open(64, 16, "eng", nullptr), 0);
    // The task must know its transport before the engine is initialized with that task. No loop
    // runs in this fixture: the cases call proc_msg and handle_timeout themselves.
    task.comm = &comm;
    ASSERT_EQ(engine.initialize_base(&reactor, &task), 0);
    engine.start_work();
  }
  void TearDown() override { engine.close(); }
  // A peer-control datagram of the given type and length, header unmasked.
  static std::vector<uint8_t> datagram(uint32_t type, uint32_t len, uint32_t version = CP2PMsgHeader::PROTOCOL_VER) {
    std::vector<uint8_t> d(len, 0);
    if (len >= 16) {
      qztest::be_put32(d, 4, CP2PMsgHeader::PROTOCOL_ID);
      qztest::be_put32(d, 8, version);
      qztest::be_put32(d, 12, type);
    }
    return d;
  }
  // Takes the vector by value, since proc_msg gets a pointer to writable bytes.
  void feed(std::vector<uint8_t> d) {
    qz_sock_addr from{2, 5000, 0x7F000001};
    engine.proc_msg(d.data(), static_cast<int>(d.size()), from);
  }

  // Declared first, so the fake time is in place before the reactor and the engine are built and
  // outlives them. It moves when a case calls advance.
  qztest::FakeMonoClock clock{1000000};
  qz_select_reactor reactor;
  qztest::RecordingComm comm{nullptr};
  qztest::TestChanTask task{reinterpret_cast<const unsigned char*>("01234567890123456789"), 9, 0xE1};
  TestEngine engine;
};

TEST(P2PEngine, DispatchByMessageTypeRange) {
  using E = CP2PEngnieBase;
  // Each range is tested at both ends and just outside them, for example 4019 to the connection
  // helper and 4020 to none. 4080 and 4081 are neighbours with different targets. 0 and 0xFFFFFFFF
  // cover the ends of the unsigned type.
  struct Row {
    uint32_t type;
    E::Target to;
  } rows[] = {{3999, E::kToNone},  {4000, E::kToConn},   {4019, E::kToConn},      {4020, E::kToNone},
              {4029, E::kToNone},  {4030, E::kToNotify}, {4039, E::kToNotify},    {4040, E::kToTrans},
              {4049, E::kToTrans}, {4050, E::kToNone},   {4059, E::kToNone},      {4060, E::kToConn},
              {4080, E::kToConn},  {4081, E::kToNotify}, {4100, E::kToNotify},    {4101, E::kToNone},
              {4110, E::kToNone},  {4159, E::kToNone},   {4160, E::kToNotify},    {4180, E::kToNotify},
              {4181, E::kToNone},  {0, E::kToNone},      {0xFFFFFFFF, E::kToNone}};
  for (const Row& r : rows) EXPECT_EQ(E::dispatchTarget(r.type), r.to) << r.type;
}

TEST_F(EngineTest, ShortAndForeignVersionDatagramsAreDropped) {
  qztest::LogCapture log;
  // 52 bytes is the shortest accepted length: 51 is logged and dropped, while the same type at 52
  // passes below.
  feed(datagram(4030, 51));
  EXPECT_TRUE(log.contains("QelEngine,recv errmsg,len:51!"));
  // Long enough but with major version 2, so the version check drops it. The next one passes both
  // checks and is dropped because type 4101 has no target.
  feed(datagram(4030, 52, 0x00020008));
  feed(datagram(4101, 60));
  EXPECT_TRUE(engine.testNotify().seen().empty());
  feed(datagram(4030, 52));
  // Without bit 31, 0x80010007 is 0x00010007: major 1, minor 7. The major part matches, so it is
  // dispatched.
  feed(datagram(4081, 52, 0x80010007));  // the minor part and bit 31 do not matter
  EXPECT_EQ(engine.testNotify().seen(), (std::vector<uint32_t>{4030, 4081}));
}

TEST_F(EngineTest, CloseStepsAndPreClose) {
  TestNotify& n = engine.testNotify();
  EXPECT_EQ(n.starts, 1);
  EXPECT_EQ(engine.PreClose(), 1) << "nothing in flight: closes";
  EXPECT_TRUE(engine.closed());
  // Taken after the first PreClose, so the case does not fix how many stops that one makes, just
  // that later calls add none.
  int stops = n.stops;
  EXPECT_EQ(engine.PreClose(), 1);
  EXPECT_EQ(n.stops, stops) << "a closed engine touches no helper";
  engine.close();
  EXPECT_EQ(n.stops, stops) << "close runs once";
  Peer* peers[2] = {nullptr, nullptr};
  uint32_t wait = 0;
  // Starts at 9 so that the 0 below proves a closed engine writes kind as well as returning no
  // peer.
  unsigned int kind = 9;
  EXPECT_EQ(engine.selectPeer(1, 2, nullptr, peers, &kind, wait, 0), 0);
  EXPECT_EQ(kind, 0u);
  engine.start_work();
  EXPECT_FALSE(engine.closed()) << "start_work after close works again";
}

TEST_F(EngineTest, SelectPeerHandsOnTheRunningCountAndTheFlags) {
  LoopbackUdp sock;
  qztest::TestLinks links;
  Peer* peer = links.add(0xBEEF, qz_sock_addr{2, sock.port(), 0x7F000001}, Peer::kKindCommon);
  engine.testNotify().chosen = peer;
  Peer* peers[9] = {};
  uint32_t wait = 0;
  unsigned int kind = 0;
  EXPECT_EQ(engine.selectPeer(3, 2, nullptr, peers, &kind, wait, 77), 1);
  EXPECT_EQ(peers[0], peer);
  EXPECT_EQ(kind, 5u);
  // No download has been started, so the engine passes 0 as the running count. The flags arrive
  // unchanged.
  EXPECT_EQ(engine.testNotify().lastRunning, 0u);
  EXPECT_EQ(engine.testNotify().lastFlags, 77u);
}

TEST_F(EngineTest, DownloadCountFollowsTheCdnMode) {
  LoopbackUdp sock;
  qztest::TestLinks links;
  Peer* peer = links.add(0xBEEF, qz_sock_addr{2, sock.port(), 0x7F000001}, Peer::kKindCommon);
  uint8_t hash[20] = {3};
  StorageObject* obj = create_storage_object(hash, hash, kStorageOwnerCreator, 10);
  obj->resType = 2;
  obj->tsIdx = 8;
  Peer* peers[2] = {peer, nullptr};
  // One object and one usable peer start one download. A null object, or a list whose first peer
  // is null, starts nothing and returns 0, as checked further down.
  EXPECT_EQ(engine.startDownloadFile(obj, peers, 0, 0, 4, 1), 1);
  // With no list the call just counts; with one it also fills in the segment numbers, here the 8
  // set in tsIdx.
  EXPECT_EQ(engine.getDownNums(nullptr, 0), 1);
  unsigned int list[4] = {};
  EXPECT_EQ(engine.getDownNums(list, 4), 1);
  EXPECT_EQ(list[0], 8u);
  task.m_cdnMode = 1;
  EXPECT_EQ(engine.getDownNums(nullptr, 0), 0) << "CDN mode counts CDN block downloads";
  task.m_cdnMode = 0;
  EXPECT_EQ(engine.startDownloadFile(nullptr, peers, 0, 0, 4, 1), 0);
  Peer* none[1] = {nullptr};
  EXPECT_EQ(engine.startDownloadFile(obj, none, 0, 0, 4, 1), 0);
  // The transfer helper's tasks are cleared before the object is freed, so that none is left
  // referring to it.
  engine.trans()->clearDownTask();
  free_storage_object(obj, obj->hashV, kStorageOwnerCreator, true);
}

TEST_F(EngineTest, FirstHaveAndFirstConnectAreSetOnce) {
  qztest::TestLinks links;
  Peer* peer = links.add(0xBEEF, qz_sock_addr{2, 1, 0x7F000001}, Peer::kKindCommon);
  // The figures are milliseconds since the engine started, so at least 1234 after this step. Both
  // events come at the same fake instant and must give equal values.
  clock.advance(1234);
  engine.onPeerHave(peer);
  engine.onConnect(peer);
  int32_t have = engine.firstHaveMs(), conn = engine.firstConnectMs();
  EXPECT_GE(have, 1234);
  EXPECT_EQ(conn, have);
  clock.advance(500);
  engine.onPeerHave(peer);
  engine.onConnect(peer);
  EXPECT_EQ(engine.firstHaveMs(), have);
  EXPECT_EQ(engine.firstConnectMs(), conn);
  // Just the time is kept from the first connect; the notify helper is told of both.
  EXPECT_EQ(engine.testNotify().connects, 2);
  EXPECT_EQ(engine.onCreate(peer), 7) << "the notify helper's answer";
  engine.onDisconnect(0xBEEF);
  EXPECT_EQ(engine.testNotify().lost, 0xBEEFu);
}

TEST_F(EngineTest, TimerPeriods) {
  TestNotify& n = engine.testNotify();
  // 100 ticks of 100 ms are 10000 ms, and the notify helper is called once per 1000 ms, so ten
  // times.
  for (int i = 0; i < 100; ++i) {  // 10 s of 100 ms ticks
    clock.advance(100);
    engine.handle_timeout(nullptr);
  }
  EXPECT_EQ(n.ticks.load(), 10) << "the notify helper's second";
  clock.advance(100);
  engine.handle_timeout(nullptr);
  engine.close();
  EXPECT_EQ(engine.handle_timeout(nullptr), -1) << "a closed engine ends its timer";
}

TEST_F(EngineTest, ResourceNoticesAndHaveMessages) {
  TestNotify& n = engine.testNotify();
  uint8_t hash[20] = {7};
  // Without a download engine in the task the notice is dropped, so the one recorded below comes
  // from the second call.
  n.notify_res_ready(0, 2, 5, hash, nullptr, 0, nullptr);  // no download engine: nothing
  RecordingDownEngine down;
  task.downEngine = &down;
  int marker = 0;
  // The arguments 1, 6 and 20 come back as resType, segment and length, and the marker's address
  // as parsed. A notice with resType 1 counts as an index.
  n.notify_res_ready(3, 1, 6, hash, hash, 20, &marker);
  ASSERT_EQ(down.notices.size(), 1u);
  const ResMessage& m = down.notices[0];
  EXPECT_EQ(m.kind, 0u);
  EXPECT_EQ(m.resType, 1u);
  EXPECT_EQ(m.source, uint32_t(ResMessage::kCdn));
  EXPECT_EQ(m.segment, 6u);
  EXPECT_EQ(m.chanHash, task.m_chanHash);
  EXPECT_EQ(m.resHash, hash);
  EXPECT_EQ(m.length, 20u);
  EXPECT_EQ(m.parsed, &marker);
  EXPECT_TRUE(m.isIndex());
  // down is a local and is gone before TearDown closes the engine, so the task must not keep
  // pointing at it.
  task.downEngine = nullptr;

  qztest::TestLinks links;
  Peer* server = links.add(0x5EED, qz_sock_addr{2, 4100, 0x7F000001}, Peer::kKindServer);
  Peer* common = links.add(0xBEEF, qz_sock_addr{2, 4101, 0x7F000001}, Peer::kKindCommon);
  for (Peer* p : {server, common}) {
    // Emptied for each peer, so entries 0 and 1 are this peer's Have and HaveAck.
    comm.sent.clear();
    uint32_t seq = p->msgSeq;
    ASSERT_TRUE(n.sendHaveMessage(p, 2, 9, hash, 3));
    ASSERT_TRUE(n.sendHaveResponse(p, 9, hash, 1234));
    ASSERT_EQ(comm.sent.size(), 2u);
    EXPECT_EQ(comm.sent[0].msgId, 4030u);
    EXPECT_FALSE(comm.sent[0].qel) << "Have always from the main socket";
    EXPECT_EQ(comm.sent[1].msgId, 4036u);
    EXPECT_EQ(comm.sent[1].qel, p == server) << "HaveAck to a server peer from the qel socket";
    EXPECT_EQ(comm.sent[0].to.port, p->find_valid_addrs()[0].port);
    EXPECT_EQ(p->msgSeq, seq + 2) << "one sequence step each";
  }
}

// The engine on its own reactor thread, fed masked datagrams over loopback UDP.
TEST(P2PEngineLive, DatagramsReachTheHelpersOverUdp) {
  // The reactor is opened with this lock, which lets the test thread take it later to keep out of
  // the loop's way. It is declared first, so it outlives the reactor.
  critical_section lock;
  qz_select_reactor reactor;
  ASSERT_EQ(reactor.open(64, 16, "eng", &lock), 0);
  CChanComm comm;
  ASSERT_EQ(comm.initialize(&reactor, qztest::test_base_port(2), 50), 0);
  qztest::TestChanTask task(reinterpret_cast<const unsigned char*>("01234567890123456789"), 9, 0xE2);
  task.comm = &comm;
  TestEngine engine;
  ASSERT_EQ(engine.initialize_base(&reactor, &task), 0);
  // The loop thread does not exist yet, so the engine can be started without the lock.
  engine.start_work();
  std::thread loop([&] { reactor.run_reactor_event_loop(); });
  LoopbackUdp sender;
  uint8_t buf[256];
  uint8_t hash[20] = {1};
  // The type without a target goes first, on the same socket. When 4030 has been seen, 4101 has
  // already been handled, so a list of just 4030 shows that it was dropped.
  for (uint32_t type : {4101u, 4030u}) {
    uint32_t len = 0;
    if (type == 4030) {
      len = CP2PMsgHeader::MsgHave::craft(buf, sizeof buf, 0xAA, 1, 2, 2, 3, hash, hash, 0, 0);
    } else {
      // The header alone is padded with zeros to 60 bytes, above the minimum of 52, so the
      // datagram is dropped for its type and not for its length.
      qz_pkg_writer w(buf, 60);
      len = CP2PMsgHeader::craft(w, type, 0xAA, 1, 2, 8, 0, 0);
      std::memset(buf + len, 0, 60 - len);
      len = 60;
    }
    ASSERT_GT(len, 0u);
    ASSERT_TRUE(sender.send_to(comm.get_socket_port(), buf, len));
  }
  EXPECT_TRUE(qztest::wait_until([&] { return !engine.testNotify().seen().empty(); }));
  EXPECT_EQ(engine.testNotify().seen(), (std::vector<uint32_t>{4030}));
  // This case runs on real time, so two ticks of a second each need about two seconds; the limit
  // of ten leaves room for a slow machine.
  EXPECT_TRUE(qztest::wait_until([&] { return engine.testNotify().ticks.load() >= 2; }, std::chrono::seconds(10)))
      << "the engine's timer runs the helpers";
  // The loop is still running, so the engine is closed under the reactor's lock, which keeps a
  // dispatch from entering a helper meanwhile. Then the loop is ended and joined, and the
  // transport is closed last, when no thread can dispatch on it.
  reactor.lock();
  engine.close();
  reactor.unlock();
  reactor.end_reactor_event_loop();
  loop.join();
  comm.close();
}

}  // namespace
