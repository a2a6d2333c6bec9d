// A VOD task's face of the process-wide disk cache (CVodFileStorage): its item's record,
// looked up afresh on every call (the cache may drop a record between two ticks), its
// blocks, and the index and CDN files named by the hashes' 40 hex digits.
#pragma once

#include <cstdint>
#include <string>

#include "vod/i_vod_task_cache.h"

class CVodFileStorage;
struct MFileResNode;

class CVodTaskFileCache : public IVodTaskCache {
 public:
  // `hash` is the item's 20-byte hash; `storage` null takes the process-wide cache.
  explicit CVodTaskFileCache(const unsigned char* hash, CVodFileStorage* storage = nullptr);

  bool hasRecord() override;
  bool holdsBlock(uint32_t n, const char* reason) override;
  void raiseRequestedBlock(uint32_t n) override;
  void setRequestedBlock(uint32_t n) override;
  uint32_t requestedBlock() override;
  bool setRequestMethod(uint8_t method) override;
  bool hasRoom() override;
  void pushBlock(uint32_t n, const uint8_t* data, uint32_t len) override;
  int saveM3u8(const char* hashText, const char* data, uint32_t len) override;
  char* getM3u8(const char* hashText) override;
  int saveCdnAddr(const char* hashText, const char* addr, const char* header) override;
  bool serverInfo(uint64_t& svrId, std::string& ckSum, std::string& desc) override;
  void updateShareBlockCount(uint32_t count) override;
  void updateShareBlockTime(uint32_t times, uint64_t lastShareMs) override;
  void getChanMetric(CChanMetric& metric, bool catchUp) override;
  uint32_t build_logsrv_log(char* buffer, uint32_t len) override;

 private:
  MFileResNode* record();

  unsigned char hash_[20];
  CVodFileStorage* storage_;
};
