/*
 * Hands the VOD trackers plain copies of the disk cache's records and writes a server status back.
 * Each method keeps its lookup and the copy or write that follows under one hold of the cache's
 * lock, because the nodes a lookup returns stay the cache's own. Without a cache, lookups find
 * nothing and the status write answers false.
 */
#include "vod/vod_tracker_records.h"

#include <cstring>
#include <mutex>

#include "vod/vod_file_storage.h"

namespace {

// Size of the pointer array on the stack; a request for 100 records is cut to 64.
constexpr uint32_t kMaxCopies = 64;

void copy_record(const MFileResNode& r, VodTrackerRecord& out) {
  // Clearing first leaves hasMediaId 0 and mediaId zero for a node without one.
  std::memset(&out, 0, sizeof out);
  std::memcpy(out.resHash, r.resHash, sizeof out.resHash);
  if (r.mediaId) {
    out.hasMediaId = 1;
    std::memcpy(out.mediaId, r.mediaId, sizeof out.mediaId);
  }
  out.state = r.state;
  out.cacheType = r.cacheType;
  out.resVodType = r.resVodType;
  out.readyBlocks = r.readyBlocks;
  out.areaNums = r.areaNums;
  out.localMax = r.localMax;
  out.totalLen = r.totalLen;
  out.downLen = r.downLen;
  out.shareTimes = r.shareTimes;
  out.lastShare = r.lastShareMs;
  out.cgSvrId = r.cgSvrId;
  std::memcpy(out.cgCkSum, r.cgCkSum, sizeof out.cgCkSum);
  out.serverStatus = r.serverStatus;
}

}  // namespace

uint32_t CVodTrackerRecords::get_resources(VodTrackerRecord* out, uint32_t max, uint8_t kind, int withRequestItems) {
  if (!m_storage || !out) return 0;
  if (max > kMaxCopies) max = kMaxCopies;
  MFileResNode* found[kMaxCopies];
  // The cache's lock is recursive: held across the lookup and the copies.
  std::lock_guard<CVodFileStorage> guard(*m_storage);
  uint32_t n = m_storage->get_resources(found, max, kind, withRequestItems != 0);
  for (uint32_t i = 0; i < n; ++i) copy_record(*found[i], out[i]);
  return n;
}

bool CVodTrackerRecords::get_resource(const uint8_t* hash, VodTrackerRecord* out) {
  if (!m_storage || !hash) return false;
  std::lock_guard<CVodFileStorage> guard(*m_storage);
  MFileResNode* r = m_storage->get_resource(hash);
  if (!r) return false;
  // A null `out` makes the call a plain test of whether the record exists.
  if (out) copy_record(*r, *out);
  return true;
}

bool CVodTrackerRecords::setServerStatus(const uint8_t* hash, uint32_t status) {
  if (!m_storage || !hash) return false;
  std::lock_guard<CVodFileStorage> guard(*m_storage);
  MFileResNode* r = m_storage->get_resource(hash);
  if (!r) return false;
  r->serverStatus = status;
  return true;
}
