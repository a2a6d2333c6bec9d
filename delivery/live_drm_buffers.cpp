/*
 * Feeds refreshed DRM playlists into the playlist a buffer keeps, then rewrites the index from it.
 * Both push methods end in mergeRefresh, which takes ownership of the refresh and deletes it
 * whether or not it could be merged, so a caller must not touch it afterwards. The DASH variant
 * first scans the refresh to decide whether the merge is forced.
 */
#include "delivery/live_drm_buffers.h"

#include "delivery/rpd_playlist.h"
#include "runtime/log.h"

namespace {

// Refreshes of another kind (a plain playlist) have no place in a DRM buffer.
RPDPlaylist* as_drm(RPDPlaylistBase* playlist) {
  return playlist != nullptr && playlist->kind == RPDPlaylistBase::kKindDrm ? static_cast<RPDPlaylist*>(playlist)
                                                                            : nullptr;
}

}  // namespace

// Returns 0 with the refresh deleted when it is not a DRM playlist or the buffer has no playlist
// yet.
int CLiveDrmHlsBuffer::mergeRefresh(RPDPlaylistBase* playlist, uint8_t& changed, uint8_t force) {
  RPDPlaylist* refresh = as_drm(playlist);
  if (refresh == nullptr || rpd == nullptr) {
    delete playlist;
    return 0;
  }
  if (trackCount() < static_cast<uint32_t>(refresh->tracks.count)) buildChanTracks(refresh);
  rpd->merge(refresh, changed, force);
  // The parts the merged window left behind go now, not with the next segment.
  removeOldDrmRpdAndSegment();
  regenerate(kIndexPlaylist);
  delete refresh;
  return 1;
}

int CLiveDrmHlsBuffer::pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t& changed) {
  if (playlist == nullptr) return 0;
  return mergeRefresh(playlist, changed, 0);
}

void CLiveDrmHlsBuffer::generateIndex(RPDPlaylistBase* playlist, uint8_t) {
  if (playlist != nullptr) playlist->generateM3u8(solutionBrand, link);
}

int CLiveDrmDashBuffer::pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t& changed) {
  if (playlist == nullptr) return 0;
  uint8_t force = 0;
  if (RPDPlaylist* refresh = as_drm(playlist)) {
    uint32_t last = 0;
    // The last match in list order wins: marks at 120 and 140 leave 140.
    for (RPDInit* i = refresh->inits.front(); i != nullptr; i = refresh->inits.next(i))
      for (RPDSegment* s = i->segments.front(); s != nullptr; s = i->segments.next(s))
        if (s->x == 1) last = s->tsIdx;
    // Remembering the index keeps later refreshes that still list segment 140 from forcing again;
    // 0 means no mark was found.
    if (last != 0 && last != codecChangeTsIdx) {
      codecChangeTsIdx = last;
      QZ_LOG_LEVEL_RECORD(3, "[%d] live drm dash change codec info, tsIndex %u", static_cast<int>(chanId), last);
      force = 1;
    }
  }
  return mergeRefresh(playlist, changed, force);
}

void CLiveDrmDashBuffer::generateIndex(RPDPlaylistBase* playlist, uint8_t) {
  if (playlist != nullptr) playlist->generateDrmMpd(solutionBrand, link);
}
