// Records of a parsed RPD playlist: tracks, inits, segments, per-track ranges, key frames
// and keys. Heap records from mallocEx; a record owns its texts and its child lists.
#pragma once

#include <cstdint>

#include "runtime/qz_list.h"

struct RPDGopPos : qz_list_node {
  uint32_t value;  // one key-frame value, in text order
};

// One track's part of a transfer block.
struct RPDInf : qz_list_node {
  uint16_t id;          // the track
  double duration;      // seconds
  uint32_t rangeStart;  // byte offset of the track's data inside the block
  uint32_t rangeLen;    // its length in bytes
  uint64_t startTime;   // in the track's time scale
  Qz_List<RPDGopPos> keyFrames;
};

struct RPDKey {
  char* method;
  char* keyId;
  char* iv;
  char* wv;  // stored percent-decoded
};

struct RPDTrack : qz_list_node {
  uint16_t id;
  uint8_t type;  // 1 audio, 2 video; 3 for every track of a plain playlist
  uint32_t bandwidth;
  char* codecs;
  uint16_t width, height;
  uint16_t frameRateNum, frameRateDen;
  char* language;
  uint16_t channels;
  uint32_t sampleRate;
};

struct RPDSegment : qz_list_node {
  RPDKey* key;  // the key line before this segment, or null
  uint32_t tsIdx;
  char* uri;
  uint32_t uriLen;
  Qz_List<RPDInf> infs;
  uint8_t firstKeyFrameReady;
  uint8_t blockReady;
  uint8_t discontinuity;
  uint8_t x;  // a codec or stream change at this segment
};

struct RPDInit : qz_list_node {
  uint32_t tsIdx;
  char* uri;
  uint32_t uriLen;
  Qz_List<RPDInf> infs;
  uint8_t ready;
  Qz_List<RPDSegment> segments;
};
