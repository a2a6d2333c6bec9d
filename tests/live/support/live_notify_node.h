// One live channel's P2P side with the real engine base, connection manager, live peer
// notify and live transfer part, for the peer-notify tests: a channel task that keeps what
// it is told, a download engine that records the resource notices (or the real live
// download engine), and peers linked into the connection manager by hand (records of each
// other with matching codes), so no tracker or handshake is needed; a server-peer
// stand-in is reached by a real quick connect.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/i_down_engine.h"
#include "live/i_live_down_engine.h"
#include "live/i_live_p2p_engine.h"
#include "live/live_down_engine.h"
#include "live/live_peer_notify.h"
#include "p2p/p2p_engine_base.h"
#include "p2p/peer_conn_base.h"
#include "tests/live/support/live_ptp_node.h"

namespace qztest {

// The connection manager's live-less kind: quick connects as the base builds them.
class TestPeerConn : public CPeerConnBase {
 public:
  unsigned char* buildQuickConnectMsg(uint32_t& len, PeerConnect* link) override {
    return baseBuildQuickConnectMsg(len, link, 0);
  }
};

// The P2P engine of a live channel as far as these tests need it: the live helpers and what
// the live download engine and publisher ask of the engine.
class LiveTestEngine : public CP2PEngnieBase, public ILiveP2PEngine {
 public:
  CPeerConnBase* createPeerConnHelper() override { return new TestPeerConn(); }
  CPeerNotifyBase* createPeerNotifyHelper() override { return new CLivePeerNotify(); }
  CPeerTransBase* createPeerTransHelper() override { return new LiveTestTrans(); }

  uint8_t getInitPlayLevel() override { return notifyPart()->getInitPlayLevel(); }
  uint8_t getPlayLevel(uint32_t tsIdx) override { return notifyPart()->getPlayLevel(tsIdx); }
  uint32_t startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, uint8_t type, Peer** peers,
                            StorageObject* obj) override;
  void onStartedBk(uint32_t tsIdx) override { notifyPart()->meSharing().onStartBk(tsIdx); }
  int downloadBlockFromCdn(const char*, uint32_t, uint32_t, uint16_t, uint8_t) override { return 0; }
  bool subscribe_data_from_proto(uint32_t tsIdx, live_play_sub_fn fn, void* ctx) override {
    return transPart()->client.subscribe_data_from_proto(tsIdx, fn, ctx);
  }

  CLivePeerNotify* notifyPart() const { return static_cast<CLivePeerNotify*>(notify()); }
  LiveTestTrans* transPart() const { return static_cast<LiveTestTrans*>(trans()); }
  TestPeerConn* connPart() const { return static_cast<TestPeerConn*>(conn()); }
};

// The download engine as the notify sees it: every resource notice recorded; the
// subscription of a segment started on the client at once. With `storeIndexes` an index
// notice with content is stored as the channel's index object, as the live download engine
// stores what it accepts (the notify then announces it to its common peers).
class RecordingDownEngine : public IDownEngine, public ILiveDownEngine {
 public:
  struct Notice {
    uint32_t resType, source, tsIdx;
    bool hasHash;
    std::string content;
    bool parsed;
  };
  void notifyResult(uint32_t, uint32_t, uint32_t, unsigned char) override {}
  int canStartDownTs(uint32_t) override { return canStart ? 1 : 0; }
  int notify_res_ready(ResMessage& msg) override;
  uint32_t getPreFinishedTsTag() override { return 0; }
  uint32_t getIndexFailedTimes() override { return 0; }
  uint32_t SubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, Peer** peers) override;
  bool isHeadTs(uint32_t tsIdx) override { return tsIdx == headTs; }
  StorageObject* createPushTs(uint32_t, uint8_t) override { return nullptr; }

  std::vector<Notice> notices() const;
  void clear();
  bool canStart = true;
  uint32_t headTs = 0;
  uint32_t duration = 20;  // tenths, of the objects subscriptions are made into
  bool storeIndexes = false;
  IResStorage* storage = nullptr;
  LiveTestEngine* engine = nullptr;
  std::vector<uint32_t> subscribed;

 private:
  mutable std::mutex mu_;
  std::vector<Notice> notices_;
};

class LiveNotifyTask : public TestChanTask {
 public:
  LiveNotifyTask(const unsigned char* hash, uint32_t chanId, uint64_t connectId);
  IP2PEngine* getP2PEngine() override { return &engine; }
  IDownEngine* getDownEngine() override { return downEngine; }
  int ProcSwitchStream(uint32_t id) override;
  int isAllTasksFreed() override { return 0; }
  // Stores a finished segment and tells the download engine, as the live channel task does.
  void notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t tag, uint32_t a, uint32_t b) override;
  void notifyFailed(uint32_t id, uint32_t arg, uint32_t resType) override;

  LiveTestEngine engine;
  IDownEngine* downEngine = nullptr;
  CLiveDownEngine* liveDown = nullptr;
  int switchAnswer = 0;
  std::vector<uint32_t> switches;
  // Finished segments by index.
  std::map<uint32_t, std::string> stored() const;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, std::string> stored_;
};

class LiveNotifyNode : public NodeParts {
 public:
  explicit LiveNotifyNode(uint64_t connectId, uint32_t chanId = 9, bool realDownEngine = false);
  ~LiveNotifyNode();

  // Reactor, transport, storage and the engine with its helpers, started. False on failure.
  bool open(uint16_t basePort, uint16_t range);
  void stop();

  CLivePeerNotify& notify() { return *task.engine.notifyPart(); }
  LiveTestTrans& trans() { return *task.engine.transPart(); }
  TestPeerConn& conn() { return *task.engine.connPart(); }

  // A connected link of the given kind at `addr` (host order) in the connection manager whose
  // messages from this node carry `remoteCode`; the engine is not told of it.
  Peer* addLink(uint64_t cid, const qz_sock_addr& addr, uint8_t kind, uint32_t remoteCode);
  // The same, told to the engine as created and connected.
  Peer* linkAnnounced(uint64_t cid, const qz_sock_addr& addr, uint8_t kind, uint32_t remoteCode);
  // Stores a segment (resource type 2); call under the lock or before run.
  void putSegment(uint32_t tsIdx, const std::vector<uint8_t>& bytes, uint32_t duration = 20) {
    putSegmentOf(task.m_chanHash, tsIdx, bytes, duration);
  }

  LiveNotifyTask task;
  RecordingDownEngine down;
  CLiveDownEngine liveDown;
  bool open_ = false;
};

// Links two nodes both ways (codes matching); a's record of b and b's record of a.
std::pair<Peer*, Peer*> link_notify_nodes(LiveNotifyNode& a, const qz_sock_addr& aAddr, LiveNotifyNode& b,
                                          const qz_sock_addr& bAddr);

// The channel hash every notify node uses.
const unsigned char* notify_chan_hash();

}  // namespace qztest
