/*
 * Walks the byte ranges listed for one init or segment and appends each to the audio or the video
 * buffer, stopping at the first bad record with the earlier ones already copied and counted.
 */
#include "delivery/rpd_ts_utils.h"

#include <cstring>

#include "delivery/rpd_playlist.h"

int RPDTsUtils::partition(RPDPlaylist* playlist, uint8_t kind, uint32_t initId, uint32_t segId, const uint8_t* block,
                          uint32_t blockLen, uint8_t* audio, uint32_t audioCap, uint32_t& audioLen, uint8_t* video,
                          uint32_t videoCap, uint32_t& videoLen) {
  if (playlist == nullptr || block == nullptr || audio == nullptr || video == nullptr) return 0;
  Qz_List<RPDInf>* infs = nullptr;
  if (kind == 1)
    infs = playlist->getInitInf(initId);
  else if (kind == 2)
    infs = playlist->getSegmentInf(initId, segId);
  else
    return 0;
  if (infs == nullptr) return 0;
  for (RPDInf* r = infs->front(); r != nullptr; r = infs->next(r)) {
    RPDTrack* track = playlist->tracks.front();
    for (uint32_t i = 0; i < r->id && track != nullptr; ++i) track = playlist->tracks.next(track);
    if (track == nullptr) return 0;
    // The sum is taken in 64 bits: a start of 0xFFFFFFFF with a length of 2 would wrap to 1 in 32
    // bits and pass.
    if (static_cast<uint64_t>(r->rangeStart) + r->rangeLen > blockLen) return 0;
    uint8_t* out = track->type == 1 ? audio : video;
    const uint32_t cap = track->type == 1 ? audioCap : videoCap;
    // The length is also the write offset, so the caller must set both lengths before the call;
    // nothing here zeroes them.
    uint32_t& len = track->type == 1 ? audioLen : videoLen;
    if (static_cast<uint64_t>(len) + r->rangeLen > cap) return 0;
    std::memcpy(out + len, block + r->rangeStart, r->rangeLen);
    len += r->rangeLen;
  }
  return 1;
}
