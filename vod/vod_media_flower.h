// The VOD channel's media pacer, a member of the VOD publisher: hands the blocks the
// publisher gives it to the channel's receiver in that order, one whole block per call and
// only when the receiver says it has room, and holds the download engine back while blocks
// pile up. It never splits a block and does no time pacing: its pace is the receiver's room
// and the publisher's tick.
//
// Monitor thread only, except getPlayerCachedMs and canStartNewRound (main thread: they read
// figures the monitor thread stores), ProcContinuousRequest (the task's thread) and
// forgetTask (under the task lock). Calls into the task are made under the task lock, so
// the task can be forgotten on its own thread while the monitor thread runs here.
#pragma once

#include <atomic>
#include <cstdint>

#include "delivery/ts_block.h"
#include "runtime/qz_list.h"

class CChanMetric;
class ChanReciever;
class IChanTask;
class IVodPublishTask;
class RPDPlaylistBase;
class critical_section;

class CVodMediaFlower {
 public:
  static constexpr uint32_t kPullLimit = 7;      // L in pull mode
  static constexpr uint32_t kReleaseLimit = 3;   // L for releasing the download engine
  static constexpr uint32_t kRoundLimit = 2;     // L for a new request window
  static constexpr uint32_t kHoldQueued = 8;     // after a success: hold the engine back
  static constexpr uint32_t kFailHoldQueued = 4; // after a failure: hold back with 2 in a row
  static constexpr uint8_t kFailHoldInARow = 2;
  static constexpr uint32_t kNoRoomNotice = 5;   // every 5th refusal: the task hears of it
  static constexpr uint32_t kNoRoomReport = 30;  // every 30th: logged, cached figure refreshed
  static constexpr uint32_t kRetryNotice = 5;    // every 5th failed hand-over of one block
  static constexpr uint32_t kStamps = 6;
  static constexpr uint32_t kStampText = 46;
  static constexpr unsigned kHintMs = 1000;
  static constexpr uint64_t kFirstPublishBackMs = 1000;

  CVodMediaFlower();
  ~CVodMediaFlower();
  CVodMediaFlower(const CVodMediaFlower&) = delete;
  CVodMediaFlower& operator=(const CVodMediaFlower&) = delete;

  // Binds the task (which must also be an IVodPublishTask to be asked anything) and the
  // item's figures; the last publish clock starts 1 s in the past.
  void init(IChanTask* task, int chanId, uint32_t blockSize, uint32_t blockCount, uint8_t solution);
  // The lock held around every call into the task (the publisher's); null for none.
  void setTaskLock(critical_section* lock) { taskLock_ = lock; }
  void setReciever(ChanReciever* receiver);
  void setReciever(IChanTask* task, ChanReciever* receiver);
  // Any thread, under the task lock: from now on the task is never called.
  void forgetTask();

  // Queues a block (init segments at the front) and publishes once. `data` (of `capacity`
  // bytes, `len` used) becomes the pacer's, and is freed here when the pacer has no
  // receiver or task. Returns the node's previous buffer for the caller to free (none: a
  // node is new for every block), with its size in `capacity`.
  unsigned char* pushTs(unsigned char* data, uint32_t len, uint32_t tsIdx, uint32_t duration, uint32_t buffered,
                        uint32_t& capacity, uint32_t extra, uint8_t type);
  // The pacer step at the publisher's rhythm.
  void proc_timer(uint64_t now);
  // A seek: every queued block is freed and the receiver hears onNewRequest.
  void ProcNewRequest(int requestId, int diff);
  void ProcContinuousRequest(int requestId);
  // The playlist's ownership passes to the receiver (freed here without one).
  void pushRpdPlaylist(RPDPlaylistBase* playlist, unsigned char& changed);
  bool canStartNewRound();
  // Queued blocks x 1000 plus the player's cached ms as the monitor thread last heard them.
  uint32_t getPlayerCachedMs();
  // The pacer's figures into the record (its VOD block, the stamp text, flowTsMs 0).
  void getChanMetric(CChanMetric& metric);
  // Frees every queued block and forgets receiver and task.
  void close();
  uint32_t genQelLog(char* buf, uint32_t size);
  uint32_t build_logsrv_log(char* buf, uint32_t size);

  // Observers (tests, logs).
  uint32_t queuedCount() const { return queued_.load(std::memory_order_relaxed); }
  bool throttled() const { return throttle_.load(std::memory_order_relaxed) != 0; }
  uint32_t lastIndex() const { return lastIdx_.load(std::memory_order_relaxed); }
  uint32_t acceptedCount() const { return accepted_.load(std::memory_order_relaxed); }
  uint8_t acceptedInARow() const { return okInARow_.load(std::memory_order_relaxed); }
  uint8_t failedInARow() const { return failInARow_.load(std::memory_order_relaxed); }

 private:
  int PulishData(uint64_t now);
  // True when the receiver took the whole block.
  bool PushDataToProxy(TsBlock* block);
  uint32_t totalOf(const TsBlock* block) const;
  void updateBlockState(bool success, bool refusedForRoom);
  uint32_t limit(bool pull) const { return pull ? kPullLimit : kReleaseLimit; }
  bool pullMode();
  void blockDown(bool blocked);
  void tellCdnDataTime();
  void refreshPlayerCache();
  void freeQueue();
  void enqueue(TsBlock* block);
  void dequeue(TsBlock* block);

  critical_section* taskLock_ = nullptr;
  std::atomic<IChanTask*> task_{nullptr};
  std::atomic<IVodPublishTask*> vodTask_{nullptr};
  std::atomic<ChanReciever*> receiver_{nullptr};  // read by the main thread's null checks
  int chanId_ = -1;
  uint32_t blockSize_ = 0;
  uint32_t blockCount_ = 0;
  uint8_t solution_ = 0;

  Qz_List<TsBlock> queue_;
  std::atomic<uint32_t> queued_{0};

  std::atomic<int> requestId_{0};
  int diff_ = 0;

  std::atomic<uint8_t> throttle_{0};
  // Byte counters, as the state line shows them; read by the main thread's log fragment.
  std::atomic<uint8_t> okInARow_{0};
  std::atomic<uint8_t> failInARow_{0};
  uint8_t noRoomInARow_ = 0;

  std::atomic<uint32_t> accepted_{0};
  std::atomic<uint32_t> lastIdx_{0};
  std::atomic<uint64_t> lastPublish_{0};
  uint64_t zeroClock_ = 0;
  std::atomic<uint32_t> playerCachedMs_{0};
  uint16_t stamps_[kStamps] = {0};
  uint32_t stampCount_ = 0;
  char stampText_[64] = {0};
};
