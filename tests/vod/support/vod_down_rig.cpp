#include "tests/vod/support/vod_down_rig.h"

#include <algorithm>

#include "p2p/storage_object.h"
#include "runtime/qz_time.h"

namespace qztest {

namespace {
const unsigned char kRigHash[20] = {0xAB, 0xCD, 0x01};
}

int RigVodP2P::downloadBlockFromCdn(const char* uri, uint32_t block, uint32_t, uint16_t, uint8_t resType) {
  if (!cdnAccepts) return 0;
  // Only accepted CDN starts are recorded, whereas startDownloadFile records a peer start even
  // when it answers failure.
  starts.push_back(Start{"cdn", block, resType, uri != nullptr ? uri : "", qz_clock()});
  return 1;
}

int RigVodP2P::queryBlocksFromPeers(uint32_t first, const uint32_t* list, uint32_t count) {
  queries.push_back(Query{first, std::vector<uint32_t>(list, list + count)});
  return queryAnswer;
}

int RigVodP2P::selectPeer(uint32_t, uint32_t, unsigned char*, Peer** peers, unsigned int*, uint32_t&, uint32_t) {
  // The caller's array needs room for peerCount entries; null ones do, since startDownloadFile
  // here ignores its peers.
  for (int i = 0; i < peerCount; ++i) peers[i] = nullptr;
  return peerCount;
}

int RigVodP2P::startDownloadFile(StorageObject* obj, Peer**, uint32_t, uint32_t, uint32_t, uint32_t) {
  starts.push_back(Start{"peers", obj->tsIdx, obj->resType, obj->name != nullptr ? obj->name : "", qz_clock()});
  return peerStartOk ? 1 : 0;
}

int RigVodP2P::getDownNums(unsigned int* nums, unsigned char max) {
  // A null array asks for the full count; otherwise the answer is capped at `max`.
  if (nums == nullptr) return static_cast<int>(running.size());
  const size_t n = std::min<size_t>(running.size(), max);
  std::copy(running.begin(), running.begin() + n, nums);
  return static_cast<int>(n);
}

void RigVodP2P::cancelDownloadsExcept(const uint32_t* keep, uint32_t keepCount) {
  ++cancels;
  std::vector<uint32_t> kept;
  // With 3, 4 and 5 running and only 4 in `keep`, 4 stays; a null `keep` stops them all.
  for (uint32_t b : running)
    if (keep != nullptr && std::find(keep, keep + keepCount, b) != keep + keepCount) kept.push_back(b);
  running = kept;
}

std::vector<uint32_t> RigVodP2P::startedBlocks() const {
  std::vector<uint32_t> out;
  for (const Start& s : starts) out.push_back(s.block);
  return out;
}

RigDownTask::RigDownTask() : StubChanTask(kRigHash, 77) {
  m_active = 1;
  m_cdnMode = 1;
  m_downloadKind = 2;
  m_solutionType = 1;
}

int RigDownTask::queryBlocksFromPeers(uint32_t first, uint32_t max) {
  asked.push_back(AskedQuery{first, max, qz_clock()});
  return 0;
}

void RigDownTask::download_next_blocks(uint32_t first, bool newRequest, uint8_t continuing) {
  plans.push_back(Plan{first, newRequest, continuing, qz_clock()});
}

}  // namespace qztest
