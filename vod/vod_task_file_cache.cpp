/*
 * Hands a task's cache calls to the shared storage, adding the item's hash where one is needed.
 * Methods that read or write a record's fields here hold the storage lock from the lookup to the
 * last access, since the pointer from record() means nothing once the record is dropped. Without a
 * record, reads give 0 or false and writes do nothing.
 */
#include "vod/vod_task_file_cache.h"

#include <algorithm>
#include <cstring>

#include "runtime/data_utils.h"
#include "vod/mfile_res_node.h"
#include "vod/vod_file_storage.h"

namespace {
// The record keeps its highest requested block in 16 bits.
uint16_t clamp16(uint32_t n) { return static_cast<uint16_t>(std::min<uint32_t>(n, 0xFFFF)); }
}  // namespace

// The 20 bytes are copied, so the caller's hash may go away afterwards.
CVodTaskFileCache::CVodTaskFileCache(const unsigned char* hash, CVodFileStorage* storage)
    : storage_(storage != nullptr ? storage : CVodFileStorage::instance()) {
  std::memcpy(hash_, hash, sizeof(hash_));
}

MFileResNode* CVodTaskFileCache::record() { return storage_->get_resource(hash_); }

bool CVodTaskFileCache::hasRecord() { return record() != nullptr; }

// A missing record counts as a missing block; any state other than 0 counts as held.
bool CVodTaskFileCache::holdsBlock(uint32_t n, const char* reason) {
  MFileResNode* r = record();
  return r != nullptr && storage_->get_block_state(r, n, reason) != 0;
}

// Moves the mark only upwards: with 40 stored, 30 changes nothing and 50 is taken. Numbers past 16
// bits are held at the top, so 70000 is stored as 65535 instead of wrapping to 4464.
void CVodTaskFileCache::raiseRequestedBlock(uint32_t n) {
  storage_->lock();
  if (MFileResNode* r = record())
    if (r->localMax < clamp16(n)) r->localMax = clamp16(n);
  storage_->unlock();
}

// Unlike raiseRequestedBlock this can also lower the mark.
void CVodTaskFileCache::setRequestedBlock(uint32_t n) {
  storage_->lock();
  if (MFileResNode* r = record()) r->localMax = clamp16(n);
  storage_->unlock();
}

// 0 means either block 0 or no record; hasRecord tells them apart.
uint32_t CVodTaskFileCache::requestedBlock() {
  storage_->lock();
  MFileResNode* r = record();
  const uint32_t v = r != nullptr ? r->localMax : 0;
  storage_->unlock();
  return v;
}

bool CVodTaskFileCache::setRequestMethod(uint8_t method) {
  storage_->lock();
  MFileResNode* r = record();
  if (r != nullptr) r->requestMethod = method;
  storage_->unlock();
  return r != nullptr;
}

bool CVodTaskFileCache::hasRoom() { return storage_->getSpaceFlag() != 0; }

void CVodTaskFileCache::pushBlock(uint32_t n, const uint8_t* data, uint32_t len) {
  storage_->pushBlock(hash_, n, data, len);
}

int CVodTaskFileCache::saveM3u8(const char* hashText, const char* data, uint32_t len) {
  return storage_->saveM3u8(hashText, data, len);
}

char* CVodTaskFileCache::getM3u8(const char* hashText) { return storage_->getM3u8(hashText); }

int CVodTaskFileCache::saveCdnAddr(const char* hashText, const char* addr, const char* header) {
  return storage_->saveCdnAddr(hashText, addr, header);
}

// On false the three outputs keep what the caller had in them. The texts are copied while the lock
// is held, so they stay valid after the record goes.
bool CVodTaskFileCache::serverInfo(uint64_t& svrId, std::string& ckSum, std::string& desc) {
  storage_->lock();
  MFileResNode* r = record();
  if (r != nullptr) {
    svrId = r->cgSvrId;
    // The check sum is 16 bytes from the tracker, not a text: shown as hex.
    char hex[33];
    CDataUtils::bytesToHexString(r->cgCkSum, 16, hex, false);
    ckSum.assign(hex, 16);
    desc = r->cgSvrDesc;
  }
  storage_->unlock();
  return r != nullptr;
}

void CVodTaskFileCache::updateShareBlockCount(uint32_t count) { storage_->updateShareBlockCount(hash_, count); }

void CVodTaskFileCache::updateShareBlockTime(uint32_t times, uint64_t lastShareMs) {
  storage_->updateShareBlockTime(hash_, times, lastShareMs);
}

void CVodTaskFileCache::getChanMetric(CChanMetric& metric, bool catchUp) { storage_->getChanMetric(metric, catchUp); }

uint32_t CVodTaskFileCache::build_logsrv_log(char* buffer, uint32_t len) {
  return storage_->build_logsrv_log(buffer, len);
}
