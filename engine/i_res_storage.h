// A channel's resource storage as its components see it. Implemented by
// StorageBase as its second base.
#pragma once

#include <cstdint>

struct StorageObject;
struct STA_MSG;

// Called for each notice whose type shares a bit with the handler's mask.
typedef int (*storage_notify_fn)(STA_MSG* msg, void* context);

class IResStorage {
 public:
  IResStorage() {}
  virtual ~IResStorage() {}

  // Adds a notification handler for the notice types in `mask`.
  virtual int register_handler(uint32_t mask, storage_notify_fn callback, void* context) = 0;
  // Looks an object up by hash, type and index.
  virtual StorageObject* object_get(const unsigned char* resHash, uint32_t resType, uint32_t tsIdx) = 0;
  // Calls the matching handlers, leaving out `skip`.
  virtual int notifyMessage(STA_MSG* msg, storage_notify_fn skip) = 0;
  // Stores or updates an object and schedules its notifications.
  virtual int putAndUpdate(StorageObject* obj) = 0;
  // Number of stored objects.
  virtual uint32_t getResNums() = 0;
};
