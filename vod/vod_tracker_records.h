// The disk cache's records as the VOD trackers read them: copies taken under the cache's
// lock, so a record the comm thread's jobs change meanwhile is never read half-written.
#pragma once

#include <cstdint>

#include "vod/i_vod_tracker_records.h"

class CVodFileStorage;

class CVodTrackerRecords : public IVodTrackerRecords {
 public:
  // The cache is not owned; it must outlive this object.
  explicit CVodTrackerRecords(CVodFileStorage* storage) : m_storage(storage) {}

  uint32_t get_resources(VodTrackerRecord* out, uint32_t max, uint8_t kind, int withRequestItems) override;
  bool get_resource(const uint8_t* hash, VodTrackerRecord* out) override;
  bool setServerStatus(const uint8_t* hash, uint32_t status) override;

 private:
  CVodFileStorage* m_storage;
};
