// The tracker client of one kind of channel work: keeps the tracker addresses
// in groups, logs into one group (1001), announces and asks for peers (1003,
// also the heartbeat), keeps the tracker's token, reconnects or moves to the
// next group when a tracker falls silent, and logs out (1009). It ticks once a
// second on the channel reactor. The live and VOD trackers derive from it and
// supply the channel-specific slots.
//
// Replies are taken only from an address of the current group and, where they
// carry one, only with this client's connect id and the tracker's cc.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/i_tracker.h"
#include "runtime/event_handler.h"
#include "runtime/qz_os.h"
#include "runtime/timeout.h"
#include "runtime/vs_vector.h"

class CChanMetric;
class ICommBase;
class IChanTask;
class qz_select_reactor;

class TrackerBase : public qz_event_handler, public ITracker {
 public:
  static constexpr uint32_t kTickMs = 1000;
  static constexpr int64_t kGroupMs = 30000;       // connecting this long to one group: next group
  static constexpr int64_t kSilentMs = 120000;     // connected and no reply this long: reconnect
  static constexpr int64_t kTokenCheckMs = 1800000;
  static constexpr int64_t kNoTokenMs = 60000;
  static constexpr int kSelfAddrs = 5;
  static constexpr int kMaxToken = 256;
  static constexpr uint32_t kMinConnectReply = 44;
  // While connecting any code from the tracker's address is taken, and a forged reply may
  // win the race: a reply of another code this soon after means one of the two was
  // forged, and the client connects again.
  static constexpr uint64_t kConnectConflictMs = 5000;
  static constexpr uint32_t kMinRelay = 80;
  static constexpr uint32_t kMinChangeIpReply = 42;
  static constexpr uint32_t kRelayAddrs = 5;
  static constexpr int kTokenFailEvent = 4098;
  // Peer-control id passed as the transport's (unused) tag of every send.
  static constexpr uint32_t kSendTag = 0x7d055ffd;

  static const uint32_t kConnectDelays[6];     // by connect attempts, ms
  static const uint32_t kReannounceDelays[6];  // by re-announce index, ms

  enum SelfAddr { SELF_EXTERNAL = 0, SELF_UPNP = 1, SELF_LOCAL = 4 };
  enum State : uint8_t { STATE_IDLE = 0, STATE_CONNECTING = 1, STATE_CONNECTED = 2 };
  enum Kind : uint8_t { KIND_LIVE = 0, KIND_VOD = 1, KIND_CATCHUP = 2 };

  // One entry of the address list: the group it belongs to and the address.
  struct GroupAddr {
    uint16_t group;
    uint16_t port;
    uint32_t ip;
  };

  explicit TrackerBase(uint8_t kind);
  // Cancels the timer if it still runs; sends nothing.
  ~TrackerBase() override;
  TrackerBase(const TrackerBase&) = delete;
  TrackerBase& operator=(const TrackerBase&) = delete;

  int handle_timeout(void* name) override;

  // ---- ITracker ----
  void register_handler(uint32_t typeMask, tracker_msg_fn callback, void* context) override;
  // Asks the tracker to pass this client's addresses to a peer (1005).
  int apply_sdp(uint32_t rangeCC, uint64_t remoteConnectId, unsigned char* chanHash, uint32_t playIdx) override;
  unsigned char* get_token2(uint16_t& length) override;
  int isValidPeer() override;
  // 1 external, 2 UPnP, 0x10 local, combined.
  unsigned char judge_used_addr_type(qz_sock_addr& addr) override;

  // ---- slots with a base body ----
  // The live tracker announces at once when a server group's status changes.
  void updateServerStatus(uint32_t groupId, const unsigned char* hash, uint8_t status) override;
  // The kinds keep their reactor and task and call initializeBase.
  virtual int initialize(qz_select_reactor* reactor, IChanTask* task, const char* addrText);
  // The kinds call start_work.
  virtual void start();
  virtual uint32_t buildSDPAmsg(uint8_t* buffer, uint32_t capacity, uint32_t rangeCC, uint64_t remoteConnectId,
                                const qz_sock_addr* addrs, uint32_t addrCount, const uint8_t* chanHash,
                                uint32_t playIdx);
  // The VOD tracker builds 1013 and sends it with sendMessage.
  virtual void sendResReportMsg();

  // ---- slots of the kinds ----
  // 0 means that no connect is sent yet.
  virtual uint64_t getConnectId() = 0;
  virtual unsigned char* getAccountId(uint16_t* length) = 0;
  // Null only makes logout fail.
  virtual unsigned char* getMsgSendBuf(uint32_t& size) = 0;
  virtual const char* getChannel() = 0;
  virtual ICommBase* getCommCtrl() = 0;
  virtual qz_sock_addr getSelfAddr() = 0;
  // A whole 1001 / 1003 with the connect id, cc and getPkgSeq(); 0 on failure.
  virtual uint32_t buildConectReq(uint8_t* buffer, uint32_t capacity) = 0;
  virtual uint32_t buildAnnouceReq(uint8_t* buffer, uint32_t capacity) = 0;
  virtual void notifyReceverEvent(int code, const char* name, const char* value) = 0;
  virtual void onExternIPChange(qz_sock_addr& addr) = 0;
  // `peers` holds CTrackerMsgHead::AddrChunk items.
  virtual void notify_peers(unsigned char* hash, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) = 0;
  // A relayed peer wants to connect; chanHash is null when the relay had none.
  virtual void notify_SDPRequest(unsigned char* chanHash, uint64_t remoteConnectId, qz_sock_addr* addrs,
                                 uint32_t count, uint32_t rangeCC, const char* account, uint32_t playIdx) = 0;
  // 1004, 1011, 1016 of the kind's own layouts; they come here only from the current group.
  virtual void ProcResponse_Announce(const uint8_t* data, uint32_t length, qz_sock_addr& from) = 0;
  virtual void Proc_AddrNotify(const uint8_t* data, uint32_t length, qz_sock_addr& from) = 0;
  virtual void Proc_AddrNotifyWithExtraHeader(const uint8_t* data, uint32_t length, qz_sock_addr& from) = 0;

  // ---- more slots with a base body ----
  virtual void ProcResponse_ResReport(const uint8_t* data, uint32_t length, qz_sock_addr& from);
  // The current clock; the live tracker answers its channel's start.
  virtual uint64_t getChanStartMs();
  virtual void notifyRequestInfoToPlay();
  virtual void use_previous_tracker_addr(int usePrevious);
  virtual void set_current_tracker_addr_tried(uint32_t group);
  virtual void save_connected_tracker_addr();

  // ---- operations ----
  // 0, or 2 no transport, 3 handler registration refused, 4 timer refused.
  int initializeBase(const char* addrText, int usePrevious);
  void start_work();
  // Once: cancels the timer and logs out.
  void stop_work();
  void reset(const char* addrText);
  void changeNextAddr();
  void sendConnectMsg();
  void sendAnnouceMsg(int flag);
  void sendLogoutMsg();
  void sendChangeIPMsg();
  void sendAddrNotifyResponse();
  // +1, and from 2147483647 back to 1.
  uint32_t getPkgSeq();
  // To every address of the current group; groups of at most two addresses get
  // a second round for every type but 1003 and 1013.
  void sendMessage(const uint8_t* data, uint32_t length, uint32_t type);
  // Groups split by '-', addresses by ','; returns the group count.
  uint32_t parse_ip_groups(const char* text);
  void change_tracker_addr(bool first);
  void update_upnp_addr(const qz_sock_addr& addr);
  int onUpdateLocalIP();
  // The current group's first five addresses as "a.b.c.d:port" joined by ','
  // (shared scratch buffer).
  const char* getTrackerAddr();
  void getChanMetric(CChanMetric& metric);
  const char* getScheduleName() const;

  // The tracker-protocol handler registered on the transport.
  static int msg_callback_tracker(unsigned char* data, int length, qz_sock_addr& from, void* context);
  void proc_msg(const uint8_t* data, uint32_t length, qz_sock_addr& from);
  void dispach_msg(const uint8_t* data, uint32_t length, uint32_t type, qz_sock_addr& from);

  // Process-wide settings (the client context's numbered settings call them).
  static void set_tracker_heart(int ms);
  static void set_tracker_report_res_inteval(int ms);
  static uint32_t tracker_heart();
  static uint32_t tracker_report_res_inteval();

  // ---- read access for the kinds, the metrics and tests ----
  uint8_t kind() const { return m_kind; }
  uint8_t state() const { return m_state; }
  bool stopped() const { return m_stopped != 0; }
  bool initialized() const { return m_initialized != 0; }
  uint32_t cc() const { return m_cc; }
  uint32_t pkgSeq() const { return m_pkgSeq; }
  uint8_t groupCount() const { return m_groupCount; }
  uint8_t currentGroup() const { return m_curGroup; }
  uint8_t connectAttempts() const { return m_connectTimes; }
  uint32_t pendingPeers() const { return m_askPeerNums; }
  int16_t announceCount() const { return m_announceTimes; }
  int32_t troubleSum() const { return m_troubleSum; }
  uint32_t tokenExpiry() const { return m_tokenLimit; }
  const qz_sock_addr& selfAddr(int i) const { return m_selfAddrs[i]; }
  uint32_t currentGroupSize() const { return m_curAddrs.count; }
  const qz_sock_addr* currentGroupAddrs() const { return reinterpret_cast<const qz_sock_addr*>(m_curAddrs.items); }
  uint32_t allAddrCount() const { return m_allAddrs.count; }
  const GroupAddr* allAddrs() const { return reinterpret_cast<const GroupAddr*>(m_allAddrs.items); }
  uint32_t handlerCount() const { return m_handlers.count; }
  // Whether `from` is an address of the current group.
  bool isCurrentGroupAddr(const qz_sock_addr& from) const;
  // Whether a reply's header carries this client's connect id and the stored cc.
  bool isReplyForMe(const uint8_t* data);

 protected:
  struct HandlerEntry {
    uint32_t typeMask;
    tracker_msg_fn callback;
    void* context;
  };

  void ProcResponse_Connect(const uint8_t* data, uint32_t length, qz_sock_addr& from);
  void ProcResponse_ExchangeSDPToB(const uint8_t* data, uint32_t length, qz_sock_addr& from);
  void ProcResponse_ChangeIP(const uint8_t* data, uint32_t length, qz_sock_addr& from);
  // Step 6 of the connect reply: installs the key and checks the token; false
  // (with event 4098) when the token is refused.
  bool installToken2(const uint8_t* pubkey, uint32_t pubLen, const uint8_t* token, uint32_t tokenLen);
  // Entering the connecting state restarts the group and liveness stamps, so
  // a reconnect gets its full time with the group before the next change.
  void enterConnecting();
  void setSelfAddr(int i, const qz_sock_addr& addr) { m_selfAddrs[i] = addr; }
  void addTrouble(int32_t n);
  // Milliseconds since the channel started, saturated to what the field holds.
  uint32_t msSinceChanStart();

  vs_vector m_handlers;  // HandlerEntry
  vs_vector m_curAddrs;  // qz_sock_addr of the group in use
  vs_vector m_allAddrs;  // GroupAddr, in text order
  qz_sock_addr m_selfAddrs[kSelfAddrs];
  uint8_t m_stopped = 0;
  uint8_t m_connectTimes = 0;  // connect attempts since the last group change
  uint8_t m_state = STATE_IDLE;
  uint8_t m_troubleTick = 0;
  int16_t m_firstConnectMs = 0;  // channel start to first connect
  uint16_t m_lastConnectMs = 0;  // channel start to the latest connect
  int16_t m_announceTimes = 0;   // heartbeats since the last announce reply
  uint32_t m_askPeerNums = 0;    // pending peer request, 0 when none
  uint32_t m_reannounceIdx = 0;
  uint32_t m_cc = 0;
  uint64_t m_ccSinceMs = 0;  // qz_clock() when the code was taken
  uint32_t m_pkgSeq = 0;
  CTimeout m_heartStamp;
  CTimeout m_reannounceStamp;
  CTimeout m_groupStamp;
  CTimeout m_aliveStamp;
  CTimeout m_tokenStamp;
  CTimeout m_reportStamp;
  uint32_t m_tokenLimit = 0;  // absolute second; 0 without a token
  int32_t m_troubleSum = 0;
  int32_t m_troubleSlots[6] = {0, 0, 0, 0, 0, 0};
  uint8_t m_curGroup = 0;
  uint8_t m_groupCount = 0;
  uint8_t m_trackerGroupFlag = 0;  // groups chosen at random
  uint16_t m_tokenLen = 0;
  uint8_t m_token[kMaxToken];
  uint16_t m_firstNotifyMs = 0;  // set by the live tracker
  uint8_t m_kind;
  uint8_t m_initialized = 0;
  uint8_t m_timerOn = 0;
  qz_sock_addr m_metricTrAddr[2];

  static std::atomic<uint32_t> s_heartMs;
  static std::atomic<uint32_t> s_reportMs;
};
