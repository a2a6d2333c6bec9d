// The receiving end of the piece transfer: each segment being fetched is a DownloadTask
// served by at most one server ("up") peer and up to eight common peers. The base accepts
// and checks pieces, writes them straight into the segment's storage object, keeps the
// missing-piece bookkeeping, sends missing-piece lists, drops failing peers, counts late
// tasks and reports each finished task to the transfer coordinator. How a segment is split
// over its peers is the kinds' (live, VOD) business: the five pure operations. Main reactor
// thread only; a 20 ms timer "PTPClient".
#pragma once

#include <cstdint>

#include "p2p/one_min_window.h"
#include "p2p/peer.h"
#include "runtime/bit_set.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"
#include "runtime/timeout.h"

class CChanMetric;
class CPeerTransBase;
class IChanTask;
class qz_select_reactor;
struct StorageObject;
struct qz_sock_addr;

// One peer's slot in a task; unused while it holds no peer.
struct TaskPeer {
  PeerHandle peer;
  uint64_t connectId = 0;  // the peer's id when the slot was filled
  uint8_t state = 0;       // 0 idle, 1 ranged, 2 moved to the next step; kinds may add states
  uint8_t requests = 0;    // requests and missing-piece lists sent to it
  uint8_t sub = 0;         // the kinds'
  uint8_t retryRound = 0;  // the task's retryRound at its last missing-piece list
  uint16_t rttMs = 0;      // first round trip measured in this task
  uint16_t askedPieces = 0;
  uint16_t retryAsked = 0;
  uint16_t resentRecv = 0;
  uint16_t newRecv = 0;
  uint16_t stepAsked = 0;    // before the piece count is known: range start, percent
  uint16_t stepMatched = 0;  // new pieces of the current try index in this step
  uint16_t stepRecv = 0;     // before the piece count is known: range end, percent

  // The slot's peer while it is alive and still carries the slot's id, else null.
  Peer* get() const {
    Peer* p = peer.get();
    return p != nullptr && p->connectId == connectId ? p : nullptr;
  }
  bool used() const { return peer.get() != nullptr || connectId != 0; }
  void fill(Peer* p);
  void clear() { *this = TaskPeer(); }
};

struct DownloadTask : qz_list_node {
  static constexpr int kCommonSlots = 8;

  DownloadTask() : qz_list_node{nullptr, nullptr} {}

  uint32_t tsIdx = 0;
  uint32_t objectHash = 0;  // the object's stamp at start: a later mismatch means it was released
  uint32_t downTag = 0;
  StorageObject* object = nullptr;  // locked by the client (owner 1) while the task lives
  uint64_t startMs = 0;
  uint32_t durationMs = 0;
  uint32_t timeoutMs = 0;
  uint16_t waitMs = 0;
  uint16_t firstPieceMs = 0;
  uint8_t state = 0;  // 0 new, 1 try next, 2 modify, 3 finished
  uint8_t mode = 0;
  uint8_t commPeers = 0;
  uint8_t sub[4] = {0, 0, 0, 0};  // the kinds'
  uint8_t retryRound = 0;
  uint8_t syncFlag = 0;
  uint8_t kind = 0;
  uint8_t firstRound = 0;
  uint16_t pieceSize = 0;
  uint16_t firstNewPieceMs = 0;
  uint32_t totalLen = 0;
  uint32_t pieceCount = 0;  // 0 until the first piece
  // Who fixed the geometry (piece count, length): a common peer's gives way to the server
  // peer's.
  uint64_t geometryFrom = 0;
  uint8_t geometryTrusted = 0;
  uint32_t window = 0;
  uint32_t newPieces = 0;
  uint32_t acceptedPieces = 0;
  uint32_t resentPieces = 0;
  uint32_t nextMissing = 0;
  uint32_t highestPiece = 0;
  uint32_t maxPiece = 0;
  uint32_t stepNewPieces = 0;
  uint64_t stepStartMs = 0;
  uint64_t lastAdvanceMs = 0;
  uint64_t lastNewPieceMs = 0;  // the last piece not held before
  uint64_t lastResendMs = 0;    // the last pass of missing-piece lists
  CBitSet received;
  TaskPeer* current = nullptr;
  TaskPeer up;
  TaskPeer common[kCommonSlots];
};

// The result of one task as the coordinator receives it; built on the stack, not kept.
struct DownResultDetail {
  static constexpr int kCommonSlots = DownloadTask::kCommonSlots;
  struct Common {
    Peer* peer;
    uint16_t rttMs;
    uint8_t requests;
    uint8_t pct;  // newRecv x 100 / pieceCount
    uint32_t askedPieces;
    uint32_t newRecv;
  };

  StorageObject* object;  // the coordinator hands it on and clears this field
  int32_t pieceCount;
  int32_t retryPieces;
  int32_t newPieces;
  uint32_t nextMissing, highestPiece;
  uint32_t resentPieces;
  uint32_t fmtErrors;  // TS packets without sync byte; 0xFFFFFFFF for a length that is no multiple of 188
  uint16_t firstPieceMs;
  uint16_t waitMs;
  uint16_t usedMs;
  uint16_t durationMs;
  uint16_t requests;
  uint16_t startMinSec;
  uint16_t upRtt;
  uint16_t pieceSize;
  uint8_t mode;
  uint8_t peersUsed;
  uint8_t kind;
  uint8_t firstRound;
  uint8_t retryRound;
  Peer* upPeer;
  uint16_t upRttCopy;
  uint8_t upRequests;
  uint8_t upPct;
  uint32_t upAsked;
  uint32_t upNewRecv;
  Common commonResult[kCommonSlots];  // a null peer ends the list
};

class CPTPClient : public qz_event_handler {
 public:
  static constexpr uint32_t kTickMs = 20;
  static constexpr const char* kTimerName = "PTPClient";
  // A task is late once it runs longer than this and a quarter of its duration.
  static constexpr uint64_t kLateMs = 1499;
  // Round trips of peers too old to echo the try index.
  static constexpr uint16_t kOldServerRtt = 222;
  static constexpr uint16_t kOldCommonRtt = 333;
  static constexpr uint32_t kMaxRtt = 299999;

  CPTPClient();
  ~CPTPClient() override;
  CPTPClient(const CPTPClient&) = delete;
  CPTPClient& operator=(const CPTPClient&) = delete;

  // 0; 3 without the timer; unless in VOD work mode, 4 without a transport and 5 when the
  // handler is refused.
  int initialize(qz_select_reactor* reactor, IChanTask* task, CPeerTransBase* trans);
  void start_work();
  void stop_work();

  // A task for the object from peers[0..] (a server peer first, if any; the first null ends
  // them); null when stopped or out of memory.
  DownloadTask* startAcceptResource(StorageObject* obj, Peer** peers, uint32_t downTag, uint16_t waitMs,
                                    uint32_t multiplier, uint8_t kind);
  int isDowning() const;
  int isDowningTs(uint32_t tsIdx) const;
  // out null or max 0: 2 while a task is late, else the task count. Otherwise up to max
  // segment indexes in list order, and how many.
  uint32_t getDownTsList(uint32_t* out, uint8_t max) const;
  // The task of the tag with `current` on the slot of that peer (the up slot first); null
  // when either is missing.
  DownloadTask* findTaskPeer(uint32_t downTag, uint64_t connectId);
  // 255 (current = up slot) for the up peer, 0..7 for a common slot, 8 (current null) else.
  uint8_t selectHotPeer(DownloadTask* task, uint64_t connectId);
  // 1 when the peer was removed from the task.
  int disableHotPeer(DownloadTask* task, uint64_t connectId);
  // A serving peer refused (code 1104 keeps it in the task) or failed.
  void notifyPeerFailed(uint32_t tsIdx, uint32_t downTag, uint32_t errorCode, uint64_t connectId);
  void onPeerDisconnect(uint64_t connectId);
  // Frees every task without reporting.
  void clearDownTask();
  void onSwitchStream() { cleanRecvEnv(); }
  // Ends every download, but those of the `keep` blocks, reporting what they hold.
  void cleanRecvEnv(const uint32_t* keep = nullptr, uint32_t keepCount = 0);
  void getChanMetric(CChanMetric& metric);
  // Shifts the started and stray windows (every 10 s from the coordinator).
  void metricTimer();

  static int msg_callback_ptp_client(unsigned char* data, int length, qz_sock_addr& from, void* context);
  int proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from);
  int handle_timeout(void* name) override;

  // Process-wide: milliseconds from task start to the first piece, recorded once after
  // start_work (which also registers it for the live state map).
  static unsigned getFirstPieceMs();

  // ---- scoring and missing-piece lists, for the kinds ----
  // Score by round trip and by the share of what was asked that came.
  static uint32_t getPeerCapacity(uint32_t rttMs, uint32_t received, uint32_t asked);
  // TS sync bytes missing from a slice cut from a segment at any byte: counted where the
  // slice's packets start, the one of its first 188 offsets at which the fewest are missing.
  // All bits set for no data; 0 for a slice shorter than a packet, which may start none.
  static uint32_t getSliceFormatErrorNums(const uint8_t* data, uint32_t len);
  // Up to three best common slots into best[0..2], best first; goodOut (may be null)
  // counts the good ones among them.
  uint8_t getBestCommPeer(DownloadTask* task, TaskPeer** best, uint32_t minScore, uint8_t minRatio, uint8_t* goodOut);
  void TaskResetDataForNextStep(DownloadTask* task);
  // A plain (0x6002) or coded (0x6005) list of the pieces still missing from `from` on,
  // sent twice to each address of the slot's peer; returns where the next list begins.
  uint32_t TaskBuildRetryMsgAndSend(DownloadTask* task, TaskPeer* slot, uint32_t from, uint32_t n, uint32_t sendMs,
                                    uint16_t commonPeers, uint8_t flagByte);
  uint32_t TaskBuildRetryMsgAndSendCompress(DownloadTask* task, TaskPeer* slot, uint32_t from, uint32_t n,
                                            uint32_t sendMs, uint16_t commonPeers, uint8_t flagByte);

  // ---- the kinds' policy ----
  virtual void addReadyPeer(Peer* peer, uint32_t tsIdx) = 0;
  virtual bool TaskStart(DownloadTask* task, uint64_t now) = 0;
  virtual bool TaskTryNext(DownloadTask* task, uint64_t now) = 0;
  virtual void updateCurPeriodWaitMs(DownloadTask* task) = 0;
  virtual bool TaskModify(DownloadTask* task, uint64_t now) = 0;
  virtual void onRecvPiece(DownloadTask*, uint32_t, uint32_t, uint32_t, const uint8_t*) {}
  virtual int sync_ts_data_create(DownloadTask*) { return 0; }
  virtual void sync_ts_data_finish(DownloadTask*, uint32_t) {}
  virtual void proc_task_active(const uint8_t*, uint32_t, qz_sock_addr&) {}
  virtual DownloadTask* findAndCreatePushTask(uint32_t, uint32_t, uint64_t, qz_sock_addr&, uint8_t) { return nullptr; }

  // ---- read by the kinds, the coordinator and tests ----
  Qz_List<DownloadTask>& tasks() { return tasks_; }
  uint32_t taskCount() const { return static_cast<uint32_t>(tasks_.count); }
  IChanTask* chanTask() const { return task_; }
  CPeerTransBase* trans() const { return trans_; }
  bool stopped() const { return stopped_ != 0; }

  uint8_t reselect = 0;  // set by the kinds when their peers must be chosen again
  uint32_t lastRecvTs = 0;
  uint32_t lastTs = 0, lastTag = 0;
  uint8_t lastKind = 0;
  uint8_t lastFailed = 0;
  uint8_t lastResult = 0;  // low byte of the last finished task's result
  uint8_t lastRetryPct = 0;
  uint8_t lateTasks = 0;
  uint16_t lastUsedMs = 0;
  uint16_t lastRate = 0;
  uint16_t retryExSent = 0;
  uint32_t strayPieces = 0;
  uint32_t lengthErrors = 0;
  uint32_t refusedPieces = 0;  // pieces dropped by the sender, code and address checks
  uint32_t piecesThisSecond = 0;
  OneMinWindow startedWindow;
  OneMinWindow strayWindow;

 protected:
  int proc_msg(uint8_t* data, uint32_t len, qz_sock_addr& from);
  void proc_piece_msg(const uint8_t* data, uint32_t len, bool resent, DownloadTask* task, uint64_t now);
  void procDownloadTimeout(uint64_t now);
  void TaskUpdateRange(DownloadTask* task);
  // The server peer's piece disagrees with the geometry a common peer's first piece fixed:
  // every piece taken so far goes, that peer leaves the task scored down, and the next
  // piece fixes the geometry again.
  void dropCommonGeometry(DownloadTask* task);
  void TaskFinish(DownloadTask* task, uint64_t now);
  // A task for the object, which the client locks (owner 1); not yet in the list. Null when
  // memory or the lock cannot be had.
  DownloadTask* createTask(StorageObject* obj, uint32_t downTag, uint32_t timeoutMs);
  // Unlinks and frees a task, releasing the client's lock on its object.
  void freeTask(DownloadTask*& task, bool force);

 private:
  // Masks, sends twice to each of the peer's addresses; false without a transport.
  bool sendToPeer(Peer* peer, uint8_t* msg, uint32_t len, uint16_t code);
  bool sourceIsPeer(Peer* peer, const qz_sock_addr& from);
  void bookRequest(TaskPeer* slot, uint32_t count, uint8_t retryRound);

  IChanTask* task_ = nullptr;
  CPeerTransBase* trans_ = nullptr;
  uint32_t stopped_ = 0;
  Qz_List<DownloadTask> tasks_;
  CTimeout secondTimeout_;
  bool timerOn_ = false;
  bool loggedLengthError_ = false;
};
