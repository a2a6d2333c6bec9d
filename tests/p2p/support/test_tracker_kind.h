// A minimal tracker kind for the tests: live-layout connect and announce
// built with the tracker codec, announce replies and notices handled as the
// channel kinds are expected to, and everything the base hands up recorded.
// RecordingComm passes sends through to a real transport and notes each one
// with the clock, so timelines can be read tick by tick.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/i_comm_base.h"
#include "p2p/tracker_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/qz_os.h"

namespace qztest {

class RecordingComm : public ICommBase {
 public:
  struct Sent {
    uint64_t clock;  // qz_clock() at the send
    uint32_t msgId;
    qz_sock_addr to;
    std::vector<uint8_t> data;
    bool qel;  // on the server-peer socket
  };
  explicit RecordingComm(ICommBase* real) : real_(real) {}

  int sendmsg_to(const unsigned char* data, int length, qz_sock_addr* to, uint32_t tag, uint32_t msgId, bool second,
                 bool flag) override;
  int sendmsg_to_adds(const unsigned char* data, int length, qz_sock_addr* to, int count, int times, uint32_t tag,
                      uint32_t msgId, bool second, bool flag) override;
  int register_handle(uint32_t protocolId, comm_msg_fn callback, void* context) override;
  int change_qel_port() override {
    ++qelPortChanges;
    return real_ ? real_->change_qel_port() : qelPortChanges;
  }
  uint16_t get_socket_port() override { return real_ ? real_->get_socket_port() : 0; }

  std::vector<Sent> sent;
  int qelPortChanges = 0;
  // Sends of `msgId` (0: all) made at clock `clock`.
  size_t count_at(uint64_t clock, uint32_t msgId) const;
  size_t count(uint32_t msgId) const;

 private:
  ICommBase* real_;
};

class TestTrackerKind : public TrackerBase {
 public:
  struct Event {
    int code;
    std::string name;
  };
  struct Relay {
    uint64_t remoteConnectId;
    std::vector<qz_sock_addr> addrs;
    uint32_t rangeCC;
    std::string account;
    std::string chanHash;  // 20 raw bytes, empty when absent
    uint32_t playIdx;
  };

  TestTrackerKind(uint8_t kind, ICommBase* comm, uint64_t connectId);
  ~TestTrackerKind() override;

  // ---- ITracker ----
  int ask_peers(unsigned char* hash, int count) override;

  int initialize(qz_select_reactor* reactor, IChanTask* task, const char* addrText) override;
  void start() override { start_work(); }

  uint64_t getConnectId() override { return connectId; }
  unsigned char* getAccountId(uint16_t* length) override;
  unsigned char* getMsgSendBuf(uint32_t& size) override;
  const char* getChannel() override { return "trtest"; }
  ICommBase* getCommCtrl() override { return comm_; }
  qz_sock_addr getSelfAddr() override { return localAddr; }
  uint32_t buildConectReq(uint8_t* buffer, uint32_t capacity) override;
  uint32_t buildAnnouceReq(uint8_t* buffer, uint32_t capacity) override;
  void notifyReceverEvent(int code, const char* name, const char* value) override;
  void onExternIPChange(qz_sock_addr& addr) override { externChanges.push_back(addr); }
  void notify_peers(unsigned char* hash, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) override;
  void notify_SDPRequest(unsigned char* chanHash, uint64_t remoteConnectId, qz_sock_addr* addrs, uint32_t count,
                         uint32_t rangeCC, const char* account, uint32_t playIdx) override;
  void ProcResponse_Announce(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  void Proc_AddrNotify(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  void Proc_AddrNotifyWithExtraHeader(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  void ProcResponse_ResReport(const uint8_t* data, uint32_t length, qz_sock_addr& from) override;
  void notifyRequestInfoToPlay() override { ++requestInfoCalls; }
  void save_connected_tracker_addr() override { ++savedConnected; }
  void set_current_tracker_addr_tried(uint32_t group) override { triedGroups.push_back(group); }

  uint64_t connectId;
  qz_sock_addr localAddr{2, 0, 0};
  std::string account = "acct-7";
  uint8_t chanHash[20];
  std::vector<Event> events;
  std::vector<qz_sock_addr> externChanges;
  std::vector<CTrackerMsgHead::AddrChunk> peers;
  uint32_t notifyPeersCalls = 0;
  std::vector<Relay> relays;
  uint32_t announceReplies = 0;
  uint32_t notices = 0;         // 1011 handed up
  uint32_t noticeGroups = 0;    // groups in the last one
  uint32_t extraNotices = 0;    // 1016 handed up
  uint32_t resReports = 0;      // 1014 accepted
  uint32_t requestInfoCalls = 0;
  uint32_t savedConnected = 0;
  std::vector<uint32_t> triedGroups;

 private:
  ICommBase* comm_;
  uint8_t sendBuf_[2048];
};

}  // namespace qztest
