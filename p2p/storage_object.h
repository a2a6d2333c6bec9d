// The unit in which every resource travels between the download engines, the
// transfer paths, the storages and the publishers, with its owner locks and
// its hash stamp; and the notice a storage sends about it.
#pragma once

#include <cstdint>

class CObjectValue;

struct StorageObject {
  uint16_t ttl;        // seconds left; 0xFFFF never expires; 0 expired
  uint16_t lockCount;  // owner locks held
  uint32_t ownerBits;  // bit n while owner n holds a lock (owners 0..7)
  uint32_t hashV;      // calHaskV(resHash, 20, 0); inverted when freed
  uint8_t chanHash[20];
  uint8_t resHash[20];
  uint8_t resType;  // 1 HLS index, 3 RPD index, 2 segment or block, 4 never kept
  uint8_t flag;
  uint8_t source;
  uint32_t tsIdx;     // 0xFFFFFFFF once freed
  uint32_t duration;  // units of 100 ms
  char* name;          // owned, may be null (free_ex)
  CObjectValue* data;  // owned, may be null
};

// Owner indices.
constexpr uint8_t kStorageOwnerCreator = 0;
constexpr uint8_t kStorageOwnerPtpClient = 1;
constexpr uint8_t kStorageOwnerStorage = 3;

struct STA_MSG {
  uint32_t type;  // 1 the index changed, 2 a stored object is ready (also a mask bit)
  StorageObject* obj;
};

// A new record holding one lock of `owner`; null when it cannot be allocated.
StorageObject* create_storage_object(const uint8_t* chanHash, const uint8_t* resHash, uint8_t owner, uint16_t ttl);
// False when obj is null or no longer the object stamped hashV; else takes the
// owner's lock (once per owner) and returns true.
bool lock_storage_object(StorageObject* obj, uint32_t hashV, uint8_t owner);
// True when the caller's object is gone: null, no longer the object stamped
// hashV (variable untouched), or freed by this call (variable set to null).
// False while other owners' locks keep it.
bool free_storage_object(StorageObject*& obj, uint32_t hashV, uint8_t owner, bool force);
// Whether obj is a live record still stamped hashV. A freed record's memory is
// never read: holders of a stale pointer learn that it is gone here.
bool storage_object_alive(const StorageObject* obj, uint32_t hashV);
