// The player buffers of live DRM channels: solution 4 serves the stream as HLS (a master
// playlist and one media playlist per track), solution 5 as a dynamic DASH manifest.
// Every index refresh is merged into the buffer's own playlist.
#pragma once

#include "delivery/drm_buffer_base.h"

class CLiveDrmHlsBuffer : public CDrmBufferBase {
 public:
  using CDrmBufferBase::CDrmBufferBase;
  int pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t& changed) override;
  void generateIndex(RPDPlaylistBase* playlist, uint8_t reason) override;

 protected:
  // Merges a refresh (forced on request) and rewrites the index; the refresh is deleted.
  int mergeRefresh(RPDPlaylistBase* playlist, uint8_t& changed, uint8_t force);
};

class CLiveDrmDashBuffer : public CLiveDrmHlsBuffer {
 public:
  using CLiveDrmHlsBuffer::CLiveDrmHlsBuffer;
  // A codec change (a segment with X=1) newer than the last one seen replaces the kept
  // playlist instead of merging into it.
  int pushRPDPlaylist(RPDPlaylistBase* playlist, uint8_t& changed) override;
  void generateIndex(RPDPlaylistBase* playlist, uint8_t reason) override;

 private:
  uint32_t codecChangeTsIdx = 0;
};
