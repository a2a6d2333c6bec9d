/*
 * Keeps, per channel, a rewritten HLS playlist and the record of which block ids belong to which
 * TS file. init opens a channel, addBlockIdFromMpqM3u8 walks the index text and feeds addBlockId
 * one URI at a time, the getters answer from those records, and close frees the channel. They
 * share the channel list under lock_, which the same thread takes again in nested calls, so it has
 * to be re-entrant. These methods take lock_ directly; holder_ and holdDepth_ track callers that
 * come through lock() or lock_try().
 */
#include "delivery/vod_mpq_ts_block_map.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "delivery/index_lines.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/string_utils.h"
#include "runtime/vs_vector.h"

namespace {
constexpr uint16_t kBlockIdsCapacity = 5;
constexpr uint8_t kBlockIdsGrow = 16;
constexpr const char* kEndList = "#EXT-X-ENDLIST";

// An #EXTINF-HASH line also begins with #EXTINF; counting it as a file would shift the ordinals of
// the files after it.
bool is_extinf(const char* line, const char* end) {
  return IndexLines::starts(line, end, "#EXTINF") && !IndexLines::starts(line, end, "#EXTINF-HASH");
}
}  // namespace

CVodMpqTsBlockMap::CVodMpqTsBlockMap() : holdDepth_(0), chanCount(0) {}

CVodMpqTsBlockMap::~CVodMpqTsBlockMap() {
  while (MpqBlockMapChan* c = chans.pop_front()) freeChan(c);
}

// The record was built by placement new in QZ_ZALLOC memory, so it needs an explicit destructor
// call and then free_ex, while blockIds came from plain new and takes delete. The caller's pointer
// is nulled.
void CVodMpqTsBlockMap::free_mem_chan_ts_block(ChanTsBlock*& block) {
  if (block == nullptr) return;
  delete block->blockIds;
  block->~ChanTsBlock();
  free_ex(block);
  block = nullptr;
}

// tsList owns the records. The pointers to them in byTsIdx and inOrder dangle after the loop,
// which is harmless because the destructor drops those containers without following them.
void CVodMpqTsBlockMap::freeChan(MpqBlockMapChan*& chan) {
  while (ChanTsBlock* b = chan->tsList.pop_front()) free_mem_chan_ts_block(b);
  free_ex(chan->standardM3u8);
  chan->~MpqBlockMapChan();
  free_ex(chan);
  chan = nullptr;
}

// Linear search of the channel list. The caller must hold lock_, both for the walk and for as long
// as it uses the result, since close can free the channel.
MpqBlockMapChan* CVodMpqTsBlockMap::find(int chanId) {
  for (MpqBlockMapChan* c = chans.front(); c; c = chans.next(c))
    if (c->chanId == chanId) return c;
  return nullptr;
}

void CVodMpqTsBlockMap::init(int chanId, RES_TYPE type) {
  if (type != RES_TYPE_MPT_MPQ && type != RES_TYPE_PLAIN_RPD) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, init chan, chanId:%d, type:%d is not m3u8", chanId, int(type));
    return;
  }
  lock_.lock();
  // A second init for the same id leaves the existing channel and its records untouched.
  if (find(chanId) != nullptr) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, init chan, chanId:%d, type:%d chan already exists", chanId, int(type));
    lock_.unlock();
    return;
  }
  void* mem = QZ_ZALLOC(sizeof(MpqBlockMapChan));
  if (mem == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, init, out of memory, size:%u", chanCount);
    lock_.unlock();
    return;
  }
  // The empty parentheses matter: they zero the plain members, so standardM3u8 starts as null and
  // the counters at 0, while reachStale starts as true.
  MpqBlockMapChan* c = new (mem) MpqBlockMapChan();
  c->chanId = chanId;
  c->resType = type;
  chans.push_back(c);
  ++chanCount;
  lock_.unlock();
  QZ_LOG_LEVEL_RECORD(3, "vod mpq block map, init chanId:%d, type:%d OK", chanId, int(type));
}

void CVodMpqTsBlockMap::close(int chanId) {
  lock_.lock();
  QZ_LOG_LEVEL_RECORD(3, "vod mpq block map, to close chan:%d", chanId);
  MpqBlockMapChan* c = find(chanId);
  if (c == nullptr) {
    QZ_LOG_LEVEL_RECORD(3, "vod mpq block map, close chan:%d OK, not use block map", chanId);
  } else {
    chans.erase(c);
    --chanCount;
    freeChan(c);
    QZ_LOG_LEVEL_RECORD(3, "vod mpq block map, close chan:%d OK!", chanId);
  }
  lock_.unlock();
}

void CVodMpqTsBlockMap::lock() {
  if (lock_.lock() != 1) QZ_LOG_LEVEL_ERR(1, "vod mpq block map,failed to lock");
  // The depth is changed while lock_ is held, so it needs no atomic of its own. Only the outermost
  // acquisition stores the thread id.
  if (holdDepth_++ == 0) holder_.store(std::this_thread::get_id());
}

void CVodMpqTsBlockMap::unlock() {
  // The holder is cleared at the outermost release and before lock_ is let go; done afterwards, it
  // could wipe the id just stored by the next owner. After two lock() calls, one unlock() leaves
  // depth 1 and the holder in place.
  if (holdDepth_ > 0 && --holdDepth_ == 0) holder_.store(std::thread::id());
  lock_.unlock();
}

int CVodMpqTsBlockMap::lock_try(const char* who, unsigned ms) {
  // Zero means the lock was taken here, unlike lock_.lock(), which reports success as 1. Only on
  // zero does the caller owe an unlock().
  int r = lock_.try_lock(ms);
  if (r != 0) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, failed to lock:%s", who ? who : "");
  } else if (holdDepth_++ == 0) {
    holder_.store(std::this_thread::get_id());
  }
  return r;
}

// For "#EXTINF:9.5,2000" the duration becomes 9.5 and the size 2000. Both outputs are zeroed
// first, so a line with nothing after a colon returns 0 with clean values.
int CVodMpqTsBlockMap::parse(const char* line, const char* end, unsigned& tsSize, float& duration) {
  tsSize = 0;
  duration = 0;
  const char* v = IndexLines::after(line, end, ':');
  if (v >= end) return 0;
  duration = float(StringUtils::strtodouble(v, nullptr));
  const char* comma = IndexLines::after(v, end, ',');
  if (comma < end) {
    unsigned long n = static_cast<unsigned long>(StringUtils::strtol(comma, 0, nullptr, 0));
    // A size over 32 bits is pinned to the maximum instead of wrapping: with a 64-bit long,
    // 4294967297 would otherwise be stored as 1.
    tsSize = n > 0xFFFFFFFFul ? 0xFFFFFFFFu : unsigned(n);
  }
  return 1;
}

// Stops at the first CR or LF, so the pointer may lead into the middle of a longer,
// null-terminated index.
int CVodMpqTsBlockMap::parse(const char* extinfLine, unsigned& tsSize, float& duration) {
  if (extinfLine == nullptr) return 0;
  return parse(extinfLine, extinfLine + std::strcspn(extinfLine, "\r\n"), tsSize, duration);
}

int CVodMpqTsBlockMap::addBlockIdFromMpqM3u8(int chanId, const char* text, unsigned len) {
  // The whole rewrite runs under the lock: the HTTP server thread may read the text.
  lock_.lock();
  MpqBlockMapChan* c = find(chanId);
  if (c == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, add block, chan:%d not found", chanId);
    lock_.unlock();
    return 0;
  }
  if (text == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, add block, chan:%d content is null", chanId);
    lock_.unlock();
    return 0;
  }
  // The old text is dropped before the new buffer is allocated. Clearing the pointer and length
  // keeps the getters from returning freed memory if that allocation fails.
  free_ex(c->standardM3u8);
  c->standardM3u8 = nullptr;
  c->standardLen = 0;
  const size_t textLen = len ? len : std::strlen(text);
  // Each line may gain a line feed and a URI line ".ts"; the end list line is added.
  size_t lineFeeds = 0;
  for (size_t i = 0; i < textLen && text[i]; ++i) lineFeeds += text[i] == '\n';
  // The extra 1 covers a last line without a line feed, and the 2 covers the end list's own line
  // feed and the closing null. put does no bounds check, so any new output in the loop must be
  // added to this sum.
  const uint64_t cap = uint64_t(textLen) + 4 * (uint64_t(lineFeeds) + 1) + std::strlen(kEndList) + 2;
  char* out = static_cast<char*>(QZ_MALLOC(cap));
  if (out == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, get block, chan:%d out of memory", chanId);
    lock_.unlock();
    return 0;
  }
  c->standardM3u8 = out;
  size_t n = 0;
  auto put = [&](const char* p, size_t k) {
    std::memcpy(out + n, p, k);
    n += k;
  };
  // Starts one below zero, so the first #EXTINF wraps it to 0. A URI ahead of any #EXTINF is
  // recorded under 0xFFFFFFFF and left out of the text.
  uint32_t ts = 0xFFFFFFFFu;
  bool firstOfTs = false;
  unsigned tsSize = 0;
  float duration = 0;
  uint32_t uriNo = 0;
  IndexLines lines(text, len);
  const char* line;
  const char* end;
  while (lines.next(line, end)) {
    // The end list line closes the rewrite; whatever follows it is neither copied nor recorded.
    if (IndexLines::starts(line, end, kEndList)) {
      put(kEndList, std::strlen(kEndList));
      put("\n", 1);
      break;
    }
    if (IndexLines::starts(line, end, "#")) {
      if (is_extinf(line, end)) {
        ++ts;
        firstOfTs = true;
        parse(line, end, tsSize, duration);
      }
      if (IndexLines::starts(line, end, "#EXT-X-VIDEO-INF")) continue;
      put(line, size_t(end - line));
      put("\n", 1);
      continue;
    }
    // Only the first URI after an #EXTINF reaches the player's text, standing for the whole TS
    // file. With URIs a and b under one #EXTINF and c under the next, the text lists a.ts and
    // c.ts, while blocks 0 and 1 go to TS 0 and block 2 to TS 1.
    if (firstOfTs) {
      put(line, size_t(end - line));
      put(".ts\n", 4);
      firstOfTs = false;
    }
    addBlockId(chanId, ts, tsSize, duration, uriNo, uriNo);
    ++uriNo;
  }
  // standardLen leaves out this null, and copyStandardM3u8 relies on it being there when it copies
  // one byte more.
  out[n] = '\0';
  c->standardLen = uint32_t(n);
  lock_.unlock();
  return 1;
}

// The first call for a tsIdx creates the record and fixes its size, duration and firstBlockId;
// later calls add a block id and ignore those arguments.
int CVodMpqTsBlockMap::addBlockId(int chanId, unsigned tsIdx, unsigned tsSize, float duration, unsigned blockId,
                                  unsigned firstBlockId) {
  lock_.lock();
  MpqBlockMapChan* c = find(chanId);
  if (c == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, add block id, chan:%d not found", chanId);
    lock_.unlock();
    return 0;
  }
  auto it = c->byTsIdx.find(tsIdx);
  ChanTsBlock* b = it != c->byTsIdx.end() ? it->second : nullptr;
  if (b == nullptr) {
    void* mem = QZ_ZALLOC(sizeof(ChanTsBlock));
    // Both allocations are made before anything is linked, so running out of memory here leaves
    // the channel as it was.
    vs_vector* ids = mem ? new (std::nothrow) vs_vector(4, kBlockIdsCapacity, kBlockIdsGrow) : nullptr;
    if (ids == nullptr) {
      free_ex(mem);
      QZ_LOG_LEVEL_ERR(1, "vod mpq block map, add block id, out of memory, chan:%d, size:%u:%u", chanId,
                       chanCount, c->tsCount);
      lock_.unlock();
      return 0;
    }
    b = new (mem) ChanTsBlock();
    b->tsIdx = tsIdx;
    b->tsSize = tsSize;
    b->duration = duration;
    b->firstBlockId = firstBlockId;
    b->lastBlockId = blockId;
    b->blockIds = ids;
    // tsList owns the record, and byTsIdx and inOrder borrow it. All three must be filled
    // together, or the lookups would disagree.
    c->tsList.push_back(b);
    c->byTsIdx.emplace(tsIdx, b);
    c->inOrder.push_back(b);
    ++c->tsCount;
  }
  // Ids may arrive out of order, so the largest is kept. The running maxima in reach no longer
  // hold and are rebuilt at the next getTsIdx.
  if (blockId > b->lastBlockId) b->lastBlockId = blockId;
  c->reachStale = true;
  uint32_t id = blockId;
  // Doubling instead of steps of 16: a file of many blocks must not cost its square.
  vs_vector* ids = b->blockIds;
  // A new record has room for 5 ids, so this asks for 10, then 20, then 40, up to kMaxItems. The
  // outcome is judged by append below.
  if (ids->count == ids->capacity && ids->capacity < vs_vector::kMaxItems)
    ids->adjust_size(std::min<uint32_t>(2u * ids->capacity, vs_vector::kMaxItems));
  if (!ids->append(&id)) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, add block id, out of memory, chan:%d, size:%u:%u", chanId, chanCount,
                     c->tsCount);
    lock_.unlock();
    return 0;
  }
  ++c->blockCount;
  lock_.unlock();
  return 1;
}

const char* CVodMpqTsBlockMap::getStandardM3u8(int chanId, unsigned& len) {
  len = 0;
  if (!heldByCaller()) {
    // Unlocked, the text could be rewritten or freed while the caller reads it.
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, get m3u8, chan:%d, lock is not held", chanId);
    return nullptr;
  }
  lock_.lock();
  MpqBlockMapChan* c = find(chanId);
  const char* text = nullptr;
  if (c == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, get m3u8, chan:%d not found", chanId);
  } else {
    text = c->standardM3u8;
    len = c->standardLen;
  }
  // This undoes just the nested acquisition; the caller's own hold keeps the returned text alive.
  lock_.unlock();
  return text;
}

char* CVodMpqTsBlockMap::copyStandardM3u8(int chanId, unsigned& len) {
  lock_.lock();
  MpqBlockMapChan* c = find(chanId);
  char* copy = nullptr;
  len = 0;
  if (c == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, get m3u8, chan:%d not found", chanId);
  } else if (c->standardM3u8 != nullptr) {
    // Null with len 0 also comes back when this allocation fails, so the caller can't tell that
    // from a channel without text.
    copy = static_cast<char*>(QZ_MALLOC(uint64_t(c->standardLen) + 1));
    if (copy != nullptr) {
      std::memcpy(copy, c->standardM3u8, size_t(c->standardLen) + 1);
      len = c->standardLen;
    }
  }
  lock_.unlock();
  return copy;
}

int CVodMpqTsBlockMap::getFirstBlockId(int chanId, unsigned tsIdx) {
  lock_.lock();
  MpqBlockMapChan* c = find(chanId);
  int r = -1;
  if (c == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "vod mpq block map, get block, chan:%d not found", chanId);
  } else {
    auto it = c->byTsIdx.find(tsIdx);
    if (it != c->byTsIdx.end()) {
      // Item 0 is the id appended first, not necessarily the smallest. The items are untyped
      // bytes, hence the memcpy. An id above 0x7FFFFFFF turns negative as an int and is reported
      // as not found.
      if (const void* first = it->second->blockIds->at(0)) {
        uint32_t id;
        std::memcpy(&id, first, sizeof id);
        r = int(id);
      }
    }
    if (r < 0) QZ_LOG_LEVEL_ERR(1, "vod mpq block map, get block, chan:%d, block id not found", chanId);
  }
  lock_.unlock();
  return r;
}

int CVodMpqTsBlockMap::getTsIdx(int chanId, unsigned blockId, unsigned& tsIdx, unsigned& tsSize,
                                unsigned& firstBlockId) {
  tsIdx = blockId;
  tsSize = 0;
  firstBlockId = 0xFFFFFFFFu;
  lock_.lock();
  MpqBlockMapChan* c = find(chanId);
  int found = 0;
  if (c != nullptr && !c->inOrder.empty()) {
    // Rebuilt on demand, so a run of addBlockId calls costs one pass. Last ids 3, 9, 7, 12 give
    // reach 3, 9, 9, 12, the non-decreasing order the binary search needs. Block 8 then finds the
    // second record and block 10 the fourth.
    if (c->reachStale) {
      c->reach.resize(c->inOrder.size());
      uint32_t most = 0;
      for (size_t i = 0; i < c->inOrder.size(); ++i) c->reach[i] = most = std::max(most, c->inOrder[i]->lastBlockId);
      c->reachStale = false;
    }
    // The first record in list order whose last block id reaches blockId is the first
    // whose running largest does.
    auto at = std::lower_bound(c->reach.begin(), c->reach.end(), blockId);
    // Past the end means blockId is larger than every recorded id, so the defaults set at the top
    // stand.
    if (at != c->reach.end()) {
      const ChanTsBlock* b = c->inOrder[size_t(at - c->reach.begin())];
      tsIdx = b->tsIdx;
      tsSize = b->tsSize;
      firstBlockId = b->firstBlockId;
      found = 1;
    }
  }
  lock_.unlock();
  return found;
}
