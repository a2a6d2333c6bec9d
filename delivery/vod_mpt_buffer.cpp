/*
 * Buffers one media file that arrives as numbered fixed-size blocks and serves it to the player by
 * block id. push deciphers each piece and files it in blocks; pop looks the id up there, hands out
 * what has arrived and marks a whole block consumed, and consumed blocks pass through retireBlocks
 * with the retired list. A new request empties both lists but keeps the key and the file length.
 */
#include "delivery/vod_mpt_buffer.h"

#include <new>

#include "runtime/log.h"

CVodMptBuffer::CVodMptBuffer(uint32_t chan, uint8_t solution, uint8_t brand, uint8_t tsType, uint32_t bkLen,
                             uint64_t totalLen, uint8_t idMap)
    : ChanBufferBase(chan, solution, brand, tsType, idMap),
      requestId(0),
      key(nullptr),
      blockLen(bkLen),
      resTotalLen(totalLen) {}

CVodMptBuffer::~CVodMptBuffer() {
  freeBlocks(blocks);
  freeBlocks(retired);
  delete key;
}

// The key object is created on first use and reused, so a later call only replaces its text.
void CVodMptBuffer::setAesKey(const char* keyText) {
  if (key == nullptr) key = new (std::nothrow) ChanBlockKey(chanId, "mpt");
  if (key == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%u] mpt buf, out of memory, set key", chanId);
    return;
  }
  key->setKeyText(keyText);
}

const uint8_t* CVodMptBuffer::decryptBlock(uint32_t blockId, uint32_t offset, const uint8_t* data, uint32_t len) {
  // Without a key the caller's own pointer comes back, so the bytes are stored as they came.
  if (key == nullptr) return data;
  // The key stream runs over the whole file: a block's bytes sit at its place in it.
  const uint64_t position = static_cast<uint64_t>(blockId) * blockLen + offset;
  // With blocks of 1000 bytes, offset 20 of block 3 is position 3020. The product is taken in 64
  // bits so that files beyond 4 GiB do not wrap.
  return key->decrypt(blockId, position, data, len);
}

int CVodMptBuffer::push(uint8_t, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset,
                        uint32_t duration, uint32_t total, uint32_t, int pushRequestId, uint8_t&) {
  if (data == nullptr && len > 0) return 0;
  // A differing request id is logged, but the piece is still stored.
  if (static_cast<uint32_t>(pushRequestId) != requestId)
    QZ_LOG_LEVEL_RECORD(3, "[%d] mpt buf push, blockId:%u, requestId:[%u,%u] is not same", static_cast<int>(chanId),
                        blockId, requestId, static_cast<uint32_t>(pushRequestId));
  const uint8_t* clear = decryptBlock(blockId, offset, data, len);
  if (clear == nullptr) return 0;
  // A block normally comes whole; pieces of it fill a block of its full length.
  return pushPiece(blocks, blockId, clear, len, offset, duration, total, "mpt buf", true, nullptr);
}

const uint8_t* CVodMptBuffer::pop(uint8_t popType, uint8_t, uint16_t, uint32_t& blockId, uint32_t, uint32_t& len,
                                  uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total, int&,
                                  DataPin* pin) {
  // Set ahead of every return, so the caller learns the file length even when no data comes back.
  total = resTotalLen;
  len = 0;
  if (popType != kPopData) return nullptr;
  recordKeyPoint(dataRequestMs, "event_play_request_first_data_for_player");
  // Runs before the search, so the block handed out by this call is not marked consumed until
  // after the clean-up.
  removeOldTirnBlock(0);
  for (ChanBlock* b = blocks.front(); b != nullptr; b = blocks.next(b)) {
    // Skipping consumed blocks is what makes a whole block go out once; asking for it again
    // returns null.
    if (b->consumed || b->blockId != blockId) continue;
    capacity = b->capacity;
    tsIdx = b->tsIdx;
    tsLen = b->tsLen;
    len = b->received;
    ++b->popCount;
    // Handed out once it is whole; a block still filling is handed out again as it grows.
    if (b->complete) b->consumed = 1;
    return len > 0 ? handOut(b->data, 0, pin) : nullptr;
  }
  return nullptr;
}

void CVodMptBuffer::removeOldTirnBlock(uint8_t force) { retireBlocks(blocks, retired, kMaxRetired, force != 0); }

uint8_t CVodMptBuffer::enoughBuffer(uint8_t, uint32_t blockId, uint32_t, uint32_t, int) {
  return checkBlockFill(blocks, retired, kMaxRetired, true, blockId, "mpt buf");
}

uint32_t CVodMptBuffer::getProxyCachedMs() { return unconsumedMs(blocks); }

void CVodMptBuffer::procNewRequest(int id) {
  // Retired blocks go too, so nothing of the earlier position can be served after a seek.
  freeBlocks(retired);
  freeBlocks(blocks);
  requestId = static_cast<uint32_t>(id);
  QZ_LOG_LEVEL_RECORD(3, "[%u] mpt buf, new request, requestId:%u", chanId, requestId);
}
