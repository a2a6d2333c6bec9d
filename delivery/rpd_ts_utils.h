// Splitting a transfer block of an RPD playlist into its audio and video bytes.
#pragma once

#include <cstdint>

class RPDPlaylist;

class RPDTsUtils {
 public:
  // Appends each record's bytes of `block` (kind 1: the init `initId`; kind 2: the segment
  // `segId` of that init) to the audio or the video output by the type of the track at the
  // record's id taken as a 0-based position in the track list. Each output has its
  // capacity and receives its length. 0 for a missing argument, another kind, a missing
  // init or segment, a position past the track list, or a range outside the block or
  // past an output's capacity; else 1.
  static int partition(RPDPlaylist* playlist, uint8_t kind, uint32_t initId, uint32_t segId, const uint8_t* block,
                       uint32_t blockLen, uint8_t* audio, uint32_t audioCap, uint32_t& audioLen, uint8_t* video,
                       uint32_t videoCap, uint32_t& videoLen);
};
