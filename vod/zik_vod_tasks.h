// The process-wide manager of the VOD channel tasks in work mode 2: a fixed table of 40
// entries (20 bucket heads, 20 overflow entries) keyed by the item's hash value, the
// channel ids, starts, restarts, stops to sharing, asynchronous closes from its 500 ms
// tick, the eviction of the least valuable stopped item when the table is full, the
// routing of peer datagrams and tracker notices, the "vodInit" settings it keeps, and the
// background-cache list (event 8193).
//
// Host calls come through the VOD facade under the engine lock, which the main reactor
// thread also holds during each of its passes; trackers, tasks and the disk cache call in
// on the main reactor thread. The manager therefore takes no lock of its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/i_chan_task.h"
#include "runtime/event_handler.h"
#include "runtime/qz_mutex.h"
#include "runtime/qz_os.h"
#include "runtime/timeout.h"
#include "vod/i_vod_task_manager.h"
#include "vod/i_vod_tracker_host.h"

class CVodChanTask;
class CVodTaskTrackerLink;
class CVodTracker;
class CVodTrackerRecords;
class IVodTaskTracker;
class qz_select_reactor;

struct VChanListNode {
  uint8_t state;
  uint8_t downState;
  uint8_t cacheType;
  uint8_t prev;
  uint8_t next;
  uint8_t restartRefusals;
  uint32_t hashValue;
  int32_t chanId;
  CVodChanTask* task;
};

// Which task class an item gets: the tracker kind (1 VOD, 2 catch-up) and the solution
// choose it. The default makes the catch-up, DRM or MPT/MPQ kind; tests install their own.
typedef CVodChanTask* (*vod_task_maker)(uint8_t trackerKind, const unsigned char* hash, uint32_t chanId,
                                        uint32_t blockSize, uint32_t blockCount, uint64_t fileSize, uint8_t solution,
                                        uint8_t requestInfo);

class ZIKVodTasks : public qz_event_handler, public IVodTrackerHost, public IVodTaskManager {
 public:
  static constexpr const char* kTimerName = "ZIKChanMng";
  static constexpr uint32_t kTickMs = 500;
  static constexpr uint32_t kListMs = 1000;
  static constexpr uint32_t kEntries = 40;
  static constexpr uint32_t kBuckets = 20;
  static constexpr uint8_t kNoLink = 255;
  static constexpr int32_t kMaxChanId = 0x13FFFFFF;
  static constexpr uint32_t kMaxSequence = 0xFFFFFF;
  static constexpr uint32_t kListEntryBytes = 256;
  static constexpr uint32_t kAttrBuffer = 20480;
  static constexpr uint32_t kMinMasterCheckSec = 600;
  static constexpr int kEventCacheList = 8193;

  enum EntryState : uint8_t { kPlaying = 0, kSharing = 1, kClosing = 2, kClosingClear = 3, kReserved = 254, kFree = 255 };
  enum SwitchState : uint8_t { kSwitchNone = 0, kSwitchRequested = 1, kSwitchCleared = 2, kSwitchReleased = 3 };

  ZIKVodTasks();
  ~ZIKVodTasks() override;
  ZIKVodTasks(const ZIKVodTasks&) = delete;
  ZIKVodTasks& operator=(const ZIKVodTasks&) = delete;

  static void setTaskMaker(vod_task_maker maker);
  static uint8_t switchState();

  // ---- the facade's operations ----
  void open(qz_select_reactor* reactor);
  void close();
  // A channel id > 0; -1 bad parameters; -2 bad hash; 0 creation refused or failed.
  int start_chan(const char* item, const char* params);
  void stop_chan(int chanId, chan_reader_releaser releaser);
  CVodChanTask* get_chan(int chanId);
  void update_chan(int chanId, const char* attributes);
  int change_chan_state(const char* hashText, int downState, int cacheType);
  void notify_chan_buffering(int chanId, int count, int ms);
  int request_chan_data(int chanId, uint64_t offset);
  int request_chan_block(int chanId, uint32_t block, int method);
  int request_chan_isolated_block(int chanId, uint32_t block, uint8_t resType);
  // Runs `use` on the channel's task (any state); -1 when there is none.
  template <typename F>
  int with_chan(int chanId, F use) {
    CVodChanTask* t = get_chan(chanId);
    return t != nullptr ? use(t) : -1;
  }
  char* getLocalChannels();
  int saveM3u8(const char* hashText, const char* text, int length);
  char* getM3u8(const char* hashText);
  int isBlockCached(int chanId, uint32_t block);
  void sendFrontLog(int chanId, const char* text);
  int getDownSpeed(int chanId);
  void onUpdateLocalIP() { m_localIpChanged = 1; }
  void enterForeground() {}
  void enterBackground() {}
  void lock() {}
  void unlock() {}
  bool lock_try(const char*, int) { return true; }

  // ---- "vodInit" ----
  void parse_init_params(const char* text);
  void update_config(int id, const char* value);

  // ---- qz_event_handler ----
  int handle_timeout(void* name) override;

  // ---- IVodTrackerHost ----
  void proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) override;
  void proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) override;
  void proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) override;
  void notify_peers(unsigned char* hash, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) override;
  void notify_SDPRequest(unsigned char* hash, uint64_t remoteConnectId, qz_sock_addr* addrs, uint32_t count,
                         uint32_t rangeCC, const char* account, uint32_t playIdx, uint8_t kind) override;
  void addrNotify(Qz_List<ChannelGroupNode>& list) override;
  void clear_chan(const unsigned char* hash) override;
  void requestInfoToPlay(const unsigned char* hash) override;
  void notifyReceverEvent(int code, const char* name, const char* value) override;
  void onExternIPChange(qz_sock_addr& addr) override;
  uint32_t getPlayingChanLockCid(uint64_t* ids, uint32_t capacity) override;
  uint32_t getCommPeerTotal() override { return m_peerTotal; }
  uint64_t getGlobalConnectId() override;
  unsigned char* getAccountId(uint16_t* length) override;
  const char* getTrackerToken() override { return m_token.empty() ? nullptr : m_token.c_str(); }
  unsigned char* getMsgSendBufS(uint32_t&) override { return nullptr; }

  // ---- IVodTaskManager ----
  bool isLeaving() override { return switchState() > kSwitchRequested; }
  void clearUnexcepedTask(IChanTask* task) override;
  const char* getUserAccountId(uint16_t* length) override;
  unsigned char* getSystemAttr(uint16_t* length) override;
  qz_sock_addr* getLogServerAddr() override { return m_hasLogServer ? &m_logServer : nullptr; }
  void getChanMetric(CChanMetric& metric) override;
  uint32_t foregroundCount() override { return m_foreground; }
  uint32_t peerTotal() override { return m_peerTotal; }

  // whether a VOD peer connection may take one more peer
  bool checkNewPeer(uint32_t own, uint32_t limit, bool inPlay) override;

  // ---- read access (tests, metric) ----
  const VChanListNode& entry(uint32_t index) const { return m_table[index]; }
  CVodChanTask* currentTask() const { return m_current; }
  CVodChanTask* closingTask() const { return m_closing; }
  uint32_t unmatched(int which) const { return m_unmatched[which & 3]; }
  uint32_t taskCount() const;
  static uint32_t hashValueOf(const unsigned char* hash);
  // The entry index holding the hash, or kNoLink.
  uint8_t find_node_by_hash(uint32_t hashValue, const unsigned char* hash) const;
  uint8_t get_chan_list_node_byid(int32_t chanId) const;
  void setSequence(uint32_t s) { m_sequence = s; }
  const std::string& vodTrackerAddr() const { return m_th; }
  bool vodTrackerStarted() const { return m_thStarted; }
  uint32_t masterCheckSec() const { return m_masterCheckSec; }

 private:
  uint8_t insert_node_to_hash_table(uint32_t hashValue);
  void delete_node_from_hash_talbe(uint8_t index);
  void free_node(uint8_t index);
  // The entry of the new task, or kNoLink.
  uint8_t create_chan(const unsigned char* hash, uint32_t hashValue, uint32_t blockCount, uint32_t blockSize,
                      uint64_t fileSize, bool createResource, const char* titleNumber, const char* netDiskLabel,
                      uint8_t solution, uint8_t requestInfo, uint8_t trackerKind, bool mayEvict = true);
  bool evict_one();
  CVodChanTask* get_or_create_chan_from_local(const unsigned char* hash, uint8_t trackerKind);
  CVodChanTask* task_by_play_index(uint32_t playIdx, bool makeCurrent);
  void route_ptp(unsigned char* data, int length, qz_sock_addr& from,
                 int (CVodChanTask::*handle)(unsigned char*, int, qz_sock_addr&), int counter);
  void switch_fstorage_state(const unsigned char* hash, uint8_t state);
  static uint8_t closed_state(const CVodChanTask* t, uint8_t state);
  // One close step; true once the task is closed.
  bool close_step(CVodChanTask* task);
  void free_task(uint8_t index, uint8_t state);
  void clear_all_res();
  // Force-closes and frees every task of the table; whether `caller` was among them.
  bool free_all_tasks(const char* line, IChanTask* caller);
  void tracker_upkeep(bool onStart, uint8_t requestInfo);
  void check_message();
  IVodTaskTracker* tracker_link(uint8_t kind);
  CVodTracker* tracker_of(uint8_t kind);

  VChanListNode m_table[kEntries];
  uint32_t m_sequence = 1;
  CVodChanTask* m_current = nullptr;
  CVodChanTask* m_closing = nullptr;
  uint8_t m_closeMode = 2;
  uint8_t m_localIpChanged = 0;
  uint8_t m_foreground = 0;
  uint32_t m_peerTotal = 0;
  std::string m_aid, m_psn, m_token;
  std::string m_th, m_cuth;
  bool m_thStarted = false, m_cuthStarted = false;
  bool m_trackerInit[3] = {false, false, false};
  qz_sock_addr m_logServer{};
  bool m_hasLogServer = false;
  uint32_t m_masterCheckSec = 3600;
  CTimeout m_listTimeout, m_vodCheck, m_cuCheck;
  uint32_t m_unmatched[4] = {0, 0, 0, 0};
  bool m_scheduled = false;
  std::unique_ptr<CVodTrackerRecords> m_records;
  std::unique_ptr<CVodTaskTrackerLink> m_links[3];
  qz_mutex m_mutex;
};
