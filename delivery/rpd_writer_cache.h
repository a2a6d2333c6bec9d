// The caches in which the player-side writers keep the texts they made from an RPD
// playlist; the playlist owns them and frees them with itself.
#pragma once

#include <cstdint>

#include "runtime/qz_list.h"

struct DrmMediaM3u8 : qz_list_node {
  uint16_t trackId;
  char* text;
  uint32_t len;
};

// One generation of media playlists, one per track.
struct DrmMediaM3u8Group : qz_list_node {
  Qz_List<DrmMediaM3u8> medias;
};

struct DrmM3u8Cache {
  char* masterText;
  uint32_t masterLen;
  Qz_List<DrmMediaM3u8Group> groups;  // oldest first
};

struct DrmMpdNode : qz_list_node {
  uint32_t firstInitIdx;
  uint32_t firstSegIdx;
  uint8_t hasInit;  // an init was written: the manifest can be served (0 is a valid index)
  char* text;
  uint32_t len;
};

struct DrmMpdCache {
  Qz_List<DrmMpdNode> nodes;  // oldest first
};

// Free a generation of media playlists and null the pointer.
void free_drm_media_group(DrmMediaM3u8Group*& group);
// Free a cache with everything in it and null the pointer.
void free_drm_m3u8_cache(DrmM3u8Cache*& cache);
void free_drm_mpd_cache(DrmMpdCache*& cache);
