/*
 * Holds one DRM playlist per item and the segment parts of its tracks, with the HLS and DASH
 * variants differing only in the text generateIndex writes. pushRPDPlaylist installs the playlist
 * and has the index made. After that needDrag, procNewRequest and removeOldDrmRpdAndSegment work
 * on shared position state, nextSegment and lastPlayedSeg.
 */
#include "delivery/vod_drm_buffers.h"

#include "delivery/rpd_playlist.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"

// Takes ownership in every case: a refused playlist is deleted here, an accepted one lives in rpd
// until the next replaces it. Answers 1 only for a replacement.
int CVodDrmHlsBuffer::pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t&) {
  if (playlist == nullptr) return 0;
  if (playlist->kind != RPDPlaylistBase::kKindDrm) {
    QZ_LOG_LEVEL_ERR(1, "[%d] vod drm buf, playlist kind:%u refused", static_cast<int>(chanId), playlist->kind);
    delete playlist;
    return 0;
  }
  RPDPlaylist* item = static_cast<RPDPlaylist*>(playlist);
  // Index texts a reply still sends are pinned copies: replacing the playlist frees none.
  delete rpd;
  if (trackCount() < static_cast<uint32_t>(item->tracks.count)) buildChanTracks(item);
  rpd = item;
  regenerate(kIndexPlaylist);
  rpd->updateVodAllTsIdx();
  return 1;
}

void CVodDrmHlsBuffer::generateIndex(RPDPlaylistBase* playlist, uint8_t reason) {
  if (reason == kIndexPlaylist && playlist != nullptr) playlist->generateM3u8(solutionBrand, link);
}

void CVodDrmDashBuffer::generateIndex(RPDPlaylistBase* playlist, uint8_t reason) {
  if (reason == kIndexPlaylist && playlist != nullptr) playlist->generateDrmMpd(solutionBrand, link);
}

void CVodDrmHlsBuffer::removeOldDrmRpdAndSegment() {
  if (lastPlayedSeg == 0) return;
  for (ChanTrackBlock* t = tracks.front(); t != nullptr; t = tracks.next(t)) {
    ChanBlock* b = t->segments.front();
    // The successor is read first, since the block may be freed before the loop advances.
    while (b != nullptr) {
      ChanBlock* next = t->segments.next(b);
      if (P2PUtils::isNewTs(lastPlayedSeg, b->blockId, nullptr)) {
        t->segments.erase(b);
        free_mem_block(b);
      }
      b = next;
    }
  }
}

void CVodDrmHlsBuffer::procNewRequest(int id) {
  for (ChanTrackBlock* t = tracks.front(); t != nullptr; t = tracks.next(t)) freeBlocks(t->segments);
  requestId = static_cast<uint32_t>(id);
  lastPlayedSeg = 0;
  QZ_LOG_LEVEL_RECORD(3,
                      solutionType == kSolutionVodDrmDash ? "[%u] vod drm dash buf, new request, requestId:%u"
                                                          : "[%u] vod drm hls buf, new request, requestId:%u",
                      chanId, requestId);
}

// Answers 1 when the player left the window and a new request is needed. With the first segment at
// 10 and nextSegment 15, id 12 gives 0, while 16 gives 1 and moves nextSegment to 17. With no
// segments held, repeating the last id gives 0, so one seek is not reported twice.
uint8_t CVodDrmHlsBuffer::needDrag(uint16_t track, uint32_t id) {
  uint8_t answer;
  ChanTrackBlock* t = findTrack(track);
  ChanBlock* first = t != nullptr ? t->segments.front() : nullptr;
  if (nextSegment == kNone)
    answer = 1;
  else if (first != nullptr)
    answer = first->tsIdx <= id && id <= nextSegment ? 0 : 1;
  else
    answer = id == lastDragId || id == nextSegment ? 0 : 1;
  lastDragId = id;
  if (answer == 1) nextSegment = id + 1;
  return answer;
}
