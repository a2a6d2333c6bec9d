// The VOD channel's piece-transfer client: the base client with the VOD policy. For each
// block downloaded from peers it decides whether the server peer takes part (it does while
// the player holds less than 3 s in the load window), splits the block by percent over the
// common peers, asks again for missing pieces once their number is known, and waits between
// attempts by a table of periods. A member of the VOD transfer part; main reactor thread.
//
// Task fields kept by this kind: sub[0] tries, sub[1] percent per common peer, sub[2]
// up-peer requests; retryRound the round count; stepStartMs the period start.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "p2p/ptp_client.h"

class IVodPeerTask;

class CVodPTPClient : public CPTPClient {
 public:
  static constexpr uint32_t kMaxRetryPieces = 500;
  static constexpr uint32_t kMinShare = 20;
  static constexpr uint32_t kPmCachedMs = 3000;
  static constexpr uint32_t kRangeSendMs = 500;
  static constexpr uint16_t kRangeMaxPs = 500;
  static constexpr uint32_t kCompressVersion = 65542;

  CVodPTPClient() = default;
  ~CVodPTPClient() override = default;

  void setPeerTask(IVodPeerTask* view) { view_ = view; }

  // ---- overrides ----
  void addReadyPeer(Peer*, uint32_t) override {}
  bool TaskStart(DownloadTask* task, uint64_t now) override;
  bool TaskTryNext(DownloadTask* task, uint64_t now) override;
  void updateCurPeriodWaitMs(DownloadTask* task) override;
  bool TaskModify(DownloadTask* task, uint64_t) override {
    task->state = 1;
    return true;
  }

  void cancelDownloadFile() { cleanRecvEnv(); }
  // "usePm:[used,cached,outside,ms/1000];"; 0 when len is below 60.
  uint32_t build_logsrv_log_sub(char* buf, uint32_t len);
  // "twc-vod": accepted, changes nothing.
  static void set_vod_pttclient_param(const char*) {}
  // The wait period by try count before the piece count is known.
  static uint16_t waitForTries(uint32_t tries);

  // ---- the policy's steps (tests drive them) ----
  bool checkPmJoinIn(DownloadTask* task);
  void updatePeer(DownloadTask* task);
  // True when at least one request went out.
  bool doWholeTask(DownloadTask* task, uint64_t now, bool usePm);
  bool doRetryTask(DownloadTask* task, uint64_t now, bool usePm);

  static uint8_t tries(const DownloadTask* t) { return t->sub[0]; }
  static uint8_t sharePct(const DownloadTask* t) { return t->sub[1]; }

  // Server-peer decision counters: used, enough buffered, outside the load window, last ms.
  uint32_t pmUsed = 0, pmCached = 0, pmOutside = 0, pmLastMs = 0;

 private:
  bool askUpPeer(DownloadTask* task);
  uint32_t splitCommon(DownloadTask* task, uint32_t limit);
  uint64_t& lastTry(DownloadTask* task);

  IVodPeerTask* view_ = nullptr;
  // Time of each task's last try by download tag (tags are unique among live tasks).
  std::unordered_map<uint32_t, uint64_t> lastTry_;
};
