// ctest-labels: tsan
// A VOD channel task built with the VOD P2P engine in its seam (as the VOD work mode runs
// it, datagrams coming through the tracker): the task is created, its peer query reaches
// the engine's notify, the resource requirement and the CDN switch work through the seam,
// new peers are the manager's call also while the task plays from the CDN,
// a notice of peers while twelve CDN block downloads hang on a silent server drops them and
// restarts the task from the lowest of the ten reported, and the task closes with the engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/engine_version.h"
#include "p2p/channel_group.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_connect.h"
#include "runtime/byte_order.h"
#include "runtime/select_reactor.h"
#include "runtime/thin_http_client.h"
#include "runtime/zlib_utils.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/vod/support/vod_task_rig.h"
#include "vod/i_vod_task_manager.h"
#include "vod/vod_p2p_engine_link.h"
#include "vod/vod_peer_conn.h"
#include "vod/vod_peer_notify.h"
#include "vod/vod_peer_trans.h"

namespace {

const unsigned char kItem[20] = {0x7C, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 0x7D};

class PeerEngineTask : public qztest::RigVodTask {
 public:
  using RigVodTask::RigVodTask;
  CVodP2PEngineLink* link = nullptr;
  std::vector<uint32_t> restarts;
  void download_next_blocks(uint32_t first, bool, uint8_t) override { restarts.push_back(first); }
  void requestIndexContent(const unsigned char* hash, uint32_t hashLen, const char*, uint32_t, const char* key,
                           uint32_t keyLen) override {
    indexAsks.emplace_back(std::string(reinterpret_cast<const char*>(hash), hashLen), std::string(key, keyLen));
  }
  std::vector<std::pair<std::string, std::string>> indexAsks;

 protected:
  IVodP2PEngine* createP2PEngine() override { return link = new CVodP2PEngineLink(); }
};

class WorkMode {
 public:
  explicit WorkMode(uint8_t mode) : old_(zik_get_work_mod()) { zik_set_work_mod(mode); }
  ~WorkMode() { zik_set_work_mod(old_); }

 private:
  uint8_t old_;
};

TEST(VodTaskPeerEngine, TaskRunsWithThePeerEngineInItsSeam) {
  ZlibUtils::initZlib();
  WorkMode vod(2);
  qztest::FakeMonoClock clock;
  qz_select_reactor reactor;
  reactor.open(32, 4, "test", nullptr);
  qztest::RigTracker tracker;
  auto task = std::make_unique<PeerEngineTask>(kItem, 5, 1 << 20, 40, 40ull << 20, 1);
  ASSERT_EQ(task->create(&reactor, &tracker), 0);
  ASSERT_NE(task->link, nullptr);
  EXPECT_EQ(task->vodP2PEngine(), task->link);
  CVodPeerNotify* notify = task->link->engine().vodNotify();
  ASSERT_NE(notify, nullptr);

  task->m_playing = 1;
  EXPECT_EQ(task->queryBlocksFromPeers(3, 10), 0) << "no peer is linked yet";
  ASSERT_EQ(notify->wantCount(), 10);
  EXPECT_EQ(notify->wantList()[0], 3u);

  // The piece client reads the player's buffer through the task's publisher.
  uint32_t buffered = 0;
  task->rigPublisher->cachedMs = 4200;
  EXPECT_TRUE(task->link->engine().playerCachedMs(buffered));
  EXPECT_EQ(buffered, 4200u);

  task->vodP2PEngine()->set_self_resource_requirement(false);
  EXPECT_EQ(notify->idle(), 1);
  EXPECT_TRUE(task->vodP2PEngine()->startFromCdnAddr(kItem, "http://127.0.0.1:9/vod/a/index?tk=1", "X-T: 1", 0));
  EXPECT_EQ(task->m_cdnMode, 1);
  EXPECT_EQ(task->vodP2PEngine()->getCdnUrlCombine(), 0);
  task->force_close();
}

// A task of channel 7 with the peer engine, created on a reactor of its own in VOD work mode.
struct TaskOnReactor {
  WorkMode vod{2};
  qz_select_reactor reactor;
  qztest::RigTracker tracker;
  std::unique_ptr<PeerEngineTask> task;
  int created = -1;
  TaskOnReactor() : task(std::make_unique<PeerEngineTask>(kItem, 7, 1 << 20, 40, 40ull << 20, 1)) {
    reactor.open(32, 4, "test", nullptr);
    created = task->create(&reactor, &tracker);
  }
};

// The manager's part of a new peer: what the connection asked it, and its answer.
class PeerCountManager : public IVodTaskManager {
 public:
  bool isLeaving() override { return false; }
  void clearUnexcepedTask(IChanTask*) override {}
  unsigned char* getAccountId(uint16_t* length) override { return none(length); }
  const char* getUserAccountId(uint16_t* length) override {
    *length = 0;
    return "";
  }
  unsigned char* getSystemAttr(uint16_t* length) override { return none(length); }
  qz_sock_addr* getLogServerAddr() override { return nullptr; }
  void getChanMetric(CChanMetric&) override {}
  uint32_t foregroundCount() override { return 0; }
  uint32_t peerTotal() override { return 0; }
  bool checkNewPeer(uint32_t own, uint32_t limit, bool inPlay) override {
    asked.push_back({own, limit, inPlay ? 1u : 0u});
    return answer;
  }
  bool answer = true;
  std::vector<std::vector<uint32_t>> asked;

 private:
  static unsigned char* none(uint16_t* length) {
    *length = 0;
    return nullptr;
  }
};

// A channel that plays from the CDN still takes peers to serve: whether a new one is taken
// is the manager's answer over all channels, as the VOD connection asks it.
TEST(VodTaskPeerEngine, NewPeersAreTheManagersAnswerAlsoInCdnMode) {
  TaskOnReactor on;
  ASSERT_EQ(on.created, 0);
  auto& task = on.task;
  PeerCountManager manager;
  task->set_manager(&manager);
  task->m_playing = 1;
  ASSERT_TRUE(task->vodP2PEngine()->startFromCdnAddr(kItem, "http://127.0.0.1:9/vod/a/index?tk=1", "X-T: 1", 0));
  ASSERT_EQ(task->m_cdnMode, 1);
  CVodPeerConn* conn = task->link->engine().vodConn();
  ASSERT_NE(conn, nullptr);
  EXPECT_TRUE(conn->checkNewPeer(0x77, 12));
  manager.answer = false;
  EXPECT_FALSE(conn->checkNewPeer(0x78, 12));
  EXPECT_EQ(manager.asked, (std::vector<std::vector<uint32_t>>{{0, 12, 1}, {0, 12, 1}}));
  task->set_manager(nullptr);
  EXPECT_TRUE(conn->checkNewPeer(0x79, 12)) << "a lone task stays under the limit on its own";
  EXPECT_FALSE(conn->checkNewPeer(0x79, 0));
  task->force_close();
}

// A loopback TCP server that takes connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 64) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(VodTaskPeerEngine, PeerNoticeMovesHangingCdnBlocksBackFromTheLowestReported) {
  ZlibUtils::initZlib();
  http_client_initialze(1);
  WorkMode vod(2);
  SilentServer cdn;
  ASSERT_NE(cdn.port(), 0);
  qz_select_reactor reactor;
  reactor.open(32, 4, "test", nullptr);
  qztest::RigTracker tracker;
  auto task = std::make_unique<PeerEngineTask>(kItem, 6, 1 << 20, 40, 40ull << 20, 1);
  ASSERT_EQ(task->create(&reactor, &tracker), 0);
  const std::string addr = "http://127.0.0.1:" + std::to_string(cdn.port()) + "/vod/x/index";
  ASSERT_TRUE(task->vodP2PEngine()->startFromCdnAddr(kItem, addr.c_str(), "X-T: 1", 1));
  for (uint32_t b = 1; b <= 12; ++b) {
    const std::string uri = "b" + std::to_string(b);
    ASSERT_EQ(task->vodP2PEngine()->downloadBlockFromCdn(uri.c_str(), b, 0, 30, 2), 1) << b;
  }
  EXPECT_EQ(task->vodP2PEngine()->getDownNums(nullptr, 0), 12);
  channel_group g{};
  g.type = 3;
  ChannelGroupNode n{};
  n.group = &g;
  task->link->engine().vodTrans()->addrNotify(&n);
  EXPECT_EQ(task->m_cdnMode, 0);
  EXPECT_EQ(task->vodP2PEngine()->getDownNums(nullptr, 0), 0) << "the HTTP block downloads were dropped";
  // The newest ten are reported (blocks 12 down to 3): the task goes on from 3.
  EXPECT_EQ(task->restarts, std::vector<uint32_t>{3});
  task->force_close();
}

// A media-file answer (4063) from `cid` with code `cc`: hash and key with the lengths given.
std::vector<uint8_t> media_answer(uint64_t cid, uint32_t cc, uint32_t hashLen, const std::string& hash,
                                  uint32_t keyLen, const std::string& key) {
  std::vector<uint8_t> d(52);
  qz::store_be32(d.data() + 4, CP2PMsgHeader::PROTOCOL_ID);
  qz::store_be32(d.data() + 8, CP2PMsgHeader::PROTOCOL_VER);
  qz::store_be32(d.data() + 12, 4063);
  qz::store_be64(d.data() + 16, cid);
  qz::store_be32(d.data() + 24, cc);
  auto put = [&](uint32_t n, const std::string& t) {
    d.resize(d.size() + 4);
    qz::store_be32(d.data() + d.size() - 4, n);
    d.insert(d.end(), t.begin(), t.end());
  };
  put(hashLen, hash);
  put(keyLen, key);
  qz::store_be32(d.data() + 48, static_cast<uint32_t>(d.size() - 52));  // the body length
  return d;
}

TEST(VodTaskPeerEngine, MediaFileAnswerAsksForTheIndexOnlyFromTheServerPeerWithSoundLengths) {
  TaskOnReactor on;
  ASSERT_EQ(on.created, 0);
  auto& task = on.task;
  CVodPeerConn* conn = task->link->engine().vodConn();
  for (auto kind : {Peer::kKindServer, Peer::kKindCommon}) {
    qz_sock_addr a{2, static_cast<uint16_t>(30000 + kind), 0x7F000001};
    auto* p = new Peer(0x5E00 + kind, &a, 1, kind, "peer", 4);
    p->ownCertifyCode = 0x4444;
    conn->m_connectedPeers.push_back(PeerConnect::create(p));
  }
  const std::string h20(20, 'H'), h40(40, 'A'), h7(7, 'x');
  const struct {
    const char* name;
    std::vector<uint8_t> d;
    bool asks;
  } cases[] = {
      {"server peer, 20-byte hash", media_answer(0x5E01, 0x4444, 20, h20, 5, "key-1"), true},
      {"server peer, 40-digit hash", media_answer(0x5E01, 0x4444, 40, h40, 0, ""), true},
      {"wrong code", media_answer(0x5E01, 0x4445, 20, h20, 5, "key-1"), false},
      {"common peer", media_answer(0x5E00, 0x4444, 20, h20, 5, "key-1"), false},
      {"unknown peer", media_answer(0x5E09, 0x4444, 20, h20, 5, "key-1"), false},
      {"hash of 7 bytes", media_answer(0x5E01, 0x4444, 7, h7, 5, "key-1"), false},
      {"hash length past the datagram", media_answer(0x5E01, 0x4444, 900, h20, 5, "key-1"), false},
      {"key length past the datagram", media_answer(0x5E01, 0x4444, 20, h20, 90, "key-1"), false},
  };
  size_t expected = 0;
  for (const auto& c : cases) {
    std::vector<uint8_t> d = c.d;
    qz_sock_addr from{2, 30001, 0x7F000001};
    // Straight to the handler: the dispatch in front of it wants a tracker token first.
    conn->ProcMeidaFileInfoResponseMsg(d.data(), static_cast<uint32_t>(d.size()), from);
    if (c.asks) ++expected;
    EXPECT_EQ(task->indexAsks.size(), expected) << c.name;
  }
  ASSERT_EQ(task->indexAsks.size(), 2u);
  EXPECT_EQ(task->indexAsks[0].first, h20);
  EXPECT_EQ(task->indexAsks[0].second, "key-1");
  EXPECT_EQ(task->indexAsks[1].first, h40);
  task->force_close();
}

}  // namespace
