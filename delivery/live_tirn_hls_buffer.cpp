#include "delivery/live_tirn_hls_buffer.h"

#include "runtime/alloc.h"
#include "runtime/log.h"

CLiveTirnHlsBuffer::CLiveTirnHlsBuffer(uint32_t chan, uint8_t solution, uint8_t brand, uint8_t tsType, uint8_t idMap)
    : ChanBufferBase(chan, solution, brand, tsType, idMap), m3u8Text(nullptr), m3u8Len(0) {}

CLiveTirnHlsBuffer::~CLiveTirnHlsBuffer() {
  freeBlocks(blocks);
  freeBlocks(retired);
  pinned_area_release(m3u8Text);
}

uint8_t CLiveTirnHlsBuffer::enoughBuffer(uint8_t, uint32_t blockId, uint32_t, uint32_t, int) {
  return checkBlockFill(blocks, retired, kMaxRetired, false, blockId, "live hls buf");
}

int CLiveTirnHlsBuffer::push(uint8_t, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset,
                             uint32_t duration, uint32_t total, uint32_t, int, uint8_t&) {
  return pushPiece(blocks, blockId, data, len, offset, duration, total, "live hls buf", false, nullptr);
}

int CLiveTirnHlsBuffer::pushTirnM3u8(uint8_t*& text, uint16_t len, uint32_t) {
  if (text == nullptr || len == 0) return 0;
  // Kept in a pinned area, so a reply still sending the previous text keeps it.
  uint8_t* copy = pinned_area_copy(text, len);
  if (copy == nullptr) return 0;
  pinned_area_release(m3u8Text);
  m3u8Text = copy;
  m3u8Len = len;
  free_ex(text);
  text = nullptr;
  return 1;
}

const uint8_t* CLiveTirnHlsBuffer::pop(uint8_t popType, uint8_t, uint16_t, uint32_t& blockId, uint32_t offset,
                                       uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen,
                                       uint64_t& total, int&, DataPin* pin) {
  len = 0;
  if (popType == kPopIndex) {
    recordKeyPoint(m3u8RequestMs, "event_play_request_m3u8_for_player");
    if (m3u8Text == nullptr) return nullptr;
    len = m3u8Len;
    total = m3u8Len;
    return handOut(m3u8Text, 0, pin);
  }
  if (popType != kPopData) return nullptr;
  recordKeyPoint(dataRequestMs, "event_play_request_first_data_for_player");
  removeOldTirnBlock(0);
  ChanBlock* block = blockId == 0 ? blocks.front() : findBlock(blocks, blockId);
  // A block handed out a moment ago can still be read again while it is retired.
  if (block == nullptr && blockId != 0) block = findBlock(retired, blockId);
  if (block == nullptr) return nullptr;
  return handOutFrom(block, offset, blockId, len, capacity, tsIdx, tsLen, total, pin);
}

uint32_t CLiveTirnHlsBuffer::getProxyCachedMs() { return unconsumedMs(blocks); }

void CLiveTirnHlsBuffer::removeOldTirnBlock(uint8_t) { retireBlocks(blocks, retired, kMaxRetired, false); }
