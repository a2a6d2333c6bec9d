// ctest-labels: tsan
// A hostile viewer against a live channel's P2P side over real UDP between network
// namespaces: the hub runs the server-peer stand-in serving one ffmpeg segment and its
// index; the victim (engine base, connection manager, live peer notify and transfer part)
// links with the stand-in by a real quick connect and keeps a link for the hostile node
// (a test tool with plain sockets); a bystander namespace only counts what reaches it.
// The hostile node sends index texts that name other hosts, moves its link's address to the
// bystander with forged datagrams (the hub rewrites their source), asks for the segment,
// and answers the victim's request first with a piece of a made-up geometry. The index the
// victim keeps (the player's text and what it relays) names no other host, the bystander
// gets no segment data, and the segment the victim keeps is ffmpeg's file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/object_value.h"
#include "live/live_peer_notify.h"
#include "live/live_ptp_client.h"
#include "p2p/storage_object.h"
#include "runtime/engine_version.h"
#include "runtime/qz_time.h"
#include "tests/live/support/hostile_peer.h"
#include "tests/live/support/live_notify_node.h"
#include "tests/live/support/live_test_segment.h"
#include "tests/p2p/support/fake_chan_task.h"
#include "tests/p2p/support/netns.h"
#include "tests/p2p/support/origin_proc.h"
#include "tests/runtime/support/run_command.h"
#include "tests/runtime/support/temp_dir.h"

namespace {

using qztest::HostilePeer;
using qztest::LiveNotifyNode;
using qztest::NetnsLab;
using qztest::OriginProc;

constexpr int kHub = 0, kVictim = 1, kHostile = 2, kBystander = 3;
constexpr uint32_t kTs = 7;
constexpr uint32_t kDuration = 40;
constexpr uint64_t kServerCid = 0x5E5E00000000B11CULL;
constexpr uint64_t kVictimCid = 0x7200000000000001ULL;
constexpr uint64_t kHostileCid = 0x7200000000000666ULL;
constexpr uint32_t kHostileCode = 0x4711;  // what the victim's messages to it carry

const char* const kIndex = qztest::kLiveTestIndex;
const std::vector<uint8_t>& segment() { return qztest::live_test_segment(); }
using qztest::ip_text;

// Packets and bytes the bystander's counter saw from the victim.
std::pair<uint64_t, uint64_t> bystander_count(NetnsLab& lab) {
  const std::string out = qztest::run_command("ip netns exec " + lab.name(kBystander) + " nft list chain ip qzw in");
  unsigned long long packets = 0, bytes = 0;
  const size_t at = out.find("packets ");
  if (at == std::string::npos || std::sscanf(out.c_str() + at, "packets %llu bytes %llu", &packets, &bytes) != 2)
    return {~0ull, ~0ull};
  return {packets, bytes};
}

// The victim logged in: its tracker vouches for the token, so common peers' link messages
// are read.
class LoggedInTracker : public qztest::FakeTracker {
 public:
  int isValidPeer() override { return 1; }
};

class LiveHostilePeer : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = qztest::netns_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    qz_fill_engine_info();
    ASSERT_FALSE(segment().empty()) << "ffmpeg could not make the test segment (is ffmpeg installed?)";
    lab_.reset(new NetnsLab(4));
    ASSERT_TRUE(lab_->ok()) << lab_->reason();
    ASSERT_TRUE(lab_->exec(kHub, "sysctl -qw net.ipv4.ip_forward=1"));
    for (int i = 1; i < 4; ++i) ASSERT_TRUE(lab_->exec(i, "ip route add default via " + ip_text(lab_->hubIp(i))));
    CLivePeerNotify::resetResParam();
    std::ofstream(folder_.file("name_7.ts"), std::ios::binary)
        .write(reinterpret_cast<const char*>(segment().data()), static_cast<std::streamsize>(segment().size()));
    std::ofstream(folder_.file("chunks.m3u8")) << kIndex;
    NetnsLab* l = lab_.get();
    qztest::OriginPlace place{l->name(kHub), [l](const std::function<void()>& f) { return l->enter(kHub, f); }};
    server_.reset(new OriginProc("test_server_peer.py", {ip_text(lab_->hubIp(kVictim))},
                                 {"--cid", std::to_string(kServerCid), "--segments", folder_.path()}, place));
    ASSERT_TRUE(server_->ok()) << server_->error();
  }
  void TearDown() override {
    if (victim_) victim_->stop();
    victim_.reset();
    hostile_.reset();
    server_.reset();
    CLivePeerNotify::resetResParam();
    lab_.reset();
  }

  bool waitFor(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
      bool ok = false;
      victim_->locked([&] {
        victim_->notify().ProcTimer_100ms(qz_clock());
        ok = done();
      });
      if (ok) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool told(uint32_t resType, uint32_t ts, int source = -1) {
    for (const auto& n : victim_->down.notices())
      if (n.resType == resType && n.tsIdx == ts && (source < 0 || n.source == uint32_t(source))) return true;
    return false;
  }
  // The index text the victim keeps: what the player is shown and what it relays.
  std::string keptIndex() {
    StorageObject* o = victim_->storage.object_get(qztest::notify_chan_hash(), 1, 0);
    if (o == nullptr || o->data == nullptr || o->data->getLength() < 4) return "";
    const uint32_t len = o->data->getLength();
    const unsigned char* b = o->data->getValueBuf(0, len);
    return b != nullptr ? std::string(reinterpret_cast<const char*>(b) + 4, len - 4) : "";
  }

  std::unique_ptr<NetnsLab> lab_;
  qztest::TempDir folder_;
  std::unique_ptr<OriginProc> server_;
  LoggedInTracker tracker_;
  std::unique_ptr<LiveNotifyNode> victim_;
  std::unique_ptr<HostilePeer> hostile_;
};

TEST_F(LiveHostilePeer, ALinkedViewerCannotPoisonTheIndexReflectDataOrLockOutTheServerPeersSegment) {
  NetnsLab& lab = *lab_;
  victim_.reset(new LiveNotifyNode(kVictimCid));
  victim_->down.duration = kDuration;
  victim_->down.storeIndexes = true;
  victim_->task.tracker = &tracker_;
  bool opened = false;
  lab.enter(kVictim, [&] { opened = victim_->open(41000, 100); });
  ASSERT_TRUE(opened);
  hostile_.reset(new HostilePeer(kHostileCid));
  lab.enter(kHostile, [&] { opened = hostile_->open(lab.ip(kHostile)); });
  ASSERT_TRUE(opened);
  const qz_sock_addr victimAddr{2, victim_->port(), lab.ip(kVictim)};
  const qz_sock_addr hostileAddr{2, hostile_->port(), lab.ip(kHostile)};
  // The bystander counts every datagram from the victim; the hub gives the hostile node's
  // second socket the bystander's address.
  ASSERT_TRUE(lab.exec(kBystander, "nft add table ip qzw"));
  ASSERT_TRUE(lab.exec(kBystander, "nft add chain ip qzw in '{ type filter hook input priority 0; }'"));
  ASSERT_TRUE(lab.exec(kBystander, "nft add rule ip qzw in ip saddr " + ip_text(lab.ip(kVictim)) + " counter"));
  ASSERT_TRUE(lab.exec(kHub, "nft add table ip qzforge"));
  ASSERT_TRUE(lab.exec(kHub, "nft add chain ip qzforge post '{ type filter hook postrouting priority 300; }'"));
  ASSERT_TRUE(lab.exec(kHub, "nft add rule ip qzforge post ip saddr " + ip_text(lab.ip(kHostile)) + " udp sport " +
                                 std::to_string(hostile_->forgePort()) + " ip saddr set " +
                                 ip_text(lab.ip(kBystander))));

  victim_->run();
  Peer* hp = nullptr;
  victim_->locked([&] {
    victim_->conn().add_seeder(0, Peer::kKindServer, qz_sock_addr{2, server_->port(), lab.hubIp(kVictim)});
    victim_->conn().startRandSeeder(false);
    hp = victim_->linkAnnounced(kHostileCid, hostileAddr, Peer::kKindCommon, kHostileCode);
  });
  ASSERT_NE(hp, nullptr);
  hostile_->link(victimAddr, hp->ownCertifyCode, kHostileCode);
  ASSERT_TRUE(waitFor([&] { return told(1, kTs, Peer::kKindServer) && told(2, kTs, Peer::kKindServer); }, 20))
      << "the quick connect and the stand-in's index";
  victim_->locked([&] { EXPECT_EQ(keptIndex(), kIndex); });

  // 1. Index texts naming other hosts are neither kept nor relayed; a plain one is taken.
  const std::string head = "#EXTM3U\n#X-EXTRA:ts=1000,sid=5\n#EXT-X-TARGETDURATION:4\n";
  hostile_->sendIndex(9, head + "#EXTINF:3.0,\nhttp://evil.example/name_9.ts\n", 5, 1000);
  hostile_->sendIndex(10, head + "#EXT-X-KEY:METHOD=AES-128,URI=\"http://evil.example/k\"\n#EXTINF:3.0,\nname_10.ts\n",
                      5, 1000);
  hostile_->sendIndex(11, head + "#EXTINF:3.0,\nname_11.ts\n", 5, 1000);
  ASSERT_TRUE(waitFor([&] { return told(1, 11); }, 10)) << "the hostile node's plain index (its link works)";
  victim_->locked([&] {
    EXPECT_FALSE(told(1, 9));
    EXPECT_FALSE(told(1, 10));
    const std::string kept = keptIndex();
    EXPECT_EQ(kept.find("://"), std::string::npos) << kept;
    EXPECT_EQ(kept.find("evil"), std::string::npos) << kept;
  });

  // 4. The hostile node answers the victim's request first (the server peer is asked
  // later), with piece 0 of a made-up segment of three pieces.
  hostile_->poison(kTs, 3);
  bool started = false;
  victim_->locked([&] {
    Peer* up = victim_->conn().getPeerInf(kServerCid);
    ASSERT_NE(up, nullptr);
    StorageObject* obj = LiveNotifyNode::segmentObject(qztest::notify_chan_hash(), kTs, kDuration);
    ASSERT_NE(obj, nullptr);
    Peer* peers[8] = {up, hp, nullptr};
    started = victim_->task.engine.startDownloadFile(obj, peers, 0, kDuration * 100, 4,
                                                     CLivePeerNotify::kTypeNow) != 0;
    free_storage_object(obj, obj->hashV, kStorageOwnerCreator, false);
  });
  ASSERT_TRUE(started);
  EXPECT_TRUE(waitFor([&] {
    DownloadTask* t = victim_->trans().client.findTask(kTs);
    return t != nullptr && t->pieceCount == 3;
  }, 10)) << "the hostile piece fixed the geometry first";
  ASSERT_TRUE(waitFor([&] { return victim_->task.stored().count(kTs) != 0; }, 30))
      << "the server peer's segment never completed";
  {
    auto all = victim_->task.stored();
    EXPECT_TRUE(all[kTs] == std::string(segment().begin(), segment().end())) << "not the origin's file";
  }
  victim_->locked([&] { EXPECT_EQ(hp->ownRate, 0) << "the hostile node is scored down"; });

  // 2. Forged address moves, then a request for the whole segment from the real socket.
  for (int i = 0; i < 3; ++i) {
    hostile_->forgeAddressMoves(qztest::notify_chan_hash());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  victim_->locked([&] {
    EXPECT_EQ(hp->find_valid_addrs()[0].ip, lab.ip(kHostile)) << "the address in use did not move";
    PeerConnect* link = victim_->conn().find_peer(kHostileCid, nullptr, {&victim_->conn().m_connectedPeers});
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->movingTo.ip, lab.ip(kBystander)) << "the forged datagrams came as from the bystander";
  });
  uint8_t resHash[20] = {0};
  victim_->locked([&] {
    StorageObject* o = victim_->storage.object_get(nullptr, 2, kTs);
    if (o != nullptr) std::memcpy(resHash, o->resHash, 20);
  });
  hostile_->requestSegment(kTs, resHash, 0x77);
  EXPECT_TRUE(waitFor([&] { return hostile_->piecesReceived() >= 100; }, 15))
      << "the request is served to the address in use: " << hostile_->piecesReceived();
  const auto seen = bystander_count(lab);
  EXPECT_LE(seen.first, 6u) << "datagrams the victim sent the bystander";
  EXPECT_LE(seen.second, 6u * 120) << "bytes the victim sent the bystander";
  std::printf("bystander got %llu datagrams, %llu bytes; the hostile node %u pieces\n",
              static_cast<unsigned long long>(seen.first), static_cast<unsigned long long>(seen.second),
              hostile_->piecesReceived());
}

}  // namespace
