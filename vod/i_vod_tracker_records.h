// The VOD disk cache as the trackers read it: copies of the record fields their
// announces and resource reports carry, and the one field they write (the
// server status). The cache, or whoever owns it, implements it and gives it to
// each tracker (CVodTracker::set_records). Main reactor thread only.
#pragma once

#include <cstdint>

struct VodTrackerRecord {
  uint8_t resHash[20];
  uint8_t hasMediaId;  // 1 when mediaId holds the media id of a play-information item
  uint8_t mediaId[20];
  uint8_t state;       // 0 in play, 1 sharing, 2 closed, 3 closed after a play-information request
  uint8_t cacheType;   // 0 automatic, 1 user
  uint8_t resVodType;  // 0 VOD, 1 catch-up, 2 play-information request item
  uint16_t readyBlocks;
  uint16_t areaNums;
  uint16_t localMax;
  uint64_t totalLen;
  uint64_t downLen;
  uint32_t shareTimes;
  uint64_t lastShare;
  uint64_t cgSvrId;
  uint8_t cgCkSum[16];
  uint32_t serverStatus;
};

class IVodTrackerRecords {
 public:
  static constexpr uint8_t STATE_PLAYING = 0;
  static constexpr uint8_t CACHE_USER = 1;
  static constexpr uint8_t TYPE_VOD = 0, TYPE_CATCHUP = 1, TYPE_REQUEST_ITEM = 2;

  virtual ~IVodTrackerRecords() = default;
  // Up to `max` records in the cache's list order: VOD type 0 for kind 1, type 1
  // for kind 2, and type 2 as well when withRequestItems is set. 0 until the
  // cache's start-up analysis has ended.
  virtual uint32_t get_resources(VodTrackerRecord* out, uint32_t max, uint8_t kind, int withRequestItems) = 0;
  // The record of `hash` into `out` (may be null); false when the cache has none.
  virtual bool get_resource(const uint8_t* hash, VodTrackerRecord* out) = 0;
  // Stores the server status of the record of `hash`; false when there is none.
  virtual bool setServerStatus(const uint8_t* hash, uint32_t status) = 0;
};
