/*
 * Collects pieces of enciphered blocks into segments and hands the blocks to the player in clear.
 * push deciphers a piece, maps its block to a segment and writes it into the block's memory; pop
 * finds that block again by segment index and block id. Segments go from tsNodes to the short
 * retired list before they are freed, driven by the consumed mark that pop sets. needDrag and push
 * share nextTs, the upper edge of the window in which a player's request counts as normal
 * progress.
 */
#include "delivery/vod_mpq_buffer.h"

#include <new>

#include "delivery/vod_mpq_ts_block_map.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"

CVodMpqBuffer::CVodMpqBuffer(uint32_t chan, uint8_t solution, uint8_t brand, uint8_t tsType, uint8_t idMap)
    : ChanBufferBase(chan, solution, brand, tsType, idMap),
      requestId(0),
      key(nullptr),
      nextTs(kNone),
      standardText(nullptr),
      standardLen(0) {}

CVodMpqBuffer::~CVodMpqBuffer() {
  freeNodes(tsNodes);
  freeNodes(retired);
  delete key;
  pinned_area_release(standardText);
}

// The memory comes from QZ_ZALLOC and the object is built in place, so it must be given back
// through free_mem_mpq_ts, not with delete. Answers null when memory runs out.
ChanMpqTs* CVodMpqBuffer::getMpqTsEmpty() {
  void* block = QZ_ZALLOC(sizeof(ChanMpqTs));
  if (block == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "buffer mgr, out of memory");
    return nullptr;
  }
  return new (block) ChanMpqTs();
}

ChanMpqBlock* CVodMpqBuffer::getMpqBlockEmpty(uint32_t size) { return getBlockEmpty(size); }

void CVodMpqBuffer::free_mem_mpq_block(ChanMpqBlock*& block) { free_mem_block(block); }

// Frees the blocks before the segment that lists them, and clears the caller's pointer. Null is
// accepted.
void CVodMpqBuffer::free_mem_mpq_ts(ChanMpqTs*& ts) {
  if (ts == nullptr) return;
  freeBlocks(ts->blockList);
  ts->~ChanMpqTs();
  free_ex(ts);
  ts = nullptr;
}

void CVodMpqBuffer::freeNodes(Qz_List<ChanMpqTs>& list) {
  while (ChanMpqTs* ts = list.pop_front()) free_mem_mpq_ts(ts);
}

ChanMpqTs* CVodMpqBuffer::findTs(uint32_t tsIdx) {
  for (ChanMpqTs* t = tsNodes.front(); t != nullptr; t = tsNodes.next(t))
    if (t->tsIdx == tsIdx) return t;
  return nullptr;
}

uint32_t CVodMpqBuffer::getBlockCount() {
  uint32_t n = 0;
  for (ChanMpqTs* t = tsNodes.front(); t != nullptr; t = tsNodes.next(t))
    n += static_cast<uint32_t>(t->blockList.count);
  return n;
}

// The key object is made on first use and kept, so a later call only changes its text. Until then
// decryptBlock returns the data unchanged.
void CVodMpqBuffer::setAesKey(const char* keyText) {
  if (key == nullptr) key = new (std::nothrow) ChanBlockKey(chanId, "mpq");
  if (key == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%u] mpq buf, out of memory, set key", chanId);
    return;
  }
  key->setKeyText(keyText);
}

const uint8_t* CVodMpqBuffer::decryptBlock(uint32_t blockId, uint32_t offset, const uint8_t* data, uint32_t len) {
  // Each block is enciphered on its own from the key stream's start: a piece at `offset`
  // of its block is deciphered from that place of the stream.
  return key != nullptr ? key->decrypt(blockId, offset, data, len) : data;
}

int CVodMpqBuffer::push(uint8_t, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset,
                        uint32_t duration, uint32_t total, uint32_t, int pushRequestId, uint8_t&) {
  if (data == nullptr && len > 0) return 0;
  if (static_cast<uint32_t>(pushRequestId) != requestId)
    QZ_LOG_LEVEL_RECORD(3, "[%d] mpq buf push, blockId:%u, requestId:[%u,%u] is not same", static_cast<int>(chanId),
                        blockId, requestId, static_cast<uint32_t>(pushRequestId));
  const uint8_t* clear = decryptBlock(blockId, offset, data, len);
  if (clear == nullptr) return 0;
  // The sum is taken in 64 bits so that it cannot wrap before the range check. The block is sized
  // by the larger of the piece's end and the announced total: offset 1000, len 500 and total 4000
  // give 4000.
  uint64_t size = static_cast<uint64_t>(offset) + len;
  if (total > size) size = total;
  if (size > 0xFFFFFFFFull) return 0;
  uint32_t tsIdx = 0, tsLen = 0, first = 0;
  getTsIdx(blockId, static_cast<uint32_t>(size), tsIdx, tsLen, first);
  ChanMpqTs* ts = findTs(tsIdx);
  if (ts == nullptr) {
    ts = getMpqTsEmpty();
    if (ts == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%d] mpq buf, out of memory, chan:%d, blockId:%u, len:[%u,%u,%u]", static_cast<int>(chanId),
                       static_cast<int>(chanId), blockId, len, offset, total);
      return 0;
    }
    ts->duration = duration;
    ts->tsIdx = tsIdx;
    ts->tsLen = tsLen;
    tsNodes.push_back(ts);
    // Only a newly listed segment moves the window's edge; further blocks of a segment already
    // held leave it alone.
    nextTs = tsIdx + 1;
  }
  ChanMpqBlock* block = findBlock(ts->blockList, blockId);
  if (block == nullptr) {
    block = getMpqBlockEmpty(static_cast<uint32_t>(size));
    if (block == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%d] mpq buf, out of memory, chan:%d, blockId:%u, len:[%u,%u,%u]", static_cast<int>(chanId),
                       static_cast<int>(chanId), blockId, len, offset, total);
      return 0;
    }
    block->blockId = blockId;
    block->tsIdx = tsIdx;
    block->tsLen = tsLen;
    ts->blockList.push_back(block);
  }
  if (writeBlockPiece(block, clear, len, offset) == kPieceGap) {
    QZ_LOG_LEVEL_ERR(1, "[%d] mpq buf, piece after a gap, blockId:%u, offset:%u", static_cast<int>(chanId), blockId,
                     offset);
    return 0;
  }
  if (block->recvEnd >= block->capacity) block->complete = 1;
  return static_cast<int>(len);
}

const uint8_t* CVodMpqBuffer::pop(uint8_t popType, uint8_t, uint16_t, uint32_t& blockId, uint32_t, uint32_t& len,
                                  uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total, int&,
                                  DataPin* pin) {
  len = 0;
  if (popType == kPopIndex) {
    recordKeyPoint(m3u8RequestMs, "event_play_request_m3u8_for_player");
    if (standardText == nullptr) {
      // A copy taken under the map's lock; the map may rewrite or free its own text.
      unsigned n = 0;
      char* text = qz_singleton<CVodMpqTsBlockMap>::instance()->copyStandardM3u8(static_cast<int>(chanId), n);
      if (text == nullptr) return nullptr;
      standardText = pinned_area_copy(text, n);
      standardLen = standardText != nullptr ? n : 0;
      free_ex(text);
      if (standardText == nullptr) return nullptr;
    }
    // The first copy is kept for the buffer's lifetime, so later index pops do not ask the map
    // again, and a new request does not drop it.
    len = capacity = tsLen = standardLen;
    total = standardLen;
    return handOut(standardText, 0, pin);
  }
  if (popType != kPopData) return nullptr;
  recordKeyPoint(dataRequestMs, "event_play_request_first_data_for_player");
  // Runs before the marking below, so a segment marked in this call stays in tsNodes until a later
  // clean-up.
  removeOldTirnBlock(0);
  ChanMpqTs* found = nullptr;
  for (ChanMpqTs* t = tsNodes.front(); t != nullptr; t = tsNodes.next(t)) {
    if (t->consumed) continue;
    // The sum is widened so that an index near the 32-bit limit cannot wrap. For a request of
    // segment 10, segments up to 8 are marked and 9 is kept.
    if (static_cast<uint64_t>(t->tsIdx) + 2 <= tsIdx)
      t->consumed = 1;  // the player has moved on
    else if (t->tsIdx == tsIdx && found == nullptr)
      found = t;
  }
  if (found == nullptr) return nullptr;
  ChanMpqBlock* block = findBlock(found->blockList, blockId);
  if (block == nullptr) return nullptr;
  capacity = block->capacity;
  tsIdx = found->tsIdx;
  tsLen = found->tsLen;
  total = found->tsLen;
  // A block still filling is handed out with what has arrived: len can be below capacity, and a
  // block with nothing received answers null.
  len = block->received;
  block->readPos = 0;
  ++block->popCount;
  return len > 0 ? handOut(block->data, 0, pin) : nullptr;
}

// Moves consumed segments to the retired list. Without force it stops at the first unconsumed
// segment; with force it walks the whole list and also finds consumed ones behind it.
void CVodMpqBuffer::removeOldTirnBlock(uint8_t force) {
  ChanMpqTs* t = tsNodes.front();
  while (t != nullptr) {
    ChanMpqTs* next = tsNodes.next(t);
    if (t->consumed) {
      tsNodes.erase(t);
      // Makes room before adding, so at most kMaxRetired segments wait here. With A and B retired,
      // the arrival of C frees A.
      while (static_cast<uint32_t>(retired.count) >= kMaxRetired && !retired.empty()) {
        ChanMpqTs* oldest = retired.pop_front();
        free_mem_mpq_ts(oldest);
      }
      retired.push_back(t);
    } else if (!force) {
      break;
    }
    t = next;
  }
}

uint8_t CVodMpqBuffer::enoughBuffer(uint8_t, uint32_t blockId, uint32_t, uint32_t, int) {
  // Near the limit, consumed segments anywhere in the list are retired first, so the count passed
  // on covers fewer segments the player has finished with. With a maximum of 20 this starts at 18.
  if (tsCount() > getMaxBufferNodeNum() - 3) removeOldTirnBlock(1);
  return answerFill(tsCount(), blockId, "mpq buf");
}

// An estimate that counts 1000 ms for each unconsumed segment; the stored duration is not used.
uint32_t CVodMpqBuffer::getProxyCachedMs() {
  uint32_t ms = 0;
  for (ChanMpqTs* t = tsNodes.front(); t != nullptr; t = tsNodes.next(t))
    if (!t->consumed) ms += 1000;
  return ms;
}

// The window runs from the first unconsumed segment to nextTs, both included. With 10 and 15, id
// 15 gives 0, while 9 gives 1 and sets nextTs to 10.
uint8_t CVodMpqBuffer::needDrag(uint16_t, uint32_t id) {
  uint8_t answer;
  ChanMpqTs* first = nullptr;
  for (ChanMpqTs* t = tsNodes.front(); t != nullptr && first == nullptr; t = tsNodes.next(t))
    if (!t->consumed) first = t;
  if (nextTs == kNone)
    answer = 1;
  else if (first != nullptr)
    answer = first->tsIdx <= id && id <= nextTs ? 0 : 1;
  else
    answer = id == nextTs ? 0 : 1;
  if (answer == 1) nextTs = id + 1;
  return answer;
}

// Empties both lists but leaves nextTs, the key and the index copy, so the edge needDrag set for a
// seek still holds for the new request.
void CVodMpqBuffer::procNewRequest(int id) {
  freeNodes(retired);
  freeNodes(tsNodes);
  requestId = static_cast<uint32_t>(id);
  QZ_LOG_LEVEL_RECORD(3, "[%u] mpq buf, new request, requestId:%u", chanId, requestId);
}
