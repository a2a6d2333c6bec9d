// The process-wide VOD disk cache: one record per cached item, the start-up analysis of the
// cache directory, block and record writes as jobs on the comm thread, the space rules and
// the eviction of the least valuable item, and the cache's figures for metrics and logs.
//
// The VOD manager creates it (instance) and deletes it (qz_singleton::destroy) when VOD
// mode ends; tasks, memory storages, peer notify and trackers call it on the main reactor
// thread. Records, the list and the counters are shared with the comm thread's jobs and
// guarded by one lock: a caller that keeps a record pointer from get_resource or
// get_resources reads or writes its fields only while holding lock() (std::lock_guard
// works), and never past the main-thread call that removes the item. Jobs carry hashes,
// never records, and do nothing once the cache they were queued by is gone.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/qz_singleton.h"
#include "runtime/timeout.h"
#include "vod/mfile_res_node.h"

class CChanMetric;
class qz_select_reactor;

class CVodFileStorage : public qz_event_handler {
 public:
  static constexpr uint32_t kPathSize = 256;
  static constexpr uint32_t kMaxRootLen = 164;
  static constexpr uint32_t kSizePeriodMs = 5000;
  static constexpr uint32_t kLogPeriodMs = 600000;
  static constexpr uint32_t kWindowPeriodMs = 10000;
  static constexpr uint32_t kTimerMs = 100;
  static constexpr uint32_t kEvictCount = 20;        // resources that force an eviction
  static constexpr uint32_t kCloseKeepBlocks = 20;   // an automatic item closed with fewer goes
  static constexpr uint32_t kFloorMib = 10;          // no block is written with this little free
  static constexpr uint32_t kDefaultMinFree = 50;
  static constexpr uint16_t kDefaultCatchUpDays = 7;
  static constexpr uint32_t kDefaultPreload = 20;
  static constexpr uint32_t kDefaultAllowedMib = 1024;
  static constexpr uint32_t kUserValue = 10000000;  // store value of a user-cached item
  static constexpr uint32_t kEntryBytes = 256;       // room per item of packetAllResource

  // Results of a block-write job.
  enum SaveResult : uint32_t {
    kSaved = 0,
    kNoJob = 1,
    kNoResource = 2,
    kAutoFull = 3,
    kUserFull = 4,
    kWrongCacheType = 5,
    kDiskFloor = 6,  // also: no root
    kShortWrite = 7,
    kResourceGone = 8,
    kOpenFailed = 9,
  };

  // Size probes in MiB; tests install their own, null restores the system's
  // (CSystemResourceUtils).
  struct SizeProbe {
    uint32_t (*total)();                      // file system of the work path
    uint32_t (*available)();
    uint32_t (*workUsed)();                   // bytes under the work path
    uint32_t (*usedForPath)(const char* dir);  // bytes under one directory
  };
  static void setSizeProbe(const SizeProbe* probe);

  // Where events 8194/8195 go: the VOD manager installs its notifyReceverEvent.
  typedef void (*event_sink_fn)(int code, const char* name, const char* value);
  static void setEventSink(event_sink_fn sink);

  CVodFileStorage();
  ~CVodFileStorage() override;
  CVodFileStorage(const CVodFileStorage&) = delete;
  CVodFileStorage& operator=(const CVodFileStorage&) = delete;

  static CVodFileStorage* instance() { return qz_singleton<CVodFileStorage>::instance(); }

  // ---- configuration ----
  // Stores root (with "/" appended) as the process-wide root and creates the directory;
  // 1 when it exists. A root longer than kMaxRootLen characters, or empty, is refused (0).
  int set_dir_root(const char* root);
  void set_max_storage_size_percent(uint8_t percent);
  void set_min_free_storage_size(uint32_t mib);  // 0 gives 50
  void setCatchUpExpiredDays(uint16_t days);     // 0 gives 7
  static void setPreloadMaxBlockNum(uint32_t count);
  static uint32_t getPreloadMaxBlockNum();

  // ---- life ----
  // 1 when the analysis was queued and the timer runs; 0 without a root or a timer.
  int start_work(qz_select_reactor* reactor);
  void close();
  int handle_timeout(void* name) override;

  // ---- resources ----
  MFileResNode* get_resource(const uint8_t* hash);
  // Up to max records in list order: VOD type 2 with withRequestItems, type 0 for kind 1,
  // type 1 for kind 2. 0 before the analysis finished.
  uint32_t get_resources(MFileResNode** out, uint32_t max, uint32_t kind, bool withRequestItems);
  // The existing record, or a new one in state 0 at the front of the list (its directory
  // made). ttNum and netDisk may point into a query string: copying stops at "&".
  MFileResNode* create_resource(const uint8_t* hash, uint32_t blockCount, uint32_t blockSize, uint64_t totalLen,
                                const char* ttNum, const char* netDisk, uint8_t solution);
  int create_resource_dir(const uint8_t* hash);
  // 1 when the item stays, 0 when it is unknown or was removed.
  int change_resource_state(const uint8_t* hash, uint8_t state);
  void remove_chan_node_and_data(const uint8_t* hash);
  void removeAllResourcesUserCached();
  void setServerInfo(const uint8_t* hash, const uint8_t* mediaId, uint64_t svrId, const uint8_t* ckSum,
                     uint32_t value, uint32_t status, const char* desc);
  void updateShareBlockCount(const uint8_t* hash, uint32_t count);
  void updateShareBlockTime(const uint8_t* hash, uint32_t times, uint64_t lastShareMs);
  uint32_t get_store_value(const uint8_t* hash);
  int64_t get_visit_internal(const uint8_t* hash);
  uint32_t resourceCount();
  bool analysed() const { return analysed_.load(std::memory_order_acquire) != 0; }

  // ---- blocks ----
  // Copies the data and queues its write; nothing for an unknown item, a block out of
  // range or one already stored or queued.
  void pushBlock(const uint8_t* hash, uint32_t n, const uint8_t* data, uint32_t len);
  int isLocalResource(const uint8_t* hash, uint32_t n);
  int get_block_state(MFileResNode* record, uint32_t n, const char* caller);
  int get_resource_block_state(const uint8_t* hash, uint32_t n, uint32_t& run);
  int haveContinuousBlocks(MFileResNode* record, uint32_t start, uint32_t n);
  // After a block read (comm thread): a failed one clears the block.
  void notify_load_result(const uint8_t* hash, uint32_t n, bool ok);
  // From a comm-thread load job: on the live cache, if there is one, the record's read
  // operations rise by one and notify_load_result follows.
  static void notify_load_result_from_job(const uint8_t* hash, uint32_t n, bool ok);
  // {root}{HASH}/{HASH}_{n}.dat into a kPathSize buffer; false without a root.
  bool get_ts_path(char* buffer, const uint8_t* hash, uint32_t n);
  int isBlockCached(const uint8_t* hash, uint32_t n);
  // 1 when the last block write passed the space rules (read by the VOD task).
  uint8_t getSpaceFlag() const { return spaceFlag_.load(std::memory_order_relaxed); }

  // ---- index and CDN files (hash texts: exactly 40 hex digits, else refused) ----
  // 1 written, -1 refused or failed.
  int saveM3u8(const char* hashText, const char* data, uint32_t len);
  // The index text (free_ex), or null.
  char* getM3u8(const char* hashText);
  // 1 when the address (and the header, when given) were written, -1 otherwise.
  int saveCdnAddr(const char* hashText, const char* addr, const char* header);
  // Hands out the address and, when stored, the header (free_ex each); the number of
  // texts handed out. A missing header leaves *headerOut untouched.
  int getCdnAddr(const char* hashText, char** addrOut, char** headerOut);

  // ---- reports ----
  uint32_t packetMessage(const uint8_t* hash, char* buffer, uint32_t size, uint32_t downState, uint32_t ready);
  // The JSON list of every record (free_ex), or null when there is none.
  char* packetAllResource();
  void getChanMetric(CChanMetric& metric, bool catchUp);
  // The characters written (0 when len is below 57).
  uint32_t build_logsrv_log(char* buffer, uint32_t len);
  void sendLocalResToLogServer();
  void notifyReceverEvent(int code, const char* name, const char* value);
  // The remote-log text of sendLocalResToLogServer (for its callers and tests).
  std::string localResText();

  // ---- eviction ----
  // Evicts at most one item; true when one was chosen.
  bool clear_worst_resource(bool force);
  uint32_t calc_store_value(const MFileResNode& node, uint32_t nowSec) const;

  // ---- the lock over records, list and counters ----
  void lock() { lock_.lock(); }
  void unlock() { lock_.unlock(); }

  // ---- figures (MiB) ----
  uint32_t totalSize() const { return totalSize_; }
  uint32_t freeSize() const { return freeSize_; }
  uint32_t autoUse() const { return autoUse_; }
  uint32_t userUse() const { return userUse_; }
  uint32_t allowedSize() const { return allowedSize_; }
  uint32_t minFree() const { return minFree_; }
  uint8_t removalState() const { return removalState_.load(); }
  uint32_t writesLastMinute();
  const char* root() const { return root_.c_str(); }
  // Re-reads the sizes now (the timer does it every 5 s).
  void refresh_sizes();

 private:
  struct SaveJob;
  struct RecordJob;
  struct RemoveJob;

  static uint32_t do_analyse(void* arg);
  static uint32_t do_save_block(void* arg);
  static void save_block_done(void* arg, uint32_t result);
  static uint32_t do_save_record(void* arg);
  static void save_record_done(void* arg, uint32_t result);
  static uint32_t do_remove_dir(void* arg);
  static void remove_dir_done(void* arg, uint32_t result);

  MFileResNode* find_locked(const uint8_t* hash);
  void analyse();
  uint32_t save_block(const SaveJob& job);
  void save_record(const uint8_t* hash);
  void queue_record_write(const uint8_t* hash);
  void queue_remove_dir(const uint8_t* hash);
  void remove_node_locked(MFileResNode* node);
  void free_all();
  uint32_t now_sec() const;
  void send_event(int code, const char* name);
  void note_saved(const char* hashText);

  critical_section lock_;
  uint32_t serial_;  // the jobs' check that this cache is the one that queued them
  std::atomic<uint8_t> analysed_{0};
  std::atomic<bool> quitting_{false};  // the analysis stops early once destruction began
  Qz_List<MFileResNode> resources_;
  std::string root_;  // with its final "/"
  // Items whose index or CDN address was saved since this cache started: the analysis keeps
  // their directories, which hold no record yet.
  std::set<std::string> savedItems_;
  uint32_t totalSize_ = 0;
  uint32_t freeSize_ = 0;
  uint32_t autoUse_ = 0;
  uint32_t userUse_ = 0;
  CTimeout sizePeriod_;
  CTimeout logPeriod_;
  uint32_t allowedSize_ = kDefaultAllowedMib;
  uint32_t minFree_ = kDefaultMinFree;
  uint8_t percent_ = 0;
  uint16_t catchUpDays_ = kDefaultCatchUpDays;
  std::atomic<uint8_t> removalState_{2};
  uint32_t writesMinute_ = 0;
  uint32_t writeWindows_[6] = {0, 0, 0, 0, 0, 0};
  CTimeout windowPeriod_;
  std::atomic<uint8_t> spaceFlag_{1};
  bool timerOn_ = false;
};

// Sets the root on the singleton, creating it first.
int set_vod_file_storage_dir(const char* root);
