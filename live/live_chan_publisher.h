// The output side of one live channel. The channel task feeds it on the main reactor
// thread (segments, failures, index entries and texts, playlists, events, the external
// address); the monitor thread's 50 ms tick hands all of it to the channel's receiver:
// segments strictly in index order through the media pacer, metric and state snapshots,
// events and playlists. It owns the receiver once registered and deletes itself on the
// monitor thread after close().
//
// Contract for the channel task:
//   - new, then initialize(task) (0: driven by the monitor; otherwise the timer could not be
//     requested and force_close() deletes it at once); register_reader from the host.
//   - Feed calls on the main thread; every one of them is ignored once close() ran.
//   - Every 3 s: beginMetricRecord() (null while the last record is unread: retry 2.8 s
//     later), fill the record, endMetricRecord().
//   - close() from pre_close, or force_close() from force_close; after either the task
//     forgets the pointer: the publisher is deleted by the monitor thread (or, when it was
//     never driven, by force_close itself).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "delivery/event_msg.h"
#include "delivery/publisher_mailbox.h"
#include "delivery/ts_parser_tools.h"
#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "live/media_flower.h"
#include "runtime/critical_section.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/qz_os.h"
#include "runtime/timeout.h"
#include "runtime/vs_vector.h"

class ChanReciever;
class RPDPlaylistBase;
struct RESIDXINFO_S;
struct StorageObject;

// One received segment on its way through the publisher.
struct PTS_NODE : qz_list_node {
  uint64_t recvClock;  // qz_clock when filled
  uint32_t tsIdx;
  uint32_t playLen;   // bytes from the start that may be played
  uint32_t recvLen;   // bytes received
  uint32_t totalLen;  // the segment's full length
  uint32_t capacity;  // size of data
  uint32_t duration;  // tenths of a second
  uint8_t type;       // 4 a DRM init segment, else a media segment
  unsigned char* data;  // owned
};

// One row of the index table.
struct TsIndexEntry {
  uint32_t tsIdx;
  uint32_t duration;  // tenths of a second
  uint32_t state;     // 0 waiting, 1 failed, 2 received
  PTS_NODE* node;
};

class CLiveChanPublisher : public call_handler {
 public:
  static constexpr const char* kTimerName = "LiveChanPublisher";
  static constexpr uint32_t kTickMs = 50;
  static constexpr uint32_t kIndexRows = 8;
  static constexpr uint32_t kStaging = 5;
  // Failure reports kept between two ticks; all are handed over on the next one.
  static constexpr uint32_t kFailures = kIndexRows;
  static constexpr uint32_t kDrmRing = 8;
  static constexpr uint32_t kPlaylists = CPublisherMailbox::kPlaylists;
  static constexpr int32_t kReceivedKeep = 4;  // more waiting nodes than this with an empty pool: drop the oldest
  static constexpr uint32_t kPoolBuffers = 4;  // pool nodes that keep their buffer
  static constexpr uint32_t kMinBuffer = 65536;
  static constexpr uint32_t kBufferStep = 8192;
  static constexpr uint32_t kLargeSegment = 5120;
  static constexpr uint32_t kLiveMarker = 0x4C495645;
  static constexpr unsigned kLockTryMs = 100;
  static constexpr int kForceCloseSleeps = 30;
  static constexpr int kForceCloseQuiet = 5;
  static constexpr uint32_t kWindowSlots = 7;
  static constexpr int64_t kWindowMs = 10000;
  static constexpr int64_t kSecondMs = 1000;
  static constexpr int64_t kMetricMs = 10000;
  static constexpr int64_t kFirstMetricMs = 2000;
  static constexpr int64_t kStateMs = 3000;
  static constexpr int kEventTrackChanged = 4100;
  static constexpr int kEventSwitch = 4101;

  enum CloseState : uint8_t { kOpen = 0, kClosing = 1, kClosed = 2 };

  CLiveChanPublisher();
  // The monitor thread deletes the publisher (see the contract above); a test that never
  // initialized one may delete it directly.
  ~CLiveChanPublisher() override;
  CLiveChanPublisher(const CLiveChanPublisher&) = delete;
  CLiveChanPublisher& operator=(const CLiveChanPublisher&) = delete;

  // Main thread. Copies what the monitor thread needs of the task (the "appver" and
  // "rname" texts are the task's init attributes) and requests the 50 ms monitor timer.
  // 0, or -1 when the timer could not be requested.
  int initialize(IChanTask* task, const char* appVer = nullptr, const char* releaseName = nullptr);
  // Any thread: keeps the receiver (the publisher owns it from now on); the monitor thread
  // starts serving it on its next tick. 0 for null.
  int register_reader(ChanReciever* reader);
  // The releaser this and later closing publishers hand their receiver to.
  void release_reader(chan_reader_releaser releaser);

  void pushTs(StorageObject* object);
  void notifyFailed(uint32_t tsIdx, uint32_t err);
  // Takes `data` (totalLen bytes, of which minRecvPt are contiguous from the start and
  // maxRecvPt the furthest received).
  void notifyFailedWithPartData(uint32_t tsIdx, uint32_t duration, unsigned char* data, uint32_t minRecvPt,
                                uint32_t maxRecvPt, uint32_t totalLen);
  void pushM3U8(const RESIDXINFO_S* entries, uint32_t n);
  void pushIndexContent(const unsigned char* text, uint16_t len, uint32_t value);
  // 1 when taken (ownership passes), 0 when refused.
  int pushRpdPlaylist(RPDPlaylistBase* playlist);
  // Any thread; name and value are copied.
  void notifyReceverEvent(int code, const char* name, const char* value);
  void onSwitchStream(uint32_t type);
  void onExternIPChange(const qz_sock_addr& addr, uint16_t port);
  void chanStopped() { stopped_.store(1); }
  void notify_have_data() { flower_.notify_have_data(); }
  void notify_freeze_start() { flower_.notify_freeze_start(); }
  uint32_t genQelLog(char* buf, uint32_t size);
  uint32_t build_logsrv_log(char* buf, uint32_t size);

  void close();
  // close(), then waits (at most 3 s) for the monitor thread to finish it. The publisher
  // may be gone when this returns.
  void force_close();
  bool canRelease() const { return closeState_.load() == kClosed; }

  // The task's side of the metric record hand-over (main thread). endMetricRecord takes
  // copies of the address lists the record points at.
  CChanMetric* beginMetricRecord();
  void endMetricRecord();

  // The monitor tick.
  int handle_timeout(void* name) override;

  // The play subscriber registered with the P2P side (main thread); 0 unless `user` names
  // a live publisher.
  static int callback_subsribte_data_from_trans_protocol(uint32_t tsIdx, const unsigned char* data, uint32_t len,
                                                         uint32_t totalLen, uint8_t type, void* user);
  int trans_subscribte_data(uint32_t tsIdx, const unsigned char* data, uint32_t len, uint32_t totalLen, uint8_t type);

  // What the pacer reads of the channel.
  uint8_t getSolutionType() const { return solutionType_; }
  const char* getShortName() const { return shortName_; }
  uint64_t getCreatedClock() const { return createdClock_; }
  // The task's status word (2: no signal), written while the task is alive.
  void setTaskStatus(uint16_t status);

  static std::atomic<chan_reader_releaser> s_live_chan_releaser;

  // The engine's shut-down hook, registered by the first publisher of a run: closes every
  // publisher still open and waits (at most 3 s) until the monitor thread deleted them.
  static void closeAllAtShutdown(void* unused);

  // Observers for tests and logs.
  uint32_t tickCount() const { return ticks_.load(std::memory_order_acquire); }
  int getChanId() const { return chanId_; }

 private:
  struct MinuteWindow {
    uint32_t sum = 0;
    uint32_t slots[kWindowSlots] = {0};
    void add() {
      ++sum;
      ++slots[kWindowSlots - 1];
    }
    void shift();
    // The last six complete 10 s periods.
    uint32_t value() const { return sum - slots[kWindowSlots - 1]; }
  };
  struct SubsDelivery {
    uint8_t has = 0;
    uint8_t type = 0;
    uint32_t tsIdx = 0;
    uint32_t len = 0;
    uint32_t totalLen = 0;
    uint32_t capacity = 0;
    unsigned char* data = nullptr;  // the publisher's own copy
  };
  struct IndexPair {
    uint32_t tsIdx;
    uint32_t duration;
  };

  int lock(const char* label);
  int lock_try(const char* label);
  void unlock() { lock_.unlock(); }
  bool isOpen() const { return closeState_.load() == kOpen; }
  bool isDrm() const { return solutionType_ == 4 || solutionType_ == 5; }
  // Feed calls give up without a task, a receiver, or once stopped.
  bool accepting() const;

  PTS_NODE* getEmpty(uint32_t size);
  void returnToFreePool(Qz_List<PTS_NODE>& nodes);
  void returnNode(PTS_NODE* node);
  static void freeNode(PTS_NODE*& node);
  static void freeNodes(Qz_List<PTS_NODE>& nodes);
  void appendReceived(PTS_NODE* node);
  void checkRegister();

  void ProcNotifyEvent();
  void ProcSwitchStream();
  void ProcPushRpdPlaylist();
  void ProcDrmFailures();
  void ProcTimer_moveChanData(uint64_t now);
  void updateTsIndexTable(uint32_t count);
  void ProcTimer_publishTsData(uint64_t now);
  void ProcTimer_sortnewTs(uint64_t now);
  void updateFailTs();
  void pushTsToProxy(PTS_NODE* node, const char* reason);
  void handToPacer(PTS_NODE* node);
  void adjustPartDataBuffer(PTS_NODE* node);
  void beginSubscribeProtocolTsData();
  void ProcSubscribeData(const unsigned char* data, uint32_t tsIdx, uint32_t len, uint32_t totalLen, uint8_t type);
  void safe_close();
  void clean();
  // Every segment node: the table's, the pool, the received and new lists (under the lock).
  void freeSegments();

  // Index table (a ring of kIndexRows in index order).
  TsIndexEntry& row(uint32_t i) { return rows_[(rowHead_ + i) % kIndexRows]; }
  TsIndexEntry* findRow(uint32_t tsIdx);
  void popRow();

  // Reporting (live_chan_publisher_snapshots.cpp).
  void ProcTimer_report(uint64_t now);
  void ProcTimer_publishMetricData(uint64_t now);
  void ProcTimer_publishStateData(uint64_t now);
  void fillCommonFigures();
  bool hasSelfAddrs() const;
  void countLost() { lostWindow_.add(); }
  void countReceived() { recvWindow_.add(); }

  // Identity, copied at initialize.
  std::atomic<IChanTask*> task_{nullptr};
  int chanId_ = -1;
  uint8_t solutionType_ = 0;
  char shortName_[32] = {0};
  char* appVer_ = nullptr;
  char* releaseName_ = nullptr;
  char* userAccountId_ = nullptr;
  uint64_t createdClock_ = 0;
  uint32_t instance_ = 0;
  std::atomic<uint32_t> marker_{kLiveMarker};
  uint64_t serial_ = 0;  // the subscriber's context: a key, never an address
  uint32_t ticket_ = 0;
  uint8_t scheduled_ = 0;

  // Receivers: the monitor thread's own, the one registered but not yet taken, and whether
  // the feed calls have one.
  ChanReciever* receiver_ = nullptr;
  ChanReciever* pendingReceiver_ = nullptr;  // under the lock
  std::atomic<ChanReciever*> registered_{nullptr};
  std::atomic<chan_reader_releaser> releaser_{nullptr};

  // Flags.
  std::atomic<uint8_t> stopped_{0};
  std::atomic<uint8_t> closeState_{kOpen};
  std::shared_ptr<std::atomic<uint8_t>> closeShared_;  // outlives the publisher for force_close
  uint8_t switchRequested_ = 0;  // under the lock
  uint8_t switchType_ = 0;       // under the lock
  uint8_t switchPending_ = 0;
  uint8_t pendingSwitchType_ = 0;
  std::atomic<uint8_t> subscribing_{0};  // read by the subscriber callback
  std::atomic<uint8_t> subsAllowed_{0};
  uint8_t started_ = 0;
  std::atomic<uint8_t> playlistPending_{0};
  std::atomic<uint8_t> eventsPending_{0};
  std::atomic<uint8_t> addrPending_{0};
  std::atomic<uint32_t> ticks_{0};

  critical_section lock_;

  // Shared under the lock.
  Qz_List<PTS_NODE> pool_;
  uint32_t poolBuffered_ = 0;
  Qz_List<PTS_NODE> received_;
  IndexPair staging_[kStaging + 1] = {};
  uint32_t failures_[kFailures] = {0};
  uint32_t failureCount_ = 0;
  vs_vector drmRing_;
  CPublisherMailbox mailbox_;
  unsigned char* indexText_ = nullptr;
  uint16_t indexTextLen_ = 0;
  uint32_t indexTextValue_ = 0;
  SubsDelivery pendingSubs_;
  qz_sock_addr externAddr_ = {};
  uint16_t externPort_ = 0;

  // The monitor thread's own.
  Qz_List<PTS_NODE> new_;
  TsIndexEntry rows_[kIndexRows] = {};
  uint32_t rowHead_ = 0;
  uint32_t rowCount_ = 0;
  IndexPair apply_[kStaging + 1] = {};
  uint32_t handOver_[kFailures + 1] = {0};
  SubsDelivery workSubs_;
  uint32_t subsTs_ = 0;
  std::atomic<uint32_t> lastEntered_{0};
  std::atomic<uint32_t> lastPushed_{0};
  std::atomic<uint32_t> lastRecv_{0};
  std::atomic<uint32_t> waitIdx_{0};
  uint32_t buffered_ = 0;  // tenths of a second handed to the pacer, less wall time
  uint32_t queued_ = 0;    // tenths of a second waiting in the table
  CTimeout clock1s_;
  CTimeout windowClock_;
  CTimeout metricClock_;
  CTimeout stateClock_;

  // Counters (some are read by the main thread's log fragments).
  std::atomic<uint32_t> offered_{0};
  std::atomic<uint32_t> dropped_{0};
  std::atomic<uint32_t> trimmed_{0};
  std::atomic<uint32_t> subsPieces_{0};
  std::atomic<uint32_t> failedReported_{0};
  uint32_t largeHandedOn_ = 0;
  uint32_t exceed_ = 0;
  uint32_t unlisted_ = 0;
  uint32_t erased_ = 0;
  uint32_t totalSeconds_ = 0;
  uint32_t stalledSeconds_ = 0;
  uint32_t periodSorted_ = 0;
  uint32_t periodMaxLen_ = 0;
  uint32_t periodMaxDuration_ = 0;
  MinuteWindow playWindow_;
  MinuteWindow stallWindow_;
  MinuteWindow recvWindow_;
  MinuteWindow lostWindow_;

  // The metric record and its hand-over counters. The addresses the task's parts point the
  // record at are copied here when it is handed over: the monitor thread reads them later,
  // when those parts may have changed them or be gone.
  CChanMetric metric_;
  qz_sock_addr selfAddrCopy_[kChanMetricSelfAddrs] = {};
  qz_sock_addr trAddrCopy_[kChanMetricTrAddrs] = {};
  std::atomic<uint8_t> written_{0};
  std::atomic<uint8_t> ready_{0};
  std::atomic<uint8_t> consumed_{0};
  uint8_t fmtCounted_ = 0;

  CMediaFlower flower_;
  CTsParserTools parser_;
};
