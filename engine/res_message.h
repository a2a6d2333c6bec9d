// A resource notice to a download engine: an index or a segment some source announced.
#pragma once

#include <cstdint>

struct ResMessage {
  uint32_t kind;      // 0
  uint32_t resType;   // 1 HLS index, 2 segment, 3 RPD index, 4 DRM init
  uint32_t source;    // 0 common peer, 1 server peer or CDN, 2 TCP seeder, 3 CDN
  uint32_t tsIdx;
  const uint8_t* chanHash;  // 20 bytes
  const uint8_t* resHash;   // 20 bytes; null for segment notices built from ready lists
  const uint8_t* content;   // an index notice's live index payload
  uint32_t contentLen;
  // An index already read by the sender (a Playlist for type 1, an RPDPlaylist for 3), or
  // null; the engine the notice is given to owns it from then on.
  void* parsed;
};
