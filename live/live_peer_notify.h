// The peer-notify part of a live channel's P2P engine. It keeps a sharing record per peer
// and this node's own; announces each stored segment (Have) and index (HaveContent) to the
// common peers that lack it, resending what is not acknowledged; turns index notices from
// peers and from the CDN into resource notices for the live download engine (after the
// stream id, freshness, time-stamp and hop checks); and decides for each segment how this
// node obtains it (delivery types 1 to 4), with the PDFS notices and the subscription
// handshake that let a better-placed peer push a segment while it still downloads it.
// A helper of the live P2P engine; reactor thread only, no locks (the "res" values and the
// net level are process-wide).
#pragma once

#include <atomic>
#include <cstdint>

#include "live/i_live_client_ready.h"
#include "live/i_live_peer_notify.h"
#include "live/live_index_guard.h"
#include "live/live_index_restart.h"
#include "live/me_live_sharing.h"
#include "live/peer_live_sharing.h"
#include "p2p/peer_notify_base.h"
#include "runtime/qz_list.h"
#include "runtime/timeout.h"

class CLivePTPClient;
class CLivePTPServer;
class CPeerConnBase;
class CPeerTransBase;
class IDownEngine;
class IPeerLinks;
class IResStorage;
struct STA_MSG;
struct StorageObject;

// The process-wide "res" values.
struct LiveResNotifyParam {
  uint8_t rankPercent;       // turns the common peers into the best-placed ones a node may wait for
  uint32_t weightThreshold;  // weight limit of the play level and the net level
  uint8_t fixedPlayLevel;    // 0..2 fixes the play level; 128 computed
  uint8_t maxTimestampLag;   // an index older than the newest time stamp by more is dropped
  uint8_t maxIndexTtl;       // hop limit of index gossip
  uint8_t dropStaleIndex;    // 1: a common peer's index not newer than ours is dropped unanswered
};

// One record of the last accepted indexes, copied as it stands into the live metric block.
struct LiveIndexRecord {
  uint16_t minSec;  // minute x 100 + second of arrival
  uint8_t fromServer;
  uint8_t spare;
  uint32_t idx;
};
static_assert(sizeof(LiveIndexRecord) == 8, "an index record is 8 bytes");

// A sum and six slots, the last the current one.
template <typename T>
struct LiveRollWindow {
  T sum = 0;
  T slots[6] = {0, 0, 0, 0, 0, 0};
  void add(T v) {
    sum = static_cast<T>(sum + v);
    slots[5] = static_cast<T>(slots[5] + v);
  }
  void shift() {
    sum = static_cast<T>(sum - slots[0]);
    for (int i = 0; i < 5; ++i) slots[i] = slots[i + 1];
    slots[5] = 0;
  }
};

struct PeerShareNode : qz_list_node {
  PeerShareNode() : qz_list_node{nullptr, nullptr} {}
  PeerLiveSharing* share = nullptr;  // owned
};

// The inputs of a weight.
struct PeerV {
  uint32_t speed;  // bytes per ms of the last segment taken from a server peer
  uint32_t runSec;
  uint16_t peers;  // connected common peers
  uint16_t sendTimes;
  uint16_t sendRate;
};

// What a search for one segment found.
struct search_info {
  uint8_t peerSum;      // the common peers' own peer counts
  uint8_t counted;      // common peers counted
  uint8_t holders;      // common peers that hold the segment
  uint8_t upHolders;    // server peers that hold it
  uint8_t above;        // common peers ranked above this node
  uint8_t newer;        // common peers of a protocol above 0x00010007
  uint8_t announcers;   // common peers that sent a PDFS notice for it
  uint8_t runSec;       // this node's run seconds, at most 200
  PeerLiveSharing* preferred;
};

class CLivePeerNotify : public CPeerNotifyBase, public ILivePeerNotify, public ILiveClientReady {
 public:
  static constexpr uint32_t kUnknownStream = 0xFFFFFFFFu;
  static constexpr uint64_t kPurgeMs = 9999;
  static constexpr uint32_t kMaxReady = 5;      // ready indexes a HaveContent carries
  static constexpr uint32_t kMaxReadyIn = 20;   // most ready indexes read from one notice
  static constexpr uint32_t kCdnIndexMax = 1000;
  // The live index payload's bounds (a 4-byte key and the text).
  static constexpr uint32_t kPayloadMin = 50;
  static constexpr uint32_t kPayloadMax = 1200;
  static constexpr uint32_t kNewerProtocol = 0x00010007;
  static constexpr uint32_t kSubscribeProtocol = 0x00010006;
  static constexpr uint64_t kNetLevelMs = 300000;

  // Delivery types.
  enum : uint8_t { kTypeNoCommon = 1, kTypeNow = 2, kTypeSubscribe = 3, kTypeBest = 4 };
  // Decision states.
  enum : uint8_t {
    kIdle = 0,
    kArrived = 2,
    kDecided = 3,
    kWaitPdfs = 4,
    kRequested = 5,
    kConfirming = 7,
  };

  CLivePeerNotify();
  ~CLivePeerNotify() override;

  // ---- CPeerNotifyBase ----
  int initialize_base(qz_select_reactor* reactor, IChanTask* task, CP2PEngnieBase* engine) override;
  void start_work() override {}
  void stop_work() override { m_stopped = 1; }
  void updateSelfDFSData(uint32_t tsIdx, uint32_t speed) override { meShare.updateSelfDFSData(tsIdx, speed); }
  void getChanMetric(CChanMetric& metric) override;
  uint32_t genQelLog(char* buf, uint32_t len) override;
  void metricTimer() override;
  uint32_t selectPeer(uint32_t tsIdx, uint32_t type, Peer** peers, uint32_t* outType, uint32_t& waitMs,
                      const uint8_t* hash, uint32_t downNums, uint32_t unused) override;
  void proc_msg(const uint8_t* data, int length, qz_sock_addr& from) override;
  void onSwitchStream() override;
  void procIndexFromCdn(unsigned char*& data, uint32_t len, uint16_t useMs, uint8_t type) override;
  void onTimer(uint32_t sec) override;
  int onCreate(Peer* peer) override;
  void onConnect(Peer* peer) override;
  void onDisconnect(uint64_t cid) override;
  void onPeerActived(Peer* peer) override { onCreate(peer); }
  void notify_buffering(int a, int b) override;

  // ---- ILivePeerNotify ----
  void ProcTimer_100ms(uint64_t now) override;
  uint8_t getPlayLevel(uint32_t tsIdx) override;
  uint8_t getInitPlayLevel() override { return initPlayLevel(); }
  // The play level a download engine starts from: the fixed one of the "res" setting, else
  // the net level. Process-wide, so it is there before any channel's notify is made.
  static uint8_t initPlayLevel();
  MeLiveSharing& meSharing() override { return meShare; }
  uint32_t build_logsrv_log(char* buf, uint32_t len) override;

  // ---- ILiveClientReady ----
  void notify_client_ready(uint32_t tsIdx, uint8_t type, uint64_t cid) override;

  // ---- sharing records ----
  PeerLiveSharing* getPeerShare(uint64_t cid);
  PeerLiveSharing* getPeerSharePtr(Peer* peer);
  MeLiveSharing& getMeShare() { return meShare; }
  uint32_t peerShareCount() const { return static_cast<uint32_t>(peerShares.count); }
  static bool valid(const PeerLiveSharing* rec);
  // Valid and linked: a peer that only answered a Hello (it may never connect) is no common
  // peer to rank, wait for or announce to.
  bool linked(const PeerLiveSharing* rec) const;

  // ---- announcements ----
  static int callback_storage_msg(STA_MSG* msg, void* ctx);
  void publish_local_resource(STA_MSG* msg);
  void onRecvTs(StorageObject* obj);
  void onRecvIndex(StorageObject* obj);
  bool sendHaveContentMsg(Peer* peer, StorageObject* indexObj);
  void pushAllRes(PeerLiveSharing* rec);
  void sendHaveContentResponse(uint32_t resType, Peer* peer, uint32_t tsIdx, const uint8_t* hash, uint32_t askTs);
  void procIndexContentFromCdn(const unsigned char* data, uint32_t len, uint16_t useMs);

  // ---- the "res" setting and the net level ----
  static void set_live_res_notify_param(const char* text);
  static LiveResNotifyParam resParam();
  static void resetResParam();
  static uint8_t levelNet() { return s_level_net.load(std::memory_order_relaxed); }
  static void setLevelNet(uint8_t level) { s_level_net.store(level, std::memory_order_relaxed); }

  // ---- delivery type and subscription ----
  static uint16_t calcWeight(const PeerV& v, uint32_t newIdx);
  uint16_t getWeight(Peer* peer);
  uint16_t ownWeightNow();
  void search_peer_readys_info(uint32_t tsIdx, search_info& info, uint64_t preferredCid, bool resetStates);
  uint32_t searchTs(uint32_t tsIdx, Peer** peers, PeerLiveSharing* exclude);
  uint8_t getDelayType(uint32_t tsIdx, uint32_t downNums, uint32_t waitMs, const uint8_t* hash);
  uint8_t getDelayTypeCheck(uint32_t tsIdx);
  void cancelDownTypeToReady(const char* reason);
  void set_latest_block_level(uint8_t level);
  void check_metric_level(uint64_t now);
  bool isCanStartSubscribe(uint64_t now);
  void check_cond_in_wait(uint64_t now);
  void subScribeTs(uint32_t tsIdx, const uint8_t* hash);
  void notifyPeersPDFSMsg(uint32_t tsIdx, const uint8_t* hash);
  uint32_t startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint8_t level, uint32_t ms, Peer* peer);
  uint32_t addSubscribeBk(uint32_t tsIdx, uint32_t tag, uint8_t level, uint32_t ms, Peer* peer);
  bool notifySubscriber(uint32_t tsIdx, uint32_t downTag, uint32_t msgSeq, uint32_t askTs, Peer* peer);
  void calc_subscribe_time() {}

  // ---- state (read by the engine, the metric and tests) ----
  MeLiveSharing meShare;
  Qz_List<PeerShareNode> peerShares;  // server peers first
  LiveIndexRecord indexHistory[6] = {};
  uint8_t curHash[20] = {0};
  uint16_t errIdxServer = 0;
  uint16_t errIdxCommon = 0;
  uint16_t errIdxTime = 0;
  uint16_t ownWeight = 0;
  uint8_t streamSwitches = 0;
  uint8_t indexTtl = 0;
  uint64_t indexOriginCid = 0;
  uint32_t streamId = kUnknownStream;
  uint32_t srvTimestamp = 0;
  uint32_t errIdxKept = 0;
  uint32_t errIdxBad = 0;
  // The key and map URIs the CDN and server peers gave; a common peer's text is held to them.
  CLiveIndexGuard indexGuard;
  // A trusted source's numbering that restarted under the same stream.
  CLiveIndexRestart numberRestart;
  // The index in use came from a common peer: a server peer's or the CDN's of its number
  // takes its place.
  bool indexFromCommon = false;

  uint64_t lastSourceCid = 0;
  uint64_t subscribedFromCid = 0;
  uint64_t decisionStartMs = 0;
  CTimeout subscribeTimer;
  uint64_t lastSubscribeMs = 0;
  uint32_t curTs = 0;
  uint8_t state = kIdle;
  uint8_t relayLevel = 1;
  uint8_t delayType = 0;
  uint8_t pdfsCount = 0;
  uint8_t aboveCount = 0;
  uint8_t readyCommon = 0;
  uint8_t readyServer = 0;
  uint8_t readyThreshold = 0;
  uint16_t retryMs = 0;
  uint16_t totalWaitMs = 0;
  uint32_t subDownTag = 0;
  uint32_t subSeq = 0;

  LiveRollWindow<int32_t> newServerIdxWin, serverIdxWin, newCommonIdxWin, leadCountWin, leadMsWin;
  LiveRollWindow<uint8_t> newIdxWin;
  uint32_t bufferingA = 0, bufferingB = 0, bufferingIdx = 0, bufferingSec = 0;
  CTimeout netLevelTimer;
  uint8_t levelCount0 = 0, levelCount1 = 0, levelCount2 = 0;
  uint8_t lastNewFromServer = 0;
  uint32_t lastServerIdx = 0;

 protected:
  // ---- received messages ----
  void ProcHaveMsg(const uint8_t* data, uint32_t len, PeerLiveSharing* rec);
  void ProcHaveAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec);
  void ProcHaveContentMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcHaveContentAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec);
  void ProcPDFSNotifyMsg(const uint8_t* data, uint32_t len, PeerLiveSharing* rec);
  void ProcPDFSNotifyAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec);
  void ProcSyncReq(const uint8_t* data, uint32_t len, PeerLiveSharing* rec);
  void ProcSyncReqAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec);
  void ProcSyncSure(const uint8_t* data, uint32_t len, PeerLiveSharing* rec);
  void ProcSyncSureAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec);

 private:
  // Steps 11 to 14 of an accepted index notice (from a peer or the CDN); true when new.
  struct IndexNotice {
    uint32_t resType;
    uint32_t idx;
    uint8_t source;  // the sender's kind, 3 for the CDN
    bool fromServer;
    const uint8_t* hash;
    const uint8_t* content;
    uint32_t contentLen;
    uint32_t timestamp;
    uint8_t ttl;
    uint64_t originCid;
    uint64_t senderCid;
    void* parsed;  // the CDN's parsed index, handed on with the notice
    const uint32_t* ready;
    uint32_t readyCount;
    bool readyBigEndian;  // a peer's list as it came on the wire
    Peer* peer;           // null for the CDN
    PeerLiveSharing* rec;
  };
  bool acceptIndex(IndexNotice& n, bool& restart);
  // A common peer's index text that breaks the guard's rules; the server peers' and the
  // CDN's texts teach the guard their URIs.
  bool refusedText(const IndexNotice& n);
  void readyList(const IndexNotice& n);
  void indexError(const IndexNotice& n);
  // Takes the stream id of a notice (a change is the channel's to accept); false when the
  // notice is to be dropped.
  bool checkStream(uint32_t noticeStream, bool fromServer, uint32_t idx, bool fromCdn, const char* account,
                   uint32_t resType);
  // A trusted index whose numbering restarted starts the channel's numbering afresh, as a
  // new stream does (the channel decides); otherwise the index window decides as usual.
  void followRestart(uint32_t idx, const char* account, uint32_t resType);

  // Peer-control sends, each in the task's buffer.
  bool sendSubsMsg(Peer* peer, unsigned char* buf, uint32_t len, uint32_t type);
  // craft(buffer, capacity) builds the message; the length goes out to the peer.
  template <typename Craft>
  void sendWith(Peer* peer, uint32_t type, Craft craft);
  // The downing record of a segment this node serves to subscribers, or null with the
  // refusal (1 not downloading it, 2 not in a state to serve) in `result`.
  ME_BK_STATE* servingRecord(uint32_t tsIdx, uint32_t& result);
  void sendPDFSNotify(Peer* peer, uint32_t tsIdx, const uint8_t* hash);
  void sendSyncReq(Peer* peer, uint32_t tsIdx);
  void sendSyncReqAck(Peer* peer, uint32_t tsIdx, uint32_t result, uint8_t rtt, uint8_t type, uint32_t askTs);
  void sendSyncSure(Peer* peer, uint32_t tsIdx, uint32_t result);
  void sendSyncSureAck(Peer* peer, uint32_t tsIdx, uint32_t result);

  StorageObject* indexObject();
  void free_peer(PeerShareNode*& node);
  PeerShareNode* nodeOf(uint64_t cid);
  void countLevel(uint8_t level);
  // k and the slack of a ranking among n common peers.
  void rankLimits(uint32_t n, uint32_t& k, uint32_t& slack, bool forDecision) const;
  uint8_t solution() const;
  uint32_t notifyIdx() const { return meShare.notifyIdx; }
  IPeerLinks* links() const;
  CPeerConnBase* conn() const;
  CPeerTransBase* trans() const;
  CLivePTPClient* liveClient() const;
  CLivePTPServer* liveServer() const;
  IResStorage* storage() const;
  const char* name() const;

  static std::atomic<uint8_t> s_level_net;
};
