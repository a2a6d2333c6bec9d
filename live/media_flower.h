// The live channel's media pacer: hands segments to the channel's receiver at the pace of
// playback. It keeps a short queue of media segments and one of DRM init segments, sends
// inits as soon as the receiver has room, trickles the newest segment so the player never
// swallows the live edge at once, passes on subscription prefixes of the next segment, asks
// the host to start its player (8196, DRM channels) and declares "no signal" (4097).
// Everything runs on the monitor thread inside the publisher's tick, except
// notify_have_data, notify_freeze_start and genQelLog.
#pragma once

#include <atomic>
#include <cstdint>

#include "delivery/ts_block.h"
#include "runtime/qz_list.h"
#include "runtime/timeout.h"

class CChanMetric;
class CLiveChanPublisher;
class ChanReciever;
class RPDPlaylistBase;
class vs_vector;

// Setting "flow": "step[,freezeCaching]". A step above 1024 means 188; 0 turns pacing off.
void set_live_flow(const char* text);

class CMediaFlower {
 public:
  static constexpr uint32_t kDefaultStep = 188;
  static constexpr uint32_t kThresholdSteps = 300;  // the held-back tail of the newest segment
  static constexpr uint32_t kMaxStep = 1024;
  static constexpr uint32_t kBlockMax = 8;
  static constexpr uint32_t kRefusalLimit = 600;
  static constexpr uint64_t kNoDataMs = 30000;
  static constexpr uint64_t kIdleMs = 500;
  static constexpr uint64_t kStepMs = 100;
  static constexpr uint32_t kSubsDuration = 30;  // a subscription block counts as 3 s
  static constexpr uint32_t kPooledBuffers = 2;  // spent buffers kept for reuse
  // Hints passed with each piece (ms).
  static constexpr unsigned kHintPaced = 90;
  static constexpr unsigned kHintRestForSubs = 500;
  static constexpr unsigned kHintSubs = 1000;
  static constexpr unsigned kHintFlush = 2000;
  static constexpr unsigned kHintFlushLong = 3000;
  static constexpr uint32_t kLongDuration = 31;  // 3.1 s: flushed with the longer hint

  static constexpr int kEventNoSignal = 4097;
  static constexpr int kEventStartPlayer = 8196;

  CMediaFlower();
  ~CMediaFlower();
  CMediaFlower(const CMediaFlower&) = delete;
  CMediaFlower& operator=(const CMediaFlower&) = delete;

  // The current "flow" values.
  static uint32_t flowStep();
  static uint32_t flowThreshold();
  static uint8_t freezeCaching();

  // Binds to the publisher (may be null in tests: then the fields below are set by hand) and
  // the receiver; both ready flags start set unless the channel is live DRM.
  void init(CLiveChanPublisher* publisher, ChanReciever* receiver, int chanId);
  // Queues a segment; `data` (of `capacity` bytes) becomes the flower's. Returns a buffer
  // for the caller to free (a duplicate, a refused segment, or a reused node's old buffer)
  // and sets `capacity` to its size; null and 0 when there is none.
  unsigned char* pushTs(unsigned char* data, uint32_t len, uint32_t tsIdx, uint32_t duration, uint32_t buffered,
                        uint32_t& capacity, uint32_t extra, uint8_t type);
  // The playable prefix (`len` of `totalLen`) of the segment a subscription delivers; the
  // caller keeps `data`.
  void pushTsGopsData(const unsigned char* data, uint32_t tsIdx, uint32_t len, uint32_t totalLen, uint8_t type);
  // Index text for the receiver; freed here unless the receiver took it.
  void pushM3u8(unsigned char* text, uint16_t len, uint32_t value);
  // The playlist's ownership passes to the receiver.
  void pushRpdPlaylist(RPDPlaylistBase* playlist, unsigned char& changed);
  void updateRpdIndex(vs_vector& ring);
  void proc_timer(uint64_t now, uint32_t buffered);
  void ProcSwitchStream();
  void notify_have_data() { haveData_.store(1, std::memory_order_relaxed); }
  void notify_freeze_start() { freezeCount_.fetch_add(1, std::memory_order_relaxed); }
  // The pacer's figures; its format-error count is added to the record's once per record
  // (addFormatErrors false for a second snapshot of the same record).
  void getChanMetric(CChanMetric& metric, bool addFormatErrors = true);
  // Play time queued here in ms, less what the head block has played.
  uint32_t getCacheMs();
  void close();
  uint32_t genQelLog(char* buf, uint32_t size);
  uint32_t build_logsrv_log(char* buf, uint32_t size);

  // Read and cleared by the publisher to start a subscription.
  bool idle() const { return idle_ != 0; }
  void clearIdle() { idle_ = 0; }
  bool quit() const { return quit_ != 0; }
  uint32_t queuedCount() const { return static_cast<uint32_t>(media_.count); }
  uint32_t initCount() const { return static_cast<uint32_t>(inits_.count); }
  uint32_t queuedPlayTime() const { return queued_; }
  uint32_t lastPushedTs() const { return lastPushTs_.load(std::memory_order_relaxed); }
  uint32_t refusals() const { return refused_.load(std::memory_order_relaxed); }

  // Channel facts, copied from the publisher by init.
  uint8_t solutionType = 0;
  char name[32] = {0};
  uint64_t createdClock = 0;

 private:
  bool isDrm() const { return solutionType == 4 || solutionType == 5; }
  TsBlock* takeNode();
  // Frees the block's buffer and keeps the node for reuse.
  void toPool(TsBlock* block);
  void freeList(Qz_List<TsBlock>& list);
  void freePool();
  // Removes a media block and lowers the queued play time by its duration.
  void dropMedia(TsBlock* block);
  unsigned char* attach(TsBlock* block, unsigned char* data, uint32_t len, uint32_t duration, uint32_t& capacity);
  TsBlock* findMedia(uint32_t tsIdx);
  int PulishData(uint64_t now);
  void pushDrmInitData();
  // Hands len bytes from offset to the receiver; the bytes accepted (0 none).
  uint32_t PushDataToProxy(TsBlock* block, const unsigned char* data, uint32_t len, uint32_t offset, unsigned hint,
                           uint32_t total);
  void notifyToStartPlayer(uint32_t tsIdx, uint8_t type);
  void notify_nosignal(const char* reason);
  uint16_t sinceCreated(uint64_t now) const;

  CLiveChanPublisher* publisher_ = nullptr;
  ChanReciever* receiver_ = nullptr;
  int chanId_ = -1;

  Qz_List<TsBlock> media_;
  Qz_List<TsBlock> inits_;
  Qz_List<TsBlock> pool_;
  uint32_t pooledBuffers_ = 0;  // pool nodes that keep a buffer
  uint32_t blockMax_ = 0;
  uint32_t queued_ = 0;  // tenths of a second

  uint32_t interval_ = 0;  // pacing interval, ms
  CTimeout pacingClock_;  // when the current head block started
  CTimeout clock100_;
  CTimeout clock500_;     // restarted by every push
  std::atomic<uint64_t> firstBytesClock_{0};
  std::atomic<uint64_t> noDataClock_{0};

  std::atomic<uint32_t> refused_{0};
  uint32_t subsPieces_ = 0;
  uint32_t fmtErrors_ = 0;
  std::atomic<uint32_t> freezeCount_{0};
  uint32_t freezeSeen_ = 0;
  uint16_t flowTsMs_ = 0;
  uint16_t flowGopMs_ = 0;

  uint8_t quit_ = 0;
  uint8_t clearRequested_ = 0;
  uint8_t caching_ = 0;
  uint8_t idle_ = 1;
  std::atomic<uint8_t> haveData_{0};
  uint8_t initReady_ = 1;
  uint8_t segReady_ = 1;
  std::atomic<uint32_t> lastPushTs_{0};
};
