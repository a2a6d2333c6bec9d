// A small live channel task for the tests of the live components before the real one
// exists: it implements IChanTask and the live parts, holds whatever components a test
// plugs in, and records what the components report to it (events, external addresses,
// results). A recording P2P engine and a recording transfer part stand in for the peer
// side where a test needs only to see what reaches it. Main reactor thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/i_chan_task.h"
#include "engine/i_p2p_engine.h"
#include "live/i_live_chan_parts.h"
#include "p2p/peer_trans_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/qz_os.h"

namespace qztest {

// Lower-case hexadecimal of the bytes (as the test tracker logs them).
std::string hex_text(const std::string& bytes);

class LiveTestTask : public IChanTask, public ILiveChanParts {
 public:
  struct Event {
    int code;
    std::string name;
    std::string value;
  };
  struct Failure {
    uint32_t tsIdx, err, resType;
  };
  // A good download result as the task heard of it.
  struct Stored {
    uint32_t tsIdx, duration;
    uint8_t resType, source;
    std::string data;
  };

  // The channel hash is the SHA-1 of `key`, as the live manager makes it.
  LiveTestTask(const std::string& key, uint32_t chanId);
  ~LiveTestTask() override;

  // ---- plugged-in parts ----
  ICommBase* comm = nullptr;
  IP2PEngine* engine = nullptr;
  IResStorage* storage = nullptr;
  IDownEngine* downEngine = nullptr;
  ITracker* trackerIf = nullptr;
  CLiveTracker* tracker = nullptr;
  CPeerTransBase* trans = nullptr;

  // ---- identity ----
  std::string tkn = "tkn=T0K&aid=ab12";  // the system attribute sent in Connect
  std::string account = "ab12";
  std::string releaseId = "r1";
  std::string urlChannelId = "c1";
  std::string msId;
  uint32_t cgid = 7;
  qz_sock_addr self{2, 0, 0x7F000001};

  // ---- records ----
  std::vector<Event> events;
  std::vector<qz_sock_addr> externChanges;
  std::vector<Failure> failures;
  std::vector<Stored> stored;
  uint32_t haveData = 0;

  // ---- ILiveChanParts ----
  Qz_List<ChannelGroupNode>& channelGroups() override { return groups_; }
  CLiveTracker* liveTracker() override { return tracker; }
  CPeerTransBase* liveTrans() override { return trans; }
  uint32_t startTsOffset() override;

  // ---- IChanTask ----
  ICommBase* getCommCtrl() override { return comm; }
  ITracker* getTrackerCtrl() override;
  IResStorage* getStorageCtrl() override { return storage; }
  IDownEngine* getDownEngine() override { return downEngine; }
  IP2PEngine* getP2PEngine() override { return engine; }
  CChanMetric* getLockChanMetric(uint32_t&, uint32_t&) override { return nullptr; }
  void releaseMetric(uint32_t) override {}
  int register_reader(ChanReciever*) override { return 0; }
  int pushM3U8(RESIDXINFO_S*, uint32_t) override { return 0; }
  // Recorded; the download engine hears the result and the storage keeps a good one, when set.
  void notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t tag, uint32_t, uint32_t) override;
  void notifyFailed(uint32_t id, uint32_t err, uint32_t resType) override { failures.push_back({id, err, resType}); }
  void release_reader(chan_reader_releaser) override {}
  void onUpdateLocalIP() override {}
  void onDownEngineFailed() override {}
  void onExternIPChange(qz_sock_addr& addr) override { externChanges.push_back(addr); }
  void notifyReceverEvent(int code, const char* name, const char* value, uint32_t) override;
  int ProcSwitchStream(uint32_t) override { return 0; }
  uint32_t genQelLog(char*, uint32_t) override { return 0; }
  void notify_have_data() override { ++haveData; }
  void notify_chan_buffering(int, int) override {}
  unsigned char* getMsgSendBuf(uint32_t& size) override {
    size = sizeof sendBuf_;
    return sendBuf_;
  }
  qz_sock_addr getSelfAddr() override { return self; }
  void force_close() override {}
  int isAllTasksFreed() override { return 1; }
  unsigned char* getAccountId(uint16_t* length) override;
  const char* getUserAccountId(uint16_t* length) override;
  unsigned char* get_system_attr(uint16_t* length) override;
  qz_sock_addr* getLogServerAddr() override { return nullptr; }
  void build_logsrv_log() override {}
  unsigned char* getReleaseId(uint16_t* length) override;
  unsigned char* getMsId(uint16_t* length) override;
  uint32_t getChannelGroupId() override { return cgid; }
  const char* getUrlChannelId() override { return urlChannelId.empty() ? nullptr : urlChannelId.c_str(); }
  void onUpdateResShare(uint32_t) override {}
  int pre_close() override { return 9; }

 private:
  Qz_List<ChannelGroupNode> groups_;
  uint8_t sendBuf_[2048];
};

// What reached the P2P engine from the tracker client.
class RecordingEngine : public IP2PEngine {
 public:
  struct Sdp {
    uint64_t peerId;
    std::vector<qz_sock_addr> addrs;
    uint32_t rangeCC;
    std::string account;
    uint32_t playIdx;
  };
  int selectPeer(uint32_t, uint32_t, unsigned char*, Peer**, unsigned int*, uint32_t&, uint32_t) override { return 0; }
  int startDownloadFile(StorageObject*, Peer**, uint32_t, uint32_t, uint32_t, uint32_t) override { return 0; }
  void cancelDownloadFile(const void*) override {}
  void notify_peers(vs_vector& peers, uint32_t peerCount, uint32_t seederCount) override;
  void notify_SDPRequest(uint64_t peerId, qz_sock_addr* addrs, uint32_t count, uint32_t rangeCC, const char* account,
                         uint32_t playIdx) override;
  int PreClose() override { return 1; }
  int getDownNums(unsigned int*, unsigned char) override { return 0; }
  uint16_t getCommPeerNums() override { return 0; }

  uint32_t notifyCalls = 0;
  uint32_t lastPeerCount = 0, lastSeederCount = 0;
  std::vector<CTrackerMsgHead::AddrChunk> chunks;
  std::vector<Sdp> sdps;
};

// A transfer part that only records the address notices it is asked to apply.
class RecordingTrans : public CPeerTransBase {
 public:
  struct Notice {
    uint8_t type;
    uint32_t value;
    std::string tail;  // 16 bytes
    std::string desc;
  };
  CPTPClient* getClient() override { return nullptr; }
  CPTPServer* getServer() override { return nullptr; }
  void addrNotify(ChannelGroupNode* node) override;
  std::vector<Notice> notices;
};

}  // namespace qztest
