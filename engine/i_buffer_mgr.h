// The player-side buffer manager as the receivers of the engine layer see it.
// The delivery layer implements it and registers its accessor; until it does
// every channel counts as having no buffer.
#pragma once

#include <cstdint>

class CChanMetric;
class RPDPlaylistBase;
class vs_vector;

class IBufferMgr {
 public:
  virtual ~IBufferMgr() = default;
  virtual bool enoughBuffer(int chan, unsigned char dataType, unsigned tsIdx, unsigned len, unsigned totalLen,
                            int requestId) = 0;
  virtual int push(int chan, unsigned char dataType, unsigned tsIdx, const unsigned char* data, unsigned len,
                   unsigned offset, unsigned pace, unsigned totalLen, unsigned extra, int requestId,
                   unsigned char& startPlayer) = 0;
  // Takes the playlist (destroys it when the channel has no buffer).
  virtual int pushRPDPlaylist(int chan, RPDPlaylistBase* playlist, unsigned char& trackChanged) = 0;
  virtual int pushTirnM3u8(int chan, unsigned char*& text, unsigned short len, unsigned value) = 0;
  virtual int procSwitchStream(int chan) = 0;
  virtual int procNewRequest(int chan, int requestId) = 0;
  virtual int updateDrmIndex(int chan, vs_vector& index) = 0;
  virtual int getChanMetric(int chan, unsigned long startClock, CChanMetric& metric) = 0;
  virtual unsigned getProxyCachedMs(int chan) = 0;
  virtual int procHttpProxyEvent(int chan) = 0;
};

// Returns the manager, creating it on first use.
typedef IBufferMgr* (*qz_buffer_mgr_accessor)();
void qz_set_buffer_mgr_accessor(qz_buffer_mgr_accessor accessor);
// Null while no delivery layer registered.
IBufferMgr* qz_get_buffer_mgr();
