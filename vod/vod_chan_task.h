// One VOD channel: one item (a file cut into blocks, or an indexed stream whose segments are
// blocks) named by its 20-byte resource hash. It turns the player's requests into a load
// window of blocks read from the disk cache and a download area handed to its download
// engine, receives the finished downloads, feeds its publisher, keeps the metric record, and
// carries the request-information protocol that the kinds complete. The catch-up, DRM and
// MPT/MPQ kinds override its last ten virtual operations.
//
// Main reactor thread, with its 50 ms timer "VODChanTask"; requests are recorded under the
// engine lock from the host's thread and taken up by the timer. The publisher and its pacer
// call blockDownTs, updateGetCdnDataTime and asy_play_want_ts from the monitor thread: what
// they set is atomic. The metric lock byte is taken by compare-and-set only.
//
// Names on disk come from the 20-byte hashes only (40 upper-case hex digits); values from a
// tracker or a peer that would change the event 8197 text's items are left out of it; the
// token and the CDN address's query never reach a log line.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "runtime/timeout.h"
#include "vod/i_vod_down_task.h"
#include "vod/i_vod_mstorage_task.h"
#include "vod/i_vod_publish_task.h"
#include "vod/vod_down_engine.h"

class IVodP2PEngine;
class IVodTaskCache;
class IVodTaskManager;
class IVodTaskMStore;
class IVodTaskPublisher;
class IVodTaskTracker;
struct ChannelGroupNode;
class qz_select_reactor;

// A rolling one-minute count: a sum and six 10-second slots, the last one current.
struct VodMinuteWindow {
  uint32_t sum = 0;
  uint32_t slots[6] = {0, 0, 0, 0, 0, 0};
  void add(uint32_t n) {
    sum += n;
    slots[5] += n;
  }
  void shift();
};

class CVodChanTask : public IChanTask, public IVodDownTask, public IVodPublishTask, public IVodMStorageTask {
 public:
  static constexpr const char* kTimerName = "VODChanTask";
  static constexpr uint32_t kTickMs = 50;
  static constexpr int64_t kMetricMs = 3000;
  static constexpr int64_t kMetricRetryBackMs = 200;
  static constexpr int64_t kAdvanceMs = 500;
  static constexpr int64_t kAdvanceAfterLoadBackMs = 50;  // the next advance 450 ms after a load
  static constexpr int64_t kWindowSlotMs = 10000;
  static constexpr int64_t kLogMs = 30000;
  static constexpr int64_t kRequestInfoMs = 1000;
  static constexpr int64_t kFallbackMs = 20000;
  static constexpr uint32_t kSwitchMs = 20000;
  static constexpr uint32_t kMinSwitchMs = 5000;
  static constexpr int64_t kShareLifeMs = 30000;
  static constexpr uint32_t kWindow = 10;       // load window, download list and query list
  static constexpr uint32_t kReadyBits = 32;
  static constexpr uint32_t kMsgBufSize = 2048;
  static constexpr uint32_t kLogLineMax = 800;
  static constexpr uint32_t kParamPool = 30720;  // a start text's items (net-disk accounts, sealed texts)
  static constexpr uint32_t kFrontLogMax = 600;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr int kEventRqxInfo = 8197;
  static constexpr int kEventKeyPoint = 8198;

  // `hash` points to the item's 20-byte hash.
  CVodChanTask(const unsigned char* hash, uint32_t chanId, uint32_t blockSize, uint32_t blockCount,
               uint64_t fileSize, uint8_t solution, uint8_t inPlay, uint8_t requestInfo);
  ~CVodChanTask() override;

  // The manager's: 0, or -1 (timer), 4 (download engine), 6 (P2P engine), 7 (memory storage).
  int create(qz_select_reactor* reactor, IVodTaskTracker* tracker);
  void set_manager(IVodTaskManager* manager) { manager_ = manager; }
  // Whether the peer connection may take one more peer: the manager's answer over all its
  // channels; a task without a manager stays under the limit on its own.
  bool checkNewPeer(uint32_t own, uint32_t limit);
  // False without a publisher; else the player's buffered milliseconds.
  bool playerCachedMs(uint32_t& ms);

  // ---- qz_event_handler ----
  int handle_timeout(void* name) override;

  // ---- IChanTask ----
  uint64_t getConnectId() override { return s_connectId; }
  ICommBase* getCommCtrl() override;
  ITracker* getTrackerCtrl() override;
  IResStorage* getStorageCtrl() override;
  IDownEngine* getDownEngine() override { return &downEngine; }
  IP2PEngine* getP2PEngine() override;
  CChanMetric* getLockChanMetric(uint32_t& sequence, uint32_t& count) override;
  void releaseMetric(uint32_t sequence) override;
  int register_reader(ChanReciever* reader) override;
  int pushM3U8(RESIDXINFO_S*, uint32_t) override { return 0; }
  void notifyRecvResult(StorageObject* obj, uint32_t result, uint32_t downTag, uint32_t arg2,
                        uint32_t arg3) override;
  void notifyFailed(uint32_t block, uint32_t result, uint32_t resType) override;
  void release_reader(chan_reader_releaser releaser) override;
  void onUpdateLocalIP() override;
  void onDownEngineFailed() override;
  void onExternIPChange(qz_sock_addr& addr) override;
  void notifyReceverEvent(int code, const char* name, const char* value, uint32_t arg) override;
  int ProcSwitchStream(uint32_t) override { return 0; }
  uint32_t genQelLog(char* buffer, uint32_t size) override;
  void notify_have_data() override {}
  void notify_chan_buffering(int count, int ms) override;
  unsigned char* getMsgSendBuf(uint32_t& size) override;
  qz_sock_addr getSelfAddr() override;
  void force_close() override;
  int isAllTasksFreed() override;
  unsigned char* getAccountId(uint16_t* length) override;
  const char* getUserAccountId(uint16_t* length) override;
  unsigned char* get_system_attr(uint16_t* length) override;
  qz_sock_addr* getLogServerAddr() override;
  void build_logsrv_log() override;
  unsigned char* getReleaseId(uint16_t* length) override;
  unsigned char* getMsId(uint16_t* length) override;
  uint32_t getChannelGroupId() override { return 0; }
  const char* getUrlChannelId() override { return nullptr; }
  void onUpdateResShare(uint32_t n) override;
  int pre_close() override;

  // ---- the ten operations the kinds override ----
  virtual uint8_t getRequestInfoRspFromTracker() { return rqxAnswered; }
  virtual void getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType);
  virtual void addrNotify(ChannelGroupNode* node, const char* attributes);
  virtual int startPlay(const char* item, const char* params);
  virtual void startFromDefaultPmAddr() {}
  virtual void sendRequestInfoToPlay(int flag);
  virtual int isCatchupTask() { return 0; }
  virtual int needWaitNetStorageInfoRsp() { return 0; }
  virtual void requestIndexContent(const unsigned char* hash, uint32_t hashLen, const char* name, uint32_t nameLen,
                                   const char* key, uint32_t keyLen);
  virtual bool needSendNetStorageInfo() { return fromDefaultPm != 0 || m_solutionType == 1; }

  // ---- manager and components ----
  int changePlayState(bool play);
  int changeDownState(uint8_t state);
  bool isDeadShare();
  void onPeerMessage() { lastPeerMsg_.reset(); }
  void close_all_seeder_connections();
  uint32_t getLockCid(unsigned char* out, uint32_t capacity);
  int proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from);
  int proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from);
  int proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from);
  void updateCacheResSharedTimes();
  // Bytes per second since the previous call; 0 when nothing came.
  uint32_t getDownSpeed();
  void sendFrontLog(const char* text);
  // The 20 bytes of the item to play (the play hash of a request-information task).
  bool getPlayChanHash(unsigned char* out);
  const char* get_login_info(uint32_t& length) const;
  const char* get_net_storage_info(uint32_t& length) const;
  int initNetStorageAndResInfo(const char* params);
  // A redirect or a server peer moved the item's CDN address; kept under the play hash.
  void saveNewCdnAddr(const char* address, const char* header) override;
  // From the publisher's monitor thread: handed to the main thread's next tick.
  void updateGetCdnDataTime() override { cdnDataTouched_.store(true); }
  uint32_t getRequestInfoTimeout() const { return uint32_t(kRequestInfoMs); }
  void sendStartFastKeypoints(const char* name, uint64_t ms);
  void check_next_conn_requirement(bool needed);
  // The play hash from a tracker's or peer's text: exactly 40 hex digits, else refused.
  bool setPlayHash(const char* text);
  void setPlayHashBytes(const unsigned char* hash20);
  bool hasPlayHash() const { return hasPlayHash_; }
  // The 40 upper-case hex digits of the play hash (empty without one) and of the item.
  std::string playHashText() const;
  std::string hashText() const;
  // The event 8197 text's items: a value that would add or change items is left empty.
  void addQueryItem(const char* key, const char* value);
  static bool queryValueAcceptable(const char* value);

  static uint64_t getGlobalConnectId() { return s_connectId; }
  static void set_connect_id(uint64_t id) { s_connectId = id; }
  static void set_allow_seeder(uint8_t allow) { s_allow_seeder = allow; }
  static void setDownloadAheadLoadMaxBlockNum(uint32_t n) { s_aheadLimit.store(n); }

  // ---- block requests and scheduling ----
  int request_block_by_offset(uint64_t offset);
  int request_block_by_id_push(uint32_t block);
  int request_block_by_id_pull(uint32_t block);
  int request_isolated_block_by_id(uint32_t block, uint8_t resType);
  int pushRpdPlaylist();
  // From the monitor thread (publisher and pacer).
  void blockDownTs(bool blocked) override;
  void asy_play_want_ts(uint32_t block) override;
  bool isPullMode() override { return requestMethod.load() == 1; }
  // From the memory storage.
  void notify_file_loaded(StorageObject* obj) override;
  void asy_notify_load_failed(uint32_t block) override;
  void addMetricReadBk(uint32_t block, uint32_t waitMs, uint32_t readMs) override;
  uint32_t getBlockSize() override { return blockSize; }
  uint32_t getBlockCount() override { return blockCount; }
  uint64_t getFileSize() override { return fileSize; }
  bool isInLoadRange(uint32_t block) const;
  bool canDownloadImmediately(uint32_t block) override;
  bool isBlockHeld(uint32_t block) override;
  bool isInBackgroundCache() const { return downState >= 2; }
  bool isCanBackgroundDownload();
  int queryBlocksFromPeers(uint32_t first, uint32_t max) override;
  void download_next_blocks(uint32_t first, bool newRequest, uint8_t continuing) override;
  IVodP2PEngine* vodP2PEngine() override { return p2pEngine_.get(); }
  void check_and_request_next_blocks(const char* reason);
  void check_and_request_next_blocks_in_cache();
  // True when every block of the new window is on disk; the first missing one otherwise.
  bool load_next_blocks(uint32_t first, bool newRequest, uint32_t& firstMissing);
  void request_next_blocks_in_cache(uint32_t first);
  // The expected length of block n of an MPT item; 0 for another solution.
  uint32_t mptBlockLength(uint32_t n) const;

  // ---- state (read by the kinds, the components and tests) ----
  uint32_t closed = 0;
  uint8_t downState = 0;
  uint8_t loadFailures = 0;
  std::atomic<uint8_t> downBlocked{0};
  uint32_t readyBits = 0;
  std::atomic<uint32_t> wantedBlock{kNone};
  uint32_t loadStart = kNone, loadEnd = 0;
  uint32_t downStart = kNone, downEnd = 0;
  uint32_t curRequestId = 0;
  uint32_t requestCounter = 0;
  uint32_t blockSize;
  uint32_t blockCount;
  uint64_t fileSize;
  uint64_t pendingOffset = 0;
  int32_t requestDiff = 2147483647;
  uint32_t pendingBlock = kNone;
  uint32_t pendingIsolated = kNone;
  uint8_t isolatedResType = 2;
  uint8_t newArea = 0;
  uint64_t firstRequestMs = 0;
  uint16_t resourceType;  // 4 request-information task, 2 otherwise
  CVodDownEngine downEngine;
  uint32_t recvTotal = 0, loadTotal = 0;
  VodMinuteWindow recvWindow, loadWindow, readWindow, readMsWindow, waitMsWindow;
  std::atomic<uint8_t> requestMethod{0};
  uint8_t useMap = 0;
  uint8_t rqxAnswered = 1;
  uint8_t fromDefaultPm = 0;
  std::string playHost;
  std::string playType;
  uint32_t switchPeriodMs = kSwitchMs;
  uint64_t keyPointMs[4] = {0, 0, 0, 0};
  CTimeout fallbackTimeout;
  CTimeout switchTimeout;

 protected:
  // The parts a task is made of; a test or a later part builds others.
  virtual IVodP2PEngine* createP2PEngine();
  virtual IVodTaskCache* createCache();
  virtual IVodTaskPublisher* createPublisher();
  virtual IVodTaskMStore* createMemStorage();
  IVodTaskCache* cache() { return cache_.get(); }
  IVodTaskPublisher* publisher() { return publisher_.get(); }
  IVodTaskMStore* memStorage() { return memStorage_.get(); }
  IVodTaskTracker* vodTracker() { return tracker_; }
  // Stores an index a kind received (gzip is inflated first) under the play hash; false
  // (nothing stored) when it cannot be.
  bool storeIndex(const unsigned char* data, uint32_t length, uint8_t resType);
  // The common tail of the event 8197 text, then the event itself.
  void finishRqxQuery();
  // The play servers of the address group a kind keeps, as "ph" names them; "" without one.
  virtual std::string heldServerHosts() const { return std::string(); }
  std::string& rqxQuery() { return rqxQuery_; }
  // The kinds' sealed texts replace what the start parameters gave; the peer link hands
  // them to the play server.
  void setLoginInfo(const std::string& text) { loginInfo_ = text; }
  void setNetStorageInfo(const std::string& text) { netStorageInfo_ = text; }
  const std::string& loginInfo() const { return loginInfo_; }
  const std::string& netStorageInfo() const { return netStorageInfo_; }
  // The request tick's stamp: a kind whose request was not sent moves it to ask sooner.
  CTimeout& requestInfoTimer() { return requestInfoTimeout_; }
  // What the metric names the played item by; the metric pass writes it into the VOD block
  // under the metric lock, as the monitor thread reads that block.
  struct PlayMetric {
    std::string hash;  // 40 upper-case hex digits
    std::string ttNum, netDisk;
    uint64_t length = 0;
    uint8_t solution = 0;
  };
  void setPlayMetric(const PlayMetric& m) { playMetric_ = m; }
  // A play-information task makes no cache record: it keeps the answer's play server here, as
  // the record would, for the host's next start.
  struct AnsweredServer {
    bool taken = false;
    uint64_t svrId = 0;
    unsigned char ckSum[16] = {0};
    std::string desc;
  } answeredServer_;

 private:
  int ProcTimer_CheckMetric();
  void takeUpRequests();
  void storeRequestMethod();
  void start_download_by_blockId(uint32_t block, uint32_t requestId);
  void start_download_isolated_by_blockId(uint32_t block, uint8_t resType);
  void setReadyBit(uint32_t block);
  uint32_t readyAmong(uint32_t n) const;
  void shiftWindows();
  void closePublisher();
  const char* getPlayType() const;
  const char* shortName() const { return m_shortName; }

  static uint64_t s_connectId;
  static uint8_t s_allow_seeder;
  static std::atomic<uint32_t> s_aheadLimit;
  static unsigned char s_msgBuf[kMsgBufSize];

  std::unique_ptr<IVodP2PEngine> p2pEngine_;
  std::unique_ptr<IVodTaskMStore> memStorage_;
  std::unique_ptr<IVodTaskCache> cache_;
  std::unique_ptr<IVodTaskPublisher> publisher_;
  IVodTaskTracker* tracker_ = nullptr;
  IVodTaskManager* manager_ = nullptr;
  uint8_t timerOn_ = 0;
  CChanMetric metric_;
  uint32_t metricSeq_ = 0;
  uint32_t metricPasses_ = 0;
  uint32_t cpuHigh_ = 0, cpuLow_ = kNone, memHigh_ = 0, memLow_ = kNone;
  CTimeout metricTimeout_, advanceTimeout_, windowTimeout_, logTimeout_, requestInfoTimeout_;
  CTimeout lastPeerMsg_, loadFailStamp_;
  std::string loginInfo_;
  std::string netStorageInfo_;
  std::string rqxQuery_;
  PlayMetric playMetric_;
  qz_sock_addr selfAddrs_[kChanMetricSelfAddrs] = {};
  qz_sock_addr trAddrs_[kChanMetricTrAddrs] = {};
  unsigned char playHash_[20] = {0};
  bool hasPlayHash_ = false;
  uint64_t speedStampMs_;
  std::atomic<uint64_t> recvBytes_{0};
  std::atomic<bool> cdnDataTouched_{false};
};
