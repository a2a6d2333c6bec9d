// The live channel's piece-transfer server. On top of the base (segments served from
// storage), it keeps sync segments: a segment this node is still downloading for a
// subscriber, cut into piece images as the total becomes known, filled piece by piece from
// this node's own download (the live client) and pushed to each subscriber while it
// arrives; subscribers without pieces get a sync notice (0x6006) every 200 ms and answer
// it (0x6007). A member of the live transfer part beside the client; reactor thread only.
#pragma once

#include <cstdint>

#include "p2p/ptp_server.h"
#include "runtime/timeout.h"

class CBitSet;
class CChanMetric;

class CLivePTPServer : public CPTPServer {
 public:
  // States of a segment (kept in ResDataTask::growing).
  enum : uint8_t { kServed = 0, kArriving = ResDataTask::kArriving, kArrived = 2, kEndedShort = 3 };
  // A subscriber's send task carries this status, so the base leaves it to check_sync_task.
  static constexpr uint8_t kSubscriberStatus = 1;
  static constexpr uint32_t kActiveMs = 200;
  // Largest segment that gets piece images for pushing.
  static constexpr uint32_t kMaxPushSize = 0x1400000;
  static constexpr uint32_t kZeroCheckLen = 256;

  CLivePTPServer();
  ~CLivePTPServer() override;

  // ---- overrides ----
  int handle_timeout(void* name) override;
  bool check_sync_task(ResDataTask* res, PeerTask* task) override;
  void getChanMetric_sub(CChanMetric& metric) override;
  void proc_msg_task_active_ack(const uint8_t* data, uint32_t len, qz_sock_addr& from, uint32_t tsIdx,
                                uint64_t cid) override;

  // ---- from the live client ----
  // The relay copy of a segment the client starts to fetch as a subscription. `bits` is the
  // client task's received-piece set. 1 when ready, 0 when refused.
  int sync_ts_data_create(uint32_t tsIdx, uint32_t totalPieces, uint32_t totalLength, uint32_t duration,
                          const CBitSet* bits, uint8_t level, uint8_t resType);
  // One new piece of that segment: `prefix` pieces received in a row, `highest` the highest
  // index received, `distinct` pieces received.
  void sync_ts_data_save(uint32_t tsIdx, uint32_t prefix, uint32_t piece, uint32_t highest, uint32_t distinct,
                         uint32_t length, uint32_t totalLength, const uint8_t* content);
  void sync_ts_data_finish(uint32_t tsIdx, uint32_t result);

  // ---- from the peer notify ----
  // A subscriber confirmed: push segment tsIdx to it with its tag and message sequence.
  bool notifySubscriber(uint32_t tsIdx, uint32_t downTag, uint32_t msgSeq, uint32_t askTs, Peer* peer);

  // ---- read by the metric, the logs and tests ----
  uint32_t syncDataTasks = 0;
  uint32_t syncPeerTasks = 0;
  uint32_t clientTagChanges = 0;
  uint8_t activeTick = 0;
  CTimeout activeTimer;

  static uint8_t segState(const ResDataTask* res) { return res->growing; }
  static uint8_t segLevel(const ResDataTask* res) { return res->subByte; }
  static uint32_t segPrefix(const ResDataTask* res) { return res->sub[0]; }
  static uint32_t segSaved(const ResDataTask* res) { return res->sub[1]; }
  static uint32_t segHighest(const ResDataTask* res) { return res->available; }  // highest received + 1
  static uint32_t subscriberSerial(const PeerTask* t) { return t->subWord; }
  static uint8_t syncNotices(const PeerTask* t) { return t->sub[0]; }
  static uint8_t acksReceived(const PeerTask* t) { return t->sub[1]; }
  uint32_t subscribers(const ResDataTask* res) const;
  ResDataTask* findSegment(uint32_t tsIdx);

 protected:
  bool build_empty_pieces(ResDataTask* res, uint32_t size);
  void updateTaskRange(ResDataTask* res);
  void sendSyncActive(ResDataTask* res, PeerTask* task);
  uint32_t trySendResendPieceInSyncTask(ResDataTask* res, PeerTask* task);
  uint32_t sendNormalPieceInSyncTask(ResDataTask* res, PeerTask* task, uint32_t alreadySent);
  void check_and_send_try_ps(ResDataTask* res, uint32_t piece);

 private:
  // The client's bit set of a segment while the client task that owns it lives; a stale
  // one is dropped here (the client may free its tasks without telling the server).
  const CBitSet* liveBits(ResDataTask* res);
  bool arrived(ResDataTask* res, const CBitSet* bits, uint32_t piece);
  // A piece image whose content is plausible: not all zero in its first 256 bytes.
  bool sendable(ResDataTask* res, uint32_t piece);
  const char* name() const;
};
