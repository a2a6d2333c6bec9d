// The VOD channel's download engine: starts the blocks its task plans, one at a time and at
// most one every 500 ms, from the CDN in CDN mode and otherwise from the peers the P2P engine
// picks, while the P2P engine runs at most one other download. One urgent file (an isolated
// block, an index file, a file that could not start at once) goes before the list; when the
// list runs out it asks the task for the next area, and half-way through a long list it asks
// the task to query peers for the blocks that follow. A member of CVodChanTask; main
// reactor thread with its 100 ms timer "VodDownEngine", except blockDownTs, which the media
// pacer calls from the monitor thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/i_down_engine.h"
#include "runtime/event_handler.h"
#include "runtime/timeout.h"

class CChanMetric;
class IChanTask;
class IVodDownTask;
class IVodP2PEngine;
class qz_select_reactor;
struct ResMessage;

class CVodDownEngine : public qz_event_handler, public IDownEngine {
 public:
  static constexpr const char* kTimerName = "VodDownEngine";
  static constexpr uint32_t kTimerMs = 100;
  static constexpr int64_t kStartPeriodMs = 500;
  static constexpr uint16_t kQueryDelayMs = 200;  // first start after a peer query
  static constexpr int kListSize = 10;
  static constexpr int kMaxRunning = 2;           // P2P or CDN downloads at once
  static constexpr uint16_t kCdnTimeoutSec = 8;
  static constexpr uint32_t kCdnValue = 80;
  static constexpr uint16_t kObjectTtl = 9;
  static constexpr uint32_t kObjectDuration = 30;
  static constexpr uint32_t kPeerTimeoutFactor = 20;
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  static constexpr int kKeptFiles = 4;            // single files whose name a retry reuses

  CVodDownEngine();
  ~CVodDownEngine() override;
  CVodDownEngine(const CVodDownEngine&) = delete;
  CVodDownEngine& operator=(const CVodDownEngine&) = delete;

  // 0, or 1 when the timer cannot be scheduled.
  int initialize(qz_select_reactor* reactor, IChanTask* task);
  void start_work() { closed_ = 0; }
  // The first call ends the timer; later calls do nothing.
  void close(bool force);

  // Replaces the list (at most 10 blocks are taken); delayMs 200 after a peer query.
  void downloadTsList(uint32_t first, const uint32_t* list, uint32_t count, uint16_t delayMs);
  // The block becomes the urgent one, as a media block; a non-zero delay holds its start.
  void urgentDownTs(uint32_t block, uint16_t delayMs);
  // Starts one file now, or makes it urgent (with its type and name) when it cannot start
  // yet; true when started. False without making it urgent while the task is inactive.
  bool downloadFile(uint32_t block, uint8_t resType, const char* path);
  void blockDownTs(bool blocked) { blocked_.store(blocked ? 2 : 0, std::memory_order_relaxed); }
  void setToNotDownloading();
  // True when no list entry is left to start, or the next one is at or beyond end.
  bool isAllTsDownTaskFinished(uint32_t start, uint32_t end) const;
  bool isInWaitDown(uint32_t block) const;
  void updateGetCdnDataTime();
  void getChanMetric(CChanMetric& metric);
  void onSwitchStream() {}

  // IDownEngine.
  void notifyResult(uint32_t block, uint32_t result, uint32_t downTag, unsigned char resType) override;
  int canStartDownTs(uint32_t) override { return 1; }
  int notify_res_ready(ResMessage&) override { return 0; }
  uint32_t getPreFinishedTsTag() override { return 0; }
  uint32_t getIndexFailedTimes() override { return 0; }

  int handle_timeout(void* name) override;

  // Read by the task's metric pass, its logs and tests.
  uint8_t next() const { return next_; }
  uint8_t size() const { return size_; }
  uint32_t entry(int i) const { return i >= 0 && i < kListSize ? list_[i] : kNone; }
  uint32_t urgent() const { return urgent_.block; }
  uint8_t urgentResType() const { return urgent_.resType; }
  const std::string& urgentPath() const { return urgent_.path; }
  uint8_t failStreak() const { return failStreak_; }
  uint16_t failTotal() const { return failTotal_; }
  uint8_t blocked() const { return blocked_.load(std::memory_order_relaxed); }
  uint32_t lastBlock() const { return lastBlock_; }

 private:
  // A file with the type and name it is to be fetched with.
  struct FileRef {
    uint32_t block = kNone;
    uint8_t resType = 2;
    std::string path;
  };

  void try_start_download_head();
  // True when the P2P engine downloads the block now.
  bool isRunning(uint32_t block) const;
  bool start_download_file(uint32_t block, uint8_t resType, const std::string& path);
  // The name and type of a block: from the channel's name map for a task that downloads
  // blocks by name, else none and type 2.
  FileRef blockFile(uint32_t block, uint8_t resType) const;
  void keepFile(const FileRef& file);
  const FileRef* keptFile(uint32_t block, uint8_t resType) const;
  bool taskActive() const;
  IVodP2PEngine* p2p() const;
  const char* name() const;

  IChanTask* task_ = nullptr;
  IVodDownTask* vodTask_ = nullptr;
  uint32_t closed_ = 0;
  uint8_t scheduled_ = 0;
  CTimeout startStamp_;
  int64_t lastStartMs_ = INT64_MIN / 2;  // clock of the last start
  std::atomic<uint8_t> blocked_{0};
  uint8_t next_ = 0;
  uint8_t size_ = 0;
  uint8_t failStreak_ = 0;
  uint16_t failTotal_ = 0;
  uint16_t firstDelayMs_ = 0;
  uint32_t peerValue_ = 0;
  uint32_t lastBlock_ = 0;
  uint32_t lastStartTime_ = 0;
  FileRef urgent_;
  FileRef kept_[kKeptFiles];
  uint8_t keptNext_ = 0;
  uint32_t list_[kListSize];
};
