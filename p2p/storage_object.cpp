#include "p2p/storage_object.h"

#include <cstring>
#include <mutex>
#include <unordered_set>

#include "engine/object_value.h"
#include "runtime/alloc.h"
#include "runtime/p2p_utils.h"

namespace {

// The records that are alive. A pointer kept by a holder after the record was
// freed (by force, by another owner) is looked up here before it is read, so a
// freed record is never touched again.
class LiveObjects {
 public:
  void add(const StorageObject* o) {
    std::lock_guard<std::mutex> g(mu_);
    live_.insert(o);
  }
  void remove(const StorageObject* o) {
    std::lock_guard<std::mutex> g(mu_);
    live_.erase(o);
  }
  bool contains(const StorageObject* o) {
    std::lock_guard<std::mutex> g(mu_);
    return live_.count(o) != 0;
  }

 private:
  std::mutex mu_;
  std::unordered_set<const StorageObject*> live_;
};

LiveObjects& live() {
  static LiveObjects* l = new LiveObjects();  // lives until the process ends
  return *l;
}

}  // namespace

StorageObject* create_storage_object(const uint8_t* chanHash, const uint8_t* resHash, uint8_t owner, uint16_t ttl) {
  if (!resHash || owner > 7) return nullptr;
  StorageObject* o = static_cast<StorageObject*>(QZ_ZALLOC(sizeof(StorageObject)));
  if (!o) return nullptr;
  o->ttl = ttl;
  o->lockCount = 1;
  o->ownerBits = 1u << owner;
  std::memcpy(o->resHash, resHash, 20);
  o->hashV = P2PUtils::calHaskV(o->resHash, 20, 0);
  if (chanHash) std::memcpy(o->chanHash, chanHash, 20);
  live().add(o);
  return o;
}

bool storage_object_alive(const StorageObject* obj, uint32_t hashV) {
  return obj && live().contains(obj) && obj->hashV == hashV;
}

bool lock_storage_object(StorageObject* obj, uint32_t hashV, uint8_t owner) {
  // Owners are 0..7; a larger index would count a lock no release can drop.
  if (owner > 7 || !storage_object_alive(obj, hashV)) return false;
  uint32_t bit = 1u << owner;
  if (!(obj->ownerBits & bit)) {
    obj->ownerBits |= bit;
    ++obj->lockCount;
  }
  return true;
}

bool free_storage_object(StorageObject*& obj, uint32_t hashV, uint8_t owner, bool force) {
  if (!storage_object_alive(obj, hashV)) return true;
  if (!force) {
    if (owner > 7) return false;
    uint32_t bit = 1u << owner;
    if (!(obj->ownerBits & bit)) return false;
    obj->ownerBits &= ~bit;
    if (obj->lockCount != 0) {
      --obj->lockCount;
      if (obj->lockCount != 0) return false;
    }
  }
  live().remove(obj);
  obj->hashV = ~obj->hashV;
  delete obj->data;
  obj->data = nullptr;
  free_ex(obj->name);
  obj->name = nullptr;
  obj->tsIdx = 0xFFFFFFFFu;
  free_ex(obj);
  obj = nullptr;
  return true;
}
