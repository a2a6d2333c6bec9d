// The resource notice a channel's notify helper gives its download engine
// (IDownEngine::notify_res_ready): a new index with its content, or a peer that holds a
// segment. A plain record on the caller's stack, valid only during the call.
#pragma once

#include <cstdint>

struct ResMessage {
  // Who announced the resource.
  enum Source : uint32_t { kCommonPeer = 0, kServerPeer = 1, kTcpSeeder = 2, kCdn = 3 };

  uint32_t kind;            // 0 for a notice of the notify helper
  uint32_t resType;         // 1 HLS index, 3 RPD index (both: content follows), 2 segment
  uint32_t source;          // Source; a common peer (0) holds the segment
  uint32_t segment;         // segment index
  const uint8_t* chanHash;  // the channel's 20-byte hash
  const uint8_t* resHash;   // 20 bytes, or null for a segment named by index alone
  const uint8_t* data;      // index content, or null
  uint32_t length;          // of data
  // An index already read from the CDN (the kinds' Playlist or RPD playlist), else null;
  // the download engine may take it on.
  void* parsed;

  // An index (types 1 and 3) rather than a segment.
  bool isIndex() const { return (resType & ~2u) == 1; }
};
