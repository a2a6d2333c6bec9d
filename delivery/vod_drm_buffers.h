// The player buffers of VOD DRM items: solution 7 serves the item as HLS, solution 8 as a
// static DASH manifest. The item's one playlist replaces the buffer's, the index is
// written once when it arrives, the player may seek (the drag window), and segment parts
// behind the player's position are dropped.
#pragma once

#include "delivery/drm_buffer_base.h"

class CVodDrmHlsBuffer : public CDrmBufferBase {
 public:
  using CDrmBufferBase::CDrmBufferBase;
  int pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t& changed) override;
  // The same playlist's pops; a seek's new request clears the segments, keeps the inits.
  void procNewRequest(int requestId) override;
  uint8_t needDrag(uint16_t track, uint32_t id) override;
  void generateIndex(RPDPlaylistBase* playlist, uint8_t reason) override;
  void removeOldDrmRpdAndSegment() override;

 protected:
  uint32_t requestId = 0;
};

class CVodDrmDashBuffer : public CVodDrmHlsBuffer {
 public:
  using CVodDrmHlsBuffer::CVodDrmHlsBuffer;
  void generateIndex(RPDPlaylistBase* playlist, uint8_t reason) override;
};
