// The live channel's piece-transfer client: how a segment is split over the peers of its
// task (the server peer and up to eight common peers by percent ranges), when requests are
// repeated, widened or given up, the subscription tasks of segments a better-placed peer
// pushes while it still downloads them (with a relay copy in the live server for this
// node's own subscribers), segments a server peer pushes unasked, and the play subscriber
// that gets the growing prefix of the segment being fetched. A member of the live transfer
// part beside the server; reactor thread only, except subscribe_data_from_proto.
#pragma once

#include <cstdint>
#include <mutex>

#include "live/i_live_play_subscribe.h"
#include "p2p/ptp_client.h"

class CLivePTPServer;
class ILiveClientReady;

// The process-wide "twc" values.
struct LivePttClientParam {
  uint8_t noAnswerFactor;  // durations without a first piece before the server peer is given up
  uint8_t maxUpRequests;   // a start asks the server peer while its request count is at most this
  uint8_t maxTurns;        // turns after which a task with common peers gives up a silent server peer
  uint8_t twcReserved;
  uint8_t upSkipPercent;   // received share above which a retry pass may leave the server peer out
  uint8_t upSkipSteps;     // ... up to this step
};

class CLivePTPClient : public CPTPClient {
 public:
  // Delivery types of a task (DownloadTask::kind).
  enum : uint8_t { kTypeNoCommon = 1, kTypeNow = 2, kTypeSubscribe = 3, kTypeBest = 4 };
  // Active-flag value of a server slot that is done.
  static constexpr uint8_t kSlotDone = 3;
  static constexpr uint64_t kStepMs = 800;
  static constexpr uint32_t kRangeSendMs = 500;
  static constexpr uint16_t kRangeMaxPs = 500;
  static constexpr uint32_t kMinRetryPieces = 20;
  static constexpr uint32_t kMaxRetrySpan = 500;
  static constexpr uint32_t kOldRetryVersion = 0x00010006;  // below: plain missing-piece lists
  static constexpr uint64_t kPlaySubStepMs = 100;
  static constexpr uint32_t kPlaySubFirstPieces = 50;
  // Silence after which pieces still missing are asked again within a step: a sender's
  // pieces come every few ms, so a longer pause means the rest was lost on the way.
  static constexpr uint64_t kQuietMs = 120;

  CLivePTPClient();
  ~CLivePTPClient() override;

  // ---- overrides ----
  void addReadyPeer(Peer* peer, uint32_t tsIdx) override;
  bool TaskStart(DownloadTask* task, uint64_t now) override;
  bool TaskTryNext(DownloadTask* task, uint64_t now) override;
  void updateCurPeriodWaitMs(DownloadTask*) override {}
  bool TaskModify(DownloadTask* task, uint64_t now) override;
  void onRecvPiece(DownloadTask* task, uint32_t piece, uint32_t length, uint32_t totalLength,
                   const uint8_t* content) override;
  int sync_ts_data_create(DownloadTask* task) override;
  void sync_ts_data_finish(DownloadTask* task, uint32_t result) override;
  void proc_task_active(const uint8_t* data, uint32_t len, qz_sock_addr& from) override;
  DownloadTask* findAndCreatePushTask(uint32_t tsIdx, uint32_t downTag, uint64_t cid, qz_sock_addr& from,
                                      uint8_t resType) override;

  // ---- subscriptions (from the peer notify through the live engine and transfer part) ----
  // Makes or converts the subscription task of a segment; its download tag, 0 on failure.
  uint32_t startSubscribeBk(uint32_t tsIdx, uint32_t downTag, uint8_t level, uint32_t spentMs, uint8_t type,
                            Peer** peers, StorageObject* obj);
  // Adds a subscribed peer to the running task of a segment; the task's tag, 0 without one.
  uint32_t addSubscribeBk(uint32_t tsIdx, uint32_t downTag, uint8_t level, uint32_t spentMs, Peer* peer);

  // The play subscriber (any thread): the growing prefix of the segment being fetched; the
  // TS index is ignored. Always true.
  bool subscribe_data_from_proto(uint32_t tsIdx, live_play_sub_fn fn, void* ctx);

  // Who hears that a segment began to arrive (the live peer notify); may stay null.
  void setClientReady(ILiveClientReady* ready) { ready_ = ready; }

  // "twc": six numbers, applied only when all six are given.
  static void set_live_pttclient_param(const char* text);
  static LivePttClientParam pttclientParam();
  static void resetPttclientParam();

  // ---- per-task values the live client keeps in the base's fields ----
  static uint8_t step(const DownloadTask* t) { return t->firstRound; }
  static uint8_t newPeers(const DownloadTask* t) { return t->sub[0]; }
  static uint8_t turns(const DownloadTask* t) { return t->sub[1]; }
  static uint8_t relayLevel(const DownloadTask* t) { return t->sub[2]; }
  static uint8_t connected(const DownloadTask* t) { return t->sub[3]; }
  static uint8_t requestsSent(const DownloadTask* t) { return t->mode; }
  // Request type by delivery type.
  static uint8_t requestType(uint8_t deliveryType);

  DownloadTask* findTask(uint32_t tsIdx);
  // What the play subscriber was last handed (tests and the log).
  uint32_t playSubTs() const;
  uint32_t lastHandedLen = 0;

 protected:
  bool TaskTryStartNewPeer(DownloadTask* task, uint64_t now);
  bool TaskRestart(DownloadTask* task, uint64_t now);
  // 0: finish now; else the ms the task may still run.
  uint64_t TaskGetCanTryMs(DownloadTask* task, uint64_t now);
  bool TaskTryResendPiece(DownloadTask* task);
  bool TaskGotoNextStep(DownloadTask* task, uint64_t now);
  // True when the task's senders fell silent with pieces missing, long enough after the
  // last missing-piece lists for their answers to have come.
  static bool quietResendDue(const DownloadTask* task, uint64_t now);
  void check_play_subscribe(DownloadTask* task, uint64_t now);
  void sendTaskActiveAck(Peer* peer, uint32_t tsIdx, uint32_t playIdx, uint32_t serverTag, uint32_t result,
                         uint32_t clientTag, uint8_t tryCount, uint8_t resType);
  void notify_connected(DownloadTask* task);

 private:
  // TaskStart's peer steps: the server peer (false when it is not usable), the common peers
  // (at most `limit`; how many were asked).
  bool askServer(DownloadTask* task, uint8_t requestType);
  uint32_t askCommon(DownloadTask* task, uint32_t limit);
  void markRunning(DownloadTask* task, uint64_t now);
  CLivePTPServer* liveServer();
  // A new task for an object this client locks; joined to the list.
  DownloadTask* newTask(StorageObject* obj, uint32_t downTag, uint32_t timeoutMs, uint64_t now);
  void setReason(DownloadTask* task, const char* reason);
  const char* name() const;

  ILiveClientReady* ready_ = nullptr;

  // The play subscriber: installed from the publisher's thread, used on the reactor's.
  mutable std::mutex playMu_;
  live_play_sub_fn playSubFn_ = nullptr;
  void* playSubCtx_ = nullptr;
  uint32_t playSubTs_ = 0;
  uint64_t playSubMs_ = 0;
  uint32_t playSubNext_ = 0;
};
