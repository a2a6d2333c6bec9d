// One live channel's piece-transfer side for tests: its own reactor, channel transport and
// storage, a transfer part holding the live client and server, a table of linked peers
// standing in for the connection manager, and a download engine that records what the
// live client asks of it. Nodes are linked by giving each a Peer record of the other with
// matching certify codes. Also an encoder and reader of the datagrams the tests look at,
// written from the layout tables.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/i_down_engine.h"
#include "live/i_live_client_ready.h"
#include "live/i_live_down_engine.h"
#include "live/live_ptp_client.h"
#include "live/live_ptp_server.h"
#include "p2p/peer_trans_base.h"
#include "tests/live/support/live_harness.h"
#include "tests/p2p/support/ptp_node.h"
#include "tests/runtime/support/loopback_udp.h"

namespace qztest {

class LiveTestTrans : public CPeerTransBase {
 public:
  CPTPClient* getClient() override { return &client; }
  CPTPServer* getServer() override { return &server; }
  void addrNotify(ChannelGroupNode*) override {}
  using CPeerTransBase::setPeerLinks;

  CLivePTPClient client;
  CLivePTPServer server;
};

// The download engine as the live client sees it: pushed segments get an object of
// `pushDuration` tenths; subscriptions are recorded.
class FakeLiveDownEngine : public IDownEngine, public ILiveDownEngine {
 public:
  void notifyResult(uint32_t, uint32_t, uint32_t, unsigned char) override {}
  int canStartDownTs(uint32_t) override { return 1; }
  int notify_res_ready(ResMessage&) override { return 0; }
  uint32_t getPreFinishedTsTag() override { return 0; }
  uint32_t getIndexFailedTimes() override { return 0; }
  uint32_t SubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, Peer** peers) override;
  bool isHeadTs(uint32_t tsIdx) override { return tsIdx == headTs; }
  StorageObject* createPushTs(uint32_t tsIdx, uint8_t resType) override;

  uint32_t pushDuration = 20;
  bool refusePush = false;
  uint32_t headTs = 0;
  std::vector<uint32_t> pushes;
  std::vector<uint32_t> subscribed;
};

// Records the client's "a segment began to arrive" notices.
class RecordingReady : public ILiveClientReady {
 public:
  struct Notice {
    uint32_t tsIdx;
    uint8_t type;
    uint64_t cid;
  };
  void notify_client_ready(uint32_t tsIdx, uint8_t type, uint64_t cid) override;
  std::vector<Notice> notices() const;

 private:
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
};

class LivePtpTask : public TestChanTask {
 public:
  using TestChanTask::TestChanTask;
  IDownEngine* getDownEngine() override { return &down; }
  FakeLiveDownEngine down;
};

class LivePtpNode : public NodeParts {
 public:
  explicit LivePtpNode(uint64_t connectId, uint32_t chanId = 7);
  ~LivePtpNode();

  // Reactor, transport (a port from [basePort, basePort + range)), storage and transfer
  // part; request messages go to the transfer part. False on failure.
  bool open(uint16_t basePort, uint16_t range);
  // Without reactor or sockets: the transfer part only, sends failing quietly (fuzz targets).
  void openDetached() { openPartsDetached(task, trans); }
  void stop() { stopParts(trans); }

  // Stores a segment (resource type 2); call under the lock or before run.
  void putSegment(uint32_t tsIdx, const std::vector<uint8_t>& bytes, uint32_t duration = 20) {
    putSegmentOf(task.m_chanHash, tsIdx, bytes, duration);
  }
  // A segment object of this channel as the download engine makes it (one lock of its own).
  static StorageObject* segmentObject(uint32_t tsIdx, uint32_t duration);
  // Starts a download of the segment from the peers under a delivery type; its tag, 0 on failure.
  uint32_t download(uint32_t tsIdx, const std::vector<Peer*>& peers, uint8_t type, uint32_t duration = 20);
  // Starts a subscription task (or a relaying download) of the segment; its tag, 0 on failure.
  uint32_t subscribe(uint32_t tsIdx, const std::vector<Peer*>& peers, uint8_t type, uint8_t level,
                     uint32_t duration = 20);

  CLivePTPClient& client() { return trans.client; }
  CLivePTPServer& server() { return trans.server; }

  LivePtpTask task;
  LiveTestTrans trans;
  RecordingReady ready;
};

// Gives each node a record of the other (b is of kind bKindAtA at a), codes matching;
// returns a's record of b and b's record of a.
inline std::pair<Peer*, Peer*> link_live_nodes(LivePtpNode& a, const qz_sock_addr& aAddr, LivePtpNode& b,
                                               const qz_sock_addr& bAddr, uint8_t bKindAtA = 0) {
  return link_nodes(a, aAddr, b, bAddr, bKindAtA);
}
inline qz_sock_addr loopback_addr(uint16_t port) { return qz_sock_addr{2, port, 0x7F000001}; }

// Moves the fake clock on by `ms` in steps of `step` ms, calling `tick` after each step.
inline void run_fake_ms(uint64_t ms, uint32_t step, const std::function<void()>& tick) {
  for (uint64_t t = 0; t < ms; t += step) {
    FakeClock::set(FakeClock::now() + step);
    tick();
  }
}

// ---- datagrams, by hand from the layout tables ----

// A peer-control or piece-transfer datagram with its header unmasked (the 52- and 48-byte
// headers are masked the same way: bytes 4.. by the word at 0).
std::vector<uint8_t> unmask(const std::vector<uint8_t>& datagram, size_t headerLen);
uint32_t be32(const std::vector<uint8_t>& b, size_t at);
uint16_t be16(const std::vector<uint8_t>& b, size_t at);
void put32(std::vector<uint8_t>& b, size_t at, uint32_t v);
void put16(std::vector<uint8_t>& b, size_t at, uint32_t v);
void put64(std::vector<uint8_t>& b, size_t at, uint64_t v);

// A piece-transfer header (48 bytes, plain) with the fields the tests set.
struct PttHead {
  uint32_t protocol = 0x72fe72d5;
  uint16_t code = 0x6001;
  uint8_t tryTimes = 0;
  uint8_t resType = 2;
  uint64_t connectId = 0;
  uint32_t cc = 0, playIdx = 0, tsIdx = 0, downTag = 0, msgSeq = 1;
};
std::vector<uint8_t> ptt_datagram(const PttHead& h, const std::vector<uint8_t>& body);
// One piece (0x6001/0x6003) carrying `data`.
std::vector<uint8_t> piece_datagram(PttHead h, uint32_t totalLen, uint32_t pieceCount, uint32_t index,
                                    const uint8_t* data, uint32_t dataLen);
// Piece i of a segment `bytes` long, from peer p at `fromPort` to a client as its transport
// would hand it over.
void deliver_piece(CPTPClient& client, uint16_t fromPort, Peer* p, const std::vector<uint8_t>& bytes, uint32_t i,
                   uint32_t tsIdx, uint32_t tag, uint16_t code = 0x6001);
// A sync notice 0x6006 of the given length (66 whole; shorter cuts its tail).
std::vector<uint8_t> sync_active_datagram(PttHead h, uint32_t waitPs, uint32_t totalPs, uint8_t rtt, uint8_t times,
                                          uint32_t timestamp, uint32_t taskIdx, uint32_t len = 66);
// A sync acknowledgement 0x6007.
std::vector<uint8_t> sync_ack_datagram(PttHead h, uint32_t result, uint32_t clientTag, uint32_t timestamp);

// What a fake peer's socket received, read back by header.
struct Seen {
  uint32_t protocol = 0;
  uint32_t type = 0;  // message type (peer control) or code (piece transfer)
  uint64_t connectId = 0;
  uint32_t cc = 0, seq = 0, playIdx = 0, tsIdx = 0, downTag = 0;
  uint8_t tryTimes = 0;
  std::vector<uint8_t> d;  // the whole datagram, header unmasked
};
std::vector<Seen> drain_seen(LoopbackUdp& sock);

}  // namespace qztest
