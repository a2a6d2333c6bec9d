// The disk cache's in-memory record of one cached item: what its {HASH}.inf holds, which
// blocks lie on disk, and the figures the tasks, trackers and metrics read. Records belong
// to CVodFileStorage; their fields are read and written under its lock.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/bit_set.h"
#include "runtime/qz_list.h"

struct MFileResNode : qz_list_node {
  static constexpr uint32_t kTtNumChars = 128;
  static constexpr uint32_t kNetDiskChars = 32;

  // States.
  static constexpr uint8_t kInPlay = 0;
  static constexpr uint8_t kSharing = 1;
  static constexpr uint8_t kClosed = 2;
  static constexpr uint8_t kClosedAfterRequest = 3;
  // Cache types.
  static constexpr uint8_t kAutoCache = 0;
  static constexpr uint8_t kUserCache = 1;
  // VOD types.
  static constexpr uint8_t kVodItem = 0;
  static constexpr uint8_t kCatchUpItem = 1;
  static constexpr uint8_t kRequestItem = 2;

  MFileResNode();
  ~MFileResNode();
  MFileResNode(const MFileResNode&) = delete;
  MFileResNode& operator=(const MFileResNode&) = delete;

  bool isMpt() const { return solution == 1; }
  // Keeps a copy of the 20-byte media id (null drops it).
  void setMediaId(const uint8_t* id);

  uint8_t resHash[20];
  uint8_t* mediaId;  // 20 bytes, owned; kept for VOD type 2 only
  char resTtNum[kTtNumChars + 1];
  char resNetDisk[kNetDiskChars + 1];
  uint32_t hashV;
  uint8_t solution;       // 1 MPT, 2 MPQ, others as given
  uint8_t requestMethod;  // MPQ: 0 push, 1 pull
  uint32_t blockSize;
  uint8_t state;
  uint8_t cacheType;
  uint8_t recordSaved;  // the record was written since the last failed read
  uint8_t resVodType;
  uint16_t blockCount;
  uint16_t readyBlocks;
  uint16_t pushedBlocks;
  uint16_t areaNums;
  uint16_t minAreaBks;
  uint16_t localMax;  // highest block the playing task found in the cache
  uint32_t lastVisit;  // wall-clock seconds
  uint64_t totalLen;
  uint64_t downLen;
  CBitSet blockSet;    // blockCount bits: 1 for every stored block
  CBitSet pendingSet;  // blocks handed over whose write job has not run yet
  uint32_t readOps;
  uint32_t writeOps;
  uint32_t shareTimes;
  uint32_t sharedBlocks;
  uint64_t lastShareMs;
  uint64_t cgSvrId;
  uint8_t cgCkSum[16];
  uint32_t serverValue;
  uint32_t serverStatus;
  std::string cgSvrDesc;
};
