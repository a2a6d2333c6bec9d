// A channel task whose every slot answers nothing, for tests of the base and of the
// components that hold a task; a test derives and overrides the slots it needs.
#pragma once

#include "engine/i_chan_task.h"
#include "runtime/qz_os.h"

namespace qztest {

// Makes the interface concrete, and inherits its constructors so that a derived test task can pass
// the base arguments straight through.
class StubChanTask : public IChanTask {
 public:
  using IChanTask::IChanTask;
  ICommBase* getCommCtrl() override { return nullptr; }
  ITracker* getTrackerCtrl() override { return nullptr; }
  IResStorage* getStorageCtrl() override { return nullptr; }
  IDownEngine* getDownEngine() override { return nullptr; }
  IP2PEngine* getP2PEngine() override { return nullptr; }
  // Leaves both reference arguments unwritten, so a caller must check the returned pointer before
  // it uses them.
  CChanMetric* getLockChanMetric(uint32_t&, uint32_t&) override { return nullptr; }
  void releaseMetric(uint32_t) override {}
  int register_reader(ChanReciever*) override { return 0; }
  int pushM3U8(RESIDXINFO_S*, uint32_t) override { return 0; }
  void notifyRecvResult(StorageObject*, uint32_t, uint32_t, uint32_t, uint32_t) override {}
  void notifyFailed(uint32_t, uint32_t, uint32_t) override {}
  void release_reader(chan_reader_releaser) override {}
  void onUpdateLocalIP() override {}
  void onDownEngineFailed() override {}
  void onExternIPChange(qz_sock_addr&) override {}
  void notifyReceverEvent(int, const char*, const char*, uint32_t) override {}
  int ProcSwitchStream(uint32_t) override { return 0; }
  uint32_t genQelLog(char*, uint32_t) override { return 0; }
  void notify_have_data() override {}
  void notify_chan_buffering(int, int) override {}
  unsigned char* getMsgSendBuf(uint32_t& size) override {
    // The size is cleared along with the null buffer, so a caller that looks at the size alone
    // also sees nothing to send.
    size = 0;
    return nullptr;
  }
  qz_sock_addr getSelfAddr() override { return qz_sock_addr{}; }
  void force_close() override {}
  // Code that waits for a non-zero answer would wait forever unless the test overrides this.
  int isAllTasksFreed() override { return 0; }
  // The length is written without a check, here and in the similar getters below, so the pointer
  // must not be null.
  unsigned char* getAccountId(uint16_t* length) override {
    *length = 0;
    return nullptr;
  }
  const char* getUserAccountId(uint16_t* length) override {
    *length = 0;
    // An empty literal rather than null, so it can be used as a C string, but it must not be
    // modified or freed.
    return "";
  }
  unsigned char* get_system_attr(uint16_t* length) override {
    *length = 0;
    return nullptr;
  }
  qz_sock_addr* getLogServerAddr() override { return nullptr; }
  void build_logsrv_log() override {}
  unsigned char* getReleaseId(uint16_t* length) override {
    *length = 0;
    return nullptr;
  }
  unsigned char* getMsId(uint16_t* length) override {
    *length = 0;
    return nullptr;
  }
  uint32_t getChannelGroupId() override { return 0; }
  const char* getUrlChannelId() override { return ""; }
  void onUpdateResShare(uint32_t) override {}
  // The one numeric answer in this stub that is not zero.
  int pre_close() override { return 9; }
};

}  // namespace qztest
