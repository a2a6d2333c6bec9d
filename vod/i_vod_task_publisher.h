// What a VOD channel task asks of its publisher (CVodChanPublisher behind it): feeding it
// blocks and the player's requests, the window it may play, the RPD index, events, pause,
// resume and close, and what the task reads back (the pending request, the block it wants
// next, whether a new round may start). The task owns it; close() ends it.
#pragma once

#include <cstdint>

#include "engine/i_chan_task.h"

class RPDPlaylistBase;
struct StorageObject;
struct qz_sock_addr;

class IVodTaskPublisher {
 public:
  virtual ~IVodTaskPublisher() = default;
  // 0, or non-zero when the publisher cannot work.
  virtual int initialize(IChanTask* task, uint32_t blockCount, uint32_t blockSize, uint64_t fileSize,
                         uint8_t solution) = 0;
  virtual int register_reader(ChanReciever* reader) = 0;
  virtual void release_reader(chan_reader_releaser releaser) = 0;
  virtual void pushTs(StorageObject* object, int requestId) = 0;
  virtual void onNewRequest(uint32_t block, int requestId, int diff) = 0;
  virtual void onContinuousRequest(int requestId) = 0;
  virtual void setPlayRange(int range) = 0;
  // 1 when the publisher took the playlist (it owns it then).
  virtual int pushRpdPlaylist(RPDPlaylistBase* playlist) = 0;
  virtual void notifyReceverEvent(int code, const char* name, const char* value) = 0;
  virtual bool canStartNewRound() = 0;
  // The milliseconds the player has buffered (what its host reports plus the block being
  // handed over); main thread.
  virtual uint32_t playerCachedMs() = 0;
  virtual bool hasPendingRequest() = 0;
  // The next block the publisher hands out; -1 none.
  virtual int nextBlock() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // The publisher finishes by itself; the task forgets it after this call.
  virtual void close() = 0;
  virtual uint32_t genQelLog(char* buf, uint32_t size) = 0;
  virtual uint32_t build_logsrv_log(char* buf, uint32_t size) = 0;
  virtual void onExternIPChange(const qz_sock_addr& addr, uint16_t port) = 0;
};
