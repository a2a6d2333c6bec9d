// The VOD facade (ZikMNetPm) as the engine object and the work-mode dispatch
// see it. The VOD subsystem implements it and installs its singleton before
// `init`; every operation but open, close and start_chan takes the engine lock
// around its call into the VOD task manager.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/i_chan_task.h"

class qz_select_reactor;

class IVodNetPm {
 public:
  IVodNetPm() {}
  virtual ~IVodNetPm() {}

  // Resets the peer-connection limits for VOD (reset_p2pconnect_param(2)), then
  // creates and opens the VOD task manager (timer, disk cache, both trackers);
  // returns 1. Called by the work-mode switch under the engine lock.
  virtual int open(qz_select_reactor* reactor) = 0;
  // Closes the manager: all tasks, both trackers, the disk cache, the message publisher.
  virtual void close() = 0;
  // Up to 4 tries 1 s apart; the channel id, 0, -1 or -2.
  virtual int start_chan(const char* initAttr, const char* startAttr) = 0;
  virtual IChanTask* get_chan_byid(int chan) = 0;
  virtual int stop_chan(int chan, chan_reader_releaser releaser) = 0;
  virtual int update_chan(int chan, const char* attributes) = 0;
  // The channel id or -1.
  virtual int change_chan_state(const char* hash, int state, int value) = 0;
  virtual int onUpdateLocalIP() = 0;
  virtual int notify_chan_buffering(int chan, int count, int ms) = 0;
  // The request id, or -1 (no such channel, or the manager stayed busy for 1 s).
  virtual int request_data(int chan, uint64_t offset) = 0;
  virtual int request_block(int chan, uint32_t block, int method) = 0;
  virtual int request_isolated_block(int chan, uint32_t block, unsigned char resType) = 0;
  // JSON list of the cached resources (mallocEx, the caller frees), or null.
  virtual char* getLocalChannels() = 0;
  virtual int save_m3u8(const char* key, const char* text, int length) = 0;
  // The stored index text (mallocEx, the caller frees), or null.
  virtual char* get_m3u8(const char* key) = 0;
  virtual int isBlockCached(int chan, uint32_t block) = 0;
  virtual int sendFrontLog(int chan, const char* text) = 0;
  virtual int getDownSpeed(int chan) = 0;

  // The installed facade, or null while the VOD subsystem is absent.
  static IVodNetPm* instance() { return s_facade.load(std::memory_order_acquire); }
  static void install(IVodNetPm* facade) { s_facade.store(facade, std::memory_order_release); }

 private:
  static std::atomic<IVodNetPm*> s_facade;
};
