// A VOD channel task made of recording parts, for tests of its block requests, planner,
// timer and results: a disk cache whose held blocks a test sets, a publisher and a memory
// storage that record what the task hands them, a tracker that counts address changes, and
// the rig P2P engine of the download engine's tests (or the real CDN-only engine).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "engine/i_res_storage.h"
#include "tests/vod/support/vod_down_rig.h"
#include "vod/i_vod_task_cache.h"
#include "vod/i_vod_task_mstore.h"
#include "vod/i_vod_task_publisher.h"
#include "vod/i_vod_task_tracker.h"
#include "vod/vod_chan_task.h"

namespace qztest {

// The bytes an object carries.
std::string object_bytes(StorageObject* obj);

class RigCache : public IVodTaskCache {
 public:
  bool hasRecord() override { return record; }
  bool holdsBlock(uint32_t n, const char*) override { return held.count(n) != 0; }
  void raiseRequestedBlock(uint32_t n) override {
    if (requested == 0xFFFFFFFFu || n > requested) requested = n;
  }
  void setRequestedBlock(uint32_t n) override { requested = n; }
  uint32_t requestedBlock() override { return requested; }
  bool setRequestMethod(uint8_t m) override {
    method = m;
    return record;
  }
  bool hasRoom() override { return room; }
  void pushBlock(uint32_t n, const uint8_t* data, uint32_t len) override;
  int saveM3u8(const char* hashText, const char* data, uint32_t len) override;
  char* getM3u8(const char* hashText) override;
  int saveCdnAddr(const char* hashText, const char* addr, const char* header) override;
  bool recordLabels(std::string& tt, std::string& nd) override {
    tt = "tt1";
    nd = "nd1";
    return record;
  }
  bool serverInfo(uint64_t&, std::string&, std::string&) override { return false; }
  void updateShareBlockCount(uint32_t) override {}
  void updateShareBlockTime(uint32_t, uint64_t) override {}
  void getChanMetric(CChanMetric&, bool) override {}
  uint32_t build_logsrv_log(char*, uint32_t) override { return 0; }

  bool record = true;
  bool room = true;
  std::set<uint32_t> held;
  uint32_t requested = 0xFFFFFFFFu;
  uint8_t method = 0xFF;
  std::map<uint32_t, std::string> blocks;  // what pushBlock stored
  std::vector<uint32_t> pushOrder;
  std::map<std::string, std::string> indexes;  // by name
  std::map<std::string, std::string> cdnAddrs;
};

class RigPublisher : public IVodTaskPublisher {
 public:
  struct NewRequest {
    uint32_t block;
    int id;
    int diff;
  };
  int initialize(IChanTask*, uint32_t, uint32_t, uint64_t, uint8_t) override { return 0; }
  int register_reader(ChanReciever*) override { return 1; }
  void release_reader(chan_reader_releaser) override {}
  void pushTs(StorageObject* object, int requestId) override;
  void onNewRequest(uint32_t block, int requestId, int diff) override { newRequests.push_back({block, requestId, diff}); }
  void onContinuousRequest(int requestId) override { continuous.push_back(requestId); }
  void setPlayRange(int range) override { ranges.push_back(range); }
  int pushRpdPlaylist(RPDPlaylistBase* playlist) override;
  void notifyReceverEvent(int code, const char* name, const char* value) override;
  bool canStartNewRound() override { return newRound; }
  uint32_t playerCachedMs() override { return cachedMs; }
  bool hasPendingRequest() override { return pending; }
  int nextBlock() override { return next; }
  void pause() override { ++pauses; }
  void resume() override { ++resumes; }
  void close() override { ++closes; }
  uint32_t genQelLog(char*, uint32_t) override { return 0; }
  uint32_t build_logsrv_log(char*, uint32_t) override { return 0; }
  void onExternIPChange(const qz_sock_addr&, uint16_t) override {}

  bool newRound = true;
  uint32_t cachedMs = 0;
  bool pending = false;
  int next = -1;
  std::vector<NewRequest> newRequests;
  std::vector<int> continuous;
  std::vector<int> ranges;
  std::vector<std::pair<uint32_t, int>> pushes;  // block, request id
  struct Event {
    int code;
    std::string name, value;
  };
  std::vector<Event> events;
  int playlists = 0;
  int pauses = 0, resumes = 0, closes = 0;
};

class RigMStore : public IVodTaskMStore, public IResStorage {
 public:
  int initialize(qz_select_reactor*, CVodChanTask* task) override {
    task_ = task;
    return fail;
  }
  IResStorage* resStorage() override { return this; }
  int loadBlock(uint32_t n) override;
  uint32_t getResNums() override { return resNums; }
  void close(bool) override { ++closes; }
  uint32_t freeMemory() override { return 100; }
  void getChanMetric(CChanMetric&) override {}
  uint32_t build_logsrv_log(char*, uint32_t) override { return 0; }
  int register_handler(uint32_t, storage_notify_fn, void*) override { return 0; }
  StorageObject* object_get(const unsigned char*, uint32_t, uint32_t) override { return nullptr; }
  int notifyMessage(STA_MSG*, storage_notify_fn) override { return 0; }
  int putAndUpdate(StorageObject* obj) override;
  // Reports block n as loaded now (with `data` as its bytes).
  void loaded(uint32_t n, const std::string& data = "x", uint8_t resType = 2);

  int fail = 0;
  uint32_t resNums = 0;
  std::vector<uint32_t> loads;
  std::vector<uint32_t> puts;
  int closes = 0;

 private:
  CVodChanTask* task_ = nullptr;
};

class RigTracker : public IVodTaskTracker {
 public:
  ITracker* tracker() override { return nullptr; }
  ICommBase* getCommCtrl() override { return nullptr; }
  qz_sock_addr getSelfAddr() override { return self; }
  void setLocalAddr(const qz_sock_addr& addr) override { self = addr; }
  uint32_t getTrackerGroupNum() override { return addrs; }
  void changeNextAddr() override { switches.push_back(clockMs()); }
  void onUpdateLocalIP() override {}
  uint64_t getServerTime() override { return 0; }
  void getChanMetric(CChanMetric&) override {}
  static uint64_t clockMs();

  uint32_t addrs = 0;
  qz_sock_addr self{};
  std::vector<uint64_t> switches;
};

// The task with the rig parts; `cdnEngine` builds the real CDN-only engine instead of the rig
// P2P engine. The parts stay the task's; the pointers are for reading.
class RigVodTask : public CVodChanTask {
 public:
  RigVodTask(const unsigned char* hash, uint32_t chanId, uint32_t blockSize, uint32_t blockCount, uint64_t fileSize,
             uint8_t solution, uint8_t requestInfo = 0, bool cdnEngine = false);

  // The kinds' request steps, counted.
  void sendRequestInfoToPlay(int) override { requestsSent.push_back(RigTracker::clockMs()); }
  void startFromDefaultPmAddr() override { fallbacks.push_back(RigTracker::clockMs()); }
  // A kind's answer to an index: stored, then event 8197 with one item.
  void getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) override;

  using CVodChanTask::addQueryItem;
  using CVodChanTask::finishRqxQuery;
  using CVodChanTask::rqxQuery;
  using CVodChanTask::storeIndex;

  RigCache* rigCache = nullptr;
  RigPublisher* rigPublisher = nullptr;
  RigMStore* rigStore = nullptr;
  RigVodP2P* rigP2P = nullptr;
  std::vector<uint64_t> requestsSent;
  std::vector<uint64_t> fallbacks;
  int storeFail = 0;

 protected:
  IVodP2PEngine* createP2PEngine() override;
  IVodTaskCache* createCache() override;
  IVodTaskPublisher* createPublisher() override;
  IVodTaskMStore* createMemStorage() override;

 private:
  bool cdnEngine_;
};

}  // namespace qztest
