// Where a channel's output goes: media data, playlists, DRM indexes, metric and
// state records, events and its external address. The channel's publisher and
// media pacer call it (on the monitor thread); the publisher owns it from
// registration to the release callback of the stop call.
#pragma once

#include <cstdint>

class CChanMetric;
class RPDPlaylistBase;
class vs_vector;

class ChanReciever {
 public:
  virtual ~ChanReciever() = default;

  // startClock: the channel's start, milliseconds since the epoch. Results unused.
  virtual int onPublishMetric(int chanId, unsigned long startClock, CChanMetric& metric) = 0;
  virtual int onPublishState(int chanId, unsigned long startClock, CChanMetric& metric) = 0;
  // len bytes of segment tsIdx from byte offset of totalLen. Returns the bytes taken
  // (len: all), 0 or negative for none; -2: the player asked to clear its buffer.
  // Setting startPlayer asks the host to start its player (event 8196).
  virtual int onPublishTs(int chanId, unsigned tsIdx, const unsigned char* data, unsigned len, unsigned offset,
                          unsigned pace, unsigned totalLen, unsigned extra, int requestId, unsigned char dataType,
                          unsigned char& startPlayer) = 0;
  // A playlist text; the receiver may take it by setting text to null.
  virtual int onPublishM3u8(int /*chanId*/, unsigned char*& /*text*/, unsigned short /*len*/, unsigned /*value*/) {
    return 0;
  }
  // A parsed RPD playlist; the receiver takes ownership. trackChanged non-zero: event 4100.
  virtual int onPublishRPDPlaylist(int /*chanId*/, RPDPlaylistBase* /*playlist*/, unsigned char& /*trackChanged*/) {
    return 0;
  }
  virtual int onUpdateDrmIndex(int /*chanId*/, vs_vector& /*index*/) { return 0; }
  virtual void onUpdateInternetIP(int chanId, const char* ip, unsigned short localPort) = 0;
  // name and value may be null.
  virtual void onEvent(int chanId, int code, const char* name, const char* value) = 0;
  // After close the receiver never calls the host again.
  virtual void close() = 0;
  // Whether the player can take len more bytes of segment tsIdx now.
  virtual bool tryPublishTs(int chanId, unsigned tsIdx, unsigned len, unsigned totalLen, int requestId,
                            unsigned char dataType) = 0;
  virtual int onSwitchStream(int chanId) = 0;
  virtual int onNewRequest(int chanId, int requestId) = 0;
  // Milliseconds of media the player side still holds.
  virtual int getPlayerCacheTimeMs(int chanId) = 0;
  // Lets events queued by the player-side buffer reach the host.
  virtual int procHttpProxyEvent(int chanId) = 0;
};
