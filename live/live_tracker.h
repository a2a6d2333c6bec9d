// The tracker client of one live channel: the live kind of TrackerBase. It supplies the
// channel's identity to the base, builds Connect (1001) and Announce (1003) with the
// channel's server groups, hands announced peers to the P2P engine, keeps the channel's
// server groups from address notices (1011) and has the transfer part apply the channel's
// own group. A process-wide memory of the last tracker text, the group that answered last
// and the groups that timed out lets the next live channel go straight to a working group.
// A member of the live channel task; main reactor thread only.
//
// Announce answers and address notices are taken only from an address of the current
// group with this client's connect id and the tracker's cc; an answer whose peer groups do
// not parse is dropped whole, so the external address is never read from other bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/tracker_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/bit_set.h"
#include "runtime/vs_vector.h"

class ILiveChanParts;

class CLiveTracker : public TrackerBase {
 public:
  // An announce answer carries at least the two counts and the external address.
  static constexpr uint32_t kMinAnnounceReply = 50;

  CLiveTracker();
  ~CLiveTracker() override;

  // ---- ITracker ----
  // -1 once stopped; otherwise the next tick announces asking for `count` peers.
  int ask_peers(unsigned char* hash, int count) override;
  // The status of the channel's groups with this id; status 1 announces at once.
  void updateServerStatus(uint32_t groupId, const unsigned char* hash, uint8_t status) override;

  // ---- TrackerBase ----
  // The base's initializeBase result (0, or 2, 3, 4). `th` is the channel's tracker text.
  int initialize(qz_select_reactor* reactor, IChanTask* task, const char* th) override;
  void start() override;
  uint64_t getConnectId() override;
  unsigned char* getAccountId(uint16_t* length) override;
  unsigned char* getMsgSendBuf(uint32_t& size) override;
  const char* getChannel() override;
  ICommBase* getCommCtrl() override;
  qz_sock_addr getSelfAddr() override;
  uint32_t buildConectReq(uint8_t* buffer, uint32_t capacity) override;
  uint32_t buildAnnouceReq(uint8_t* buffer, uint32_t capacity) override;
  void notifyReceverEvent(int code, const char* name, const char* value) override;
  void onExternIPChange(qz_sock_addr& addr) override;
  void notify_peers(unsigned char* hash, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) override;
  void notify_SDPRequest(unsigned char* chanHash, uint64_t remoteConnectId, qz_sock_addr* addrs, uint32_t count,
                         uint32_t rangeCC, const char* account, uint32_t playIdx) override;
  void ProcResponse_Announce(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  void Proc_AddrNotify(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  // Live channels take only the plain notice.
  void Proc_AddrNotifyWithExtraHeader(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  uint64_t getChanStartMs() override;
  void use_previous_tracker_addr(int isNew) override;
  void set_current_tracker_addr_tried(uint32_t group) override;
  void save_connected_tracker_addr() override;

  // ---- own operations ----
  // Stops the base (timer cancelled, logout sent); the argument makes no difference.
  void close(bool force);
  // This channel's tracker text ("th"), or null when it had none.
  const char* getTrackerAddr() const { return m_hostText; }
  // True when nothing answered last time and every group of the remembered text timed out.
  bool allPrevTrackerConnectFailed();
  // One server entry per group of the channel's list, for Connect and Announce.
  void getServerAddrInfo(uint32_t& count, std::vector<CTrackerMsgHead::ServerEntry>& list);

  // ---- the process-wide memory (read by tests) ----
  static const char* rememberedTrackerText();
  static uint32_t rememberedAddrCount();
  static uint32_t triedGroupBits();
  static uint32_t triedGroupsSet();
  // Forgets everything (the engine's shut-down; tests).
  static void forgetPrevious();

  // Installed into the tracker manager for kind 0: a live tracker without a task.
  static TrackerBase* create_for_manager(uint32_t kind);

 private:
  ILiveChanParts* parts() const;
  // The addresses of group `group` of the address table.
  void groupAddrs(uint32_t group, std::vector<qz_sock_addr>& out) const;
  void setCurrentGroup(uint32_t group, const qz_sock_addr* addrs, uint32_t count);
  void serverEntries(std::vector<CTrackerMsgHead::ServerEntry>& list);

  IChanTask* m_task = nullptr;
  char* m_hostText = nullptr;  // the channel's own "th"
  uint8_t m_sendBuf[2048];     // used only without a task

  // The "th" text of the last live channel that had one.
  static char* s_trackerAddr;
  // The addresses of the group that answered a Connect last; emptied when used.
  static vs_vector s_connectedTrackerAddrs;
  // One bit per tracker group: set when a connect to it timed out, cleared when it
  // answered; sized by the group count when a new text arrives.
  static CBitSet s_triedTrackerGroups;
};
