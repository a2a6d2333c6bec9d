// The player-side buffer manager as the engine layer sees it: the receivers push into it
// and the flat API's buffer functions reach it here. The delivery layer implements it and
// registers its accessor; until it does every channel counts as having no buffer.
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

  // The host's buffer calls.
  // Creates the channel's buffer by solution type; 1 when one was created.
  virtual int init(int chan, uint32_t blockLen, uint64_t totalLen, uint8_t solution, uint8_t brand, const char* link,
                   uint8_t bkIdMap) = 0;
  virtual void close(int chan) = 0;
  // A pop for the host: the data stays valid until the host's next pop of the channel
  // or the channel's close.
  virtual const unsigned char* hostPop(int chan, uint8_t popType, uint8_t m3u8Type, uint16_t track, uint32_t& blockId,
                                       uint32_t offset, uint32_t& len, uint32_t& capacity, uint32_t& tsIdx,
                                       uint32_t& tsLen, uint64_t& total, int& requestId) = 0;
  virtual uint8_t isBlockExists(int chan, uint16_t track, uint32_t blockId, uint8_t resType) = 0;
  virtual void setAesKey(int chan, const char* keyText) = 0;
  // 1 segments, 2 blocks; 0 when the channel has no buffer.
  virtual uint8_t getDownloadTsType(int chan) = 0;
};

// Returns the manager, creating it on first use.
typedef IBufferMgr* (*qz_buffer_mgr_accessor)();
void qz_set_buffer_mgr_accessor(qz_buffer_mgr_accessor accessor);
// Null while no delivery layer registered.
IBufferMgr* qz_get_buffer_mgr();

// What the VOD layer does once the host opened a channel's buffer (solutions 6 to 8 push
// the item's RPD playlist, 1 and 2 give the buffer the item's file key); its result is
// apiBufferInitChan's. Installed by the VOD layer; without it nothing more happens.
typedef int (*qz_buffer_opened_fn)(int chan, uint8_t solution);
void qz_set_buffer_opened_hook(qz_buffer_opened_fn hook);
qz_buffer_opened_fn qz_get_buffer_opened_hook();
