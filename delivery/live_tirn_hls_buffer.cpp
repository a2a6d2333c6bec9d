#include "delivery/live_tirn_hls_buffer.h"

#include <cstring>

#include "delivery/http_resource.h"
#include "delivery/playlist.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"

namespace {

// Calls `seen(tsIdx, lineEnd)` for each segment URI line of a playlist text in order
// (`lineEnd` just past the line's line feed) until it answers false.
template <typename Seen>
void each_segment(const uint8_t* text, uint16_t len, Seen seen) {
  const char* start = reinterpret_cast<const char*>(text);
  const char* p = start;
  const char* stop = p + len;
  while (p < stop) {
    const char* nl = static_cast<const char*>(std::memchr(p, '\n', size_t(stop - p)));
    const char* e = nl != nullptr ? nl : stop;
    const char* next = nl != nullptr ? nl + 1 : stop;
    const char* b = p;
    while (b < e && (*b == ' ' || *b == '\t')) ++b;
    const char* t = e;
    while (t > b && (t[-1] == '\r' || t[-1] == ' ' || t[-1] == '\t')) --t;
    if (b < t && *b != '#' && !seen(Playlist::get_ts_idx_from_uri(b, t), uint32_t(next - start))) return;
    p = next;
  }
}

// The TS index of the first segment URI line of a playlist text, 0 when there is none.
uint32_t first_listed(const uint8_t* text, uint16_t len) {
  uint32_t first = 0;
  each_segment(text, len, [&first](uint32_t ts, uint32_t) {
    first = ts;
    return false;
  });
  return first;
}

}  // namespace

CLiveTirnHlsBuffer::CLiveTirnHlsBuffer(uint32_t chan, uint8_t solution, uint8_t brand, uint8_t tsType, uint8_t idMap)
    : ChanBufferBase(chan, solution, brand, tsType, idMap),
      m3u8Text(nullptr),
      m3u8Len(0),
      newestBlock(0),
      firstListed(0) {}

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
  // A block the playlist dropped while its tail still comes keeps taking it where it is: a
  // player may be reading it.
  ChanBlock* gone = findBlock(blocks, blockId) == nullptr ? findBlock(retired, blockId) : nullptr;
  if (gone != nullptr) {
    if (data == nullptr && len > 0) return 0;
    const int added = writeBlockPiece(gone, data, len, offset);
    if (added == kPieceGap) return 0;
    if (gone->recvEnd >= gone->capacity) gone->complete = 1;
    return static_cast<int>(len);
  }
  const int taken = pushPiece(blocks, blockId, data, len, offset, duration, total, "live hls buf", false, nullptr);
  if (taken > 0 && P2PUtils::isNewTs(blockId, newestBlock, nullptr)) newestBlock = blockId;
  return taken;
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
  const uint32_t first = first_listed(m3u8Text, m3u8Len);
  if (first != 0) firstListed = first;
  retireUnlisted();
  return 1;
}

const uint8_t* CLiveTirnHlsBuffer::pop(uint8_t popType, uint8_t, uint16_t, uint32_t& blockId, uint32_t offset,
                                       uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen,
                                       uint64_t& total, int&, DataPin* pin) {
  len = 0;
  if (popType == kPopIndex) {
    recordKeyPoint(m3u8RequestMs, "event_play_request_m3u8_for_player");
    // Nothing to show yet: the server keeps the request and asks again at its next pass,
    // so the playlist goes out as soon as the lead is whole, not at the next retry.
    total = httpResource::kNoAnswerYet;
    if (m3u8Text == nullptr) return nullptr;
    len = shownLength();
    if (len == 0) return nullptr;
    total = len;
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

void CLiveTirnHlsBuffer::retireUnlisted() {
  if (firstListed == 0) return;
  ChanBlock* b = blocks.front();
  while (b != nullptr) {
    ChanBlock* next = blocks.next(b);
    if (P2PUtils::isOldTs(b->blockId, firstListed)) retireBlock(b, blocks, retired, kMaxRetired);
    b = next;
  }
}

uint32_t CLiveTirnHlsBuffer::shownLength() {
  uint32_t shown = 0, whole = 0;
  bool cut = false, ahead = false;
  each_segment(m3u8Text, m3u8Len, [&](uint32_t ts, uint32_t lineEnd) {
    // An unnumbered URI is not the buffer's to judge.
    const Listed state = ts != 0 ? listedState(ts) : kListedPassed;
    if (state == kListedAhead) {
      cut = ahead = true;
      return false;
    }
    shown = lineEnd;
    if (state == kListedWhole) ++whole;
    if (state == kListedArriving) cut = true;
    return state != kListedArriving;
  });
  // A text listing fewer than the lead is shown once nothing it lists is still to come.
  if (whole < kLeadSegments && cut) return 0;
  // The lead alone, the segment after it still to come, waits until that one arrives (the
  // pacer holds it at the live edge): a player places itself behind the end of the text
  // it is first shown, and an end whose data does not flow yet leaves it too close.
  if (ahead && whole <= kLeadSegments) return 0;
  return cut ? shown : m3u8Len;
}

CLiveTirnHlsBuffer::Listed CLiveTirnHlsBuffer::listedState(uint32_t ts) {
  ChanBlock* b = findBlock(blocks, ts);
  if (b == nullptr) b = findBlock(retired, ts);
  if (b != nullptr) return b->complete != 0 ? kListedWhole : kListedArriving;
  return isBlockPassed(ts) == 1 ? kListedPassed : kListedAhead;
}

uint8_t CLiveTirnHlsBuffer::isBlockPassed(uint32_t blockId) {
  if (findBlock(blocks, blockId) != nullptr || findBlock(retired, blockId) != nullptr) return 0;
  if (newestBlock != 0 && P2PUtils::isOldTs(blockId, newestBlock)) return 1;
  return firstListed != 0 && P2PUtils::isOldTs(blockId, firstListed) ? 1 : 0;
}
