/*
 * Builds an all-zero cache record and manages the one raw buffer it owns, the optional media id,
 * which setMediaId replaces and the destructor frees.
 */
#include "vod/mfile_res_node.h"

#include <cstring>

MFileResNode::MFileResNode()
    : qz_list_node{nullptr, nullptr},
      mediaId(nullptr),
      hashV(0),
      solution(0),
      requestMethod(0),
      blockSize(0),
      state(0),
      cacheType(0),
      recordSaved(0),
      resVodType(0),
      blockCount(0),
      readyBlocks(0),
      pushedBlocks(0),
      areaNums(0),
      minAreaBks(0),
      localMax(0),
      lastVisit(0),
      totalLen(0),
      downLen(0),
      readOps(0),
      writeOps(0),
      shareTimes(0),
      sharedBlocks(0),
      lastShareMs(0),
      cgSvrId(0),
      serverValue(0),
      serverStatus(0) {
  std::memset(resHash, 0, sizeof resHash);
  std::memset(resTtNum, 0, sizeof resTtNum);
  std::memset(resNetDisk, 0, sizeof resNetDisk);
  std::memset(cgCkSum, 0, sizeof cgCkSum);
}

MFileResNode::~MFileResNode() { delete[] mediaId; }

void MFileResNode::setMediaId(const uint8_t* id) {
  // The old copy is freed before `id` is read, so a caller must not pass this record's own
  // mediaId; the pointer is cleared at once so that no later free meets it again.
  delete[] mediaId;
  mediaId = nullptr;
  if (id == nullptr) return;
  mediaId = new uint8_t[20];
  std::memcpy(mediaId, id, 20);
}
