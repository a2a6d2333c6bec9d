// The block side of a VOD task: recording the player's requests, taking them up, the load
// window with its ready bits, the download planner, the window's advance in play and in
// background caching, received and loaded blocks, and the cached RPD index.
#include "vod/vod_chan_task.h"

#include <algorithm>
#include <cstring>

#include "delivery/plain_rpd_playlist.h"
#include "delivery/rpd_playlist.h"
#include "engine/object_value.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "vod/i_vod_p2p_engine.h"
#include "vod/i_vod_task_cache.h"
#include "vod/i_vod_task_manager.h"
#include "vod/i_vod_task_mstore.h"
#include "vod/i_vod_task_publisher.h"

namespace {

// The end of a window of up to n blocks from first, never past count (no 32-bit wrap).
uint32_t window_end(uint32_t first, uint32_t count, uint32_t n) {
  // The early answer keeps count - first from wrapping, and clamping the step rather than the sum
  // keeps first + n from overflowing. With first 95, count 100 and n 10 the step is min(10, 5), so
  // the end is 100; a first of 100 or more gives an empty window at 100.
  return first >= count ? count : first + std::min(n, count - first);
}

// These types leave notifyRecvResult through getIndexAndNotify. Types 2 and 4 are the ones it
// handles as numbered blocks.
bool is_index_type(uint8_t t) { return t == 1 || t == 3 || t == 5; }

}  // namespace

// ---------------------------------------------------------------- recording

int CVodChanTask::request_block_by_offset(uint64_t offset) {
  // A request past the item's end names no block: it is not taken.
  if (fileSize != 0 && offset >= fileSize) {
    QZ_LOG_LEVEL_ERR(1, "[%s] request bk offset:%llu past the end:%llu", shortName(),
                     static_cast<unsigned long long>(offset), static_cast<unsigned long long>(fileSize));
    // The counter is unchanged, so the caller gets the number of the last request that was taken,
    // and whatever was pending stays pending.
    return static_cast<int>(requestCounter);
  }
  // Zero means that no offset is pending, so a request for the item's first byte is kept as 1.
  // takeUpRequests turns 1 back into 0.
  pendingOffset = offset != 0 ? offset : 1;
  ++requestCounter;
  if (blockSize == 0 || offset < blockSize) firstRequestMs = qz_clock();
  requestMethod = 0;
  QZ_LOG_LEVEL_ERR(3, "[%s] request bk offset:%llu, request:%d,%d, block:%u", shortName(),
                   static_cast<unsigned long long>(offset), int(requestCounter), int(curRequestId),
                   blockSize != 0 ? static_cast<uint32_t>(offset / blockSize) : 0u);
  return static_cast<int>(requestCounter);
}

// A push request opens a new area even when it names the block after the last one: the window, its
// ready bits and unneeded downloads are dropped when it is taken up.
int CVodChanTask::request_block_by_id_push(uint32_t block) {
  pendingBlock = block;
  newArea = 1;
  ++requestCounter;
  requestMethod = 0;
  if (block == 0) firstRequestMs = qz_clock();
  QZ_LOG_LEVEL_ERR(3, "[%s] request bk:[%u,%u], id:%u, request:%d, useMap:%d, catchUp:%d push", shortName(), block,
                   blockCount, block, int(requestCounter), int(useMap), isCatchupTask());
  return static_cast<int>(requestCounter);
}

// Continuity is judged by block number minus request number, which stays constant while both rise
// by one. Blocks 20, 21, 22 as requests 1, 2, 3 all give 19, so the first opens an area and the
// next two continue it; block 50 as request 4 gives 46 and opens another. Push and offset requests
// raise the same counter and so shift the difference. The unsigned subtraction may wrap: block 0
// as request 1 gives -1.
int CVodChanTask::request_block_by_id_pull(uint32_t block) {
  ++requestCounter;
  const int32_t diff = static_cast<int32_t>(block - requestCounter);
  if (diff != requestDiff) {
    requestDiff = diff;
    newArea = 1;
  } else {
    newArea = 0;
  }
  pendingBlock = block;
  if (block == 0) firstRequestMs = qz_clock();
  requestMethod = 1;
  QZ_LOG_LEVEL_ERR(3, "[%s] request bk:%u, id:%u, diff:%d, request:%d, useMap:%d, catchUp:%d  pull", shortName(),
                   block, block, int(requestDiff), int(requestCounter), int(useMap), isCatchupTask());
  return static_cast<int>(requestCounter);
}

// An isolated request does not raise requestCounter, so the value returned is that of the last
// ordinary request, and the block later reaches the publisher under the current request id.
int CVodChanTask::request_isolated_block_by_id(uint32_t block, uint8_t resType) {
  isolatedResType = resType;
  pendingIsolated = block;
  requestMethod = 0;
  QZ_LOG_LEVEL_ERR(3, "[%s] request isolated bk:%u, id:%u, request:%d, useMap:%d, catchUp:%d push", shortName(),
                   block, block, int(requestCounter), int(useMap), isCatchupTask());
  return static_cast<int>(requestCounter);
}

// ---------------------------------------------------------------- taking up

void CVodChanTask::storeRequestMethod() {
  // One read serves both the metric and the cache, so they record the same method. A missing cache
  // or a refused write is only logged and the request goes on.
  const uint8_t method = requestMethod.load();
  if (metric_.vodBlock != nullptr) metric_.vodBlock->requestMethod = method;
  if (cache_ == nullptr || !cache_->setRequestMethod(method))
    QZ_LOG_LEVEL_ERR(1, "[%s] set request method failed,%d,%s", shortName(), int(method), getPlayType());
}

// The three pending slots are independent and taken in this order; when several are set, a later
// one replaces the window an earlier one has just opened. An offset waits while blockSize is 0,
// and a block number at or past blockCount stays in its slot until the count grows or another
// request overwrites it.
void CVodChanTask::takeUpRequests() {
  if (pendingOffset != 0 && blockSize != 0) {
    const uint64_t offset = pendingOffset == 1 ? 0 : pendingOffset;
    curRequestId = requestCounter;
    // Closing the window before the new start makes setReadyBit ignore blocks that still arrive
    // for the old area. load_next_blocks opens it again.
    loadStart = kNone;
    readyBits = 0;
    pendingOffset = 0;
    storeRequestMethod();
    if (p2pEngine_) p2pEngine_->set_request_id(curRequestId);
    start_download_by_blockId(static_cast<uint32_t>(offset / blockSize), curRequestId);
  }
  if (pendingBlock != kNone && pendingBlock < blockCount) {
    const uint32_t block = pendingBlock;
    curRequestId = requestCounter;
    pendingBlock = kNone;
    // A continuing pull keeps the window, the ready bits and the running downloads. Only the
    // request id moves on, in the P2P engine and the publisher, and the window then advances
    // through check_and_request_next_blocks.
    if (newArea == 0) {
      if (p2pEngine_) p2pEngine_->set_request_id(curRequestId);
      if (publisher_) publisher_->onContinuousRequest(static_cast<int>(curRequestId));
    } else {
      loadStart = kNone;
      readyBits = 0;
      storeRequestMethod();
      if (p2pEngine_) p2pEngine_->set_request_id(curRequestId);
      start_download_by_blockId(block, curRequestId);
    }
  }
  if (pendingIsolated != kNone && pendingIsolated < blockCount) {
    const uint32_t block = pendingIsolated;
    pendingIsolated = kNone;
    start_download_isolated_by_blockId(block, isolatedResType);
  }
}

// The order matters. The block flag is cleared first, as it would hold back the window's advance;
// then downloads outside the new area stop, so the planner sees only those worth keeping. The
// publisher hears of the request before any load starts, because loadBlock may report a block
// already in memory at once, and that block is pushed under the new request id.
void CVodChanTask::start_download_by_blockId(uint32_t block, uint32_t requestId) {
  downBlocked = 0;
  if (p2pEngine_) {
    // Downloads of blocks the new area lists go on (cancelled, they would be fetched a
    // second time); the rest stop. The plan below leaves the kept ones out of its list.
    unsigned int running[2] = {kNone, kNone};
    uint32_t keep[2];
    uint32_t kept = 0;
    // The cap keeps the loop below inside the two-entry arrays, whatever number the engine
    // reports.
    const int n = std::min(p2pEngine_->getDownNums(running, 2), 2);
    const uint32_t end = window_end(block, blockCount, kWindow);
    for (int i = 0; i < n; ++i)
      if (running[i] >= block && running[i] < end) keep[kept++] = running[i];
    p2pEngine_->cancelDownloadsExcept(keep, kept);
  }
  if (publisher_) publisher_->onNewRequest(block, static_cast<int>(requestId), requestDiff);
  download_next_blocks(block, true, 0);
  uint32_t firstMissing = kNone;
  // The first missing block is not used here: the planner has just walked forward from the same
  // block and listed the gaps.
  load_next_blocks(block, true, firstMissing);
}

void CVodChanTask::start_download_isolated_by_blockId(uint32_t block, uint8_t resType) {
  // A window of one block, [7, 8) for block 7, is enough for the arrival paths to set its ready
  // bit and push it to the publisher. No running download is cancelled and no further blocks are
  // planned.
  loadStart = block;
  loadEnd = block + 1;
  readyBits = 0;
  QZ_LOG_LEVEL_ERR(3, "[%s] vod task, request isolated, bk:%u, resType:%d,%d,load:%u,%u", shortName(), block,
                   int(resType), int(m_solutionType), loadStart, loadEnd);
  if (cache_ && cache_->holdsBlock(block, "start_download_isolated_by_blockId")) {
    if (memStorage_) memStorage_->loadBlock(block);
  } else {
    downEngine.urgentDownTs(block, CVodDownEngine::kQueryDelayMs);
  }
}

// ---------------------------------------------------------------- windows

bool CVodChanTask::load_next_blocks(uint32_t first, bool /*newRequest*/, uint32_t& firstMissing) {
  // The caller must pass firstMissing as kNone, since it is written only while it holds that
  // value. True is also returned when first is past the end or the task is not playing, with no
  // window opened, so true alone does not prove that blocks are on disk.
  loadFailures = 0;
  loadFailStamp_.reset();
  wantedBlock = kNone;
  if (first >= blockCount) {
    check_next_conn_requirement(false);
    QZ_LOG_LEVEL_ERR(1, "[%s] bg:%u greater than bc:%u", shortName(), first, blockCount);
    return true;
  }
  if (!m_playing.load()) {
    QZ_LOG_LEVEL_ERR(3, "[%s] not in play:%u,%u", shortName(), first, blockCount);
    return true;
  }
  const uint32_t end = window_end(first, blockCount, kWindow);
  if (publisher_) publisher_->setPlayRange(static_cast<int>(end));
  uint32_t loads[kWindow];
  uint32_t n = 0;
  bool all = true;
  for (uint32_t b = first; b < end; ++b) {
    if (cache_ && cache_->holdsBlock(b, "load_next_blocks")) {
      loads[n++] = b;
      cache_->raiseRequestedBlock(b);
    } else {
      if (firstMissing == kNone) firstMissing = b;
      all = false;
    }
  }
  downEngine.updateGetCdnDataTime();
  // The window must be set before the first loadBlock: a block already in memory is reported
  // during that call, and notify_file_loaded drops blocks outside the window. This is why the held
  // blocks were first collected in loads.
  loadEnd = end;
  loadStart = first;
  for (uint32_t i = 0; i < n; ++i)
    if (memStorage_) memStorage_->loadBlock(loads[i]);
  // Blocks already in memory were reported during the loads: their bits are cleared here
  // as the window opens, as the loads are counted afresh.
  readyBits = 0;
  return all;
}

void CVodChanTask::download_next_blocks(uint32_t first, bool newRequest, uint8_t continuing) {
  // The planner lists up to ten missing blocks, stepping over held ones, so the list can reach
  // beyond the load window. From 20, with 21 held and 22 already downloading, it downloads 20 and
  // 23 to 31 and asks peers for 20 and 22 to 30; if 32 is missing too, downEnd becomes 32.
  if (first >= blockCount) {
    if (cache_ && blockCount != 0) cache_->setRequestedBlock(blockCount - 1);
    check_next_conn_requirement(false);
    QZ_LOG_LEVEL_ERR(1, "[%s] download, bg:%u greater than bc:%u", shortName(), first, blockCount);
    return;
  }
  // The previous plan already reached the item's end, so a continuing call has nothing left to
  // list. The test of blockCount against zero keeps blockCount - 1 from wrapping.
  if (continuing && downEnd >= blockCount) {
    if (cache_ && blockCount != 0) cache_->setRequestedBlock(blockCount - 1);
    check_next_conn_requirement(false);
    QZ_LOG_LEVEL_ERR(1, "[%s] download, bg:%u, prev down:[%u,%u] greater than bc:%u", shortName(), first, downStart,
                     downEnd, blockCount);
    return;
  }
  if (!m_playing.load()) {
    QZ_LOG_LEVEL_ERR(1, "[%s] download, not in play:%u,%u", shortName(), first, blockCount);
    return;
  }
  // downStart stays kNone when the scan finds nothing new to download, and notifyFailed then skips
  // its comparison with the plan's start.
  downStart = kNone;
  downEnd = kNone;
  unsigned int running[2] = {kNone, kNone};
  int runningCount = 0;
  // A new request kept only the downloads its area needs: those are left out too.
  if (p2pEngine_ && p2pEngine_->getDownNums(nullptr, 0) > 0)
    runningCount = std::min(p2pEngine_->getDownNums(running, 2), 2);
  uint32_t downList[kWindow];
  uint32_t downCount = 0;
  uint32_t queryList[kWindow];
  uint32_t queryCount = 0;
  uint32_t b = first;
  for (; b < blockCount; ++b) {
    if (cache_ && cache_->holdsBlock(b, "download_next_blocks")) continue;
    const bool downing = std::find(running, running + runningCount, b) != running + runningCount;
    // The scan stops at the next missing block after the tenth, not at the tenth itself. Held or
    // running blocks that follow are thus passed over, and downEnd is the first block the plan
    // leaves out.
    if (!downing && downCount == kWindow) break;
    // Blocks that are already downloading are offered to peers too, and take up places in the
    // query list although they are left out of the download list.
    if (queryCount < kWindow) queryList[queryCount++] = b;
    if (downing) continue;
    if (downCount == 0) downStart = b;
    downList[downCount++] = b;
  }
  downEnd = b;
  // The delay stays 0 unless the peer query returns non-zero, so a plan with no peers to ask is
  // not held up.
  uint16_t delay = 0;
  if (queryCount != 0 && p2pEngine_ && p2pEngine_->queryBlocksFromPeers(queryList[0], queryList, queryCount) != 0)
    delay = CVodDownEngine::kQueryDelayMs;
  check_next_conn_requirement(downCount != 0);
  // With an empty download list the scan cannot have stopped early, so downEnd equals blockCount
  // and downEnd - 1 is the item's last block. It cannot wrap, as first was below blockCount.
  if (cache_) cache_->setRequestedBlock(downCount != 0 ? downList[0] : downEnd - 1);
  downEngine.downloadTsList(downCount != 0 ? downList[0] : 0, downList, downCount, delay);
  QZ_LOG_LEVEL_ERR(3,
                   "[%s] download next blocks,new-area:[%u,%u],down:[%u,%u],downTs:%u,queryTs:%u,arrange:(down:%u,"
                   "notify:%u),downing:%u,playing:%u",
                   shortName(), first, unsigned(newRequest), downStart, downEnd, downCount, queryCount, downCount,
                   queryCount, unsigned(runningCount), unsigned(m_playing.load()));
}

// At most ten blocks from first are looked at, so a larger max has no effect and held blocks make
// the list shorter. Zero is returned when there is nothing to ask for.
int CVodChanTask::queryBlocksFromPeers(uint32_t first, uint32_t max) {
  if (first >= blockCount || !m_playing.load() || !p2pEngine_) return 0;
  const uint32_t end = window_end(first, blockCount, kWindow);
  uint32_t list[kWindow];
  uint32_t n = 0;
  const uint32_t limit = std::min<uint32_t>(max, kWindow);
  for (uint32_t b = first; b < end && n < limit; ++b)
    if (!(cache_ && cache_->holdsBlock(b, "request_next_blocks"))) list[n++] = b;
  if (n == 0) return 0;
  return p2pEngine_->queryBlocksFromPeers(list[0], list, n);
}

// The playing window moves on when the publisher has no pending request, accepts a new round and
// needs a block at or past loadEnd. With the window [20, 30), a next block of 27 changes nothing,
// while 30 opens [30, 40).
void CVodChanTask::check_and_request_next_blocks(const char* reason) {
  if (downBlocked.load() || loadEnd >= blockCount) return;
  if (publisher_ && !publisher_->hasPendingRequest()) {
    const int next = publisher_->nextBlock();
    if (!downEngine.isAllTsDownTaskFinished(loadStart, loadEnd) && next >= 0 && uint32_t(next) < loadEnd) return;
    if (!publisher_->canStartNewRound()) return;
    if (next < 0) {
      QZ_LOG_LEVEL_ERR(4, "[%s] check-next,wait publisher:%u,%u", shortName(), loadStart, loadEnd);
      return;
    }
    const uint32_t n = static_cast<uint32_t>(next);
    if (n < blockCount && n < loadEnd) return;
    QZ_LOG_LEVEL_ERR(3, "[%s] auto new area(%s):load:[%u,%u],down:[%u,%u],%u,ready:%u", shortName(), reason,
                     loadStart, loadEnd, downStart, downEnd, n, readyAmong(32));
    // A download plan is made only from the first gap in the new window; when all its blocks are
    // on disk they are just loaded.
    uint32_t firstMissing = kNone;
    if (!load_next_blocks(n, false, firstMissing) && firstMissing != kNone) download_next_blocks(firstMissing, false, 0);
    return;
  }
  // Without a publisher, or while it still has a request pending, the window stays where it is.
  if (publisher_ && !publisher_->canStartNewRound()) return;
  QZ_LOG_LEVEL_ERR(4, "[%s] check-next,wait publisher:%u,%u", shortName(), loadStart, loadEnd);
}

bool CVodChanTask::isCanBackgroundDownload() {
  // State 3 counts as background caching in isInBackgroundCache but does not download here. A task
  // without a manager behaves as if no channel were in the foreground.
  if (!(downState == 2 || downState > 3) || !m_active.load()) return false;
  return manager_ == nullptr || manager_->foregroundCount() == 0;
}

void CVodChanTask::check_and_request_next_blocks_in_cache() {
  if (!isCanBackgroundDownload()) return;
  if (loadStart == kNone || loadStart >= blockCount) return;
  // In background caching the window is done when each of its blocks has a ready bit: [20, 30)
  // needs ten. The next window opens at downEnd, where the last download plan stopped, rather than
  // at loadEnd.
  const uint32_t span = loadEnd > loadStart ? loadEnd - loadStart : 0;
  if (readyAmong(span) < span) return;
  request_next_blocks_in_cache(downEnd);
}

void CVodChanTask::request_next_blocks_in_cache(uint32_t first) {
  // The window is set before the loop because setReadyBit ignores blocks outside it. Held blocks
  // are marked ready without being read into memory, and no download starts here: the first gap is
  // only recorded in the cache, and missing blocks gain their bits when they arrive.
  loadStart = first;
  readyBits = 0;
  loadEnd = window_end(first, blockCount, kWindow);
  if (first >= blockCount) {
    QZ_LOG_LEVEL_ERR(1, "[%s] bg:%u greater than bc:%u in cache, et:%u", shortName(), first, blockCount, loadEnd);
    check_next_conn_requirement(false);
    return;
  }
  if (!m_playing.load()) {
    QZ_LOG_LEVEL_ERR(3, "[%s] not in play, cache mode bg:%u, bc:%u,et:%u", shortName(), first, blockCount, loadEnd);
    return;
  }
  bool all = true;
  for (uint32_t b = first; b < loadEnd; ++b) {
    if (cache_ && cache_->holdsBlock(b, "request_next_blocks_cache")) {
      setReadyBit(b);
    } else if (all) {
      all = false;
      if (cache_) cache_->setRequestedBlock(b);
    }
  }
  if (all) {
    downEngine.updateGetCdnDataTime();
    if (cache_) cache_->setRequestedBlock(loadEnd - 1);
  }
}

bool CVodChanTask::isInLoadRange(uint32_t block) const {
  // There is no lower bound: for the window [20, 30), block 12 passes and block 30 does not.
  return loadStart != kNone && loadEnd > loadStart && block < loadEnd;
}

bool CVodChanTask::canDownloadImmediately(uint32_t block) {
  if (isInLoadRange(block)) return true;
  const uint32_t ahead = s_aheadLimit.load();
  // With loadEnd at 30 and a limit of 20, block 50 goes on to the room check and block 51 is
  // refused. A limit of 0 turns the distance check off, and testing block > loadEnd first keeps
  // the subtraction from wrapping.
  if (ahead != 0 && block > loadEnd && block - loadEnd > ahead) return false;
  return cache_ == nullptr || cache_->hasRoom();
}

bool CVodChanTask::isBlockHeld(uint32_t block) {
  return cache_ && cache_->holdsBlock(block, "download_next_blocks");
}

void CVodChanTask::setReadyBit(uint32_t block) {
  // Only blocks of the window have a bit: a stale load never marks another block ready.
  if (loadStart == kNone || block < loadStart || block >= loadEnd || block - loadStart >= kReadyBits) return;
  // Block 23 in a window from 20 sets bit 3. The guard above also keeps the shift below 32, beyond
  // which it would be undefined.
  readyBits |= 1u << (block - loadStart);
}

uint32_t CVodChanTask::readyAmong(uint32_t n) const {
  // Shifting by 32 is undefined, so a full-width count takes the bits unmasked. For n of 10 the
  // mask is 0x3FF.
  const uint32_t bits = n >= kReadyBits ? readyBits : readyBits & ((1u << n) - 1u);
  return static_cast<uint32_t>(__builtin_popcount(bits));
}

uint32_t CVodChanTask::mptBlockLength(uint32_t n) const {
  if (m_solutionType != 1 || blockSize == 0) return 0;
  if (blockCount != kNone && n + 1 == blockCount) {
    // Only the last block may be short: 2500 bytes in blocks of 1000 give three blocks, the last
    // of 500. For 3000 bytes the remainder is 0 and the last block is a full one.
    const uint32_t rest = static_cast<uint32_t>(fileSize % blockSize);
    return rest != 0 ? rest : blockSize;
  }
  return blockSize;
}

// ---------------------------------------------------------------- results

void CVodChanTask::notifyRecvResult(StorageObject* obj, uint32_t result, uint32_t downTag, uint32_t, uint32_t) {
  if (obj == nullptr) return;
  const uint32_t block = obj->tsIdx;
  const uint8_t resType = obj->resType;
  // The download engine hears of each result before the data is examined, so a block refused below
  // has still been reported to it under its own result code.
  downEngine.notifyResult(block, result, downTag, resType);
  if (result != 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] VodChanTask,notifyRecvResult fail to download ts!%u, result:%u, downTag:%u, resType:%d",
                     shortName(), block, result, downTag, int(resType));
    return;
  }
  uint32_t len = obj->data != nullptr ? obj->data->getLength() : 0;
  const unsigned char* data = len != 0 ? obj->data->getValueBuf(0, len) : nullptr;
  if (data == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv ts:%u ok, but ts data is NULL", shortName(), block);
    return;
  }
  // Index types leave before the block range check, so their number is not compared with
  // blockCount and they never reach the block cache below.
  if (is_index_type(resType)) {
    getIndexAndNotify(data, len, resType);
    return;
  }
  // A block is checked before anything stores or shares it: a media block or an init
  // segment of the item, of the length its geometry gives.
  if ((resType != 2 && resType != 4) || block >= blockCount) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv ts:%u ok, but type:%d or block past the item's %u blocks", shortName(), block,
                     int(resType), blockCount);
    return;
  }
  // Type 4 skips the length check and the memory storage, but still goes to the disk cache and may
  // go to the publisher. An expected length of 0 means that the solution fixes none, and any
  // non-empty length passes.
  if (resType == 2) {
    const uint32_t want = mptBlockLength(block);
    if (want != 0 && len != want) {
      QZ_LOG_LEVEL_ERR(1, "[%s] recv ts:%u ok, but data:%u,%u,%u is uncorrect", shortName(), block, len, want,
                       blockSize);
      return;
    }
    if (memStorage_)
      if (IResStorage* store = memStorage_->resStorage()) store->putAndUpdate(obj);
  }
  if (cache_) cache_->pushBlock(block, data, len);
  setReadyBit(block);
  // An inactive task has already stored the block and set its ready bit. It only skips the
  // counters and the publisher.
  if (!m_active.load()) {
    QZ_LOG_LEVEL_ERR(3, "[%s] get block, vod task is not playing!", shortName());
    return;
  }
  if (wantedBlock.load() == block) wantedBlock = kNone;
  ++recvTotal;
  recvWindow.add(1);
  recvBytes_ += len;
  // Only a foreground task pushes, and only blocks inside the window. One that arrives ahead of it
  // has been handed to the cache, from which load_next_blocks can pick it up once the window gets
  // there.
  if (downState == 0 && (resType == 2 || resType == 4) && loadStart != kNone && block >= loadStart &&
      block < loadEnd && publisher_)
    publisher_->pushTs(obj, static_cast<int>(curRequestId));
}

void CVodChanTask::notifyFailed(uint32_t block, uint32_t result, uint32_t resType) {
  // A failed block before the plan's start would be lost from the plan, so planning restarts from
  // it: with downStart at 25, a failure of 22 builds a new list from 22. In that case the engine
  // is not given the failure itself.
  if (downStart != kNone && static_cast<int32_t>(block) < static_cast<int32_t>(downStart)) {
    download_next_blocks(block, false, 0);
    return;
  }
  downEngine.notifyResult(block, result, 0, static_cast<unsigned char>(resType));
}

void CVodChanTask::notify_file_loaded(StorageObject* obj) {
  if (obj == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "CVodChanTask loaded file is NULL");
    return;
  }
  const uint32_t block = obj->tsIdx;
  setReadyBit(block);
  if (wantedBlock.load() == block) wantedBlock = kNone;
  // The window's blocks (its end included) go on; another window's stale load does not.
  if (obj->resType != 4 && (loadStart == kNone || block < loadStart || block > loadEnd)) {
    QZ_LOG_LEVEL_ERR(4, "[%s] notify-file-loaded,has notify![%u,%u] %u", shortName(), loadStart, loadEnd, block);
    return;
  }
  // Type 4 objects come this far whatever the window is, so a loaded init segment reaches the
  // publisher even when its number lies outside the range.
  QZ_LOG_LEVEL_ERR(4, "[%s] notify_file_loaded,tsIdx:%u,resType:%d", shortName(), block, int(obj->resType));
  ++loadTotal;
  loadWindow.add(1);
  if (cache_) cache_->raiseRequestedBlock(block);
  // Bytes read from disk go into the same counter as downloaded ones.
  recvBytes_ += obj->data != nullptr ? obj->data->getLength() : 0;
  if (downState == 0 && publisher_) publisher_->pushTs(obj, static_cast<int>(curRequestId));
  advanceTimeout_.reset(kAdvanceAfterLoadBackMs);
}

void CVodChanTask::asy_notify_load_failed(uint32_t block) {
  // Nothing is retried here; the count grows until load_next_blocks opens the next window and sets
  // it back to 0.
  ++loadFailures;
  loadFailStamp_.reset();
  QZ_LOG_LEVEL_ERR(1, "[%s] mStorage,load failed:%u", shortName(), block);
}

void CVodChanTask::addMetricReadBk(uint32_t /*block*/, uint32_t waitMs, uint32_t readMs) {
  // The three windows are fed together, so the two millisecond sums cover the same reads as the
  // count.
  readWindow.add(1);
  waitMsWindow.add(waitMs);
  readMsWindow.add(readMs);
}

void CVodChanTask::asy_play_want_ts(uint32_t block) {
  // The exchange swaps the value and reveals the old one in a single atomic step, so a repeated
  // wish for the same block is not logged again.
  if (wantedBlock.exchange(block) != block) QZ_LOG_LEVEL_ERR(4, "[%s] publisher,want:%u", shortName(), block);
}

void CVodChanTask::blockDownTs(bool blocked) {
  // The flag stops check_and_request_next_blocks from moving the window, while the engine is told
  // separately. A new request clears the flag.
  downBlocked = blocked ? 1 : 0;
  downEngine.blockDownTs(blocked);
}

// ---------------------------------------------------------------- RPD index

int CVodChanTask::pushRpdPlaylist() {
  if (resourceType == 4) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod task, push rpd playlist, type is request", shortName());
    return 0;
  }
  // A result of 1 also covers solutions without such an index and an index not cached yet. Zero
  // means a request-information task, failed allocation, a text without segments or a refusal by
  // the publisher.
  if (m_solutionType != 6 && m_solutionType != 7 && m_solutionType != 8) return 1;
  // The text belongs to this function from here on, and each later return must release it with
  // free_ex.
  char* text = cache_ ? cache_->getM3u8(hashText().c_str()) : nullptr;
  if (text == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod task, push rpd playlist, no index cached", shortName());
    return 1;
  }
  RPDPlaylistBase* playlist = nullptr;
  if (m_solutionType == 6)
    playlist = new (std::nothrow) PlainRPDPlaylist(RPDPlaylistBase::kKindPlain);
  else
    playlist = new (std::nothrow) RPDPlaylist(RPDPlaylistBase::kKindDrm);
  if (playlist == nullptr) {
    free_ex(text);
    return 0;
  }
  playlist->parse(text, static_cast<int>(std::strlen(text)));
  // The parse result is judged by its segment count alone: an index without segments never reaches
  // the publisher.
  if (playlist->getTotalSegmentNum() == 0) {
    free_ex(text);
    delete playlist;
    return 0;
  }
  if (publisher_) {
    // The publisher owns the playlist only when it answers 1. On any other answer, or without a
    // publisher, it is deleted here.
    if (publisher_->pushRpdPlaylist(playlist) != 1) {
      free_ex(text);
      QZ_LOG_LEVEL_ERR(1, "[%s] vod task, push rpd to publisher failed", shortName());
      delete playlist;
      return 0;
    }
  } else {
    delete playlist;
  }
  QZ_LOG_LEVEL_ERR(3, "[%s] vod task, push rpd to publisher OK", shortName());
  free_ex(text);
  return 1;
}
