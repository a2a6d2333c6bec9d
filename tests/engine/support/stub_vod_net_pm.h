// A VOD facade whose every operation answers nothing (a failure or an empty result), for
// tests that stand in for the VOD manager; a test derives and overrides what it needs.
#pragma once

#include "engine/i_vod_net_pm.h"

namespace qztest {

class StubVodNetPm : public IVodNetPm {
 public:
  int open(qz_select_reactor*) override { return 1; }
  void close() override {}
  int start_chan(const char*, const char*) override { return -1; }
  IChanTask* get_chan_byid(int) override { return nullptr; }
  int stop_chan(int, chan_reader_releaser) override { return 0; }
  int update_chan(int, const char*) override { return 0; }
  int change_chan_state(const char*, int, int) override { return -1; }
  int onUpdateLocalIP() override { return 0; }
  int notify_chan_buffering(int, int, int) override { return 0; }
  int request_data(int, uint64_t) override { return -1; }
  int request_block(int, uint32_t, int) override { return -1; }
  int request_isolated_block(int, uint32_t, unsigned char) override { return 0; }
  char* getLocalChannels() override { return nullptr; }
  int save_m3u8(const char*, const char*, int) override { return 0; }
  char* get_m3u8(const char*) override { return nullptr; }
  int isBlockCached(int, uint32_t) override { return 0; }
  int sendFrontLog(int, const char*) override { return 0; }
  int getDownSpeed(int) override { return 0; }
};

}  // namespace qztest
