/*
 * Splits the transfer blocks of one DRM channel into per-track parts and serves these parts, with
 * the index texts, to the player. The playlist in rpd drives it: its byte ranges say which bytes
 * of a block belong to which track, and a push the playlist does not list stores nothing. Tracks
 * must be built from a playlist before a push can keep data. When a pushed piece reaches the end
 * of its block, or enough of a segment to start on, the playlist is marked and the index
 * regenerated, which also drops the pinned index copies that pop hands out.
 */
#include "delivery/drm_buffer_base.h"

#include <cstring>
#include <new>

#include "delivery/rpd_playlist.h"
#include "engine/chan_metric.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"
#include "runtime/vs_vector.h"

// The playlist is allocated without exceptions, so rpd can be null for the buffer's whole life;
// the methods that read it check for that. nextSegment stays kNone until a segment's last piece
// has come.
CDrmBufferBase::CDrmBufferBase(uint32_t chan, uint8_t solution, uint8_t brand, uint8_t tsType, const char* linkText,
                               uint8_t idMap)
    : ChanBufferBase(chan, solution, brand, tsType, idMap),
      rpd(new (std::nothrow) RPDPlaylist(RPDPlaylistBase::kKindDrm)),
      lastPlayedSeg(0),
      link(linkText != nullptr ? StringUtils::strmalloc(linkText) : nullptr),
      lastDragId(kNone),
      nextSegment(kNone),
      indexRequestMs(0),
      indexReadyMs(0),
      initRequestMs(0),
      initReadyMs(0),
      segmentRequestMs(0),
      segmentReadyMs(0) {}

// The pinned index copies, the playlist, the tracks with their blocks and the link text are owned
// here. A copy still held by a DataPin outlives the buffer, as only the buffer's own hold on it is
// released.
CDrmBufferBase::~CDrmBufferBase() {
  indexChanged();
  delete rpd;
  while (ChanTrackBlock* t = tracks.pop_front()) free_mem_track_block(t);
  free_ex(link);
}

// The record was built by placement new in zeroed memory (see buildChanTracks), so its destructor
// is called by hand before the memory goes back. The block lists are emptied first, while the
// record that holds them still exists.
void CDrmBufferBase::free_mem_track_block(ChanTrackBlock*& track) {
  if (track == nullptr) return;
  freeBlocks(track->inits);
  freeBlocks(track->segments);
  track->~ChanTrackBlock();
  free_ex(track);
  track = nullptr;
}

ChanTrackBlock* CDrmBufferBase::findTrack(uint16_t trackId) {
  for (ChanTrackBlock* t = tracks.front(); t != nullptr; t = tracks.next(t))
    if (t->trackId == trackId) return t;
  return nullptr;
}

// Only adds: a track already known keeps its record and its buffered blocks, so calling this again
// with a newer playlist loses nothing and keeps track ids unique in the list.
void CDrmBufferBase::buildChanTracks(RPDPlaylistBase* playlist) {
  if (playlist == nullptr) return;
  for (RPDTrack* t = playlist->tracks.front(); t != nullptr; t = playlist->tracks.next(t)) {
    if (findTrack(t->id) != nullptr) continue;
    void* block = QZ_ZALLOC(sizeof(ChanTrackBlock));
    if (block == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "drm buf base, out of memory");
      // Tracks added before the failure stay usable, and a later call can add the rest.
      return;
    }
    ChanTrackBlock* track = new (block) ChanTrackBlock();
    track->trackId = t->id;
    track->trackType = t->type;
    tracks.push_back(track);
  }
}

// Copies what a piece holds of one part into that part's block, making the block when null is
// passed. The new block is returned even if no byte could be written yet, so the caller must list
// it. Null comes back only for a range that is empty or outside the transfer block, or when no
// memory is had.
ChanBlock* CDrmBufferBase::copyBlockData(ChanBlock* block, const RPDInf* part, uint32_t blockId, const uint8_t* data,
                                         uint32_t len, uint32_t offset, uint32_t duration, uint32_t total,
                                         uint8_t isInit) {
  // The range is widened to 64 bits so that start plus length cannot wrap and pass the check
  // against total.
  const uint64_t from = part->rangeStart;
  const uint64_t to = from + part->rangeLen;
  if (block == nullptr) {
    // A part that runs past its transfer block names bytes that never come.
    if (part->rangeLen == 0 || to > total) {
      QZ_LOG_LEVEL_ERR(1, "[%d] drm buf base, part of track:%u outside block:%u, range:[%u,%u], total:%u",
                       static_cast<int>(chanId), part->id, blockId, part->rangeStart, part->rangeLen, total);
      return nullptr;
    }
    block = getBlockEmpty(part->rangeLen);
    if (block == nullptr) return nullptr;
    block->isInit = isInit;
    block->blockId = blockId;
    block->tsIdx = blockId;
    block->duration = duration;
    // Set to the full part length at once; progress is tracked in recvEnd, which is what pop goes
    // by.
    block->received = part->rangeLen;
    block->tsLen = part->rangeLen;
  } else if (block->capacity != part->rangeLen) {
    // A second record for the track in one block: the part kept is the first one's.
    return block;
  }
  // The piece's bytes inside the part, in the part's own positions.
  const uint64_t pieceFrom = offset, pieceTo = pieceFrom + len;
  // Example: part at 100 with length 50, recvEnd 20, piece at offset 120 with 100 bytes. lo is 120
  // and hi is 150, so at is 20 and until is 50. Thirty bytes are copied from the piece's first
  // byte, recvEnd becomes 50 and the part is complete.
  const uint64_t lo = from > pieceFrom ? from : pieceFrom;
  const uint64_t hi = to < pieceTo ? to : pieceTo;
  if (lo >= hi) return block;
  const uint64_t at = lo - from;
  const uint64_t until = hi - from < block->capacity ? hi - from : block->capacity;
  // Bytes after a hole would be served as if the hole held data: such a part stays
  // incomplete, and is never handed out past what is really there.
  if (at > block->recvEnd || until <= block->recvEnd) return block;
  // Copying starts at recvEnd, not at the piece's own start, so bytes sent twice are skipped. With
  // recvEnd 20, a piece covering 10 to 40 adds just 20 to 40.
  const uint64_t start = block->recvEnd;
  std::memcpy(block->data + start, data + (from + start - pieceFrom), static_cast<size_t>(until - start));
  block->recvEnd = static_cast<uint32_t>(until);
  if (block->recvEnd >= block->capacity) block->complete = 1;
  return block;
}

// Each track holds at most one part per transfer block id, in a list of its own for inits and for
// segments. A complete part is left alone, so repeated pieces do not touch it. When no block could
// be made nothing is listed, and the next piece tries again.
void CDrmBufferBase::copyToTracks(const RPDInf* part, uint32_t blockId, const uint8_t* data, uint32_t len,
                                  uint32_t offset, uint32_t duration, uint32_t total, uint8_t isInit) {
  for (ChanTrackBlock* t = tracks.front(); t != nullptr; t = tracks.next(t)) {
    if (t->trackId != part->id) continue;
    Qz_List<ChanBlock>& list = isInit ? t->inits : t->segments;
    ChanBlock* block = findBlock(list, blockId);
    if (block == nullptr) {
      block = copyBlockData(nullptr, part, blockId, data, len, offset, duration, total, isInit);
      if (block != nullptr) list.push_back(block);
    } else if (!block->complete) {
      copyBlockData(block, part, blockId, data, len, offset, duration, total, isInit);
    }
  }
}

// Both ranges exclude their end, so ranges that merely touch do not overlap: a piece ending at 100
// misses a part starting at 100. An empty part inside the piece passes here, but copyBlockData
// makes no block for it.
static bool overlaps(const RPDInf* part, uint32_t offset, uint32_t len) {
  const uint64_t from = part->rangeStart, to = from + part->rangeLen;
  return from < static_cast<uint64_t>(offset) + len && to > offset;
}

int CDrmBufferBase::pushInit(uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset, uint32_t duration,
                             uint32_t total, uint8_t& ready) {
  // Offset 0 marks the start of a transfer block, so old inits are trimmed once per block and not
  // for each piece.
  if (offset == 0) removeOldDrmInit();
  Qz_List<RPDInf>* infs = rpd != nullptr ? rpd->getInitInf(blockId) : nullptr;
  if (infs == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%d] drm buf base, push, can not find init rpd, resType:%d, block:%u",
                     static_cast<int>(chanId), kPushResInit, blockId);
    return -3;
  }
  // Readiness is judged by where this piece ends: with total 1000, offset 900 and len 100 reach
  // 1000 and finish the block. For other pieces ready is left as the caller set it.
  if (static_cast<uint64_t>(offset) + len >= total) {
    ready = 1;
    rpd->setInitBlockReady(blockId);
    regenerate(kIndexInit);
    // The part list is fetched again because the pointer taken before the regeneration is not
    // relied on afterwards. If the init is no longer listed, the piece counts as taken but is not
    // stored.
    infs = rpd->getInitInf(blockId);
    if (infs == nullptr) return static_cast<int>(len);
  }
  for (RPDInf* part = infs->front(); part != nullptr; part = infs->next(part))
    if (overlaps(part, offset, len)) copyToTracks(part, blockId, data, len, offset, duration, total, 1);
  return static_cast<int>(len);
}

int CDrmBufferBase::pushSegment(uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset, uint32_t duration,
                                uint32_t total, uint8_t& ready) {
  // Must run before the lookup below, as it frees the parts of segments the playlist has dropped.
  if (offset == 0) removeOldDrmRpdAndSegment();
  RPDSegment* segment = rpd != nullptr ? rpd->getSegment(blockId) : nullptr;
  if (segment == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%d] drm buf base, push, can not find segment rpd, resType:%d, block:%u, discard",
                     static_cast<int>(chanId), kPushResSegment, blockId);
    // Unlike an unlisted init, which gives -3, an unlisted segment is reported as fully taken, so
    // the caller sees no failure.
    return static_cast<int>(len);
  }
  const uint64_t end = static_cast<uint64_t>(offset) + len;
  if (end >= total) {
    ready = 1;
    nextSegment = blockId + 1;
    rpd->setSegmentBlockReady(blockId);
    regenerate(kIndexSegment);
  }
  for (RPDInf* part = segment->infs.front(); part != nullptr; part = segment->infs.next(part)) {
    if (!overlaps(part, offset, len)) continue;
    // Lets the player start before the whole segment is there: once the data reaches the second
    // key frame, everything from the first one up to it has been passed. With the second key frame
    // at 300 and pieces of 200 bytes, the first piece ends at 200 and the second, at 400, sets
    // ready. With fewer than two key frames the threshold stays at total.
    if (!segment->firstKeyFrameReady) {
      uint64_t threshold = total;
      RPDGopPos* first = part->keyFrames.front();
      RPDGopPos* second = first != nullptr ? part->keyFrames.next(first) : nullptr;
      if (second != nullptr) threshold = second->value;
      if (end >= threshold) {
        ready = 1;
        rpd->setSegmentFirstKeyFrameReady(blockId);
        regenerate(kIndexSegment);
      }
    }
    copyToTracks(part, blockId, data, len, offset, duration, total, 0);
  }
  return static_cast<int>(len);
}

int CDrmBufferBase::push(uint8_t resType, uint32_t blockId, const uint8_t* data, uint32_t len, uint32_t offset,
                         uint32_t duration, uint32_t total, uint32_t, int, uint8_t& ready) {
  // A null pointer with len 0 goes on: it can still finish a block, and copyBlockData copies
  // nothing for an empty piece.
  if (data == nullptr && len > 0) return 0;
  if (resType == kPushResInit) return pushInit(blockId, data, len, offset, duration, total, ready);
  if (resType == kPushResSegment) return pushSegment(blockId, data, len, offset, duration, total, ready);
  return static_cast<int>(len);
}

// The first track's count decides whether trimming is done; then each track is cut to the limit,
// oldest first. It runs before the new init is added, so a track can hold one more than the limit.
void CDrmBufferBase::removeOldDrmInit() {
  ChanTrackBlock* first = tracks.front();
  if (first == nullptr || static_cast<uint32_t>(first->inits.count) <= getMaxInitNodeNum()) return;
  for (ChanTrackBlock* t = tracks.front(); t != nullptr; t = tracks.next(t)) {
    while (static_cast<uint32_t>(t->inits.count) > getMaxInitNodeNum()) {
      ChanBlock* oldest = t->inits.pop_front();
      free_mem_block(oldest);
    }
  }
}

void CDrmBufferBase::removeOldDrmRpdAndSegment() {
  if (rpd == nullptr) return;
  // Every part the playlist no longer lists goes, read or not: a number comparison with the
  // playlist's first segment would keep the parts of a stream that started again from a
  // lower number, and they would fill the buffer for good.
  for (ChanTrackBlock* t = tracks.front(); t != nullptr; t = tracks.next(t)) {
    ChanBlock* b = t->segments.front();
    while (b != nullptr) {
      // Read before the erase, since free_mem_block frees the record that holds the link.
      ChanBlock* next = t->segments.next(b);
      if (rpd->getSegment(b->blockId) == nullptr) {
        t->segments.erase(b);
        free_mem_block(b);
      }
      b = next;
    }
  }
}

// Inits are accepted even when segments fill the buffer. The first track stands for all of them in
// the fill count. Popping does not remove a segment, so room comes from the playlist dropping it,
// and the cleanup has to run before the count is taken.
uint8_t CDrmBufferBase::enoughBuffer(uint8_t resType, uint32_t blockId, uint32_t, uint32_t, int) {
  if (resType == kPushResInit) return 1;
  ChanTrackBlock* first = tracks.front();
  if (first == nullptr || first->segments.empty()) return 1;
  removeOldDrmRpdAndSegment();
  return answerFill(static_cast<uint32_t>(first->segments.count), blockId, "drm base");
}

// An estimate of 3,000 ms per segment of the first track, whatever its real duration or how much
// of it has come: 4 segments give 12,000.
uint32_t CDrmBufferBase::getProxyCachedMs() {
  ChanTrackBlock* first = tracks.front();
  return first != nullptr ? 3000u * static_cast<uint32_t>(first->segments.count) : 0;
}

// Answers for inits; a segment gives 0 even when held. An init part still being filled counts as
// existing.
uint8_t CDrmBufferBase::isBlockExists(uint16_t track, uint32_t blockId, uint8_t resType) {
  if (resType != kPushResInit) return 0;
  ChanTrackBlock* t = findTrack(track);
  return t != nullptr && findBlock(t->inits, blockId) != nullptr ? 1 : 0;
}

void CDrmBufferBase::updateDrmIndex(vs_vector& failedBlocks) {
  for (uint32_t i = 0; i < failedBlocks.count; ++i) {
    const uint32_t* id = static_cast<const uint32_t*>(failedBlocks.at(i));
    if (id == nullptr || *id == 0) continue;
    CSysLogSync::static_syslog_to_server(1, "[%u] live drm hls, remove drm failed segment block:%u", chanId, *id);
    if (rpd != nullptr) rpd->removeFailedSegment(*id);
  }
  // Emptied even without a playlist, so the same failures are not handled again on the next call.
  failedBlocks.clear(-1);
}

void CDrmBufferBase::getChanMetric(uint64_t refMs, CChanMetric& metric) {
  // The subtraction is unsigned: a moment before refMs, or one not recorded (0), wraps to a huge
  // value, and anything above kMaxTimingMs is reported as 0. With refMs 5000, a moment at 5300
  // gives 300, within the limit.
  auto since = [refMs](uint64_t t) -> uint64_t {
    const uint64_t d = t - refMs;
    return d <= kMaxTimingMs ? d : 0;
  };
  metric.firstRqxDrmIndexMs = since(indexRequestMs);
  metric.firstGetDrmIndexMs = since(indexReadyMs);
  metric.firstRqxDrmInitMs = since(initRequestMs);
  metric.firstGetDrmInitMs = since(initReadyMs);
  metric.firstRqxDrmSegMs = since(segmentRequestMs);
  metric.firstGetDrmSegMs = since(segmentReadyMs);
}

// The pinned copies are looked up by kind and track, not by content, so without indexChanged the
// player would go on getting the old text.
void CDrmBufferBase::regenerate(uint8_t reason) {
  generateIndex(rpd, reason);
  indexChanged();
}

void CDrmBufferBase::indexChanged() {
  for (PinnedText& p : pinned_) pinned_area_release(p.area);
  pinned_.clear();
}

// Returns the copy kept for this kind and track, or makes one on first use. On a hit text and
// textLen are ignored, while pop reports the length of the current text; the two agree only as
// long as indexChanged follows every change of the texts.
const uint8_t* CDrmBufferBase::pinnedIndex(uint8_t kind, uint16_t track, const char* text, uint32_t textLen,
                                           DataPin* pin) {
  for (PinnedText& p : pinned_)
    if (p.kind == kind && p.track == track) return handOut(p.area, 0, pin);
  uint8_t* area = pinned_area_copy(text, textLen);
  if (area == nullptr) return nullptr;
  pinned_.push_back({kind, track, area, textLen});
  return handOut(area, 0, pin);
}

// Looks at the last node only and gives null while that one has no init or text, without falling
// back to an earlier node. firstInit and firstSeg are written only on success.
const char* CDrmBufferBase::newestMpd(uint32_t& len, uint32_t& firstInit, uint32_t& firstSeg) {
  len = 0;
  if (rpd == nullptr || rpd->mpd == nullptr) return nullptr;
  DrmMpdNode* node = rpd->mpd->nodes.back();
  if (node == nullptr || !node->hasInit || node->text == nullptr) return nullptr;
  len = node->len;
  firstInit = node->firstInitIdx;
  firstSeg = node->firstSegIdx;
  return node->text;
}

// Type 1 is the master text, for which track is not looked at; type 2 is the track's text in the
// last group. Other types give null.
const char* CDrmBufferBase::mediaText(uint8_t m3u8Type, uint16_t track, uint32_t& len) {
  len = 0;
  if (rpd == nullptr || rpd->m3u8 == nullptr) return nullptr;
  if (m3u8Type == 1) {
    len = rpd->m3u8->masterLen;
    return rpd->m3u8->masterText;
  }
  if (m3u8Type != 2) return nullptr;
  DrmMediaM3u8Group* group = rpd->m3u8->groups.back();
  if (group == nullptr) return nullptr;
  for (DrmMediaM3u8* m = group->medias.front(); m != nullptr; m = group->medias.next(m)) {
    if (m->trackId == track) {
      len = m->len;
      return m->text;
    }
  }
  return nullptr;
}

// An index comes as a pinned copy of the whole text, with offset ignored; inits and segments come
// straight from the track's block, from offset up to what has arrived. For a block not found, the
// id and size outputs stay as the caller passed them.
const uint8_t* CDrmBufferBase::pop(uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId,
                                   uint32_t offset, uint32_t& len, uint32_t& capacity, uint32_t& tsIdx, uint32_t& tsLen,
                                   uint64_t& total, int& requestId, DataPin* pin) {
  requestId = 0;
  len = 0;
  if (popType == kPopIndex) {
    tsIdx = blockId = 0;
    if (indexRequestMs == 0) indexRequestMs = qz_clock();
    const bool dash = solutionType == kSolutionLiveDrmDash || solutionType == kSolutionVodDrmDash;
    uint32_t textLen = 0;
    const char* text = nullptr;
    if (dash) {
      uint32_t firstInit = 0, firstSeg = 0;
      text = newestMpd(textLen, firstInit, firstSeg);
      if (text != nullptr && firstSeg == 0)
        QZ_LOG_LEVEL_RECORD(3,
                            solutionType == kSolutionLiveDrmDash
                                ? "[%d] pop live drm dash, first init:%u, first segment:%u, len:%u"
                                : "[%d] pop vod drm dash, first init:%u, first segment:%u, len:%u",
                            static_cast<int>(chanId), firstInit, firstSeg, textLen);
    } else {
      text = mediaText(m3u8Type, track, textLen);
    }
    const uint8_t* data = text != nullptr ? pinnedIndex(dash ? 0 : m3u8Type, track, text, textLen, pin) : nullptr;
    if (data == nullptr) {
      capacity = tsLen = 0;
      total = 0;
      return nullptr;
    }
    if (indexReadyMs == 0) indexReadyMs = qz_clock();
    len = capacity = tsLen = textLen;
    total = textLen;
    return data;
  }
  if (popType != kPopInit && popType != kPopData) return nullptr;
  const bool init = popType == kPopInit;
  uint64_t& requested = init ? initRequestMs : segmentRequestMs;
  uint64_t& found = init ? initReadyMs : segmentReadyMs;
  if (requested == 0) requested = qz_clock();
  ChanTrackBlock* t = findTrack(track);
  ChanBlock* block = t != nullptr ? findBlock(init ? t->inits : t->segments, blockId) : nullptr;
  if (block == nullptr) return nullptr;
  if (found == 0) found = qz_clock();
  // Moves only for a complete segment, so one served while still filling does not count yet.
  if (!init && block->complete) lastPlayedSeg = blockId;
  blockId = block->blockId;
  capacity = block->capacity;
  tsIdx = block->tsIdx;
  tsLen = block->tsLen;
  total = block->tsLen;
  // The sizes are already filled in here, so the caller learns the full length even when nothing
  // new is there. For a part of 50 bytes with 20 held, offset 5 gives len 15 and total 50, and
  // offset 20 gives null.
  if (offset >= block->recvEnd) return nullptr;
  len = block->recvEnd - offset;
  return handOut(block->data, offset, pin);
}
