// A channel task and a tracker client that only record what the p2p components ask of
// them, for tests of components that run on the main thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "engine/i_chan_task.h"
#include "engine/i_tracker.h"

namespace qztest {

class FakeTracker : public ITracker {
 public:
  struct Status {
    uint32_t groupId;
    // Empty when the caller passed a null hash.
    std::string hash;  // 20 bytes
    uint8_t status;
  };
  int ask_peers(unsigned char*, int) override { return 0; }
  void register_handler(uint32_t, tracker_msg_fn, void*) override {}
  int apply_sdp(uint32_t, uint64_t, unsigned char*, uint32_t) override { return 0; }
  unsigned char* get_token2(uint16_t& length) override {
    length = 0;
    return nullptr;
  }
  int isValidPeer() override { return 0; }
  unsigned char judge_used_addr_type(qz_sock_addr&) override { return 0; }
  void updateServerStatus(uint32_t groupId, const unsigned char* hash, uint8_t status) override;

  std::vector<Status> statuses() const;

 private:
  // Mutable so that the const reader can lock it.
  mutable std::mutex mu_;
  std::vector<Status> statuses_;
};

// The public fields are plain data outside the mutex, so set them before other threads use the
// task. The recorded results and the counter are guarded.
class FakeChanTask : public IChanTask {
 public:
  // A finished download as the task heard of it.
  struct Result {
    // Taken from the object's tsIdx in notifyRecvResult, or from the id given to notifyFailed.
    uint32_t block;
    bool ok;
    uint32_t code;      // notifyFailed's code (0 for a good one)
    uint8_t resType;
    // This and the fields below stay zero or empty for a notifyFailed entry, which carries no
    // object to copy from.
    uint8_t source;
    uint8_t flag;
    uint32_t duration;
    std::string resHash;  // 20 bytes
    std::string data;
  };

  FakeChanTask(const unsigned char* hash, uint32_t chanId);

  // Identity the URLs are built from.
  std::string releaseId = "rel";
  // Handed out through c_str(), so a pointer a component keeps is good until this string is
  // changed or destroyed.
  std::string urlChannelId = "chan";
  uint32_t groupId = 7;
  // Not owned: the tracker must outlive its use by the component under test. While null,
  // getTrackerCtrl() returns null as well.
  ITracker* tracker = nullptr;

  std::vector<Result> results() const;
  void clearResults();
  uint32_t haveDataCalls() const;

  // Of the controllers, the tracker alone can be supplied; a component that needs one of the
  // others cannot run on this fake.
  ICommBase* getCommCtrl() override { return nullptr; }
  ITracker* getTrackerCtrl() override { return tracker; }
  IResStorage* getStorageCtrl() override { return nullptr; }
  IDownEngine* getDownEngine() override { return nullptr; }
  IP2PEngine* getP2PEngine() override { return nullptr; }
  // Leaves both reference arguments untouched, so callers must go by the null result.
  CChanMetric* getLockChanMetric(uint32_t&, uint32_t&) override { return nullptr; }
  void releaseMetric(uint32_t) override {}
  int register_reader(ChanReciever*) override { return 0; }
  int pushM3U8(RESIDXINFO_S*, uint32_t) override { return 0; }
  // The three trailing arguments are dropped; a test sees the object's fields and the failure
  // code.
  void notifyRecvResult(StorageObject* obj, uint32_t failed, uint32_t arg1, uint32_t arg2, uint32_t arg3) override;
  void notifyFailed(uint32_t id, uint32_t arg, uint32_t resType) override;
  void release_reader(chan_reader_releaser) override {}
  void onUpdateLocalIP() override {}
  void onDownEngineFailed() override {}
  void onExternIPChange(qz_sock_addr&) override {}
  void notifyReceverEvent(int, const char*, const char*, uint32_t) override {}
  int ProcSwitchStream(uint32_t) override { return 0; }
  uint32_t genQelLog(char*, uint32_t) override { return 0; }
  void notify_have_data() override;
  void notify_chan_buffering(int, int) override {}
  // Reports a zero size along with the null buffer, so there is no room to build a message in.
  unsigned char* getMsgSendBuf(uint32_t& size) override {
    size = 0;
    return nullptr;
  }
  qz_sock_addr getSelfAddr() override;
  void force_close() override {}
  int isAllTasksFreed() override { return 1; }
  unsigned char* getAccountId(uint16_t* length) override;
  const char* getUserAccountId(uint16_t* length) override;
  unsigned char* get_system_attr(uint16_t* length) override;
  qz_sock_addr* getLogServerAddr() override { return nullptr; }
  void build_logsrv_log() override {}
  unsigned char* getReleaseId(uint16_t* length) override;
  unsigned char* getMsId(uint16_t* length) override;
  uint32_t getChannelGroupId() override { return groupId; }
  const char* getUrlChannelId() override { return urlChannelId.c_str(); }
  void onUpdateResShare(uint32_t) override {}
  int pre_close() override { return 9; }

 private:
  // Guards results_ and haveData_, which callbacks may change while a test thread reads them.
  mutable std::mutex mu_;
  std::vector<Result> results_;
  uint32_t haveData_ = 0;
};

}  // namespace qztest
