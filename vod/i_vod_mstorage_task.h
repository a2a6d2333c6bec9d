// What a VOD memory storage asks of the channel task that owns it. Every call comes on
// the main reactor thread (from the storage's timer or from loadBlock), never from the
// comm thread's load jobs.
#pragma once

#include <cstdint>

struct StorageObject;

class IVodMStorageTask {
 public:
  virtual ~IVodMStorageTask() = default;
  // A block read from disk (or found in memory) for the task; the storage keeps or
  // releases its own lock on the object afterwards, so the task locks it to keep it.
  virtual void notify_file_loaded(StorageObject* obj) = 0;
  // A block could not be read (missing, wrong size, or staging stayed full).
  virtual void asy_notify_load_failed(uint32_t block) = 0;
  // One read: the ms its job waited in the queue and the ms the read took.
  virtual void addMetricReadBk(uint32_t block, uint32_t waitMs, uint32_t readMs) = 0;
  // The item's geometry as the task knows it: the MPT size check uses it when the disk
  // cache has no record of the item.
  virtual uint32_t getBlockSize() = 0;
  virtual uint32_t getBlockCount() = 0;
  virtual uint64_t getFileSize() = 0;
};
