/*
 * Holds the block handling that channel buffers share, plus default answers for buffers that don't
 * store a given kind of data. A block is filled from its start by pushPiece, read through
 * handOutFrom, marked consumed once read to its capacity, and then moved to a retired list whose
 * oldest entries are freed. Start-up key points are queued as events on the side and delivered
 * later. There is no locking here: the caller must keep calls into one buffer apart.
 */
#include "delivery/chan_buffer_base.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "delivery/rpd_playlist_base.h"
#include "delivery/vod_mpq_ts_block_map.h"
#include "engine/qel_callback_refs.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"

ChanBufferBase::ChanBufferBase(uint32_t chan, uint8_t solution, uint8_t brand, uint8_t tsType, uint8_t idMap)
    : chanId(chan),
      solutionType(solution),
      solutionBrand(brand),
      fullCount(0),
      bkIdMap(idMap),
      closed(0),
      downloadTsType(tsType),
      m3u8RequestMs(0),
      m3u8PushedMs(0),
      dataRequestMs(0),
      dataPushedMs(0),
      eventCount(0) {}

ChanBufferBase::~ChanBufferBase() {
  // Undelivered events are dropped.
  while (EventMsg* e = events.pop_front()) free_event_msg(e);
  eventCount = 0;
}

// The defaults report success, 1 or the full length, so a publisher takes data that this buffer
// ignores as accepted.
uint8_t ChanBufferBase::enoughBuffer(uint8_t, uint32_t, uint32_t, uint32_t, int) { return 1; }

int ChanBufferBase::push(uint8_t, uint32_t, const uint8_t*, uint32_t len, uint32_t, uint32_t, uint32_t, uint32_t, int,
                         uint8_t&) {
  return static_cast<int>(len);
}

// Ownership of the playlist passes in with the call, so it is deleted even though it is not used.
int ChanBufferBase::pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t&) {
  delete playlist;
  return 1;
}

int ChanBufferBase::pushTirnM3u8(uint8_t*&, uint16_t, uint32_t) { return 1; }

const uint8_t* ChanBufferBase::pop(uint8_t, uint8_t, uint16_t, uint32_t&, uint32_t, uint32_t&, uint32_t&, uint32_t&,
                                   uint32_t&, uint64_t&, int&, DataPin*) {
  return nullptr;
}

void ChanBufferBase::buildStartFastKeypoints(const char* name, uint64_t ms) {
  char text[160];
  std::snprintf(text, sizeof(text), "%s=%" PRIu64, name != nullptr ? name : "", ms);
  EventMsg* event = getEventMsgNode(static_cast<int>(kEventKeyPoint), text, nullptr);
  if (event == nullptr) return;  // the key point is lost
  events.push_back(event);
  ++eventCount;
}

// Only the first push of each kind leaves a key point, because recordKeyPoint ignores a field that
// is already set.
void ChanBufferBase::updatePushStatus(uint32_t, uint32_t, uint8_t popType, uint8_t, uint8_t, const char*) {
  if (popType == kPopIndex)
    recordKeyPoint(m3u8PushedMs, "event_play_push_m3u8_end_for_player");
  else if (popType == kPopData)
    recordKeyPoint(dataPushedMs, "event_play_start_push_data_to_player");
}

// The queue is emptied into a local list before the first notification, so an event added during
// delivery waits for the next call.
void ChanBufferBase::procHttpProxyEvent() {
  Qz_List<EventMsg> out;
  takeEvents(out);
  while (EventMsg* e = out.pop_front()) {
    notify_event_to_player(static_cast<int>(chanId), e->code, e->name, e->value);
    free_event_msg(e);
  }
}

// The nodes are moved, not copied: whoever owns `out` must release them with free_event_msg.
// eventCount has to follow the list, and is set to 0 if the list runs out first.
void ChanBufferBase::takeEvents(Qz_List<EventMsg>& out) {
  while (eventCount > 0) {
    EventMsg* e = events.pop_front();
    if (e == nullptr) {
      eventCount = 0;
      break;
    }
    --eventCount;
    out.push_back(e);
  }
}

// Zero means not yet recorded; the first time is kept.
void ChanBufferBase::recordKeyPoint(uint64_t& field, const char* name) {
  if (field != 0) return;
  field = qz_clock();
  buildStartFastKeypoints(name, field);
}

// The record is built by placement new in zeroed memory, so it must end in free_mem_block, never
// in delete. The data is a separate pinned area because a reader's pin may outlive the block.
ChanBlock* ChanBufferBase::getBlockEmpty(uint32_t size) {
  void* record = QZ_ZALLOC(sizeof(ChanBlock));
  if (record == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "buffer mgr, out of memory");
    return nullptr;
  }
  ChanBlock* block = new (record) ChanBlock();
  block->data = pinned_area_alloc(size, false);
  if (block->data == nullptr) {
    block->~ChanBlock();
    free_ex(record);
    QZ_LOG_LEVEL_ERR(1, "buffer mgr,failed to malloc,size:%u,", size);
    return nullptr;
  }
  block->capacity = size;
  return block;
}

// Releasing the area gives up the block's own hold on it; a DataPin still holding the area keeps
// the bytes alive.
void ChanBufferBase::free_mem_block(ChanBlock*& block) {
  if (block == nullptr) return;
  pinned_area_release(block->data);
  block->~ChanBlock();
  free_ex(block);
  block = nullptr;
}

int ChanBufferBase::compare_for_find_by_block_id(const void* key, const qz_list_node* block) {
  return static_cast<const ChanBlock*>(block)->blockId == *static_cast<const uint32_t*>(key) ? 0 : 1;
}

ChanBlock* ChanBufferBase::findBlock(Qz_List<ChanBlock>& list, uint32_t blockId) {
  return static_cast<ChanBlock*>(qz_list_search(&list.head, &blockId, compare_for_find_by_block_id));
}

void ChanBufferBase::freeBlocks(Qz_List<ChanBlock>& list) {
  while (ChanBlock* b = list.pop_front()) free_mem_block(b);
}

// Without a block map each block is a whole segment. With one, the map gives the index and length,
// and a length of 0 is replaced by the block's capacity.
void ChanBufferBase::getTsIdx(uint32_t blockId, uint32_t capacity, uint32_t& tsIdx, uint32_t& tsLen, uint32_t& extra) {
  if (bkIdMap == 0) {
    tsIdx = blockId;
    tsLen = capacity;
    extra = 0;
    return;
  }
  qz_singleton<CVodMpqTsBlockMap>::instance()->getTsIdx(static_cast<int>(chanId), blockId, tsIdx, tsLen, extra);
  if (tsLen == 0) tsLen = capacity;
}

// Held bytes always run from 0 to recvEnd without a hole. A piece starting beyond recvEnd is
// refused, an overlap is skipped and anything past the capacity is cut off. The result is the
// number of new bytes, 0 for a pure repeat.
int ChanBufferBase::writeBlockPiece(ChanBlock* block, const uint8_t* data, uint32_t len, uint64_t offset) {
  if (offset > block->recvEnd) return kPieceGap;
  const uint64_t end = offset + len;
  const uint64_t stop = end < block->capacity ? end : block->capacity;
  if (stop <= block->recvEnd) return 0;  // held already, or past the capacity
  const uint32_t from = block->recvEnd;
  const uint32_t count = static_cast<uint32_t>(stop - from);
  // With 1000 bytes held, a piece at offset 800 of length 500 stops at 1300: 300 bytes are copied,
  // starting at data + 200.
  std::memcpy(block->data + from, data + (from - offset), count);
  block->recvEnd = static_cast<uint32_t>(stop);
  block->received = block->recvEnd;
  return static_cast<int>(count);
}

// Answers 1 while there is room, else 0. Of refusals in a row only every thirtieth is logged, and
// a single acceptance starts the count again.
uint8_t ChanBufferBase::answerFill(uint32_t units, uint32_t blockId, const char* kind) {
  if (units < getMaxBufferNodeNum()) {
    fullCount = 0;
    return 1;
  }
  ++fullCount;
  if (fullCount > 29) {
    QZ_LOG_LEVEL_RECORD(3, "[%d] %s, enough buf is full, bk:%u,%u", static_cast<int>(chanId), kind, blockId, units);
    fullCount = 0;
  }
  return 0;
}

uint8_t ChanBufferBase::checkBlockFill(Qz_List<ChanBlock>& blocks, Qz_List<ChanBlock>& retired, uint32_t maxRetired,
                                       bool force, uint32_t blockId, const char* kind) {
  // Clearing starts a little before the limit: with a maximum of 20, from 18 blocks on. The count
  // is read again afterwards, so blocks just retired no longer weigh in the answer.
  if (static_cast<uint32_t>(blocks.count) > getMaxBufferNodeNum() - 3) retireBlocks(blocks, retired, maxRetired, force);
  return answerFill(static_cast<uint32_t>(blocks.count), blockId, kind);
}

// Returns len when the piece is taken, including repeats and bytes cut at the capacity, and 0 when
// it is refused. `created` can be set even when 0 comes back, because the block joins the list
// before its first piece is written.
int ChanBufferBase::pushPiece(Qz_List<ChanBlock>& list, uint32_t blockId, const uint8_t* data, uint32_t len,
                              uint32_t offset, uint32_t duration, uint32_t total, const char* kind, bool chanLine,
                              ChanBlock** created) {
  if (created != nullptr) *created = nullptr;
  if (data == nullptr && len > 0) return 0;
  ChanBlock* block = findBlock(list, blockId);
  if (block == nullptr) {
    // The first piece fixes the capacity: len 1000 at offset 0 with total 4000 reserves 4000, with
    // total 0 only 1000. The sum is 64-bit, and a size beyond 32 bits is handled like a failed
    // allocation.
    uint64_t size = static_cast<uint64_t>(offset) + len;
    if (total > size) size = total;
    block = size <= 0xFFFFFFFFull ? getBlockEmpty(static_cast<uint32_t>(size)) : nullptr;
    if (block == nullptr) {
      if (chanLine)
        QZ_LOG_LEVEL_ERR(1, "[%d] %s, out of memory, chan:%d, blockId:%u, len:[%u,%u,%u]", static_cast<int>(chanId),
                         kind, static_cast<int>(chanId), blockId, len, offset, total);
      else
        QZ_LOG_LEVEL_ERR(1, "[%d] %s, out of memory, blockId:%u, len:[%u,%u,%u]", static_cast<int>(chanId), kind,
                         blockId, len, offset, total);
      return 0;
    }
    list.push_back(block);
    uint32_t extra = 0;
    getTsIdx(blockId, block->capacity, block->tsIdx, block->tsLen, extra);
    block->blockId = blockId;
    block->duration = duration;
    if (created != nullptr) *created = block;
  }
  const int added = writeBlockPiece(block, data, len, offset);
  if (added == kPieceGap) {
    // Bytes after a hole would be handed out as if they followed the held ones.
    QZ_LOG_LEVEL_ERR(1, "[%d] %s, piece after a gap, blockId:%u, offset:%u, held:%u", static_cast<int>(chanId), kind,
                     blockId, offset, block->recvEnd);
    return 0;
  }
  if (added > 0) block->consumed = 0;
  if (block->recvEnd >= block->capacity) block->complete = 1;
  return static_cast<int>(len);
}

// The block's details are filled in even when no bytes are there yet, so a null result with len 0
// still describes the block. Otherwise everything from offset to the received end is given out.
const uint8_t* ChanBufferBase::handOutFrom(ChanBlock* block, uint32_t offset, uint32_t& blockId, uint32_t& len,
                                           uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen, uint64_t& total,
                                           DataPin* pin) {
  blockId = block->blockId;
  capacity = block->capacity;
  tsIdx = block->tsIdx;
  tsLen = block->tsLen;
  total = block->tsLen;
  len = 0;
  if (offset >= block->received) return nullptr;
  len = block->received - offset;
  if (block->received > block->readPos) block->readPos = block->received;
  ++block->popCount;
  // With capacity 4000 and 2500 received, a read moves readPos to 2500 and the block stays
  // unconsumed; a read after the rest has arrived moves it to 4000 and consumes it.
  if (block->readPos >= block->capacity) block->consumed = 1;
  return handOut(block->data, offset, pin);
}

// Each unconsumed block counts as one second, whatever its duration field says or however little
// of it has arrived.
uint32_t ChanBufferBase::unconsumedMs(Qz_List<ChanBlock>& blocks) {
  uint32_t ms = 0;
  for (ChanBlock* b = blocks.front(); b != nullptr; b = blocks.next(b))
    if (!b->consumed) ms += 1000;
  return ms;
}

// Without force the walk ends at the first unconsumed block, so blocks leave strictly in list
// order. With force it steps over such blocks: for consumed flags 1, 1, 0, 1 it retires three
// instead of two.
void ChanBufferBase::retireBlocks(Qz_List<ChanBlock>& blocks, Qz_List<ChanBlock>& retired, uint32_t maxRetired,
                                  bool force) {
  ChanBlock* b = blocks.front();
  while (b != nullptr) {
    // The successor is fetched first, since retiring moves b into another list.
    ChanBlock* next = blocks.next(b);
    if (b->consumed) {
      retireBlock(b, blocks, retired, maxRetired);
    } else if (!force) {
      break;
    }
    b = next;
  }
}

// Room is made before the block is added: with maxRetired 2 and A, B retired, adding C frees A.
// With maxRetired 0 the list still keeps the newest block.
void ChanBufferBase::retireBlock(ChanBlock* block, Qz_List<ChanBlock>& blocks, Qz_List<ChanBlock>& retired,
                                 uint32_t maxRetired) {
  blocks.erase(block);
  while (static_cast<uint32_t>(retired.count) >= maxRetired && !retired.empty()) {
    ChanBlock* oldest = retired.pop_front();
    free_mem_block(oldest);
  }
  retired.push_back(block);
}

// The pin takes the start of the area, not the offset pointer, and must do so before the block can
// be freed. Without a pin the result lasts only as long as the block.
const uint8_t* ChanBufferBase::handOut(const uint8_t* area, uint32_t offset, DataPin* pin) {
  if (pin != nullptr) pin->hold(area);
  return area + offset;
}
