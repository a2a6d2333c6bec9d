// What a VOD channel task reads and writes of its item in the process-wide disk cache: which
// blocks lie on disk, the record's highest requested block and request method, the room
// flag, block writes, the stored index and CDN address, the share figures and the cache's
// parts of the metric record and the remote-log line. The task's item is fixed when it is
// made; names are always the 40 upper-case hex digits of a 20-byte hash.
#pragma once

#include <cstdint>
#include <string>

class CChanMetric;

class IVodTaskCache {
 public:
  virtual ~IVodTaskCache() = default;

  // Whether the cache holds a record of the item.
  virtual bool hasRecord() = 0;
  // Whether block n of the item lies on disk; `reason` names the caller in log lines.
  virtual bool holdsBlock(uint32_t n, const char* reason) = 0;
  // The record's highest requested block: raised to n when lower, or set to n.
  virtual void raiseRequestedBlock(uint32_t n) = 0;
  virtual void setRequestedBlock(uint32_t n) = 0;
  virtual uint32_t requestedBlock() = 0;
  // The record's request method (0 push, 1 pull); false without a record.
  virtual bool setRequestMethod(uint8_t method) = 0;
  // Whether new blocks still fit (the cache's space flag).
  virtual bool hasRoom() = 0;
  // Stores block n (the data is copied).
  virtual void pushBlock(uint32_t n, const uint8_t* data, uint32_t len) = 0;
  // The index text of the item named by `hashText` (40 hex digits): stored (negative on
  // failure), read (mallocEx text or null).
  virtual int saveM3u8(const char* hashText, const char* data, uint32_t len) = 0;
  virtual char* getM3u8(const char* hashText) = 0;
  virtual int saveCdnAddr(const char* hashText, const char* addr, const char* header) = 0;
  // The record's title number and net-disk label; false without a record.
  virtual bool recordLabels(std::string& ttNum, std::string& netDisk) = 0;
  // The record's server id, check sum and server description; false without a record.
  virtual bool serverInfo(uint64_t& svrId, std::string& ckSum, std::string& desc) = 0;
  virtual void updateShareBlockCount(uint32_t count) = 0;
  virtual void updateShareBlockTime(uint32_t times, uint64_t lastShareMs) = 0;
  virtual void getChanMetric(CChanMetric& metric, bool catchUp) = 0;
  virtual uint32_t build_logsrv_log(char* buffer, uint32_t len) = 0;
};
