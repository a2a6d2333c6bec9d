// The VOD facade of the engine's service layer: while the work mode is 2 the channel calls
// of the flat API and the JNI layer reach the VOD manager through it. Every forwarded call
// holds the engine lock, except open and close, whose caller (the work-mode switch) holds it
// already. The facade has no state; it is installed with the engine when the library loads.
#pragma once

#include "engine/i_vod_net_pm.h"

class ZIKVodTasks;

class ZikMNetPm : public IVodNetPm {
 public:
  static constexpr int kStartTries = 4;
  static constexpr unsigned kRetryPauseMs = 1000;

  ZikMNetPm() = default;
  ~ZikMNetPm() override = default;

  int open(qz_select_reactor* reactor) override;
  void close() override;
  // Retried (without the lock, 1 s apart) only while the manager is busy (0): a malformed
  // start (-1, -2) cannot succeed later; no pause follows the last try.
  int start_chan(const char* initAttr, const char* startAttr) override;
  IChanTask* get_chan_byid(int chan) override;
  int stop_chan(int chan, chan_reader_releaser releaser) override;
  int update_chan(int chan, const char* attributes) override;
  int change_chan_state(const char* hash, int state, int value) override;
  int onUpdateLocalIP() override;
  int notify_chan_buffering(int chan, int count, int ms) override;
  int request_data(int chan, uint64_t offset) override;
  int request_block(int chan, uint32_t block, int method) override;
  int request_isolated_block(int chan, uint32_t block, unsigned char resType) override;
  char* getLocalChannels() override;
  int save_m3u8(const char* key, const char* text, int length) override;
  char* get_m3u8(const char* key) override;
  int isBlockCached(int chan, uint32_t block) override;
  int sendFrontLog(int chan, const char* text) override;
  int getDownSpeed(int chan) override;
  void enterForeground();
  void enterBackground();

  static ZikMNetPm* installed();

 private:
  static ZIKVodTasks* manager();
};
