// The output side of one VOD channel. The VOD channel task feeds it on the main reactor
// thread (blocks loaded from the disk cache or downloaded, the player's requests, RPD
// playlists, events); every 50 ms the monitor thread sorts the blocks by index and hands
// them one at a time, in the order the player wants them, to the media pacer, and publishes
// metric and state snapshots and events to the channel's receiver. It can be paused and
// resumed, and closes and deletes itself on the monitor thread.
//
// Contract for the channel task (which must also implement IVodPublishTask):
//   - new, then initialize(...) (0: driven by the monitor thread; -1: the timer could not be
//     requested, and the task deletes the publisher itself); register_reader after start.
//   - Feed calls on the main thread (or under the engine lock).
//   - close(), then forget the pointer: the monitor thread deletes the publisher on its next
//     tick. After close() returns the publisher never calls the task again.
// Receivers are called on the monitor thread only, never under the publisher's lock; a
// receiver handed over is released on the monitor thread too.
#pragma once

#include <atomic>
#include <cstdint>

#include "delivery/publisher_mailbox.h"
#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/qz_os.h"
#include "runtime/timeout.h"
#include "vod/vod_media_flower.h"

class ChanReciever;
class IVodPublishTask;
class RPDPlaylistBase;
struct StorageObject;

class CVodChanPublisher : public call_handler {
 public:
  static constexpr const char* kTimerName = "VodChanPublisher";
  static constexpr uint32_t kTickMs = 50;
  static constexpr uint32_t kMoveAtOnce = 8;      // received nodes sorted per tick
  static constexpr uint32_t kAheadWindow = 10;    // a block this far ahead of the wanted one waits
  static constexpr uint32_t kPullRound = 7;       // L in pull mode
  static constexpr uint32_t kRound = 2;           // L otherwise
  static constexpr uint32_t kPlaylists = CPublisherMailbox::kPlaylists;
  static constexpr unsigned kLockTryMs = 100;
  static constexpr int64_t kMetricMs = 10000;
  static constexpr int64_t kStateMs = 3000;
  static constexpr int64_t kStateRetryBackMs = 200;
  static constexpr int64_t kPacerFastMs = 100;    // solution type 2
  static constexpr int64_t kPacerMs = 500;
  static constexpr int64_t kWantAgainMs = 3000;
  static constexpr uint32_t kPacerDuration = 3000;
  static constexpr int kEventTrackChanged = 4100;
  static constexpr uint16_t kRequestInfoTask = 4;
  static constexpr uint32_t kTextMax = 128;       // copied record texts
  static constexpr int kShutdownWaitMs = 3000;    // for the monitor thread to delete the closed ones

  enum CloseState : uint32_t { kOpen = 0, kPauseRequested = 1, kCloseRequested = 2, kPaused = 3, kClosed = 4 };

  // One block on its way through the publisher; a fresh node per block.
  struct PTS_NODE : qz_list_node {
    uint64_t recvClock;
    uint32_t tsIdx;     // block id: init segments and media blocks share one numbering
    uint32_t len;
    uint32_t capacity;
    uint8_t type;       // 4 init segment, 2 media block
    unsigned char* data;  // owned, len bytes used
  };

  CVodChanPublisher();
  // The monitor thread deletes a driven publisher (see the contract above); one that was
  // never driven is deleted by its owner.
  ~CVodChanPublisher() override;
  CVodChanPublisher(const CVodChanPublisher&) = delete;
  CVodChanPublisher& operator=(const CVodChanPublisher&) = delete;

  // Requests the 50 ms monitor timer and binds the pacer. 0, or -1 when the task is not a
  // VOD task or the timer could not be requested.
  int initialize(IChanTask* task, uint32_t blockCount, uint32_t blockSize, uint64_t fileSize, uint8_t solution);
  // 0 for null, else 1. On a restart of the same channel the old receiver is released (on
  // the monitor thread) and the new one served from the next tick.
  int register_reader(ChanReciever* reader);
  // The channel stopped: from now on blocks are neither accepted nor published (events
  // still go out), and the receiver goes to `releaser` at close.
  void release_reader(chan_reader_releaser releaser);

  // The object stays the caller's; its data is copied.
  void pushTs(StorageObject* object, int requestId);
  void onNewRequest(uint32_t startBlock, int requestId, int diff);
  void onContinuousRequest(int requestId);
  void setPlayRange(int range);
  // 1 when taken (ownership passes), 0 when refused.
  int pushRpdPlaylist(RPDPlaylistBase* playlist);
  // Any thread; the texts are copied.
  void notifyReceverEvent(int code, const char* name, const char* value);
  bool canStartNewRound();
  void pause();
  void resume();
  void close();
  bool canRelease() const { return closeState_.load() > kPaused; }
  uint32_t genQelLog(char* buf, uint32_t size);
  uint32_t build_logsrv_log(char* buf, uint32_t size);
  void onExternIPChange(const qz_sock_addr& addr, uint16_t port);
  void notifyExternIPToProxy();

  // Read by the task without the lock: the pending request id and the next block wanted
  // (-1 none each).
  int getPendingRequestId() const { return pendingRequestId_.load(); }
  int getWantBlock() const { return want_.load(); }
  // Main thread (the VOD piece client): the pacer's figure.
  uint32_t getPlayerCachedMs() { return flower_.getPlayerCachedMs(); }

  // The monitor tick.
  int handle_timeout(void* name) override;

  // Observers for tests and logs.
  uint32_t tickCount() const { return ticks_.load(std::memory_order_acquire); }
  int getChanId() const { return chanId_; }
  uint32_t closeState() const { return closeState_.load(); }
  uint32_t sortedCount() const { return sortedCount_.load(std::memory_order_relaxed); }
  const CVodMediaFlower& flower() const { return flower_; }

 private:
  int lock(const char* label);
  int lock_try(const char* label);
  void unlock() { lock_.unlock(); }
  bool stateOpen() const { return closeState_.load() == kOpen; }

  static void freeNode(PTS_NODE*& node);
  static void freeNodes(Qz_List<PTS_NODE>& nodes);
  void insertSorted(PTS_NODE* node);

  void takeReceiver();
  void ProcNotifyEvent();
  void ProcPushRpdPlaylist();
  void ProcNewRequest();
  void ProcTimer_moveChanData();
  void ProcTimer_publishTsData(uint64_t now);
  bool stateControl();
  void safe_close();
  void clean();
  // The engine stops: every driven publisher is closed and deleted by the still running
  // monitor thread, so none outlives the run with its blocks.
  static void closeAllAtShutdown(void*);

  // Reporting (vod_chan_publisher_snapshots.cpp).
  void ProcTimer_publishMetricData(uint64_t now);
  void ProcTimer_publishStateData(uint64_t now);
  // Copies the task's record into metric_ under the lock once its self addresses are
  // filled (`filled`); `passes` is the task's pass count. False when none could be had.
  bool borrowMetric(bool& filled, uint32_t& passes);
  static bool hasSelfAddrs(const CChanMetric& m);

  // Identity.
  std::atomic<IChanTask*> task_{nullptr};  // written under the lock
  IVodPublishTask* vodTask_ = nullptr;     // the same object; used only while task_ is set
  int chanId_ = -1;
  uint8_t solution_ = 0;
  uint32_t blockCount_ = 0;
  uint64_t createdClock_ = 0;
  uint16_t taskType_ = 0;
  uint8_t scheduled_ = 0;

  // Receivers: the monitor thread's own, the one registered, and one still to release.
  ChanReciever* receiver_ = nullptr;
  ChanReciever* pendingReceiver_ = nullptr;  // under the lock
  ChanReciever* toRelease_ = nullptr;        // under the lock
  chan_reader_releaser toReleaseWith_ = nullptr;
  std::atomic<ChanReciever*> registered_{nullptr};
  std::atomic<chan_reader_releaser> releaser_{nullptr};
  std::atomic<uint8_t> receiverChanged_{0};

  std::atomic<uint32_t> closeState_{kOpen};
  std::atomic<uint32_t> ticks_{0};
  critical_section lock_;

  // Shared under the lock.
  Qz_List<PTS_NODE> received_;
  std::atomic<int> pendingRequestId_{-1};
  int pendingStart_ = -1;
  std::atomic<int> pendingRange_{-1};
  int pendingDiff_ = 0;
  CPublisherMailbox mailbox_;
  std::atomic<uint8_t> eventsPending_{0};
  std::atomic<uint8_t> playlistPending_{0};

  // The monitor thread's own.
  Qz_List<PTS_NODE> sorted_;
  std::atomic<uint32_t> sortedCount_{0};
  int requestId_ = -1;
  int begin_ = -1;
  int range_ = -1;
  std::atomic<int> want_{-1};
  int lastInit_ = -1;
  uint64_t lastPublish_ = 0;
  CTimeout metricClock_;
  CTimeout stateClock_;
  CTimeout pacerClock_;
  uint32_t lastMetricSeq_ = 0;
  uint8_t metricSeen_ = 0;

  // Counters read by the log fragments.
  std::atomic<uint32_t> offered_{0};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint32_t> published_{0};

  // The snapshot handed to the receiver: a copy of the task's record with the publisher's
  // and pacer's figures, so that no callback reads the task's memory.
  CChanMetric metric_;
  VodMetricBlock vodBlock_ = {};
  qz_sock_addr selfAddrCopy_[kChanMetricSelfAddrs] = {};
  qz_sock_addr trAddrCopy_[kChanMetricTrAddrs] = {};
  char downTsCopy_[kTextMax] = {0};
  char serverDescCopy_[kTextMax] = {0};

  CVodMediaFlower flower_;
};
