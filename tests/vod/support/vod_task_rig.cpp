/*
 * Builds the parts of a VOD task as recorders and feeds them back by hand. The task's create hooks
 * make each part and leave a pointer to it in the rig, so a test can read what the task did.
 * Loading is split in two: loadBlock notes the wish, and the block arrives when the test calls
 * loaded, which passes a storage object to the task.
 */
#include "tests/vod/support/vod_task_rig.h"

#include <cstring>
#include <new>

#include "delivery/rpd_playlist_base.h"
#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/qz_time.h"
#include "vod/vod_cdn_engine.h"

namespace qztest {

std::string object_bytes(StorageObject* obj) {
  // A null object, an object without data, a zero length and a null buffer all give the same empty
  // string.
  if (obj == nullptr || obj->data == nullptr) return std::string();
  const uint32_t n = obj->data->getLength();
  const unsigned char* p = n ? obj->data->getValueBuf(0, n) : nullptr;
  return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

void RigCache::pushBlock(uint32_t n, const uint8_t* data, uint32_t len) {
  blocks[n] = std::string(reinterpret_cast<const char*>(data), len);
  pushOrder.push_back(n);
  // A pushed block counts as held from here on, so holdsBlock answers true for it. Pushing it
  // twice replaces the bytes but leaves two entries in pushOrder.
  held.insert(n);
}

int RigCache::saveM3u8(const char* hashText, const char* data, uint32_t len) {
  indexes[hashText] = std::string(data, len);
  return 0;
}

char* RigCache::getM3u8(const char* hashText) {
  auto it = indexes.find(hashText);
  if (it == indexes.end()) return nullptr;
  // The caller gets its own copy, one byte longer than the text so that the terminating zero fits.
  char* p = static_cast<char*>(QZ_MALLOC(it->second.size() + 1));
  std::memcpy(p, it->second.c_str(), it->second.size() + 1);
  return p;
}

int RigCache::saveCdnAddr(const char* hashText, const char* addr, const char* header) {
  // Null counts as empty: address "a" with a null header is kept as "a|".
  cdnAddrs[hashText] = std::string(addr ? addr : "") + "|" + (header ? header : "");
  return 0;
}

void RigPublisher::pushTs(StorageObject* object, int requestId) { pushes.emplace_back(object->tsIdx, requestId); }

int RigPublisher::pushRpdPlaylist(RPDPlaylistBase* playlist) {
  ++playlists;
  // The publisher owns the playlist it is handed, so only the count outlives the call.
  delete playlist;
  return 1;
}

void RigPublisher::notifyReceverEvent(int code, const char* name, const char* value) {
  events.push_back(Event{code, name ? name : "", value ? value : ""});
}

int RigMStore::loadBlock(uint32_t n) {
  loads.push_back(n);
  return 1;
}

int RigMStore::putAndUpdate(StorageObject* obj) {
  puts.push_back(obj->tsIdx);
  return 0;
}

// Needs initialize to have run, since that sets task_.
void RigMStore::loaded(uint32_t n, const std::string& data, uint8_t resType) {
  static const unsigned char kHash[20] = {1};
  StorageObject* obj = create_storage_object(kHash, kHash, kStorageOwnerCreator, 9);
  unsigned char* bytes = static_cast<unsigned char*>(QZ_MALLOC(data.size()));
  std::memcpy(bytes, data.data(), data.size());
  obj->data = new CObjectValue(bytes, uint32_t(data.size()));
  obj->tsIdx = n;
  obj->resType = resType;
  // Read before the task sees the object, so the release below uses the value from creation.
  const uint32_t hashV = obj->hashV;
  task_->notify_file_loaded(obj);
  free_storage_object(obj, hashV, kStorageOwnerCreator, false);
}

uint64_t RigTracker::clockMs() { return qz_clock(); }

RigVodTask::RigVodTask(const unsigned char* hash, uint32_t chanId, uint32_t blockSize, uint32_t blockCount,
                       uint64_t fileSize, uint8_t solution, uint8_t requestInfo, bool cdnEngine)
    : CVodChanTask(hash, chanId, blockSize, blockCount, fileSize, solution, 1, requestInfo), cdnEngine_(cdnEngine) {
  m_active = 1;
  m_downloadKind = 2;
}

void RigVodTask::getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) {
  // An index that was not stored ends here, with no event.
  if (!storeIndex(data, length, resType)) return;
  rqxQuery().clear();
  addQueryItem("chan", playHashText().c_str());
  finishRqxQuery();
}

IVodP2PEngine* RigVodTask::createP2PEngine() {
  // rigP2P stays null in this case.
  if (cdnEngine_) return new CVodCdnEngine();
  rigP2P = new RigVodP2P();
  return rigP2P;
}

IVodTaskCache* RigVodTask::createCache() { return rigCache = new RigCache(); }

IVodTaskPublisher* RigVodTask::createPublisher() { return rigPublisher = new RigPublisher(); }

IVodTaskMStore* RigVodTask::createMemStorage() { return rigStore = new RigMStore(); }

}  // namespace qztest
