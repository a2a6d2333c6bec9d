// The live P2P engine with its live helpers on a real transport: address notices as the
// transfer part applies them (server peers reached by a quick connect that carries the
// download engine's start offset, CDN mode on and off, notices refused for their address or
// token, ignored with an ms id), the peer search at the engine's start (the group kept from
// before, the default server peer when every tracker failed, the super seeder with an ms
// id), the engine's answers to the live download engine, and the bounded log fragments.
#include "live/live_p2p_engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "live/live_down_engine.h"
#include "live/live_peer_notify.h"
#include "live/live_peer_trans.h"
#include "live/live_storage.h"
#include "live/live_tracker.h"
#include "live/me_live_sharing.h"
#include "p2p/chan_comm.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_conn_base.h"
#include "p2p/peer_notify_base.h"
#include "p2p/peer_connect.h"
#include "runtime/engine_version.h"
#include "runtime/p2p_utils.h"
#include "runtime/select_reactor.h"
#include "tests/live/support/live_test_task.h"
#include "tests/live/support/notice_group.h"
#include "tests/live/support/stub_live_notify.h"
#include "tests/runtime/support/loopback_ports.h"
#include "tests/runtime/support/loopback_udp.h"

namespace {

using qztest::NoticeGroup;

class TestEngine : public CLiveP2PEngine {
 public:
  CPeerNotifyBase* createPeerNotifyHelper() override { return new qztest::StubLiveNotify; }
  qztest::StubLiveNotify* stub() { return static_cast<qztest::StubLiveNotify*>(notify()); }
};

// One live channel's components on a reactor that the test drives.
struct Channel {
  explicit Channel(const std::string& msid = std::string(), uint8_t qel = 0) : task("c1", 3) {
    int n = 0;
    getEngineCompileInfo(n);
    if (n == 0) qz_fill_engine_info();
    EXPECT_EQ(reactor.open(64, 8, "livep2p", nullptr), 0);
    task.set_reactor(&reactor);
    task.comm = &comm;
    task.tracker = &tracker;
    task.storage = &storage;
    task.downEngine = &down;
    task.engine = &engine;
    task.msId = msid;
    task.m_attribute = qel;
    task.m_solutionType = 3;
    EXPECT_EQ(comm.initialize(&reactor, qztest::free_port(), 100), 0);
    task.self = qz_sock_addr{2, comm.get_socket_port(), 0x7F000001};
  }
  // The start of the live task from the tracker on; the engine's initialize result.
  int start(const std::string& th, const char* ph) {
    EXPECT_EQ(tracker.initialize(&reactor, &task, th.c_str()), 0);
    EXPECT_EQ(storage.initialize(&reactor, &task), 0);
    EXPECT_EQ(down.initialize(&reactor, &task), 0);
    const int r = engine.initialize(&reactor, &task, ph);
    task.trans = engine.trans();
    storage.start_work();
    down.start_work();
    engine.start_work();
    return r;
  }
  ~Channel() {
    tracker.close(false);
    engine.close();
    down.close(true);
    storage.close(true);
    comm.close();
    reactor.close();
  }
  CLivePeerTrans* trans() { return engine.liveTrans(); }
  // Quick connects (4012) read from a server peer's socket: their start-offset bytes.
  static std::vector<uint8_t> quick_connects(const qztest::LoopbackUdp& peer) {
    std::vector<uint8_t> flags;
    uint8_t buf[2048];
    for (long n; (n = peer.recv(buf, sizeof buf)) > 0;) {
      CP2PMsgHeader::cleanOrd(buf, static_cast<uint32_t>(n));
      if (CP2PMsgHeader::parse_msgType(buf) != CP2PMsgHeader::MsgQuickConnect::TYPE) continue;
      CP2PMsgHeader::MsgQuickConnect::Fields f;
      if (CP2PMsgHeader::MsgQuickConnect::parse(buf, static_cast<uint32_t>(n), f)) flags.push_back(f.flag);
    }
    return flags;
  }

  qz_select_reactor reactor;
  qztest::LiveTestTask task;
  CChanComm comm;
  CLiveTracker tracker;
  CLiveStorage storage;
  CLiveDownEngine down;
  TestEngine engine;
};

std::vector<uint8_t> wait_quick_connects(const qztest::LoopbackUdp& peer) {
  std::vector<uint8_t> flags;
  qztest::wait_until([&] {
    auto f = Channel::quick_connects(peer);
    flags.insert(flags.end(), f.begin(), f.end());
    return !flags.empty();
  }, std::chrono::seconds(5));
  return flags;
}

qz_sock_addr loopback(uint16_t port) { return qz_sock_addr{2, port, 0x7F000001}; }

class LiveP2PEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { CLiveTracker::forgetPrevious(); }
  void TearDown() override { CLiveTracker::forgetPrevious(); }
};

TEST_F(LiveP2PEngineTest, ServerPeerNoticeConnectsWithTheStartOffsetAndLeavesHttpMode) {
  qztest::LoopbackUdp server;
  Channel c("", 1);
  ASSERT_EQ(c.start("127.0.0.1:1", nullptr), 0);
  ASSERT_NE(c.trans(), nullptr);

  NoticeGroup cdn(2, 7, "edge");
  cdn.cdn("127.0.0.1:8080", "tk", 0);
  c.trans()->addrNotify(cdn.node());
  EXPECT_EQ(c.task.m_cdnMode, 1);
  EXPECT_TRUE(c.trans()->httpMode());
  EXPECT_EQ(c.trans()->cdn.pauseChecked, 1);
  EXPECT_NE(c.trans()->httpModeStart(), 0u);
  EXPECT_EQ(c.trans()->downloadBlockFromCdn("name_1.ts", 1, 10, 1, 2), 1) << "in HTTP mode blocks go to the CDN";
  c.trans()->clearHttpTask();

  NoticeGroup qel(1, 7, "qel");
  qel.addrs({loopback(server.port())});
  c.trans()->addrNotify(qel.node());
  EXPECT_EQ(c.task.m_cdnMode, 0) << "a server-peer notice leaves HTTP mode";
  EXPECT_FALSE(c.trans()->httpMode());
  EXPECT_EQ(c.trans()->cdn.pauseChecked, 0) << "the pause check is armed";
  // The quick connect tells the server peer to start 3 segments behind the live edge (play
  // level 0, nothing started yet).
  std::vector<uint8_t> flags = wait_quick_connects(server);
  ASSERT_FALSE(flags.empty());
  EXPECT_EQ(flags[0], c.down.getStartTsOffset());
  EXPECT_EQ(flags[0], 3);

  ASSERT_EQ(c.task.events.size(), 2u);
  EXPECT_EQ(c.task.events[0].name, "chid=c1&cgid=7&type=cdn&desc=edge&addr=127.0.0.1:8080&token=tk");
  EXPECT_EQ(c.task.events[1].code, 4102);
  EXPECT_EQ(c.task.events[1].name, "chid=c1&cgid=7&type=qel&desc=qel&addr=127.0.0.1:" + std::to_string(server.port()));
}

TEST_F(LiveP2PEngineTest, UnusableCdnNoticesChangeNothing) {
  Channel c;
  ASSERT_EQ(c.start("127.0.0.1:1", nullptr), 0);
  NoticeGroup good(2, 7, "edge");
  good.cdn("127.0.0.1:8080", "tk", 0);
  c.trans()->addrNotify(good.node());
  std::string before;
  ASSERT_TRUE(c.trans()->cdn.buildIndexUrl(before));
  struct Case {
    const char* name;
    std::string server, token;
    uint8_t combine;
  };
  const Case cases[] = {
      {"no token", "127.0.0.1:9090", "", 0},
      {"a combined address without a slash", "chunks.m3u8", "tk2", 2},
      {"a combined address of another scheme", "https://127.0.0.1/p/chunks.m3u8", "tk2", 2},
      {"a host mode address with a path", "127.0.0.1:9090/x", "tk2", 0},
  };
  for (const Case& k : cases) {
    NoticeGroup g(2, 7, "bad");
    g.cdn(k.server, k.token, k.combine);
    c.trans()->addrNotify(g.node());
    EXPECT_EQ(c.task.events.size(), 1u) << k.name << ": no event";
    EXPECT_EQ(c.task.m_cdnMode, 1) << k.name;
    std::string url;
    ASSERT_TRUE(c.trans()->cdn.buildIndexUrl(url)) << k.name;
    EXPECT_EQ(url, before) << k.name << ": the address in use stays";
  }
  // A group of another kind is not applied either.
  NoticeGroup other(3, 7, "vod");
  c.trans()->addrNotify(other.node());
  c.trans()->addrNotify(nullptr);
  EXPECT_EQ(c.task.events.size(), 1u);
}

// The server-peer text names a documentation address: the connection manager refuses
// loopback addresses there, and nothing needs to answer.
const char* const kPh = "198.51.100.7:7000";

// The server peer the connection manager is connecting to, as "ip:port", or empty.
std::string connecting_server(CPeerConnBase* conn) {
  for (PeerConnect* l = conn->m_connectingPeers.front(); l; l = conn->m_connectingPeers.next(l)) {
    if (!l->peer || l->peer->kind != Peer::kKindServer) continue;
    if (qz_sock_addr* a = l->peer->find_valid_addrs()) return P2PUtils::socketAddrToHost_unSafe(a);
  }
  return std::string();
}

TEST_F(LiveP2PEngineTest, WithAnMsIdNoticesAreIgnoredAndTheSuperSeederIsTried) {
  Channel c("ms-1", 1);
  ASSERT_EQ(c.start("127.0.0.1:1", kPh), 0);
  EXPECT_EQ(connecting_server(c.engine.conn()), kPh) << "the super seeder from ph";
  NoticeGroup cdn(2, 7, "edge");
  cdn.cdn("127.0.0.1:8080", "tk", 0);
  c.trans()->addrNotify(cdn.node());
  EXPECT_EQ(c.task.m_cdnMode, 0);
  EXPECT_TRUE(c.task.events.empty());
}

TEST_F(LiveP2PEngineTest, TheStartAppliesTheGroupKeptFromBefore) {
  Channel c;
  NoticeGroup other(2, 9, "not mine");
  other.cdn("127.0.0.1:1", "x", 0);
  other.into(c.task.channelGroups());
  NoticeGroup mine(2, 7, "kept");
  mine.cdn("127.0.0.1:8080", "tk", 0);
  mine.into(c.task.channelGroups());
  ASSERT_EQ(c.start("127.0.0.1:1", nullptr), 0);
  ASSERT_EQ(c.task.events.size(), 1u);
  EXPECT_EQ(c.task.events[0].name, "chid=c1&cgid=7&type=cdn&desc=kept&addr=127.0.0.1:8080&token=tk");
  EXPECT_EQ(c.task.m_cdnMode, 1);
}

TEST_F(LiveP2PEngineTest, WhenEveryTrackerOfTheLastChannelFailedTheDefaultServerPeerIsTried) {
  {
    // A channel that heard from its tracker: no default server peer.
    Channel c("", 1);
    ASSERT_EQ(c.start("127.0.0.1:1", kPh), 0);
    EXPECT_EQ(connecting_server(c.engine.conn()), "");
  }
  {
    // A channel whose only tracker group timed out and never answered.
    Channel before;
    ASSERT_EQ(before.start("127.0.0.1:1", nullptr), 0);
    before.tracker.set_current_tracker_addr_tried(0);
  }
  Channel c("", 1);
  ASSERT_EQ(c.start("127.0.0.1:1", kPh), 0);
  EXPECT_EQ(connecting_server(c.engine.conn()), kPh) << "the default server peer from ph";
}

TEST_F(LiveP2PEngineTest, AnswersToTheDownloadEngineAndBoundedLogParts) {
  Channel c;
  ASSERT_EQ(c.start("127.0.0.1:1", nullptr), 0);
  ILiveP2PEngine* live = live_p2p_engine(&c.task);
  ASSERT_EQ(live, &c.engine);
  EXPECT_EQ(live->getInitPlayLevel(), 1);
  EXPECT_EQ(live->getPlayLevel(5), 2);
  live->onStartedBk(42);
  EXPECT_TRUE(c.engine.stub()->me.isDowning(42)) << "the sharing record hears of the start";
  c.engine.ProcTimer_100ms(777);
  EXPECT_EQ(c.engine.stub()->lastTick, 777u);
  EXPECT_EQ(live->downloadBlockFromCdn("name_1.ts", 1, 10, 1, 2), 0) << "outside HTTP mode nothing goes to the CDN";
  EXPECT_TRUE(live->subscribe_data_from_proto(1, nullptr, nullptr)) << "the live piece client serves the player";

  char buf[CLiveP2PEngine::kLogRoom];
  const uint32_t n = c.engine.build_logsrv_log(buf, sizeof buf);
  EXPECT_EQ(std::strlen(buf), n);
  EXPECT_NE(std::string(buf).find(",notify-part,sync-s:[0,0],sync-c:[0,0,0,0,0,0,0]"), std::string::npos) << buf;
  for (uint32_t room : {1u, 2u, 20u, 40u, 64u}) {
    std::vector<char> small(room + 8, 'Z');
    const uint32_t m = c.engine.build_logsrv_log(small.data(), room);
    EXPECT_LT(m, room);
    EXPECT_EQ(small[m], '\0');
    EXPECT_EQ(small[room], 'Z') << "nothing written past the room of " << room;
  }
  char sub[60];
  EXPECT_EQ(c.trans()->build_logsrv_log_sub(sub, 10), 0u);
  EXPECT_GT(c.trans()->build_logsrv_log_sub(sub, sizeof sub), 0u);
}

// The channel task makes its download engine before the P2P engine's helpers: the level it
// starts from is still the process-wide one, not 0.
TEST_F(LiveP2PEngineTest, DownloadEngineMadeFirstStartsFromTheProcessWidePlayLevel) {
  struct Case {
    const char* res;  // the "res" setting (empty: the defaults)
    uint8_t netLevel;
    uint8_t want;
  };
  const Case cases[] = {
      {"", 2, 2},            // computed: the net level
      {"60,1200,1", 2, 1},   // fixed
      {"60,1200,0", 1, 0},   // fixed at 0
      {"60,1200,3", 1, 1},   // above 2: computed
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.res);
    CLivePeerNotify::resetResParam();
    if (*k.res != '\0') CLivePeerNotify::set_live_res_notify_param(k.res);
    CLivePeerNotify::setLevelNet(k.netLevel);
    Channel c;
    ASSERT_EQ(c.start("127.0.0.1:1", nullptr), 0);
    EXPECT_EQ(c.down.initPlayLevel(), k.want);
  }
  CLivePeerNotify::resetResParam();
  CLivePeerNotify::setLevelNet(0);
}

}  // namespace
