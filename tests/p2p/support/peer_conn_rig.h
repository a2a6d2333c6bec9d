// A connection manager with stand-ins for everything around it: a channel
// task, a tracker holding a token, an owning engine that records its
// reports, and a transport that records (and may pass on) every send. Time
// runs on the injected monotonic clock; received datagrams are crafted with
// the peer-control codec or by hand and handed to proc_msg.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/i_chan_task.h"
#include "engine/i_tracker.h"
#include "p2p/peer_conn_base.h"
#include "runtime/select_reactor.h"
#include "tests/p2p/support/fake_chan_task.h"
#include "tests/p2p/support/fake_mono_clock.h"
#include "tests/p2p/support/test_tracker_kind.h"

namespace qztest {

class ConnTracker : public ITracker {
 public:
  struct Sdp {
    uint32_t rangeCC;
    uint64_t peerId;
    uint32_t playIdx;
  };
  ConnTracker();
  int ask_peers(unsigned char*, int count) override;
  void register_handler(uint32_t, tracker_msg_fn, void*) override {}
  int apply_sdp(uint32_t rangeCC, uint64_t peerId, unsigned char*, uint32_t playIdx) override;
  unsigned char* get_token2(uint16_t& length) override;
  int isValidPeer() override { return valid; }
  unsigned char judge_used_addr_type(qz_sock_addr&) override { return ++judged, 0; }
  void updateServerStatus(uint32_t groupId, const unsigned char*, uint8_t status) override;

  std::vector<uint8_t> token;  // 132 bytes by default
  int valid = 1;
  int askResult = 30;
  uint32_t asks = 0;
  uint32_t judged = 0;
  std::vector<Sdp> sdps;
  std::vector<std::pair<uint32_t, uint8_t>> statuses;  // group id, status
};

// The channel task of the rig: the recording fake task with a transport, a send
// buffer, identities and a record of host events.
class ConnTask : public FakeChanTask {
 public:
  struct Event {
    int code;
    std::string name, value;
    uint32_t arg;
  };
  ConnTask(uint64_t connectId, ICommBase* comm, ITracker* tracker);

  ICommBase* getCommCtrl() override { return comm; }
  void notifyReceverEvent(int code, const char* name, const char* value, uint32_t arg) override;
  uint32_t genQelLog(char* buffer, uint32_t size) override;
  unsigned char* getMsgSendBuf(uint32_t& size) override {
    size = sizeof sendBuf;
    return sendBuf;
  }
  qz_sock_addr getSelfAddr() override { return selfAddr; }
  int isAllTasksFreed() override { return 0; }
  unsigned char* getAccountId(uint16_t* length) override;
  const char* getUserAccountId(uint16_t* length) override;
  unsigned char* get_system_attr(uint16_t* length) override;
  unsigned char* getMsId(uint16_t* length) override;

  ICommBase* comm;
  std::string account = "acct-a";
  std::string userAccount = "user-a";
  std::string systemAttr = "tkn-abc";
  std::string statusText;  // the task's part of the diagnostic text
  std::string msid;        // empty: none
  qz_sock_addr selfAddr{2, 41000, 0x0A000001};
  std::vector<Event> events;
  unsigned char sendBuf[2048];
};

class ConnOwner : public IPeerConnOwner {
 public:
  int onCreate(Peer* peer) override;
  void onConnect(Peer* peer) override;
  void onDisconnect(uint64_t connectId) override { lost.push_back(connectId); }
  void onPeerActived(Peer*) override { ++actived; }
  uint32_t getQelMs() override { return qelMs; }
  uint16_t getSendMetricOneMin(uint16_t& times) override {
    times = sendTimes;
    return sendRate;
  }
  uint32_t getQosOneMin(uint8_t& flag, uint32_t& value) override {
    flag = qosFlag;
    value = qosValue;
    return qosValue;
  }
  uint32_t genTransQelLog(char* buf, uint32_t len) override;
  uint32_t genNotifyQelLog(char* buf, uint32_t len) override;
  uint32_t getTransRecords(PeerConnTransRecord* out, uint32_t max) override;
  uint32_t getStreamStatus() override { return streamStatus; }
  void setStreamStatus(uint32_t s) override { streamStatus = s; }

  std::vector<uint64_t> created, connected, lost;
  uint32_t actived = 0;
  uint32_t qelMs = 0, qosValue = 0, streamStatus = 0;
  uint16_t sendTimes = 0, sendRate = 0;
  uint8_t qosFlag = 0;
  std::string transText, notifyText;
  std::vector<PeerConnTransRecord> records;
};

class TestPeerConn : public CPeerConnBase {
 public:
  unsigned char* buildQuickConnectMsg(uint32_t& len, PeerConnect* link) override {
    return baseBuildQuickConnectMsg(len, link, quickFlag);
  }
  uint8_t quickFlag = 3;
  // Takes `token` as verified for Hellos from `from`'s address (no RSA helper here).
  void trustToken(const qz_sock_addr& from, const std::string& token);
  // Which list holds the link of this id ("" when none).
  std::string where(uint64_t connectId);
};

// One channel's connection manager beside its stand-ins, on the fake clock (a
// FakeMonoClock must exist first). `real` (may be null) receives every send the
// recording transport sees.
struct ConnRig {
  ConnRig(FakeMonoClock& clock, uint64_t connectId, ICommBase* real = nullptr);
  ~ConnRig();
  // One timer pass after `ms` more of the clock.
  void pass(uint64_t ms = CPeerConnBase::kTickMs);
  // Passes until `ms` more have gone by.
  void run(uint64_t ms);

  FakeMonoClock& clock_;
  qz_select_reactor reactor;
  RecordingComm comm;
  ConnTracker tracker;
  ConnTask task;
  ConnOwner owner;
  TestPeerConn conn;
};

}  // namespace qztest
