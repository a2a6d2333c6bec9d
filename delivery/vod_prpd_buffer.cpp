/*
 * Buffers HLS segments of one block each, together with the playlist text that lists them.
 * pushRPDPlaylist supplies the playlist, push deciphers and stores pieces, and pop serves either
 * the index text or a segment by tsIdx. needDrag decides whether a player's request continues the
 * current download or needs a new one, using nextTs, which push also moves. procNewRequest drops
 * the blocks while leaving that drag state alone.
 */
#include "delivery/vod_prpd_buffer.h"

#include <new>

#include "delivery/plain_rpd_playlist.h"
#include "runtime/log.h"

CVodPrpdBuffer::CVodPrpdBuffer(uint32_t chan, uint8_t solution, uint8_t brand, uint8_t tsType, uint8_t idMap)
    : ChanBufferBase(chan, solution, brand, tsType, idMap),
      plainRpd(nullptr),
      requestId(0),
      key(nullptr),
      lastDragId(kNone),
      nextTs(kNone),
      indexText(nullptr),
      indexLen(0) {}

CVodPrpdBuffer::~CVodPrpdBuffer() {
  freeBlocks(blocks);
  freeBlocks(retired);
  delete key;
  delete plainRpd;
  // The index copy comes from pinned_area_copy, so it is released through its own call and not
  // with delete.
  pinned_area_release(indexText);
}

void CVodPrpdBuffer::setAesKey(const char* keyText) {
  if (key == nullptr) key = new (std::nothrow) ChanBlockKey(chanId, "prpd");
  if (key == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%u] prpd buf, out of memory, set key", chanId);
    return;
  }
  key->setKeyText(keyText);
}

// The position is the offset alone: offset 20 of block 3 is deciphered at 20, whatever the block
// length.
const uint8_t* CVodPrpdBuffer::decryptBlock(uint32_t blockId, uint32_t offset, const uint8_t* data, uint32_t len) {
  // Each block is enciphered on its own from the key stream's start.
  return key != nullptr ? key->decrypt(blockId, offset, data, len) : data;
}

// Takes ownership of a non-null playlist whether it is accepted or refused, so the caller must not
// use the pointer after a return of 0.
int CVodPrpdBuffer::pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t&) {
  if (playlist == nullptr) return 0;
  // The kind has to be checked before the static_cast below, which does no check of its own.
  if (playlist->kind != RPDPlaylistBase::kKindPlain) {
    QZ_LOG_LEVEL_ERR(1, "[%d] prpd buf, playlist kind:%u refused", static_cast<int>(chanId), playlist->kind);
    delete playlist;
    return 0;
  }
  // The held playlist is deleted first, so the caller must not pass that same object again.
  delete plainRpd;
  plainRpd = static_cast<PlainRPDPlaylist*>(playlist);
  plainRpd->generateM3u8(solutionBrand, nullptr);
  plainRpd->updateVodAllTsIdx();
  // A reply still sending the previous text keeps its pinned copy.
  pinned_area_release(indexText);
  // With the copy cleared, the next index pop makes a new one from the new playlist.
  indexText = nullptr;
  indexLen = 0;
  return 1;
}

int CVodPrpdBuffer::push(uint8_t, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset,
                         uint32_t duration, uint32_t total, uint32_t, int pushRequestId, uint8_t&) {
  if (data == nullptr && len > 0) return 0;
  if (static_cast<uint32_t>(pushRequestId) != requestId)
    QZ_LOG_LEVEL_RECORD(3, "[%d] prpd buf push, blockId:%u, requestId:[%u,%u] is not same", static_cast<int>(chanId),
                        blockId, requestId, static_cast<uint32_t>(pushRequestId));
  const uint8_t* clear = decryptBlock(blockId, offset, data, len);
  if (clear == nullptr) return 0;
  ChanBlock* created = nullptr;
  const int taken = pushPiece(blocks, blockId, clear, len, offset, duration, total, "prpd buf", true, &created);
  // Only a piece that opens a new block moves the expected segment: creating segment 7 sets nextTs
  // to 8, and further pieces of it change nothing.
  if (created != nullptr) nextTs = created->tsIdx + 1;
  return taken;
}

const uint8_t* CVodPrpdBuffer::pop(uint8_t popType, uint8_t, uint16_t, uint32_t& blockId, uint32_t offset,
                                   uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total,
                                   int&, DataPin* pin) {
  len = 0;
  if (popType == kPopIndex) {
    recordKeyPoint(m3u8RequestMs, "event_play_request_m3u8_for_player");
    if (plainRpd == nullptr || plainRpd->hlsText == nullptr) return nullptr;
    // The text is copied on the first index pop and reused until another playlist arrives. If the
    // copy fails, len stays 0 and the next pop tries again.
    if (indexText == nullptr) {
      indexText = pinned_area_copy(plainRpd->hlsText, plainRpd->hlsLen);
      indexLen = indexText != nullptr ? plainRpd->hlsLen : 0;
      if (indexText == nullptr) return nullptr;
    }
    len = capacity = tsLen = indexLen;
    total = indexLen;
    return handOut(indexText, 0, pin);
  }
  if (popType != kPopData) return nullptr;
  recordKeyPoint(dataRequestMs, "event_play_request_first_data_for_player");
  removeOldTirnBlock(0);
  ChanBlock* found = nullptr;
  for (ChanBlock* b = blocks.front(); b != nullptr; b = blocks.next(b)) {
    if (b->consumed) continue;
    // For a request of segment 5, segments up to 3 are marked consumed and 4 is kept, leaving one
    // step back. The sum is 64-bit so that a tsIdx near the 32-bit limit cannot wrap. The loop
    // goes on after a match so that all passed blocks get marked.
    if (static_cast<uint64_t>(b->tsIdx) + 2 <= tsIdx)
      b->consumed = 1;  // the player has moved on
    else if (b->tsIdx == tsIdx && found == nullptr)
      found = b;
  }
  // A segment handed out a moment ago can be read again while it is kept.
  if (found == nullptr)
    for (ChanBlock* b = retired.front(); b != nullptr && found == nullptr; b = retired.next(b))
      if (b->tsIdx == tsIdx) found = b;
  // Neither list holds the segment; null with len 0 tells the caller there is no data for it.
  if (found == nullptr) return nullptr;
  return handOutFrom(found, offset, blockId, len, capacity, tsIdx, tsLen, total, pin);
}

void CVodPrpdBuffer::removeOldTirnBlock(uint8_t force) { retireBlocks(blocks, retired, kMaxRetired, force != 0); }

uint8_t CVodPrpdBuffer::enoughBuffer(uint8_t, uint32_t blockId, uint32_t, uint32_t, int) {
  return checkBlockFill(blocks, retired, kMaxRetired, true, blockId, "prpd buf");
}

uint32_t CVodPrpdBuffer::getProxyCachedMs() { return unconsumedMs(blocks); }

// Returns 1 when the segment needs a new download request. With 5 as the first unconsumed block
// and nextTs 8, ids 5 to 8 return 0, while 4 or 9 return 1. With nothing unconsumed, only nextTs
// passes, or a repeat of the last asked id while blocks is empty.
uint8_t CVodPrpdBuffer::needDrag(uint16_t, uint32_t id) {
  uint8_t answer;
  ChanBlock* first = nullptr;
  for (ChanBlock* b = blocks.front(); b != nullptr && first == nullptr; b = blocks.next(b))
    if (!b->consumed) first = b;
  if (nextTs == kNone)
    answer = 1;
  else if (first != nullptr)
    answer = first->tsIdx <= id && id <= nextTs ? 0 : 1;
  else
    answer = id == nextTs || (blocks.empty() && id == lastDragId) ? 0 : 1;
  lastDragId = id;
  // After a drag to 9 the window expects 10, so the player's next step is not taken for another
  // seek.
  if (answer == 1) nextTs = id + 1;
  return answer;
}

// lastDragId and nextTs are kept on purpose: with blocks now empty, a repeated question about the
// dragged segment still matches lastDragId and does not start yet another request.
void CVodPrpdBuffer::procNewRequest(int id) {
  freeBlocks(retired);
  freeBlocks(blocks);
  requestId = static_cast<uint32_t>(id);
  QZ_LOG_LEVEL_RECORD(3, "[%u] prpd buf, new request, requestId:%u", chanId, requestId);
}
