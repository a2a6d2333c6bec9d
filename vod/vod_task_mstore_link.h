// A VOD task's face of its memory storage (CVodMStorage, a member here): the storage reads
// blocks back from the disk cache and hands them to the task, which it reaches as its
// IVodMStorageTask.
#pragma once

#include <cstdint>

#include "vod/i_vod_task_mstore.h"
#include "vod/vod_mstorage.h"

class CVodTaskMStoreLink : public IVodTaskMStore {
 public:
  int initialize(qz_select_reactor* reactor, CVodChanTask* task) override;
  IResStorage* resStorage() override { return &storage; }
  // Answered from memory, else read from disk; the block comes back to the task.
  int loadBlock(uint32_t n) override { return storage.loadBlock(n, false, true, false, true); }
  uint32_t getResNums() override { return storage.getResNums(); }
  void close(bool force) override { storage.close(force ? 1 : 0); }
  uint32_t freeMemory() override { return storage.freeMemory(); }
  void getChanMetric(CChanMetric& metric) override { storage.getChanMetric(metric); }
  uint32_t build_logsrv_log(char* buf, uint32_t size) override { return storage.build_logsrv_log(buf, size); }

  CVodMStorage storage;
};
