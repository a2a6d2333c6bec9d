// What the live publisher's tests share: a fake clock driving the real monitor thread, a
// small channel task, and a receiver that records everything it is handed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_metric.h"
#include "engine/chan_reciever.h"
#include "engine/i_chan_task.h"
#include "engine/i_p2p_engine.h"
#include "live/i_live_play_subscribe.h"
#include "runtime/qz_os.h"
#include "tests/engine/support/stub_chan_task.h"
#include "tests/engine/support/stub_p2p_engine.h"
#include "tests/p2p/support/monitor_rig.h"

class CLiveChanPublisher;

namespace qztest {

// The shared rig, waiting for a live publisher's ticks.
class MonitorHarness : public MonitorRig {
 public:
  // Moves the clock on by `ms` in steps of `step` ms; after each step waits (generously)
  // until the publisher has ticked at the new time. A publisher that closes meanwhile
  // ends the wait.
  void advance(CLiveChanPublisher* publisher, uint64_t ms, uint64_t step = 50);
};

// A channel's P2P side as far as the publisher sees it: the play subscriber.
class TestP2PEngine : public StubP2PEngine, public ILivePlaySubscribe {
 public:
  bool subscribe_data_from_proto(uint32_t tsIdx, live_play_sub_fn fn, void* context) override;

  // Hands a prefix to the installed subscriber, as the piece-transfer client does on its
  // thread; the subscriber's answer, or -1 without one. A 0 answer removes it.
  int deliver(uint32_t tsIdx, const unsigned char* data, uint32_t len, uint32_t totalLen, uint8_t type);
  int subscriptions() const { return subscriptions_.load(); }
  bool subscribed() const;
  // The context of the last subscription, kept after it was removed.
  void* lastContext() const;

 private:
  mutable std::mutex mu_;
  live_play_sub_fn fn_ = nullptr;
  void* context_ = nullptr;
  void* lastContext_ = nullptr;
  std::atomic<int> subscriptions_{0};
};

// A live task with just what the publisher reads.
class TestLiveTask : public StubChanTask {
 public:
  TestLiveTask(uint32_t chanId, uint8_t solution);
  IP2PEngine* getP2PEngine() override { return &p2p; }
  int isAllTasksFreed() override { return 1; }
  unsigned char* getAccountId(uint16_t* length) override;
  const char* getUserAccountId(uint16_t* length) override;

  // Fills the publisher's metric record as the live task does every 3 s: self addresses
  // (once `tracked`), the first segment time and a marker; false while the last is unread.
  bool fillMetric(CLiveChanPublisher& publisher, bool tracked, uint16_t firstSegmentMs = 120,
                  uint32_t cdnBlocks = 0);

  TestP2PEngine p2p;
  qz_sock_addr selfAddrs[kChanMetricSelfAddrs] = {};
  std::string account = "ab12";
  std::string user = "viewer-7";
};

// One onPublishTs call.
struct Piece {
  uint32_t tsIdx;
  uint32_t offset;
  uint32_t len;
  uint32_t total;
  unsigned hint;
  uint8_t type;
  uint64_t at;  // fake clock
};

struct Event {
  int code;
  std::string name;   // "(null)" for null
  std::string value;
  uint64_t at;
};

struct Snapshot {
  uint64_t at;
  uint8_t metricState;
  LiveMetricBlock block;
  uint16_t flowTsMs;
  uint16_t flowGopMs;
  uint8_t pubStt;
  uint32_t selfIp0;  // the first self address, 0 without one
};

// Records every call on the monitor thread; answers by the settings below.
class RecordingReceiver : public ChanReciever {
 public:
  enum class Answer { All, Nothing, Half, ClearOnce };

  int onPublishMetric(int chanId, unsigned long startClock, CChanMetric& metric) override;
  int onPublishState(int chanId, unsigned long startClock, CChanMetric& metric) override;
  int onPublishTs(int chanId, unsigned tsIdx, const unsigned char* data, unsigned len, unsigned offset, unsigned pace,
                  unsigned totalLen, unsigned extra, int requestId, unsigned char dataType,
                  unsigned char& startPlayer) override;
  int onPublishM3u8(int chanId, unsigned char*& text, unsigned short len, unsigned value) override;
  int onPublishRPDPlaylist(int chanId, RPDPlaylistBase* playlist, unsigned char& trackChanged) override;
  int onUpdateDrmIndex(int chanId, vs_vector& index) override;
  void onUpdateInternetIP(int chanId, const char* ip, unsigned short localPort) override;
  void onEvent(int chanId, int code, const char* name, const char* value) override;
  void close() override;
  bool tryPublishTs(int chanId, unsigned tsIdx, unsigned len, unsigned totalLen, int requestId,
                    unsigned char dataType) override;
  int onSwitchStream(int chanId) override;
  int onNewRequest(int, int) override { return 0; }
  int getPlayerCacheTimeMs(int) override { return 0; }
  int procHttpProxyEvent(int) override { return 0; }

  // Settings (set before the data flows, or under the receiver's own lock by its methods).
  std::atomic<Answer> answer{Answer::All};
  std::atomic<bool> room{true};            // tryPublishTs
  std::atomic<bool> readyOnFirst{false};   // sets startPlayer on each segment's first piece
  std::atomic<bool> consumeDrmIndex{true}; // empties the failure ring it is given
  // Called (without the receiver's lock) inside every callback but onPublishTs, as a host
  // that calls the API from its callbacks. Set before the data flows.
  std::function<void(const char* call)> hostHook;

  std::vector<Piece> pieces() const;
  std::vector<Event> events() const;
  std::vector<Snapshot> metrics() const;
  std::vector<Snapshot> states() const;
  std::vector<uint32_t> drmIndexes() const;
  std::vector<std::string> texts() const;
  std::vector<std::string> log() const;  // every call's name in order
  // The bytes of segment tsIdx reassembled by offset.
  std::vector<uint8_t> segment(uint32_t tsIdx) const;
  // Segment indexes in the order their first piece came.
  std::vector<uint32_t> order() const;
  int closed() const { return closed_.load(); }
  int switches() const { return switches_.load(); }
  int count(const std::string& call) const;
  std::string address() const;

 private:
  mutable std::mutex mu_;
  std::vector<Piece> pieces_;
  std::map<uint32_t, std::vector<uint8_t>> bytes_;
  std::vector<Event> events_;
  std::vector<Snapshot> metrics_;
  std::vector<Snapshot> states_;
  std::vector<uint32_t> drm_;
  std::vector<std::string> texts_;
  std::vector<std::string> log_;
  std::string address_;
  std::atomic<int> closed_{0};
  std::atomic<int> switches_{0};
  bool clearedOnce_ = false;
};

}  // namespace qztest
