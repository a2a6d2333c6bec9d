// The block store of one VOD channel task: blocks read back from the disk cache, kept in a
// 64-slot table for a short time so peers can be served from memory; reads run as jobs on
// the comm thread and are taken over on the storage's 50 ms timer, either into the table or
// straight to the task. Blocks the task downloads are only announced to the handlers.
//
// Main reactor thread, apart from the load jobs; those touch only the staging slots (under
// the lock) and find their storage through a registry of live storages, so a job queued by
// a storage that is gone does nothing. A block is never held twice: a load is queued once
// per block until it lands, and a block already in the table is not inserted again.
#pragma once

#include <atomic>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/i_res_storage.h"
#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/timeout.h"
#include "runtime/vs_vector.h"

class CChanMetric;
class IChanTask;
class IVodMStorageTask;
class qz_select_reactor;
struct StorageObject;

class CVodMStorage : public qz_event_handler, public IResStorage {
 public:
  static constexpr uint32_t kSlots = 64;
  static constexpr uint32_t kHeads = 10;
  static constexpr uint8_t kNoSlot = 64;
  static constexpr uint32_t kMaxFindSteps = 66;
  static constexpr uint32_t kEmptyIndex = 0xFFFFFFFF;
  static constexpr uint32_t kStaging = 10;
  static constexpr uint32_t kMaxInFlight = 20;
  static constexpr uint32_t kTimerMs = 50;
  static constexpr uint32_t kMemoryPeriodMs = 5000;
  static constexpr uint64_t kExpireMs = 2000;
  static constexpr uint32_t kLowMemoryMib = 10;
  static constexpr uint16_t kBlockTtl = 8;
  static constexpr uint32_t kLoadDeadlineMs = 10000;
  static constexpr uint32_t kStageWaitMs = 100;
  static constexpr uint32_t kStageGiveUpMs = 2000;

  // Results of a load job.
  enum LoadResult : uint32_t { kLoadStaged = 0, kLoadIgnored = 1, kLoadNoObject = 2, kLoadFailed = 4 };

  // Memory probes in MiB; tests install their own, null restores the system's.
  struct MemoryProbe {
    uint32_t (*figures)(uint32_t& freeMb, uint32_t& availableMb, uint32_t& cachedMb);
    uint32_t (*total)();
  };
  static void setMemoryProbe(const MemoryProbe* probe);

  CVodMStorage();
  ~CVodMStorage() override;
  CVodMStorage(const CVodMStorage&) = delete;
  CVodMStorage& operator=(const CVodMStorage&) = delete;

  // Keeps the task (its hash names the disk item; owner gets the loaded blocks) and starts
  // the timer "VodMStorage". 0, or -1 when the reactor refused the timer.
  int initialize(qz_select_reactor* reactor, IChanTask* task, IVodMStorageTask* owner);
  void start_work() {}

  int handle_event() override;
  int handle_timeout(void* name) override;

  int register_handler(uint32_t mask, storage_notify_fn callback, void* context) override;
  // The block's object from the table (a hit counts as a use), or null; hash and type unused.
  StorageObject* object_get(const unsigned char* resHash, uint32_t resType, uint32_t tsIdx) override;
  StorageObject* object_get(uint32_t block);
  int notifyMessage(STA_MSG* msg, storage_notify_fn skip) override;
  // Announces an object with data to the handlers (type 2); nothing is stored.
  int putAndUpdate(StorageObject* obj) override;
  uint32_t getResNums() override { return trackedBlocks_; }

  // Answers from memory or queues a read of the block: 1 when answered or queued (or,
  // without handOver, when checkDisk found the block absent), 0 when refused.
  int loadBlock(uint32_t block, bool urgent, bool lookInMemory, bool checkDisk, bool handOver);
  // The blocks of the list that are in memory or on disk, in order, into out (room for n);
  // up to maxLoads of those on disk are read in. Returns how many were written.
  uint32_t QueryAndLoadReadys(const uint32_t* blocks, uint32_t n, uint32_t maxLoads, uint32_t* out);
  void remove_block(uint32_t block);

  void getChanMetric(CChanMetric& metric);
  // The characters written (0 when len is 33 or less).
  uint32_t build_logsrv_log(char* buffer, uint32_t len);

  // 1 when taken within 2,000 ms.
  int lock();
  // 1 when taken within ms, else 0 (counted and logged).
  int lock_try(const char* name, uint32_t ms);
  void unlock();

  void close(int flag);
  void clean();

  // Figures for the task's metrics and for tests.
  uint32_t generationId() const { return generation_; }
  uint32_t loadsInFlight() const { return loadsStarted_.load() - loadsFinished_.load(); }
  uint32_t refusedLoads() const { return refusedLoads_; }
  uint32_t stagedCount() const { return stagedCount_.load(); }
  uint32_t freeMemory() const { return freeMem_; }
  // Slot of the block in the table, kNoSlot when absent (no use counted).
  uint8_t find_slot(uint32_t block) const;

 private:
  struct Slot {
    uint32_t block;
    uint8_t prev;
    uint8_t next;
    uint8_t spare[2];
    StorageObject* obj;
  };
  struct MObjectTimeNode : qz_list_node {
    uint64_t lastUse;
    uint32_t block;
  };
  struct Staged {
    StorageObject* obj;
    uint8_t urgent;
    uint8_t handOver;
    uint16_t waitMs;
    uint16_t readMs;
  };
  struct LoadJob;
  static constexpr uint8_t kWantHandOver = 1;
  static constexpr uint8_t kWantTable = 2;
  struct Handler {
    uint32_t mask;
    storage_notify_fn callback;
    void* context;
  };

  static CVodMStorage* job_owner(const LoadJob& job);
  static uint32_t do_load_block_from_file(void* arg);
  static void load_block_done(void* arg, uint32_t result);

  uint8_t block_res_type(uint32_t block);
  bool queue_load(uint32_t block, bool urgent, bool handOver);
  uint8_t insert(uint32_t block, StorageObject* obj);
  void delete_slot(uint8_t slot);
  void init_slot(uint8_t slot);
  void use_block(uint32_t block);
  void drop_block(uint32_t block);
  void drop_lru();
  void copy_load_object();
  void expire_blocks();
  void read_memory();
  uint32_t stage(StorageObject* obj, const LoadJob& job, uint16_t waitMs, uint16_t readMs);

  uint32_t generation_ = 0;
  IChanTask* task_ = nullptr;
  IVodMStorageTask* owner_ = nullptr;
  critical_section lock_;
  CTimeout memoryPeriod_;
  Slot table_[kSlots];
  uint32_t trackedBlocks_ = 0;
  Qz_List<MObjectTimeNode> useList_;
  Staged staged_[kStaging];
  std::atomic<uint8_t> stagedCount_{0};
  // Loads that ended without staging a block, for the main thread's next tick (under the
  // lock): {block, failed}; a failure goes on to the task.
  std::vector<std::pair<uint32_t, bool>> ended_;
  std::atomic<uint8_t> closing_{0};
  uint32_t refusedLoads_ = 0;
  std::atomic<uint32_t> loadsStarted_{0};
  std::atomic<uint32_t> loadsFinished_{0};
  std::atomic<uint32_t> lockFailures_{0};
  vs_vector handlers_;
  uint32_t freeMem_ = 0;
  uint32_t availableMem_ = 0;
  uint32_t cachedMem_ = 0;
  uint32_t totalMem_ = 0;
  // Blocks queued or staged, with who wants them (main thread).
  std::unordered_map<uint32_t, uint8_t> loading_;
  std::atomic<uint32_t> endedCount_{0};
  bool timerOn_ = false;
};
