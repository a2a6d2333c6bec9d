// The live facade (ZikLNetPm) as the engine object and the work-mode dispatch
// see it. The live subsystem implements it and installs its singleton before
// `init`; every operation but open, close, sendFrontLog and getDownSpeed takes
// the engine lock around its call into the live channel manager.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/i_chan_task.h"

class qz_select_reactor;

class ILiveNetPm {
 public:
  ILiveNetPm() {}
  virtual ~ILiveNetPm() {}

  // Resets the peer-connection limits for live (reset_p2pconnect_param(1)),
  // then creates the live channel manager and opens it on `reactor`; returns 1.
  // Called by the work-mode switch under the engine lock.
  virtual int open(qz_select_reactor* reactor) = 0;
  // Force-closes every live channel; the caller holds the engine lock.
  virtual void close() = 0;
  // The new channel id, -1 for missing texts or key, -2 when the task failed.
  virtual int start_chan(const char* initAttr, const char* startAttr) = 0;
  virtual IChanTask* get_chan_byid(int chan) = 0;
  virtual int stop_chan(int chan, chan_reader_releaser releaser) = 0;
  virtual int update_chan(int chan, const char* attributes) = 0;
  virtual int onUpdateLocalIP() = 0;
  virtual int notify_chan_buffering(int chan, int count, int ms) = 0;
  virtual int notify_upnp_result(int chan, const char* text) = 0;
  virtual int sendFrontLog(int chan, const char* text) = 0;
  virtual int getDownSpeed(int chan) = 0;

  // The installed facade, or null while the live subsystem is absent.
  static ILiveNetPm* instance() { return s_facade.load(std::memory_order_acquire); }
  static void install(ILiveNetPm* facade) { s_facade.store(facade, std::memory_order_release); }

 private:
  static std::atomic<ILiveNetPm*> s_facade;
};
