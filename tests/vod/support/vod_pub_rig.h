// What the VOD publisher's tests share: a fake clock driving the real monitor thread, a VOD
// task that records what the publisher and pacer ask of it, and a receiver that records
// every call it gets.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/chan_metric.h"
#include "engine/chan_reciever.h"
#include "runtime/qz_os.h"
#include "tests/engine/support/stub_chan_task.h"
#include "tests/p2p/support/monitor_rig.h"
#include "vod/i_vod_publish_task.h"

class CVodChanPublisher;
struct StorageObject;

namespace qztest {
namespace vodpub {

// The shared rig, waiting for a VOD publisher's ticks.
class VodMonitorRig : public MonitorRig {
 public:
  // After each step waits (generously) until the publisher ticked at the new time; a null
  // publisher: a short real pause per step. `between` runs after each step (the task's
  // main-thread work).
  void advance(CVodChanPublisher* publisher, uint64_t ms, uint64_t step = 50,
               const std::function<void()>& between = nullptr);
};

// A VOD task with what the publisher reads and calls.
class TestVodTask : public StubChanTask, public IVodPublishTask {
 public:
  TestVodTask(uint32_t chanId, uint8_t solution, uint16_t taskType = 2);
  ~TestVodTask() override;

  CChanMetric* getLockChanMetric(uint32_t& sequence, uint32_t& count) override;
  void releaseMetric(uint32_t sequence) override;

  void blockDownTs(bool blocked) override;
  void updateGetCdnDataTime() override { cdnTimes.fetch_add(1); }
  void asy_play_want_ts(uint32_t block) override;
  bool isPullMode() override { return pull.load(); }

  // A new pass of the task's metric work: self addresses set (when `tracked`), pass + 1.
  void fillMetric(bool tracked);

  std::atomic<bool> pull{false};
  std::atomic<bool> blocked{false};
  std::atomic<int> blockCalls{0};
  std::atomic<int> cdnTimes{0};
  std::vector<bool> blockLog() const;
  std::vector<uint32_t> wants() const;

  CChanMetric metric;
  qz_sock_addr selfAddrs[kChanMetricSelfAddrs] = {};

 private:
  mutable std::mutex mu_;
  std::vector<bool> blockLog_;
  std::vector<uint32_t> wants_;
  std::atomic<uint32_t> seq_{0};
  std::atomic<uint32_t> passes_{0};
};

// One block the receiver took.
struct TakenBlock {
  uint32_t tsIdx;
  uint8_t type;
  int requestId;
  uint32_t len;
  unsigned total;
  unsigned hint;
  uint64_t at;  // fake clock
};

struct VodEvent {
  int code;
  std::string name;  // "(null)" for null
  std::string value;
};

// The VOD block and the record texts at a snapshot.
struct VodSnapshot {
  VodMetricBlock block;
  std::string pubTsList;
  uint16_t flowTsMs;
  uint32_t selfIp0;
};

// Records every call (on whichever thread); answers by the settings below.
class RecordingVodReceiver : public ChanReciever {
 public:
  enum class Answer { All, Nothing, Half };

  int onPublishMetric(int chanId, unsigned long startClock, CChanMetric& metric) override;
  int onPublishState(int chanId, unsigned long startClock, CChanMetric& metric) override;
  int onPublishTs(int chanId, unsigned tsIdx, const unsigned char* data, unsigned len, unsigned offset, unsigned pace,
                  unsigned totalLen, unsigned extra, int requestId, unsigned char dataType,
                  unsigned char& startPlayer) override;
  int onPublishRPDPlaylist(int chanId, RPDPlaylistBase* playlist, unsigned char& trackChanged) override;
  void onUpdateInternetIP(int, const char*, unsigned short) override {}
  void onEvent(int chanId, int code, const char* name, const char* value) override;
  void close() override;
  bool tryPublishTs(int chanId, unsigned tsIdx, unsigned len, unsigned totalLen, int requestId,
                    unsigned char dataType) override;
  int onSwitchStream(int) override { return 0; }
  int onNewRequest(int chanId, int requestId) override;
  int getPlayerCacheTimeMs(int chanId) override;
  int procHttpProxyEvent(int chanId) override;

  std::atomic<Answer> answer{Answer::All};
  std::atomic<bool> room{true};
  std::atomic<int> cacheMs{0};
  // Where taken blocks are appended, in order (empty: nowhere).
  std::string appendTo;

  std::vector<TakenBlock> blocks() const;
  std::vector<uint32_t> order() const;
  std::vector<uint8_t> bytes(uint32_t tsIdx) const;
  std::vector<int> newRequests() const;
  std::vector<VodEvent> events() const;
  std::vector<VodSnapshot> metrics() const;
  std::vector<VodSnapshot> states() const;
  std::vector<std::string> log() const;
  int count(const std::string& call) const;
  int closed() const { return closed_.load(); }
  // The threads receiver calls came on (but getPlayerCacheTimeMs, which may come from any).
  std::vector<std::thread::id> threads() const;

 private:
  void note(const char* call);
  mutable std::mutex mu_;
  std::vector<TakenBlock> blocks_;
  std::map<uint32_t, std::vector<uint8_t>> bytes_;
  std::vector<int> requests_;
  std::vector<VodEvent> events_;
  std::vector<VodSnapshot> metrics_;
  std::vector<VodSnapshot> states_;
  std::vector<std::string> log_;
  std::vector<std::thread::id> threads_;
  std::atomic<int> closed_{0};
};

// A block as the task hands it over (the caller frees it with free_block).
StorageObject* make_block(uint32_t tsIdx, const std::vector<uint8_t>& bytes, uint8_t type = 2);
void free_block(StorageObject* object);
// Recognisable bytes of a block.
std::vector<uint8_t> block_bytes(uint32_t tsIdx, uint32_t len = 1000);

// Bytes the process has allocated now (the sanitizer's count when one runs).
size_t allocated_bytes();

}  // namespace vodpub
}  // namespace qztest
