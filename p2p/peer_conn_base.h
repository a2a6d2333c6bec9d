// The per-channel manager of peer links. Each link sits in exactly one of
// seven lists (new, hello, to-connect, connecting, connected, active-out,
// hello-response) and moves between them as the handshake, the keep-alives
// and the time-outs go; a 200 ms reactor timer drives resends, time-outs and
// the supply of new peers. Common peers are reached through the tracker's
// SDP relay and a Hello exchange, server peers ("Qel") by a quick connect to
// an address list. The P2P engine owns it, hands it every peer-control
// datagram of the connection family and hears from it of created, connected
// and lost peers. Main reactor thread only.
//
// Every message received from a known peer must carry the certify code this
// side gave it; a quick-connect reply is taken only from the link's own
// addresses; the RSA call of a Hello's token check is gated per sender and for all
// senders together; the address in use moves only to a source that answered a challenge.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>

#include "p2p/hello_token_gate.h"
#include "p2p/i_peer_conn_owner.h"
#include "p2p/peer_connect.h"
#include "p2p/peer_links.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/qz_os.h"
#include "runtime/timeout.h"

class CChanMetric;
class ICommBase;
class IChanTask;
class ITracker;
class qz_select_reactor;
class vs_vector;
struct ChannelGroupNode;

typedef Qz_List<PeerConnect> PeerList;

// The lists a lookup visits, in order: a brace list at the call, or all seven.
class PeerLists {
 public:
  static constexpr size_t kMax = 7;
  PeerLists(std::initializer_list<PeerList*> lists) {
    for (PeerList* l : lists)
      if (n_ < kMax) items_[n_++] = l;
  }
  PeerLists(PeerList* const* items, size_t n) {
    for (size_t i = 0; i < n && n_ < kMax; ++i) items_[n_++] = items[i];
  }
  PeerList* const* begin() const { return items_; }
  PeerList* const* end() const { return items_ + n_; }

 private:
  PeerList* items_[kMax] = {};
  size_t n_ = 0;
};

class CPeerConnBase : public qz_event_handler, public IPeerLinks {
 public:
  static constexpr uint32_t kTickMs = 200;
  static constexpr uint64_t kResendMs = 800;
  static constexpr uint64_t kKeepAliveMs = 1500;
  // A new source of a link's datagrams is asked at most this often, and its answer counts
  // for as long.
  static constexpr uint64_t kChallengeMs = 800;
  static constexpr uint64_t kChallengeAnswerMs = 4000;
  static constexpr uint64_t kHelloMs = 5000;          // in the hello list
  static constexpr uint64_t kHelloRspMs = 10000;      // in the hello-response list
  static constexpr uint64_t kConnectMs = 4000;        // connecting
  static constexpr uint64_t kServerSilentMs = 20000;  // connected server peer
  // A connected server peer silent this long is sent the quick connect again with its
  // keep-alives: one that started again has forgotten the link and answers only a login.
  static constexpr uint64_t kServerReloginMs = 4000;
  static constexpr uint64_t kCommonSilentMs = 60000;  // connected common peer
  static constexpr uint64_t kServerExpiryMs = 60000;
  static constexpr uint64_t kApplyMs = 30000;
  static constexpr uint64_t kSeederPickMs = 5000;
  static constexpr uint64_t kQosMs = 30000;
  static constexpr uint64_t kStorageInfoMs = 800;
  static constexpr uint32_t kHelloBudget = 10;  // links in flight
  // Links waiting in the hello-response list, in all and made by Hellos from one sender
  // address: a replayed token and a forged source make them for anyone.
  static constexpr uint32_t kMaxHelloRsp = 32;
  static constexpr uint32_t kHelloRspPerIp = 4;
  static constexpr int kAskPeers = 30;
  static constexpr uint32_t kLogBuffer = 1024;
  static constexpr uint32_t kLogBudget = 600;
  static constexpr int kLockedIds = 10;
  static constexpr int kMaxQuickAddrs = 100;

  // Minimum lengths: the end of the last field each handler reads.
  static constexpr uint32_t kMinHello = 88;
  static constexpr uint32_t kMinHelloRsp = 68;
  static constexpr uint32_t kMinConnect = 82;
  static constexpr uint32_t kMinConnectRsp = 56;
  static constexpr uint32_t kMinQuickRsp = 60;
  static constexpr uint32_t kMinMediaCtrl = 56;
  static constexpr uint32_t kMinChangeIp = 64;
  static constexpr uint32_t kMinKeepAlive = 66;
  static constexpr uint32_t kMinActiveRsp = 56;
  static constexpr uint32_t kMinQuit = 60;
  static constexpr uint32_t kMinPeerActive = 62;

  // Hello refusal codes (logged).
  enum HelloRefusal { HELLO_BAD_HASH = 1001, HELLO_BAD_PEER = 1002, HELLO_SHORT_TOKEN = 1003, HELLO_NO_ROOM = 1004 };
  enum Closing : uint32_t { WORKING = 0, CLOSING = 1, STOPPED = 2 };
  enum ApplyState : uint8_t { APPLY_IDLE = 0, APPLY_ASKED = 1, APPLY_RECEIVED = 2 };

  CPeerConnBase();
  // Frees every list; sends nothing.
  ~CPeerConnBase() override;
  CPeerConnBase(const CPeerConnBase&) = delete;
  CPeerConnBase& operator=(const CPeerConnBase&) = delete;

  // ---- virtual contract of the live and VOD kinds ----
  // False refuses a new common peer: CDN mode, common peers forbidden, or no room.
  virtual bool checkNewPeer(uint64_t connectId, uint32_t maxPeers);
  virtual void onMetricTimer();
  // A MsgQuickConnect (4012) for the link in the channel's send buffer; len 0 on failure.
  virtual unsigned char* buildQuickConnectMsg(uint32_t& len, PeerConnect* link) = 0;
  virtual void sendNetStorageInfo(Peer* peer);
  virtual void ProcMeidaFileInfoResponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  // True when room was made for a new peer.
  virtual bool disconnShareLessPeer(uint32_t maxPeers);
  virtual void requestIndexContent(const uint8_t* hash, uint32_t hashLen, const uint8_t* indexName, uint32_t nameLen,
                                   const uint8_t* extra, uint32_t extraLen);
  virtual bool isConnectedPeerEnough(uint64_t now);
  virtual bool needWaitNetStorageInfoRsp();

  // ---- life cycle ----
  // 0, or -1 when the timer was refused.
  int initialize_base(qz_select_reactor* reactor, IChanTask* task, IPeerConnOwner* engine);
  void start_work();
  // True when done (nothing connected, or already closing).
  bool PreClose();
  // Quits every connected link, frees everything, cancels the timer; once.
  void stop_work();
  void cleanEvn();
  void onTimer(uint32_t seconds);
  int handle_timeout(void* name) override;

  // ---- dispatch ----
  void proc_msg(const uint8_t* data, uint32_t len, qz_sock_addr& from);

  // ---- reports to the engine ----
  void onCreate(Peer* peer);
  void onConnected(Peer* peer, uint32_t connected);
  void onBreakConnect(uint64_t connectId, bool flag);
  bool onQuickConnectRsp(Peer* peer);
  uint32_t getPeersTryInterval() const { return 30000; }
  uint32_t getSameConnectionTryNum() const { return 10; }

  // ---- IPeerLinks ----
  Peer* getPeerInf(uint64_t connectId) override;
  // The connected or connecting peer with this id, only when `from` (if given) is one of
  // its addresses. A connecting server link with the placeholder id takes the id when
  // `from` is an address of a super-seeder entry.
  Peer* getPeerInfEx(uint64_t connectId, const qz_sock_addr* from) override;
  uint32_t getMessageReqInf(uint64_t connectId, Peer* peer) override;
  uint16_t getCommPeerNums() override { return m_connCommPeers; }
  void onFreshPeerInf(uint64_t connectId) override;
  void setShareRate(uint32_t rate) override { m_shareRate = rate; }

  // ---- lookups ----
  PeerConnect* find_peer(uint64_t connectId, PeerList** outList, PeerLists lists);
  PeerConnect* find_peer(const qz_sock_addr& addr, PeerList** outList, PeerLists lists);
  PeerConnect* find_peer_by_type(uint8_t kind, PeerList** outList, PeerLists lists);
  PeerConnect* find_peer_byhosts(const qz_sock_addr* addrs, int count, PeerList** outList,
                                 PeerLists lists);
  // True for a valid record; otherwise logs, frees the node and clears the pointer (the
  // caller has unlinked it).
  bool check_peer_mem(PeerConnect*& link, const char* where, uint64_t connectId);
  static void free_peer_mem(PeerConnect*& link);
  static void free_seeder_mem(SeederExt*& seeder);

  // ---- handshake ----
  void trySendHello(uint64_t now);
  void sendHello(PeerConnect* link);
  void tryCheckHello(uint64_t now);
  void trySendConnect(uint64_t now);
  void sendConnect(PeerConnect* link);
  void tryCheckConnect(uint64_t now);
  void tryHelloResponse(uint64_t now);
  void notify_SDPRequest(uint64_t connectId, const qz_sock_addr* addrs, uint32_t count, uint32_t remoteCC,
                         const char* account, uint32_t playIndex);
  void sendHelloRsponse(PeerConnect* link, uint32_t result);
  void sendHelloRsponseOnce(PeerConnect* link, uint32_t result, const qz_sock_addr& to);
  void sendConnectResponse(PeerConnect* link, uint32_t result, const qz_sock_addr& to, uint32_t askTimeStamp);
  void judge_used_addr_type(uint32_t usedIp, uint16_t usedPort);
  unsigned char* baseBuildQuickConnectMsg(uint32_t& len, PeerConnect* link, uint8_t flag);
  void sendQuickConnectMessage(PeerConnect* link);
  void add_peer_response_addr(PeerConnect* link, const qz_sock_addr* addrs, uint32_t count, bool reset);
  int getBestAddr(PeerConnect* link);
  bool isAllAddrResponse(PeerConnect* link);
  bool isBestAddrReponse(PeerConnect* link);

  // ---- keeping links ----
  void tryCheckActive(uint64_t now);
  void notifyActiveTimeout(uint64_t now);
  void PreCheckQelActive(PeerConnect* link);
  void sendActive(PeerConnect* link);
  // To `to` with the ask value `challenge` when given, else to the address in use.
  void sendPeerActive(PeerConnect* link, const qz_sock_addr* to = nullptr, uint32_t challenge = 0);
  void sendPeerActiveResponse(PeerConnect* link, const qz_sock_addr& to, uint32_t askTimeStamp);
  void sendQuitMsg(PeerConnect* link);
  void sendChangeIP(PeerConnect* link, const qz_sock_addr& inner, const qz_sock_addr& external);
  void notifyQelIPChange(PeerConnect* link);
  void notifyPeersIPChange(PeerList& list, const qz_sock_addr& inner, const qz_sock_addr& external,
                           bool withServers);
  void onExternIPChange(qz_sock_addr& external);
  void onUpdateLocalIP();
  void sendQoS();
  void sendQoSMessage(PeerConnect* link);

  // ---- peer supply and server peers ----
  // `list` holds CTrackerMsgHead::AddrChunk items.
  void notify_peers(vs_vector& list, uint32_t count, uint32_t extra);
  void tryApplyPeers(uint64_t now);
  void addrNotify(ChannelGroupNode* node);
  void startFromSuperSeeder(const char* text);
  void startFromDefaultSeeder(const char* text, const char* trackerName);
  void startRandSeeder(bool changePort);
  void makeSureQelOnline();
  void stopQel() { clearExistsQelAndSeeder(); }
  void clearExistsQelAndSeeder();
  void stopCommPeer();
  void clearConnecttingQel(bool removeSeeders);
  void clearConnectedQel(bool removeSeeders, PeerConnect* except);
  void setConnectedQelExpireTimestamp(PeerConnect* except);
  void add_seeder(uint64_t seederId, uint32_t kind, const qz_sock_addr* addrs, uint32_t count);
  void add_seeder(uint64_t seederId, uint32_t kind, const qz_sock_addr& addr);
  void add_seeder(const char* text);
  SeederExt* find_seeder(uint64_t connectId);
  SeederExt* find_seeder(const qz_sock_addr* addrs, int count);

  // ---- metrics and the diagnostic log ----
  void getChanMetric(CChanMetric& metric);
  const char* genQelLog(const char* tp);
  uint32_t build_logsrv_log(char* buf, uint32_t len);
  void sendLogToServer(const char*& text, uint32_t& len);

  // ---- the engine's buffering report (notify_chan_buffering) ----
  // Stores the figures, empties the log text and starts the log countdown; true when
  // ms equals the figure stored before.
  bool setBuffering(uint16_t code, uint32_t ms);

  // ---- locked ids (VOD) ----
  void addLockCid(uint64_t connectId);
  int findLockCid(uint64_t connectId);
  int getLockCid(uint64_t* out, int n);

  // ---- process-wide settings ("pcon") ----
  static void set_p2pconnect_param(const char* text);
  static void reset_p2pconnect_param(int workMode);
  static uint32_t getMaxPeerNums();
  static uint32_t getEnoughPeerNums();
  static bool refuseNewPeers();
  static uint32_t serverCertifyCode();

  // ---- state for the kinds, the engine, metrics and tests ----
  uint32_t closingState() const { return m_closeState; }
  // Seconds of the manager's one-second tick since it was made (its peers' weights use it).
  uint32_t runSeconds() const { return m_runSec; }
  uint8_t applyState() const { return m_applyState; }
  bool tokenSeen() const { return m_tokenSeen != 0; }
  uint16_t missedQelActives() const { return m_qelMissed; }
  uint8_t portChanges() const { return m_portChanges; }
  uint8_t qelTries() const { return m_qelTries; }
  uint16_t droppedCommonPeers() const { return m_droppedCommon; }
  uint16_t usedAddrMisses() const { return m_usedAddrMisses; }
  uint32_t helloRefusals() const { return m_tokenGate.refusals(); }
  const char* logText() const { return m_logLen ? m_logBuf : ""; }
  uint8_t logCountdown() const { return m_logCountdown; }
  void set_ask_peer_state(uint8_t v) { m_askPeerElsewhere = v; }
  void set_request_id(int32_t id) { m_requestId = id; }
  IChanTask* task() const { return m_task; }

  PeerList m_newPeers;
  PeerList m_helloPeers;
  PeerList m_toConnectPeers;
  PeerList m_connectingPeers;
  PeerList m_connectedPeers;
  PeerList m_activeOutPeers;
  PeerList m_helloRspPeers;
  Qz_List<SeederExt> m_seeders;

  // Handshake counters, in the order the metric record takes them.
  uint32_t m_helloStarted = 0;
  uint32_t m_helloBuilt = 0;
  uint32_t m_connectSent = 0;
  uint32_t m_sdpApplied = 0;
  uint32_t m_helloRspRecv = 0;
  uint32_t m_helloAccepted = 0;
  uint32_t m_sdpRecv = 0;
  uint32_t m_helloRspSent = 0;
  uint32_t m_connectAccepted = 0;
  uint32_t m_connectionsMade = 0;
  uint32_t m_qelConnectsMade = 0;

 protected:
  // ---- received messages ----
  void ProcHelloMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcHelloResponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcConnectMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcConnectReponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcQuickConnectResponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcMediaCtrlMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcChangeIPMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcActiveMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcActiveResponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcQuitMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcPeerActiveMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);
  void ProcPeerActiveReponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from);

  // ---- helpers ----
  // The seven lists in the order the lookups visit them.
  PeerLists allLists() const { return PeerLists(m_all, 7); }
  // A ResponseHello for the link in the send buffer (len 0 when it did not fit).
  unsigned char* buildHelloRsponse(PeerConnect* link, uint32_t result, uint32_t seq, uint32_t& len);
  // Unlinks, reports the loss to the engine and frees.
  void dropLink(PeerList& list, PeerConnect*& link);
  // True when the link's record was invalid: then it is unlinked, logged and freed.
  bool dropInvalid(PeerList& list, PeerConnect*& link, const char* where);
  // Log texts for connectedSender: no such link, an invalid record, another code
  // (each formatted with the channel and the id or account; null: silent).
  struct SenderLogs {
    const char* missing;
    const char* invalid;
    const char* badCode;
  };
  // The connected link of this id whose record is valid and whose code the header
  // carries; null otherwise.
  PeerConnect* connectedSender(uint64_t connectId, uint32_t cc, const char* where,
                               const SenderLogs& logs = SenderLogs{nullptr, nullptr, nullptr});
  // A new link and record; null when memory runs out.
  PeerConnect* newLink(uint64_t connectId, const qz_sock_addr* addrs, uint16_t count, uint8_t kind,
                       const char* account, uint32_t accountLen);
  // The token check of a Hello: 0, or a refusal code (HELLO_BAD_PEER), or -1 for an
  // expired token and -2 for a sender over its rate.
  int checkHelloToken(const uint8_t* token, uint32_t len, const qz_sock_addr& from);
  ICommBase* comm();
  ITracker* tracker();
  unsigned char* sendBuf(uint32_t& cap);
  const char* chanName();
  uint64_t ownConnectId();
  // One datagram to one address; main socket unless `qel`. True when it went out whole.
  bool sendOnce(const uint8_t* msg, uint32_t len, uint32_t type, const qz_sock_addr& to, bool qel);
  // To each of the record's addresses `times` times; bytes accepted per datagram, or 0.
  int sendAll(Peer* peer, const uint8_t* msg, uint32_t len, uint32_t type, int times, bool qel);
  bool commonForbidden();
  bool running();
  uint32_t connectedAndConnecting() const { return m_connectedPeers.count + m_connectingPeers.count; }
  // Room in the hello-response list for a new link (from `from`'s address when given).
  bool roomForHelloRsp(const qz_sock_addr* from);
  void removeSeederOf(Peer* peer);
  void free_list_seeders();
  // A per-link periodic check: due once `period` passed since `stamp`, which then
  // moves on with its phase kept.
  static bool due(uint64_t& stamp, uint64_t now, uint64_t period);
  // The record's address in use (element 0) becomes `addr`.
  static void setAddr0(Peer* peer, const qz_sock_addr& addr);
  // True when `from` is the link's address in use. Another source is sent a keep-alive with
  // a fresh challenge (at most one per kChallengeMs) and becomes the address in use only
  // when its reply echoes it (`echoed`: a keep-alive reply's ask value, 0 for anything
  // else): a forged source never moves where the link's data goes.
  bool fromAddrInUse(PeerConnect* link, const qz_sock_addr& from, uint32_t echoed);
  // The handshake's answer from `from`: taken as the address in use when it is one of the
  // link's own candidates, else challenged as above.
  void takeHandshakeSource(PeerConnect* link, const qz_sock_addr& from);
  void sendChallenge(PeerConnect* link, const qz_sock_addr& to, uint32_t challenge);
  // Whether `addr` is one of the record's addresses.
  static bool hasAddr(Peer* peer, const qz_sock_addr& addr);

  uint32_t m_closeState = WORKING;
  uint32_t m_runSec = 0;
  uint8_t m_tokenSeen = 0;
  uint8_t m_askPeerElsewhere = 0;
  uint8_t m_lockedCount = 0;
  uint8_t m_lockedNext = 0;
  uint8_t m_qelEnabled = 1;
  uint8_t m_applyState = APPLY_IDLE;
  uint8_t m_qelLinksPass = 0;
  uint8_t m_qelTries = 0;
  uint8_t m_portChanges = 0;
  uint8_t m_qelTimeouts = 0;
  uint8_t m_logCountdown = 0;
  uint16_t m_reserved[3] = {0, 0, 0};
  uint16_t m_usedAddrMisses = 0;
  uint16_t m_droppedCommon = 0;
  uint16_t m_qelMissed = 0;
  uint16_t m_qelReplies = 0;
  uint16_t m_lastMediaCmdIdx = 0;
  uint16_t m_bufferingCode = 0;
  uint16_t m_connCommPeers = 0;
  uint16_t m_firstQuickMs = 0;
  uint16_t m_quickRttMs = 0;
  uint32_t m_bufferingMs = 0;
  IPeerConnOwner* m_engine = nullptr;
  IChanTask* m_task = nullptr;
  CTimeout m_applyTimer;
  CTimeout m_seederTimer;
  CTimeout m_qosTimer;
  CTimeout m_pruneTimer;
  CTimeout m_storageTimer;
  uint64_t m_lockedIds[kLockedIds] = {};
  char* m_logBuf = nullptr;
  uint32_t m_logLen = 0;
  int32_t m_requestId = 0;
  uint32_t m_shareRate = 0;
  uint32_t m_droppedPeers = 0;
  bool m_firstQuickSent = false;
  bool m_timerOn = false;
  HelloTokenGate m_tokenGate;
  PeerList* m_all[7];

  static std::atomic<uint32_t> s_maxPeers;
  static std::atomic<uint32_t> s_enoughPeers;
  static std::atomic<uint8_t> s_refuseNew;
  static std::atomic<uint32_t> s_serverCC;
};
