// The live facade of the engine's service layer: while the work mode is 1 the channel
// calls of the flat API and the JNI layer, and the work-mode switch, reach the live
// channel manager through it. Every forwarded call holds the engine lock, except open
// and close, whose caller (the work-mode switch) holds it already. The facade has no
// state; it is installed with the engine when the library is loaded.
#pragma once

#include "engine/i_live_net_pm.h"

class ZIKLiveTasks;

class ZikLNetPm : public ILiveNetPm {
 public:
  ZikLNetPm() = default;
  ~ZikLNetPm() override;

  // Resets the live peer-connection limits and opens the manager on `reactor`; 1, or 0
  // when the manager could not schedule its close tick.
  int open(qz_select_reactor* reactor) override;
  // Closes the manager: every channel is force-closed and freed before this returns.
  void close() override;
  int start_chan(const char* initAttr, const char* startAttr) override;
  IChanTask* get_chan_byid(int chan) override;
  int stop_chan(int chan, chan_reader_releaser releaser) override;
  int update_chan(int chan, const char* attributes) override;
  int onUpdateLocalIP() override;
  int notify_chan_buffering(int chan, int count, int ms) override;
  int notify_upnp_result(int chan, const char* text) override;
  // Front log lines are not taken in live mode.
  int sendFrontLog(int, const char*) override { return 0; }
  int getDownSpeed(int) override { return 0; }
  void enterForeground();
  void enterBackground();

  // The facade installed with the engine.
  static ZikLNetPm* installed();

 private:
  static ZIKLiveTasks* manager();
};
