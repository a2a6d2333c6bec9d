/*
 * Downloads segments piece by piece from one optional server peer and several common peers. A task
 * enters tasks_ with its storage object locked, and from then on two paths drive it. The timer
 * moves it through its states: 0 is started, 2 is modified, 1 tries its next step and 3 is
 * complete. Datagrams pass sender checks, find their task and slot through findTaskPeer, and are
 * copied into the object until no piece is missing. The following tick unlinks the task, reports
 * the result and only then releases the object.
 */
#include "p2p/ptp_client.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_first_piece_source.h"
#include "engine/object_value.h"
#include "engine/reciever_data.h"
#include "p2p/peer_trans_base.h"
#include "p2p/ptp_attach.h"
#include "p2p/ptp_defs.h"
#include "p2p/ptp_server.h"
#include "p2p/ptt_message.h"
#include "p2p/storage_object.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"

namespace {

// Written on the main thread, read by the monitor thread's state map.
std::atomic<unsigned> g_first_piece_ms{0};

// Lets a reader fetch the value through an interface without holding a client. The single instance
// has static storage, so the pointer handed over in start_work does not dangle when a client is
// destroyed.
class FirstPieceSource : public IFirstPieceSource {
 public:
  // Relaxed order is enough because the number stands alone: no other data is published along with
  // it.
  unsigned getFirstPieceMs() override { return g_first_piece_ms.load(std::memory_order_relaxed); }
};
FirstPieceSource g_first_piece_source;

// Clamps where a plain cast would wrap: 70000 ms is reported as 65535, not as 4464.
uint16_t sat16(uint64_t v) { return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }
uint8_t sat8(uint64_t v) { return v > 0xFF ? 0xFF : static_cast<uint8_t>(v); }
// a x 100 / b, 0 when b is 0.
uint32_t pct(uint64_t a, uint64_t b) { return b == 0 ? 0 : static_cast<uint32_t>(a * 100 / b); }

const char* name_of(IChanTask* task) { return task != nullptr ? task->m_shortName : ""; }

}  // namespace

// A null peer leaves the slot cleared. connectId is kept beside the handle so that lookups can
// compare ids without resolving the peer first.
void TaskPeer::fill(Peer* p) {
  clear();
  if (p == nullptr) return;
  peer = p->handle();
  connectId = p->connectId;
}

CPTPClient::CPTPClient() = default;

// The tasks go without TaskFinish, so no result is reported for them. After stop_work timerOn_ is
// false and the timer is not cancelled a second time.
CPTPClient::~CPTPClient() {
  while (DownloadTask* t = tasks_.front()) freeTask(t, true);
  if (timerOn_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
}

int CPTPClient::initialize(qz_select_reactor* reactor, IChanTask* task, CPeerTransBase* trans) {
  task_ = task;
  trans_ = trans;
  return ptp_attach(this, reactor, task, kTimerName, kTickMs, PttMessage::SERVER_ID, msg_callback_ptp_client,
                    "PTPClient", timerOn_);
}

// Zero means that no first piece has come yet. It must be restored here, or the compare-exchange
// in proc_piece_msg would keep the value of the previous run.
void CPTPClient::start_work() {
  stopped_ = 0;
  g_first_piece_ms.store(0, std::memory_order_relaxed);
  CRecieverData::setFirstPieceSource(&g_first_piece_source);
}

void CPTPClient::stop_work() {
  if (stopped_ != 0) return;
  // Raised before the cleanup, so that a datagram, a tick or a new start arriving from here on is
  // turned away. It also makes a second call return at once.
  stopped_ = 1;
  cleanRecvEnv();
  if (timerOn_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  timerOn_ = false;
}

unsigned CPTPClient::getFirstPieceMs() { return g_first_piece_ms.load(std::memory_order_relaxed); }

// peers ends at the first null entry or at kCommonSlots. Only a first entry that is not of the
// common kind takes the up slot: {server, A, B, null} gives up = server, common[0] = A, common[1]
// = B and commPeers = 2. The task makes no request here; it starts on the next tick.
DownloadTask* CPTPClient::startAcceptResource(StorageObject* obj, Peer** peers, uint32_t downTag, uint16_t waitMs,
                                              uint32_t multiplier, uint8_t kind) {
  if (stopped_ != 0 || obj == nullptr || peers == nullptr || peers[0] == nullptr) return nullptr;
  DownloadTask* t = createTask(obj, downTag, P2PUtils::getDownTsTimeout(obj->duration * 100, multiplier));
  if (t == nullptr) return nullptr;
  t->kind = kind;
  t->waitMs = waitMs;
  int i = 0;
  if (peers[0]->kind != Peer::kKindCommon) {
    t->up.fill(peers[0]);
    i = 1;
  }
  for (; i < DownloadTask::kCommonSlots && peers[i] != nullptr; ++i) t->common[t->commPeers++].fill(peers[i]);
  updateCurPeriodWaitMs(t);
  // Newest first: should two tasks carry the same downTag, findTaskPeer stops at this one.
  tasks_.push_front(t);
  Peer* up = t->up.get();
  const char* source = up == nullptr ? "no" : (up->isTcpSeeder() ? "cp" : "up");
  QZ_LOG_LEVEL_RECORD(6, "[%s] **** PTPClient success to start task(%s,downTag:%d,tsIdx:%d,Peers:%d,resType:%d)! ****",
                      name_of(task_), source, static_cast<int>(downTag), static_cast<int>(t->tsIdx),
                      static_cast<int>(t->commPeers + (up != nullptr ? 1 : 0)), obj->resType);
  startedWindow.add(1);
  return t;
}

// Returns a task that holds a lock on its object but is not yet in tasks_; linking it is up to the
// caller. The hash is copied because later calls identify the object by pointer and hash together.
DownloadTask* CPTPClient::createTask(StorageObject* obj, uint32_t downTag, uint32_t timeoutMs) {
  if (obj == nullptr) return nullptr;
  auto* t = new (std::nothrow) DownloadTask();
  if (t == nullptr) return nullptr;
  t->tsIdx = obj->tsIdx;
  t->objectHash = obj->hashV;
  t->downTag = downTag;
  t->object = obj;
  // The duration counts tenths of a second: 50 becomes 5000 ms.
  t->durationMs = obj->duration * 100;
  t->timeoutMs = timeoutMs;
  t->firstRound = 1;
  if (!lock_storage_object(obj, t->objectHash, kStorageOwnerPtpClient)) {
    // Deleted directly, since freeTask would release a lock that was never obtained.
    delete t;
    return nullptr;
  }
  return t;
}

int CPTPClient::isDowning() const {
  for (const qz_list_node* n = tasks_.head.next; n != &tasks_.head; n = n->next) {
    // A task in state 3 has all its pieces and merely waits for the tick that finishes it, so it
    // does not count. isDowningTs, in contrast, counts a listed task whatever its state.
    if (static_cast<const DownloadTask*>(n)->state <= 2) return 1;
  }
  return 0;
}

int CPTPClient::isDowningTs(uint32_t tsIdx) const {
  for (const qz_list_node* n = tasks_.head.next; n != &tasks_.head; n = n->next) {
    if (static_cast<const DownloadTask*>(n)->tsIdx == tsIdx) return 1;
  }
  return 0;
}

uint32_t CPTPClient::getDownTsList(uint32_t* out, uint8_t max) const {
  // Without a buffer the answer is a load figure and not a list length: it is 2 as soon as a task
  // runs late, however many tasks there are.
  if (out == nullptr || max == 0) return lateTasks != 0 ? 2u : static_cast<uint32_t>(tasks_.count);
  uint32_t n = 0;
  for (const qz_list_node* p = tasks_.head.next; p != &tasks_.head && n < max; p = p->next) {
    out[n++] = static_cast<const DownloadTask*>(p)->tsIdx;
  }
  return n;
}

// Besides finding the task, this points t->current at the slot of the sender, which proc_msg and
// proc_piece_msg then use. The first task with the tag decides; if the peer has no slot there, the
// search ends with null.
DownloadTask* CPTPClient::findTaskPeer(uint32_t downTag, uint64_t connectId) {
  for (DownloadTask* t = tasks_.front(); t != nullptr; t = tasks_.next(t)) {
    if (t->downTag != downTag) continue;
    if (t->current != nullptr && t->current->connectId == connectId && t->current->used()) return t;
    return selectHotPeer(t, connectId) != DownloadTask::kCommonSlots ? t : nullptr;
  }
  return nullptr;
}

// Returns 255 for the up slot, the index for a common slot and kCommonSlots for no match. A miss
// also clears current, so a piece can't be credited to the slot chosen for an earlier datagram.
uint8_t CPTPClient::selectHotPeer(DownloadTask* task, uint64_t connectId) {
  if (task->up.used() && task->up.connectId == connectId) {
    task->current = &task->up;
    return 255;
  }
  for (uint8_t i = 0; i < task->commPeers && i < DownloadTask::kCommonSlots; ++i) {
    if (task->common[i].connectId == connectId) {
      task->current = &task->common[i];
      return i;
    }
  }
  task->current = nullptr;
  return DownloadTask::kCommonSlots;
}

// Takes the peer out of this task alone and returns 1 if it was there. Slots may move, so a
// TaskPeer pointer held by the caller must not be trusted to mean the same peer afterwards.
int CPTPClient::disableHotPeer(DownloadTask* task, uint64_t connectId) {
  if (task == nullptr || connectId == 0) return 0;
  if (task->up.used() && task->up.connectId == connectId) {
    QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,disablePeer,Peers:%u,ts:%d,remove peer:%s", name_of(task_),
                        static_cast<unsigned>(task->commPeers), static_cast<int>(task->tsIdx),
                        StringUtils::ul64tostr_unsafe(connectId, 16));
    if (task->current == &task->up) task->current = nullptr;
    task->up.clear();
    if (task->state < 3) task->state = 2;
    return 1;
  }
  for (int i = 0; i < task->commPeers && i < DownloadTask::kCommonSlots; ++i) {
    if (task->common[i].connectId != connectId) continue;
    QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,disablePeer,Peers:%u,ts:%d,remove peer:%s", name_of(task_),
                        static_cast<unsigned>(task->commPeers), static_cast<int>(task->tsIdx),
                        StringUtils::ul64tostr_unsafe(connectId, 16));
    // Keeps the used slots dense, as the loops over common run up to commPeers. Removing slot 1 of
    // 3 moves slot 2 into its place, clears slot 2 and leaves commPeers at 2.
    for (int j = i; j + 1 < task->commPeers; ++j) task->common[j] = task->common[j + 1];
    task->common[task->commPeers - 1].clear();
    --task->commPeers;
    // Cleared whichever peer it pointed to, because after the shift the same address may hold
    // another one.
    task->current = nullptr;
    // State 2 makes the next tick run TaskModify before TaskTryNext goes on with the remaining
    // peers.
    if (task->state == 1) task->state = 2;
    return 1;
  }
  return 0;
}

void CPTPClient::notifyPeerFailed(uint32_t, uint32_t downTag, uint32_t errorCode, uint64_t connectId) {
  DownloadTask* t = findTaskPeer(downTag, connectId);
  // A refusal leaves the peer in its slot; other error codes cost it the slot.
  if (t == nullptr || errorCode == ptp::kResultRefused) return;
  disableHotPeer(t, connectId);
}

void CPTPClient::onPeerDisconnect(uint64_t connectId) {
  if (connectId == 0) return;
  // One peer may serve several tasks, so the walk does not stop at the first hit. It can go on
  // safely because disableHotPeer unlinks no task.
  for (DownloadTask* t = tasks_.front(); t != nullptr; t = tasks_.next(t)) disableHotPeer(t, connectId);
}

void CPTPClient::freeTask(DownloadTask*& task, bool force) {
  if (task == nullptr) return;
  // A null next marks a task that is not in the list, such as one createTask has just made. The
  // caller's pointer is nulled at the end, as it is passed by reference.
  if (task->next != nullptr) tasks_.erase(task);
  free_storage_object(task->object, task->objectHash, kStorageOwnerPtpClient, force);
  delete task;
  task = nullptr;
}

void CPTPClient::clearDownTask() {
  while (DownloadTask* t = tasks_.front()) freeTask(t, false);
}

// Drops the tasks whose tsIdx is not in keep, or all of them when keep is null. A task with a
// relay copy first reports result 1 to it, while its object is still held.
void CPTPClient::cleanRecvEnv(const uint32_t* keep, uint32_t keepCount) {
  DownloadTask* t = tasks_.front();
  while (t != nullptr) {
    DownloadTask* next = tasks_.next(t);
    if (keep == nullptr || std::find(keep, keep + keepCount, t->tsIdx) == keep + keepCount) {
      if (t->syncFlag != 0) sync_ts_data_finish(t, 1);
      freeTask(t, true);
    }
    t = next;
  }
}

// Each call moves both windows on by one step, so the span that the sums in getChanMetric cover
// depends on how often this is called.
void CPTPClient::metricTimer() {
  startedWindow.shift();
  strayWindow.shift();
}

int CPTPClient::msg_callback_ptp_client(unsigned char* data, int length, qz_sock_addr& from, void* context) {
  auto* self = static_cast<CPTPClient*>(context);
  // The length must be positive before the cast, or a negative one would turn into a huge unsigned
  // size.
  if (self == nullptr || self->stopped_ != 0 || data == nullptr || length <= 0) return -1;
  self->proc_msg(data, static_cast<uint32_t>(length), from);
  return 0;
}

int CPTPClient::proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from) {
  if (stopped_ != 0 || data == nullptr || length <= 0) return -1;
  proc_msg(data, static_cast<uint32_t>(length), from);
  return 0;
}

// Address and port must both match the same entry. A peer without known addresses matches nothing.
bool CPTPClient::sourceIsPeer(Peer* peer, const qz_sock_addr& from) {
  int count = 0;
  qz_sock_addr* addrs = peer->getAddresses(count);
  for (int i = 0; addrs != nullptr && i < count; ++i) {
    if (addrs[i].ip == from.ip && addrs[i].port == from.port) return true;
  }
  return false;
}

// Every way out returns 0, so a caller can't tell a dropped datagram from an accepted one; the
// counters do. A piece without a task is stray, one with a wrong code or source address is
// refused.
int CPTPClient::proc_msg(uint8_t* data, uint32_t len, qz_sock_addr& from) {
  // Nothing of the header is read before its length is known to be there.
  PttMessage::Header h;
  if (!PttMessage::parse_header(data, len, h) || h.protocol != PttMessage::SERVER_ID) return 0;
  if (h.code == PttMessage::CODE_FEC) return 0;
  if (h.code == PttMessage::CODE_SUBS_ACTIVE) {
    proc_task_active(data, len, from);
    return 0;
  }
  if (h.code != PttMessage::CODE_PIECE && h.code != PttMessage::CODE_PIECE_AGAIN) return 0;
  DownloadTask* t = nullptr;
  if (h.downTag == ptp::kPushTag) {
    // A push may make a task and an object of the engine's: the sender is a linked peer, at
    // its address, with the code we gave it, before anything is made for it.
    bool wrongCode = false;
    Peer* sender = trans_ != nullptr ? trans_->getCodedConnPeer(h.connectId, from, h.cc, &wrongCode) : nullptr;
    if (wrongCode) {
      ++refusedPieces;
      return 0;
    }
    if (sender != nullptr) t = findAndCreatePushTask(h.tsIdx, h.downTag, h.connectId, from, h.resType);
  } else {
    t = findTaskPeer(h.downTag, h.connectId);
  }
  // A push also ends here when its sender is not a linked peer, or when no task could be made for
  // it.
  if (t == nullptr) {
    ++strayPieces;
    strayWindow.add(1);
    return 0;
  }
  // Pieces are taken only from the slot's live peer, with the code we gave it, from its address.
  Peer* p = t->current != nullptr ? t->current->get() : nullptr;
  if (p == nullptr || p->ownCertifyCode != h.cc || !sourceIsPeer(p, from)) {
    ++refusedPieces;
    return 0;
  }
  if (len < ptp::kPieceHead) return 0;
  proc_piece_msg(data, len, h.code == PttMessage::CODE_PIECE_AGAIN, t, qz_clock());
  return 0;
}

// Needs t->current to hold a live peer, which proc_msg has checked. The steps run in a fixed
// order: reject malformed fields, settle the geometry, bound the offset, count, and copy last. A
// duplicate therefore never overwrites data already stored.
void CPTPClient::proc_piece_msg(const uint8_t* data, uint32_t len, bool resent, DownloadTask* t, uint64_t now) {
  PttMessage::Header h;
  PttMessage::PttPieceRsp::Fields f;
  // The data length comes from the header's body length, which must fit the datagram.
  if (!PttMessage::parse_header(data, len, h) || !PttMessage::PttPieceRsp::parse(data, len, f)) {
    ++lengthErrors;
    return;
  }
  TaskPeer* slot = t->current;
  Peer* p = slot->get();
  const uint32_t index = f.pieceSeq;
  const uint32_t dataLen = f.content.len;
  const uint32_t total = f.totalLen;
  const uint32_t count = f.pieceCount;
  const bool fromUp = slot == &t->up;

  uint32_t rtt;
  bool matched;
  // Peers up to this version get a fixed round-trip time and their pieces always count as matched;
  // neither the echoed timestamp nor the try number is consulted.
  if (p->protocolVersion <= Peer::kPeerActiveVersion) {
    rtt = fromUp ? kOldServerRtt : kOldCommonRtt;
    matched = true;
  } else if (resent || fromUp) {
    rtt = qz_get_time_stamp_rtt(f.clientTimeStamp);
    // A late answer to an earlier round is still stored, but it neither sets the round-trip time
    // nor counts as an answer to the current round.
    matched = h.tryTimes == t->retryRound;
  } else {
    rtt = kOldCommonRtt;
    matched = true;
  }

  // The give-up marker is told apart before the length rule, which it would fail.
  if (index == ptp::kGiveUpPiece) {
    QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,recv peer finish! --xxx--> failed.%s,I:%d,T:%d,A:%d", name_of(task_),
                        StringUtils::ul64tostr_unsafe(slot->connectId, 16), static_cast<int>(t->tsIdx),
                        static_cast<int>(t->downTag), static_cast<int>(t->acceptedPieces));
    disableHotPeer(t, slot->connectId);
    return;
  }
  // Widened to 64 bits so that index 0xFFFFFFFF can't wrap to 0 and look valid. With a count of
  // 10, pieces 0 to 8 must be full and only piece 9 may be shorter.
  if (static_cast<uint64_t>(index) + 1 < count && dataLen != ptp::kPieceData) {
    ++lengthErrors;
    if (!loggedLengthError_) {
      loggedLengthError_ = true;
      CSysLogSync::static_syslog_to_server(3, "[%s] PTPClient,first error data(length):ts:%u,ps:[%u,%u],len:%u!",
                                           name_of(task_), t->tsIdx, index, count, dataLen);
    }
    return;
  }
  // The subtraction catches both ends at once: a count of 0 wraps to 0xFFFFFFFF and is refused
  // like one above kMaxPieces. The object has to be confirmed alive here, because it is
  // dereferenced below.
  if (count - 1 > ptp::kMaxPieces - 1 || total > ptp::kMaxSegmentLen || t->state > 2 ||
      !storage_object_alive(t->object, t->objectHash)) {
    return;
  }
  if (index >= count) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient,recv error pieces,cur(%u)>count(%u)", name_of(task_), index, count);
    return;
  }
  if (dataLen == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient,recv error pieces-len,ts:%u,tP:%u,cP:%u,tL:%u", name_of(task_), t->tsIdx, count,
                     index, total);
    return;
  }
  // The guard on dataLen ensures that the 256 bytes examined are inside the piece. A common peer's
  // piece is dropped on failure, while the server peer's is reported and still used.
  if (dataLen > 255 && P2PUtils::check_zero_memory(f.content.data, 256) != 0) {
    uint64_t head = 0;
    std::memcpy(&head, f.content.data, sizeof head);
    CSysLogSync::static_syslog_to_server(3, "[%s] PTPClient,check ts failed(%s)!ts:%u,ps:[%u,%u],len:%u,%llx",
                                         name_of(task_), fromUp ? "up" : "peer", t->tsIdx, index, count, dataLen,
                                         static_cast<unsigned long long>(head));
    if (!fromUp) return;
  }

  StorageObject* obj = t->object;
  const bool last = static_cast<uint64_t>(index) + 1 == count;
  if (t->pieceCount != 0 && fromUp && t->geometryTrusted == 0 &&
      (count != t->pieceCount || total != t->totalLen || (!last && dataLen != t->pieceSize))) {
    QZ_LOG_LEVEL_RECORD(6, "[%s] PTPClient,server's geometry overrules a common peer's,ts:%u,(%u,%u)->(%u,%u),%s",
                        name_of(task_), t->tsIdx, t->pieceCount, t->totalLen, count, total,
                        StringUtils::ul64tostr_unsafe(t->geometryFrom, 16));
    // This resets pieceCount to 0, so the same piece goes on to the else branch below and fixes
    // the new geometry. slot stays valid, as it is the up slot, which the shifting of common slots
    // does not touch.
    dropCommonGeometry(t);
  }
  if (t->pieceCount != 0) {
    // An index that differs from the object's is accepted only if the object has a name.
    if (h.tsIdx != obj->tsIdx && obj->name == nullptr) return;
    if (!fromUp && t->geometryTrusted != 0 && (count != t->pieceCount || total != t->totalLen)) {
      // A common peer that disagrees with the server peer's geometry leaves the task.
      p->ownRate = 0;
      disableHotPeer(t, slot->connectId);
      return;
    }
    // Two disagreements get this far: a common peer against an untrusted geometry, and the server
    // peer against its own earlier one. The piece is dropped and the peer stays.
    if (count != t->pieceCount) return;
    if (!last && dataLen != t->pieceSize) {
      QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient fail to check length,%s,ts:%u,(%u,%u)", name_of(task_),
                       StringUtils::ul64tostr_unsafe(slot->connectId, 16), t->tsIdx, dataLen, t->pieceSize);
      return;
    }
    if (total != t->totalLen) {
      QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient fail to check totalLength,%s,ts:%u,(%u,%u)", name_of(task_),
                       StringUtils::ul64tostr_unsafe(slot->connectId, 16), t->tsIdx, total, t->totalLen);
      return;
    }
  } else {
    // The geometry is fixed by the first piece: every piece but the last holds exactly
    // 1328 bytes, so the total must fall in the last piece and a last piece must end at it.
    uint64_t before = static_cast<uint64_t>(count - 1) * ptp::kPieceData;
    // With 3 pieces, before is 2656 and the total must lie from 2657 to 3984. If the last piece
    // comes first with 500 bytes, only a total of 3156 is accepted.
    if (total <= before || total > before + ptp::kPieceData) return;
    if (last && before + dataLen != total) return;
    if (obj->tsIdx == 0) obj->tsIdx = h.tsIdx;
    if (obj->data == nullptr) obj->data = new (std::nothrow) CObjectValue();
    // The full length is set up front, so pieces can be written at their offsets in whatever order
    // they arrive.
    if (obj->data == nullptr || !obj->data->setLength(total, false) || obj->data->getLength() < total) {
      QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient,error get-length:%u", name_of(task_),
                       obj->data != nullptr ? obj->data->getLength() : 0u);
      return;
    }
    if (!t->received.init(count, false)) return;
    t->firstPieceMs = sat16(now - t->startMs);
    unsigned zero = 0;
    // Only the first piece since start_work gets in. A time of 0 ms is stored as 1, because 0
    // stands for no piece yet.
    g_first_piece_ms.compare_exchange_strong(zero, t->firstPieceMs == 0 ? 1u : t->firstPieceMs,
                                             std::memory_order_relaxed);
    // Set after the steps that can fail, so a nonzero pieceCount guarantees a sized buffer and a
    // ready bitmap. After a failure it is still 0 and the next piece tries again.
    t->pieceCount = count;
    t->totalLen = total;
    // A segment of one piece takes that piece's own length, for example 700 bytes.
    t->pieceSize = static_cast<uint16_t>(count > 1 ? ptp::kPieceData : dataLen);
    t->geometryFrom = slot->connectId;
    t->geometryTrusted = fromUp ? 1 : 0;
    TaskUpdateRange(t);
  }

  // Computed in 64 bits so that the comparisons below can't wrap. Index 2 starts at 2656 when
  // pieces hold 1328 bytes.
  uint64_t offset = static_cast<uint64_t>(index) * t->pieceSize;
  if (last && offset + dataLen != t->totalLen) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient,recv error last piece!%s,ts:%u,(%u,%u)", name_of(task_),
                     StringUtils::ul64tostr_unsafe(slot->connectId, 16), t->tsIdx, index, count);
    return;
  }
  if (offset + dataLen > t->totalLen) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient fail to check length,%s,ts:%u,cl:%u,ol:%u,total:%u)", name_of(task_),
                     StringUtils::ul64tostr_unsafe(slot->connectId, 16), t->tsIdx, dataLen,
                     static_cast<uint32_t>(offset), t->totalLen);
    return;
  }
  unsigned char* at = obj->data->getValueBuf(static_cast<uint32_t>(offset), dataLen);
  if (at == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPClient fail to write piece:(%d,T%d),(C%d,A%d)", name_of(task_),
                     static_cast<int>(index), static_cast<int>(t->totalLen), static_cast<int>(count),
                     static_cast<int>(t->acceptedPieces));
    return;
  }

  if (matched) {
    if (slot->rttMs == 0 && rtt <= kMaxRtt) slot->rttMs = sat16(rtt);
    ++slot->stepRecv;
  }
  ++p->piecesSinceCheck;
  if (resent) ++slot->resentRecv;
  // Duplicates count here, but not in newPieces. TaskFinish takes its rate from this number and
  // judges completeness by newPieces.
  ++t->acceptedPieces;
  // Everything below nextMissing has been received, so this is a duplicate and the bitmap need not
  // be asked.
  if (index < t->nextMissing) return;
  if (obj->resType != 4) lastRecvTs = h.tsIdx;
  ++slot->stepRecv;
  // Already set: a duplicate of a piece beyond the first gap.
  if (t->received.set_bit(index) != 0) return;

  if (t->firstNewPieceMs == 0) t->firstNewPieceMs = sat16(now - t->stepStartMs);
  t->maxPiece = std::max(t->maxPiece, index);
  if (resent) ++t->resentPieces;
  if (matched) ++slot->stepMatched;
  ++piecesThisSecond;
  ++slot->newRecv;
  ++t->newPieces;
  ++t->stepNewPieces;
  t->lastNewPieceMs = now;
  t->highestPiece = std::max(t->highestPiece, index);
  std::memcpy(at, f.content.data, dataLen);
  if (index == t->nextMissing) {
    t->lastAdvanceMs = now;
    // With 0, 1 and 3 received, nextMissing is 2; when 2 arrives it jumps to 4. For a segment of 4
    // pieces that is the end, and state 3 leaves the finishing to the next tick, so the task is
    // not freed under its caller.
    t->nextMissing = t->received.nextBit(index, false);
    if (t->nextMissing >= t->pieceCount) t->state = 3;
  }
  onRecvPiece(t, index, dataLen, total, f.content.data);
}

// Takes the task back to the point where no geometry is known. The object keeps its buffer, which
// is resized when the next piece fixes the length.
void CPTPClient::dropCommonGeometry(DownloadTask* t) {
  if (t->syncFlag != 0) {
    // The relay copy was built on the wrong geometry: its subscribers hear it failed.
    sync_ts_data_finish(t, 1);
    t->syncFlag = 0;
  }
  for (int i = 0; i < t->commPeers && i < DownloadTask::kCommonSlots; ++i) {
    if (t->common[i].connectId != t->geometryFrom) continue;
    // Has to come before disableHotPeer, which removes the slot through which the peer is reached.
    if (Peer* p = t->common[i].get()) p->ownRate = 0;
  }
  disableHotPeer(t, t->geometryFrom);
  t->pieceCount = t->totalLen = 0;
  t->pieceSize = 0;
  t->newPieces = t->stepNewPieces = t->acceptedPieces = t->resentPieces = 0;
  t->nextMissing = t->highestPiece = t->maxPiece = 0;
  t->geometryFrom = 0;
  t->received.init(1, false);
  auto reset = [](TaskPeer& s) { s.newRecv = 0; };
  reset(t->up);
  for (int i = 0; i < t->commPeers && i < DownloadTask::kCommonSlots; ++i) reset(t->common[i]);
}

// Until the piece count is known, stepAsked and stepRecv hold the start and end of a range in
// percent; here they become pieces. With 200 pieces, 25 to 50 percent is pieces 50 to 100, so
// stepAsked becomes 50. Each such slot adds 500 to the window, which is then capped at the piece
// count, here 200.
void CPTPClient::TaskUpdateRange(DownloadTask* t) {
  t->window = 0;
  const uint64_t count = t->pieceCount;
  auto range = [&](TaskPeer& s) {
    if (!s.used() || s.state != 1) return;
    uint64_t startPct = std::min<uint64_t>(s.stepAsked, 100);
    // The end is never below the start, which keeps the unsigned subtraction below from wrapping.
    uint64_t endPct = std::min<uint64_t>(std::max<uint64_t>(s.stepRecv, startPct), 100);
    uint64_t endPiece = endPct == 100 ? count : count * endPct / 100;
    uint64_t pieces = endPiece - count * startPct / 100;
    s.stepAsked = sat16(pieces);
    s.askedPieces = sat16(pieces);
    t->window += 500;
  };
  range(t->up);
  for (int i = 0; i < t->commPeers && i < DownloadTask::kCommonSlots; ++i) range(t->common[i]);
  if (t->window > t->pieceCount) t->window = t->pieceCount;
}

void CPTPClient::procDownloadTimeout(uint64_t now) {
  for (DownloadTask* t = tasks_.front(); t != nullptr;) {
    // Fetched first, because the task may be freed before the loop moves on.
    DownloadTask* after = tasks_.next(t);
    bool goOn = true;
    if (t->state == 0) {
      // The clock of a task starts at its first tick and not when it was queued.
      t->startMs = now;
      goOn = TaskStart(t, now);
    } else if (t->state == 2) {
      goOn = TaskModify(t, now);
      // A task that TaskModify puts back into state 1 continues within the same tick.
      if (goOn && t->state == 1) goOn = TaskTryNext(t, now);
    } else if (t->state == 1) {
      goOn = TaskTryNext(t, now);
    }
    if (goOn && t->state == 3) goOn = false;
    if (goOn) {
      uint64_t ran = now - t->startMs;
      // Late means past kLateMs and past a quarter of the playing time, which is 2500 ms for a
      // 10-second segment. The count stops at 255 instead of wrapping to 0.
      if (ran > kLateMs && ran >= t->durationMs / 4 && lateTasks < 0xFF) ++lateTasks;
    } else {
      // Unlinked before the result is reported, so that code called from TaskFinish no longer
      // finds the task in the list. The object is released last, because the result points to it.
      tasks_.erase(t);
      TaskFinish(t, now);
      freeTask(t, false);
    }
    t = after;
  }
}

int CPTPClient::handle_timeout(void*) {
  if (stopped_ != 0) return -1;
  uint64_t now = qz_clock();
  if (tasks_.count > 0) {
    uint8_t before = lateTasks;
    lateTasks = 0;
    procDownloadTimeout(now);
    // Counted afresh on each tick, but passed on only when the number has changed.
    if (lateTasks != before) CPTPServer::notify_client_slave_bk(lateTasks);
  } else if (lateTasks != 0) {
    lateTasks = 0;
    CPTPServer::notify_client_slave_bk(0);
  }
  // Sent only if new pieces have come in since the last notice; duplicates do not raise
  // piecesThisSecond.
  if (secondTimeout_.timeout(1000) && piecesThisSecond != 0) {
    piecesThisSecond = 0;
    if (task_ != nullptr) task_->notify_have_data();
  }
  return 0;
}

// Tries each of the 188 possible packet starts and returns the fewest missing sync bytes (0x47). A
// cut at 512 KiB falls 144 bytes into a packet, so the next one starts at 44 and that start gives
// 0 for intact data. Empty input returns the maximum, which counts as an error.
uint32_t CPTPClient::getSliceFormatErrorNums(const uint8_t* data, uint32_t len) {
  constexpr uint32_t kPacket = 188;
  if (data == nullptr || len == 0) return 0xFFFFFFFFu;
  // A segment's last slice may be shorter than a packet and start none.
  if (len < kPacket) return 0;
  uint32_t best = 0xFFFFFFFFu;
  for (uint32_t start = 0; start < kPacket && start < len && best != 0; ++start) {
    uint32_t missing = 0;
    for (uint32_t at = start; at < len && missing < best; at += kPacket)
      if (data[at] != 0x47) ++missing;
    if (missing < best) best = missing;
  }
  return best;
}

// Judges the task, fills the result detail and reports it. It must run before freeTask, as it
// reads the object and the slots.
void CPTPClient::TaskFinish(DownloadTask* t, uint64_t now) {
  lastTs = t->tsIdx;
  lastTag = t->downTag;
  lastKind = t->kind;

  uint32_t result = ptp::kResultOk;
  uint32_t fmtErrors = 0;
  bool ok = t->pieceCount != 0 && t->newPieces >= t->pieceCount;
  // Segments are TS; an index (types 1, 3, 5) is text and has no TS format to check.
  const uint8_t objType = t->object != nullptr ? t->object->resType : 0;
  const bool indexObject = objType == 1 || objType == 3 || objType == 5;
  if (ok && !indexObject && task_ != nullptr && (task_->m_solutionType == 2 || task_->m_solutionType == 3)) {
    StorageObject* obj = t->object;
    uint32_t len = obj->data != nullptr ? obj->data->getLength() : 0;
    const unsigned char* bytes = len > 0 ? obj->data->getValueBuf(0, len) : nullptr;
    // A live segment is whole packets from its first byte. An MPQ block is a slice of its
    // segment, cut in 512 KiB steps, so its packets start where the cut left them.
    fmtErrors = task_->m_solutionType == 2 ? getSliceFormatErrorNums(bytes, len)
                                           : P2PUtils::getTsFormatErrorNums(bytes, len);
    if (fmtErrors != 0) {
      if (task_->m_taskType == 1) {
        CSysLogSync::static_syslog_to_server(3, "[%s] client check error fmt data!ts:%u,num:%u,len:%u,tPs:%u",
                                             name_of(task_), t->tsIdx, fmtErrors, len, t->pieceCount);
      }
      // A segment that fails its format check is not a good segment.
      ok = false;
    }
  }
  Peer* up = t->up.get();
  if (ok) {
    lastFailed = 0;
  } else {
    lastFailed = 1;
    bool anySlot = t->up.used() || t->commPeers > 0;
    if (now >= t->startMs + t->timeoutMs) {
      result = ptp::kResultTimeout;
    } else {
      result = anySlot ? ptp::kResultStopped : ptp::kResultNoPeer;
    }
    // A server peer that was asked at least once takes the blame, even if the task also timed out.
    if (up != nullptr && t->up.requests >= 1) {
      result = up->isTcpSeeder() ? ptp::kResultTcpSeederFailed : ptp::kResultServerFailed;
    }
  }

  DownResultDetail d;
  std::memset(&d, 0, sizeof d);
  const uint32_t count = t->pieceCount;
  const uint64_t used = now - t->startMs;
  d.object = t->object;
  d.pieceCount = static_cast<int32_t>(count);
  d.newPieces = static_cast<int32_t>(t->newPieces);
  d.nextMissing = t->nextMissing;
  d.highestPiece = t->highestPiece;
  d.resentPieces = t->resentPieces;
  d.fmtErrors = fmtErrors;
  d.firstPieceMs = t->firstPieceMs;
  d.waitMs = t->waitMs;
  d.usedMs = sat16(used);
  d.durationMs = sat16(t->durationMs);
  uint64_t wall = qz_get_real_clock();
  // startMs comes from another clock, so the start on the wall clock is worked out backwards from
  // the time used.
  d.startMinSec = qz_time_clock_to_minute_second(wall > used ? wall - used : 0);
  d.pieceSize = t->pieceSize;
  d.mode = t->mode;
  d.kind = t->kind;
  d.firstRound = t->firstRound;
  d.retryRound = t->retryRound;
  uint32_t retry = 0, requestsSum = 0;
  if (up != nullptr) {
    retry += t->up.retryAsked;
    requestsSum += t->up.requests;
    d.upPeer = up;
    d.upRtt = d.upRttCopy = t->up.rttMs;
    d.upRequests = t->up.requests;
    d.upPct = sat8(pct(t->up.newRecv, count));
    d.upAsked = t->up.askedPieces;
    d.upNewRecv = t->up.newRecv;
  }
  int used_ = 0;
  for (int i = 0; i < t->commPeers && i < DownloadTask::kCommonSlots; ++i) {
    TaskPeer& s = t->common[i];
    Peer* cp = s.get();
    if (cp == nullptr) continue;
    retry += s.retryAsked;
    requestsSum += s.requests;
    // Slots whose peer is gone are skipped, so an index in commonResult may differ from the one in
    // common.
    DownResultDetail::Common& c = d.commonResult[used_++];
    c.peer = cp;
    c.rttMs = s.rttMs;
    c.requests = s.requests;
    c.pct = sat8(pct(s.newRecv, count));
    c.askedPieces = s.askedPieces;
    c.newRecv = s.newRecv;
  }
  d.peersUsed = static_cast<uint8_t>(used_);
  d.retryPieces = static_cast<int32_t>(retry);
  d.requests = sat16(requestsSum);
  if (trans_ != nullptr) {
    // Only common peers are told that the download has ended; the up peer is not.
    for (int i = 0; i < used_; ++i) {
      trans_->sendDnldEnd(d.commonResult[i].peer, t->tsIdx, t->downTag, result, d.commonResult[i].pct);
    }
  }

  lastUsedMs = d.usedMs;
  // The division comes before the last factor, so the rate moves in steps of ten: 400 pieces in
  // 3000 ms give 13, then 130 pieces a second.
  lastRate = used == 0 ? 0 : sat16((static_cast<uint64_t>(t->acceptedPieces) * 100 / used) * 10);
  lastRetryPct = sat8(pct(retry, count));
  lastResult = static_cast<uint8_t>(result & 0xFF);
  if (t->syncFlag != 0) sync_ts_data_finish(t, result);
  // d is a local, so the pointer is good only during this call.
  if (trans_ != nullptr) trans_->notifyRecvResult(t->downTag, result, &d);
}

// Reports at most two tasks, newest first, in the last two places of ltsRecords. pttClientTasks
// tells how many of them were written.
void CPTPClient::getChanMetric(CChanMetric& metric) {
  metric.pttClientTimes = startedWindow.sum;
  uint32_t written = 0;
  uint64_t now = qz_clock();
  for (DownloadTask* t = tasks_.front(); t != nullptr && written < 2; t = tasks_.next(t)) {
    TransHistory r;
    std::memset(&r, 0, sizeof r);
    r.tsIdx = t->tsIdx;
    r.pieceCount = sat16(t->pieceCount);
    r.durationMs = sat16(t->durationMs);
    // A task that has not had its first tick has startMs 0 and shows no time used.
    r.usedMs = sat16(t->startMs != 0 ? now - t->startMs : 0);
    r.waitMs = t->waitMs;
    r.requests = t->mode;
    r.upRtt = t->up.rttMs;
    r.newPieces = sat16(t->newPieces);
    r.commonUsed = t->commPeers;
    r.upShare = sat8(pct(t->up.newRecv, t->pieceCount));
    r.upRequests = t->up.requests;
    // The metric carries acceptedPieces here, duplicates included, just as requests carries the
    // mode.
    r.retryPieces = sat16(t->acceptedPieces);
    r.firstPieceMs = t->firstPieceMs;
    r.startMinSec = qz_time_minute_second();
    std::memcpy(&metric.ltsRecords[kChanMetricLtsRecords - 2 + written], &r, sizeof r);
    ++written;
  }
  metric.pttClientTasks = written;
  metric.pttClientTs = strayWindow.sum;
  metric.pttClientPeers = strayPieces;
  metric.pttClientTryEx = retryExSent;
}
