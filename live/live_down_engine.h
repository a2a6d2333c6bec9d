// The live channel's download engine: turns each new index into a queue of segments and
// DRM inits, gives up what left the live window, and starts the queue's head from the CDN
// (HTTP mode), from peers the P2P engine picks, or as a subscription. A member of the live
// channel task; main reactor thread only (its 100 ms timer "LiveDownEngine", the resource
// notices, the results), no locks.
#pragma once

#include <cstdint>

#include "engine/i_down_engine.h"
#include "live/i_live_down_engine.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/timeout.h"
#include "runtime/vs_vector.h"

class CChanMetric;
class IChanTask;
class Peer;
class Playlist;
class RPDPlaylist;
class qz_select_reactor;
struct ResMessage;
struct STA_MSG;
struct StorageObject;

// One entry of the queue.
struct TsSimpleInfo : qz_list_node {
  static constexpr uint32_t kNameSize = 128;
  uint32_t tsIdx;        // segment index or DRM init id; 0: taken over by a push
  uint32_t duration;     // tenths of a second
  uint64_t firstSeenMs;  // first ready notice (a DRM init: when queued), 0 until then
  uint8_t tries;         // failed starts
  uint8_t notices;       // ready notices received
  uint8_t fromCommonPeer;
  uint8_t type;          // 2 segment, 4 DRM init
  uint8_t whole;         // a peer failed to deliver it: fetched again, whole, from a source
  uint8_t resId[20];
  char name[kNameSize];  // the URI, NUL-terminated
};

class CLiveDownEngine : public qz_event_handler, public IDownEngine, public ILiveDownEngine {
 public:
  static constexpr const char* kTimerName = "LiveDownEngine";
  static constexpr uint32_t kTimerMs = 100;
  static constexpr uint32_t kPayloadMin = 50;
  static constexpr uint32_t kPayloadMax = 1200;
  static constexpr uint32_t kKeyBytes = 4;
  static constexpr uint16_t kRecent = 5;
  static constexpr uint32_t kWindow = 5;
  static constexpr uint32_t kInitialPeriodMs = 3000;
  static constexpr uint32_t kPeriodSlackMs = 2000;
  static constexpr int64_t kSlotMs = 10000;
  static constexpr int kSlots = 6;
  static constexpr uint8_t kMaxTries = 10;
  static constexpr uint64_t kWaitTooLongMs = 30000;
  static constexpr int kMaxPeers = 8;
  static constexpr uint32_t kInitDuration = 10;   // a DRM init counts as one second
  static constexpr uint32_t kPushDuration = 30;   // a pushed segment counts as three seconds
  static constexpr uint16_t kObjectTtl = 9;
  static constexpr uint32_t kSourceCommonPeer = 0;  // a notice's source: a common peer
  // Give-up codes reported to the task.
  static constexpr uint32_t kExpired = 1105;           // left the window unannounced
  static constexpr uint32_t kExpiredAnnounced = 1106;  // left the window although announced
  static constexpr uint32_t kGivenUp = 1107;           // no peer after the tries, or waited too long
  static constexpr uint32_t kReasonWaitedTooLong = 100;
  static constexpr uint32_t kReasonSeeder = 4;
  // Segments a server peer announced before an index listed them, kept until one does.
  static constexpr uint32_t kEarlyNotices = 8;
  // Segments started lately, kept so that one a peer failed to deliver can be fetched again.
  static constexpr uint32_t kStartedKept = 8;
  // selectPeer's resource type that asks for a server peer only.
  static constexpr uint32_t kServerPeerOnly = 4;
  // The delivery type of a download from the server peer alone.
  static constexpr uint32_t kTypeServerOnly = 1;

  enum State : uint8_t { kReset = 0, kPeriodExpired = 1, kIndexDone = 3, kStarted = 5, kStored = 6 };

  CLiveDownEngine();
  ~CLiveDownEngine() override;
  CLiveDownEngine(const CLiveDownEngine&) = delete;
  CLiveDownEngine& operator=(const CLiveDownEngine&) = delete;

  // 0; 1 when the timer could not be scheduled, 2 when the storage refused the callback.
  int initialize(qz_select_reactor* reactor, IChanTask* task);
  void start_work() { closed_ = 0; }
  void close(bool force);
  void onSwitchStream();
  void getChanMetric(CChanMetric& metric);
  uint32_t genQelLog(char* buf, uint32_t size);
  uint32_t getCurrentDownloadNums();
  bool isLastTs(uint32_t tsIdx);

  // IDownEngine.
  void notifyResult(uint32_t tsIdx, uint32_t err, uint32_t tag, unsigned char resType) override;
  int canStartDownTs(uint32_t tsIdx) override;
  int notify_res_ready(ResMessage& msg) override;
  uint32_t getPreFinishedTsTag() override { return lastTag_; }
  // True while a segment whose peer download failed waits in the queue, or runs, to be
  // fetched again whole: what that download received is not handed on.
  bool isRefetching(uint32_t tsIdx) const;
  uint32_t getIndexFailedTimes() override { return indexFailedTimes_; }

  // The scheduling half.
  int handle_timeout(void* name) override;
  // A subscription of the queue's head; its download tag, 0 on failure.
  uint32_t SubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, Peer** peers) override;
  bool isHeadTs(uint32_t tsIdx) override;
  // An object to receive a pushed segment or DRM init into, or null once both a segment
  // and a DRM init have been started.
  StorageObject* createPushTs(uint32_t tsIdx, uint8_t resType) override;
  uint32_t getStartTsOffset();

  static int callback_storage_msg(STA_MSG* msg, void* engine);

  // Read by the task, its logs and tests.
  uint8_t state() const { return state_; }
  uint32_t periodMs() const { return periodMs_; }
  uint32_t lastTs() const { return lastTs_; }
  uint32_t lastInit() const { return lastInit_; }
  uint8_t playLevel() const { return playLevel_; }
  uint8_t initPlayLevel() const { return initPlayLevel_; }
  uint32_t queueLength() const { return uint32_t(queue_.count); }
  uint32_t expiredCount() const { return expiredCount_; }
  uint32_t periodTimeouts() const { return periodTimeouts_; }
  uint32_t minuteTimeouts() const { return minuteTimeouts_; }
  uint32_t indexCount() const { return indexCount_; }
  uint32_t failStreak() const { return failStreak_; }
  const TsSimpleInfo* head() { return queue_.front(); }
  const TsSimpleInfo* next(const TsSimpleInfo* e) { return queue_.next(const_cast<TsSimpleInfo*>(e)); }
  uint32_t recentCount() const { return recent_.count; }
  uint32_t recentTs(uint32_t i) const;

 private:
  // Index processing.
  void onIndexNotice(ResMessage& msg);
  // `fromCommon`: a common peer sent it; a trusted index of the number it holds replaces it.
  int onDownloadedIndex(StorageObject& object, void* parsed, bool fromCommon);
  // The unmasked body of a payload in indexBuf_; its length, or -1 when refused.
  int readPayload(const StorageObject& object, const char* kind);
  uint32_t procM3u8Index(StorageObject& object, Playlist* playlist);
  uint32_t procRpdIndex(StorageObject& object, RPDPlaylist* playlist);
  // Keeps the segments a new index may queue (window trimming).
  void trimPlaylist(Playlist& playlist);
  void trimRpd(RPDPlaylist& playlist);
  uint32_t windowSize() const;
  // The segment's period value in ms and, when 0, its duration replaced; false for 0.
  uint32_t periodValue(uint32_t& duration, uint32_t tsIdx, const char* zeroLog);
  void addRecentAndQueue(uint32_t tsIdx, uint32_t duration, const char* uri);
  // Keeps a server peer's notice of a segment not queued yet; hands it to the entry once
  // that segment is queued.
  void keepEarlyNotice(const ResMessage& msg);
  void takeEarlyNotice(TsSimpleInfo* entry);
  void clearnExpiredTs(uint32_t head);
  // Remembers a segment started from peers (or from the CDN) for a later refetch.
  void keepStarted(const TsSimpleInfo* entry, bool fromPeers);
  struct StartedSegment;
  StartedSegment* findStarted(uint32_t tsIdx);
  const StartedSegment* findStarted(uint32_t tsIdx) const;
  // A failed peer download queues its segment at the front, to be fetched whole from the
  // server peer or the CDN: once, only while the newest index still lists it and such a
  // source is there. The refetch's own result ends it.
  void onSegmentResult(uint32_t tsIdx, uint32_t err);
  bool queueRefetch(StartedSegment& started);
  // A refetch that can no longer run: the task hears of the failure after all.
  void dropRefetch(TsSimpleInfo* entry, uint32_t code);
  void resetPeriod();
  TsSimpleInfo* newEntry();
  TsSimpleInfo* findQueued(uint32_t tsIdx, uint8_t type);
  bool inRecent(uint32_t tsIdx) const;
  uint32_t newestRecent() const;
  void freeList(Qz_List<TsSimpleInfo>& list);

  // Scheduling.
  void ProcPieriodTimeout();
  void ProcNewTsResource(ResMessage& msg);
  void ProcPieriodTimeout_TryStartHead(uint64_t now);
  bool start_download_file(TsSimpleInfo* entry, uint32_t& reason, uint64_t now);
  StorageObject* makeObject(const TsSimpleInfo* entry, const uint8_t* resId, uint8_t owner);
  // Gives an entry up for good: the task hears `code`, the last index moves on.
  void giveUp(TsSimpleInfo* entry, uint32_t code);
  const char* name() const;

  IChanTask* task_ = nullptr;
  uint32_t periodMs_ = kInitialPeriodMs;
  uint32_t closed_ = 0;
  uint8_t state_ = kReset;
  uint8_t indexThisPeriod_ = 0;
  uint8_t initPlayLevel_ = 0;
  uint8_t playLevel_ = 0;
  uint8_t resumeAfterPush_ = 0;
  uint8_t scheduled_ = 0;
  vs_vector recent_;
  Qz_List<TsSimpleInfo> queue_;
  Qz_List<TsSimpleInfo> freeNodes_;
  uint32_t doneThisPeriod_ = 0;
  uint32_t lastTs_ = 0;
  uint32_t firstTs_ = 0;  // the oldest segment of the first window queued
  uint32_t lastInit_ = 0;
  uint32_t lastResultTs_ = 0;
  uint32_t lastTag_ = 0;
  uint32_t indexCount_ = 0;
  uint32_t periodTimeouts_ = 0;
  uint32_t expiredCount_ = 0;
  uint32_t failStreak_ = 0;
  uint32_t indexFailedTimes_ = 0;
  bool indexFromCommon_ = false;  // the newest index came from a common peer
  CTimeout periodStart_;
  CTimeout lastStartMs_;
  CTimeout windowStart_;
  uint32_t minuteTimeouts_ = 0;
  uint32_t slots_[kSlots] = {0};
  struct EarlyNotice {
    uint32_t tsIdx;  // 0: free
    uint64_t seenMs;
  };
  EarlyNotice early_[kEarlyNotices] = {};
  struct StartedSegment {
    uint32_t tsIdx;  // 0: free
    uint32_t duration;
    uint8_t fromPeers;
    uint8_t refetch;  // 1 queued or running again, 2 done
    char name[TsSimpleInfo::kNameSize];
  };
  StartedSegment started_[kStartedKept] = {};
  uint32_t startedNext_ = 0;
  uint32_t earlyNext_ = 0;  // the slot the next notice takes when all are in use
  char indexBuf_[kPayloadMax - kKeyBytes + 1] = {0};
};
