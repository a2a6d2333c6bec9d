// The sending end of the piece transfer. For each requested segment a ResDataTask holds
// the segment's piece datagrams ("images"), cut and headed once; for each requesting peer
// a PeerTask walks its range at a paced rate (a burst of 1..8 pieces every 8 ms, resends
// first). Requests come through the transfer coordinator, missing-piece lists directly on
// the piece protocol. Sending slows down while this client's own downloads are late.
// Main reactor thread only; a 4 ms timer "PTPServer".
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/one_min_window.h"
#include "p2p/peer.h"
#include "p2p/vs_stack.h"
#include "runtime/event_handler.h"
#include "runtime/qz_list.h"

class CChanMetric;
class CPeerTransBase;
class IChanTask;
class qz_select_reactor;
struct StorageObject;
struct qz_sock_addr;

// One requesting peer for one segment.
struct PeerTask : qz_list_node {
  static constexpr uint32_t kResendStart = 64;

  PeerTask() : qz_list_node{nullptr, nullptr} {}

  uint64_t connectId = 0;
  uint64_t dueMs = 0;  // time of the last service; 1 = due at once
  PeerHandle peer;     // reads null once the peer is gone
  uint32_t downTag = 0;
  uint32_t requestSeq = 0;  // of the request or list last accepted; 0 none
  uint32_t clientStamp = 0;
  uint32_t nextPiece = 0;  // next piece to send (percent while percentRange)
  uint32_t end = 0;        // end of the range, exclusive (percent while percentRange)
  uint32_t sent = 0;       // pieces sent, resends included
  uint8_t allSent = 0;
  uint8_t status = 0;
  uint8_t burst = 0;
  uint8_t percentRange = 0;
  uint8_t sub[4] = {0, 0, 0, 0};  // the kinds'
  uint8_t tryIdx = 0;
  uint32_t subWord = 0;  // the kinds'
  vs_stack<unsigned int> resend;  // missing pieces to send again, read from its read index
};

// One segment being served.
struct ResDataTask : qz_list_node {
  // Images are kept in chunks so no single allocation grows past the allocator's limit.
  static constexpr uint32_t kImagesPerChunk = 1024;

  ResDataTask() : qz_list_node{nullptr, nullptr} {}
  ~ResDataTask();
  ResDataTask(const ResDataTask&) = delete;
  ResDataTask& operator=(const ResDataTask&) = delete;

  // The 1400-byte datagram image of piece i, null beyond the segment.
  uint8_t* getPiece(uint32_t i) const;
  // Cuts `len` bytes into piece images with their fixed headers; false when memory fails.
  bool buildImages(const uint8_t* data, uint32_t len, uint32_t tsIdx, uint8_t resType);
  void freeImages();

  uint32_t tsIdx = 0;
  uint32_t durationMs = 0;
  uint16_t linger = 0;
  // 0 a stored segment; the live server keeps its states here (kArriving while the segment
  // still arrives, then higher ones).
  static constexpr uint8_t kArriving = 1;
  uint8_t growing = 0;
  uint8_t subByte = 0;
  uint32_t available = 0;  // pieces available of a growing segment
  uint32_t sub[2] = {0, 0};
  uint32_t pieceCount = 0;
  uint32_t dataLen = 0;
  uint8_t resType = 0;
  void* subPtr = nullptr;   // the kinds'
  Qz_List<PeerTask> tasks;  // newest first
  std::vector<uint8_t*> chunks;
};

class CPTPServer : public qz_event_handler {
 public:
  static constexpr uint32_t kTickMs = 4;
  static constexpr uint32_t kServiceMs = 8;
  static constexpr uint8_t kMaxBurst = 8;
  static constexpr uint16_t kFinishDelayMs = 4000;
  static constexpr uint16_t kLingerTicks = 250;
  static constexpr const char* kTimerName = "PTPServer";
  // Send tasks one peer may hold at once; more requests are refused.
  static constexpr uint32_t kMaxTasksPerPeer = 64;

  CPTPServer();
  ~CPTPServer() override;
  CPTPServer(const CPTPServer&) = delete;
  CPTPServer& operator=(const CPTPServer&) = delete;

  // 0; 3 without the timer; unless in VOD work mode, 4 without a transport and 5 when the
  // handler is refused.
  int initialize(qz_select_reactor* reactor, IChanTask* task, CPeerTransBase* trans);
  void start_work() {}
  void stop_work();
  // 1 when stopped or once no segment has a send task left (and then stopped).
  int PreClose();
  // Frees every segment with its images and send tasks, without reports.
  void clearData();
  void onSwitchStream() { clearData(); }

  static int msg_callback_ptp_server(unsigned char* data, int length, qz_sock_addr& from, void* context);
  int proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from);
  int handle_timeout(void* name) override;

  // The segment task, built from storage when missing; null when it cannot be had.
  ResDataTask* getAndCreateResData(uint32_t tsIdx);
  // The segment task with the peer's send task for the tag in `out` (created when missing).
  ResDataTask* getAndCreateTask(uint32_t tsIdx, uint32_t downTag, PeerTask*& out, uint64_t connectId);
  // The segment task and the peer's send task for the tag, without creating either.
  ResDataTask* getTask(uint32_t tsIdx, uint32_t downTag, PeerTask*& out, uint64_t connectId);
  // Creates a send task for the tag (or resets the one given) with its resend list.
  bool buildOrInitTask(PeerTask*& task, uint32_t downTag);
  void free_task(PeerTask*& task);
  void free_res_task(ResDataTask*& res);

  // ---- requests (through the coordinator) ----
  virtual bool ProcMsg_DownRequest(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t preFinishTag, uint32_t seq,
                                   uint32_t clientStamp);
  virtual bool ProcMsg_DownRequestEx(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t seq, uint32_t sefoStart,
                                     uint32_t sefoEnd, uint32_t sendMs, uint32_t clientStamp, uint8_t tryIdx);
  virtual void ProcMsg_TaskFinish(uint64_t connectId, uint32_t tsIdx, uint32_t downTag, uint32_t result,
                                  uint32_t validRt);
  virtual PeerTask* getCreateWaitTask(Peer*, uint32_t, uint32_t, uint32_t) { return nullptr; }
  virtual bool check_sync_task(ResDataTask*, PeerTask*) { return true; }
  virtual void getChanMetric_sub(CChanMetric&) {}
  virtual void proc_msg_task_active_ack(const uint8_t*, uint32_t, qz_sock_addr&, uint32_t, uint64_t) {}

  // ---- the tick and the send path (the kinds call them) ----
  int baseTimer();
  void check_task_list(ResDataTask* res);
  // True when the send task must end.
  bool check_task(ResDataTask* res, PeerTask* task);
  uint32_t trySendResendPiece(ResDataTask* res, PeerTask* task);
  uint32_t sendNormalPiece(ResDataTask* res, PeerTask* task, uint32_t already);
  bool send_task_piece(ResDataTask* res, PeerTask* task, uint32_t i, uint16_t code);
  void ProcTaskFinish(ResDataTask* res, PeerTask* task, uint32_t validRt, uint32_t result);
  static void calTaskSendPsBySefo(PeerTask* task, uint32_t n);
  static void calTaskSendRt(PeerTask* task, uint32_t sendMs);

  void getChanMetric(CChanMetric& metric);
  void metricTimer() { requestWindow.shift(); }

  // ---- process-wide slowdown ("tws") ----
  // The low byte of the number in the text (default 1) turns the slowdown on or off.
  static void set_pttserver_param(const char* text);
  // The piece client's count of late tasks: the burst is shifted right by it while "tws" is on.
  static void notify_client_slave_bk(uint8_t lateTasks);
  static uint8_t slowdownShift();
  // burst >> shift, for any shift.
  static uint32_t shiftedBurst(uint8_t burst, uint8_t shift) { return shift >= 8 ? 0u : uint32_t(burst) >> shift; }

  Qz_List<ResDataTask>& segments() { return segments_; }
  bool stopped() const { return stopped_ != 0; }

  uint64_t nowMs = 0;
  uint16_t finishDelayMs = kFinishDelayMs;
  uint16_t lingerTicks = kLingerTicks;
  int32_t busySegments = 0;
  int32_t servicedTasks = 0;
  int32_t requests = 0;
  int32_t liveCounter = 0;
  int32_t missingSegments = 0;
  uint32_t retryExMsgs = 0;
  uint32_t refusedLists = 0;  // lists dropped by the sender, code and repeat checks
  OneMinWindow requestWindow;

 protected:
  int proc_msg(uint8_t* data, uint32_t len, qz_sock_addr& from);
  // Takes a list's pieces into the resend list once each, in ascending order.
  void takeResendList(PeerTask* task, vs_stack<unsigned int>& pieces, uint32_t limit);
  uint32_t tasksOfPeer(uint64_t connectId) const;
  // Reports and frees every send task of the peer with that tag, in any segment.
  void endTasksWithTag(uint64_t connectId, uint32_t downTag);
  void unlinkSegmentTask(ResDataTask* res, PeerTask*& task, uint32_t validRt, uint32_t result);

  IChanTask* task_ = nullptr;
  CPeerTransBase* trans_ = nullptr;
  uint32_t stopped_ = 0;
  Qz_List<ResDataTask> segments_;  // newest last
  bool timerOn_ = false;
};
