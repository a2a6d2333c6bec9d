// Test facades for the two work modes: each records the operations that reach
// it, answers with a fixed value per operation, and notes whether the engine
// lock was held by the calling thread.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "engine/i_live_net_pm.h"
#include "engine/i_vod_net_pm.h"

namespace qztest {

struct FacadeCall {
  std::string op;
  bool engine_locked;  // the caller held the engine lock
};

// True when another thread cannot take the engine lock within 20 ms, i.e. the
// calling thread (or someone) holds it.
bool engine_lock_held();

class CallLog {
 public:
  void add(const std::string& op);
  std::vector<FacadeCall> calls() const;
  std::vector<std::string> ops() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<FacadeCall> calls_;
};

// Answers: live operations return 100 + their row, VOD ones 200 + their row.
class RecordingLive : public ILiveNetPm {
 public:
  explicit RecordingLive(CallLog& log) : log_(log) {}
  int open(qz_select_reactor* reactor) override;
  void close() override;
  int start_chan(const char*, const char*) override;
  IChanTask* get_chan_byid(int chan) override;
  int stop_chan(int, chan_reader_releaser) override;
  int update_chan(int, const char*) override;
  int onUpdateLocalIP() override;
  int notify_chan_buffering(int, int, int) override;
  int notify_upnp_result(int, const char*) override;
  int sendFrontLog(int, const char*) override;
  int getDownSpeed(int) override;
  qz_select_reactor* opened_on = nullptr;
  IChanTask* task = nullptr;  // what get_chan_byid answers

 private:
  CallLog& log_;
};

class RecordingVod : public IVodNetPm {
 public:
  explicit RecordingVod(CallLog& log) : log_(log) {}
  int open(qz_select_reactor* reactor) override;
  void close() override;
  int start_chan(const char*, const char*) override;
  IChanTask* get_chan_byid(int chan) override;
  int stop_chan(int, chan_reader_releaser) override;
  int update_chan(int, const char*) override;
  int change_chan_state(const char*, int, int) override;
  int onUpdateLocalIP() override;
  int notify_chan_buffering(int, int, int) override;
  int request_data(int, uint64_t) override;
  int request_block(int, uint32_t, int) override;
  int request_isolated_block(int, uint32_t, unsigned char) override;
  char* getLocalChannels() override;
  int save_m3u8(const char*, const char*, int) override;
  char* get_m3u8(const char*) override;
  int isBlockCached(int, uint32_t) override;
  int sendFrontLog(int, const char*) override;
  int getDownSpeed(int) override;
  qz_select_reactor* opened_on = nullptr;
  IChanTask* task = nullptr;

 private:
  CallLog& log_;
};

}  // namespace qztest
