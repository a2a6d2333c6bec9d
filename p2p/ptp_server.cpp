/*
 * Serves pieces of held segments to the peers that ask for them. A request or missing-piece list
 * finds or creates the segment, cut into ready-made datagrams, and a send task keyed by peer id
 * and download tag; for a segment not held, a wait task is tried instead. The timer then walks all
 * segments: a due send task first resends listed pieces, then continues its range with what is
 * left of the burst. The datagrams are shared by a segment's send tasks, so the fields that differ
 * per peer are written at each send. Segments without send tasks are freed after a countdown.
 */
#include "p2p/ptp_server.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_res_storage.h"
#include "engine/object_value.h"
#include "engine/setting_table.h"
#include "p2p/peer_trans_base.h"
#include "p2p/ptp_attach.h"
#include "p2p/ptp_defs.h"
#include "p2p/ptt_message.h"
#include "p2p/ptt_retry_codec.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/string_utils.h"

namespace {

// "tws" and the slowdown shift: process-wide bytes, set by the setting call and by the
// piece client of any channel, read by every server.
std::atomic<uint8_t> g_tws{1};
// Relaxed access is enough for both bytes, since each is read on its own and guards no other data.
std::atomic<uint8_t> g_shift{0};

const char* name_of(IChanTask* task) { return task != nullptr ? task->m_shortName : ""; }

// The setting call reaches "tws" through the setting table.
struct Registration {
  Registration() { install_setting_setter("tws", CPTPServer::set_pttserver_param); }
};
// Nothing refers to this object; its constructor does the work during static initialisation, so
// install_setting_setter must be usable that early.
const Registration g_registration;

// 60 bytes before the list, one 4-byte index and the 6-byte tail make 70.
constexpr uint32_t kRetryMinLen = 70;    // a plain list of one entry
constexpr uint32_t kRetryExMinLen = 66;  // a coded list's fixed fields
constexpr uint32_t kRetryListAt = 60;    // the plain list's first entry
constexpr uint32_t kRetryTail = 6;       // normlStop, sendMs, commPeers after the list
constexpr uint32_t kMinCoded = 9;

}  // namespace

// ---- ResDataTask ----

ResDataTask::~ResDataTask() {
  while (PeerTask* t = tasks.pop_front()) delete t;
  freeImages();
}

// Zeroing pieceCount makes getPiece return null from here on, so no pointer into a freed chunk can
// be handed out.
void ResDataTask::freeImages() {
  for (uint8_t* c : chunks) free_ex(c);
  chunks.clear();
  pieceCount = 0;
}

// Each image occupies a full 1400 bytes (72 + 1328), even the last and shorter one, so a piece's
// place is found by division and remainder alone.
uint8_t* ResDataTask::getPiece(uint32_t i) const {
  if (i >= pieceCount) return nullptr;
  uint32_t c = i / kImagesPerChunk;
  if (c >= chunks.size()) return nullptr;
  return chunks[c] + static_cast<size_t>(i % kImagesPerChunk) * ptp::kImageSize;
}

// Cuts the segment into datagrams. For 3000 bytes, count is (3000 + 1327) / 1328 = 3 and the last
// piece holds 3000 - 2656 = 344 bytes. On failure no chunk is left behind.
bool ResDataTask::buildImages(const uint8_t* data, uint32_t len, uint32_t ts, uint8_t type) {
  freeImages();
  if (data == nullptr || len == 0 || len > ptp::kMaxSegmentLen) return false;
  uint32_t count = (len + ptp::kPieceData - 1) / ptp::kPieceData;
  for (uint32_t done = 0; done < count; done += kImagesPerChunk) {
    uint32_t n = std::min(kImagesPerChunk, count - done);
    auto* chunk = static_cast<uint8_t*>(QZ_MALLOC(static_cast<uint64_t>(n) * ptp::kImageSize));
    if (chunk == nullptr) {
      freeImages();
      return false;
    }
    chunks.push_back(chunk);
  }
  // Set only once all chunks exist, and before the loop below, because getPiece refuses every
  // index while pieceCount is 0.
  pieceCount = count;
  dataLen = len;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* img = getPiece(i);
    uint32_t plen = i + 1 < count ? ptp::kPieceData : len - i * ptp::kPieceData;
    // The chunk memory comes uninitialised, so header bytes that the two updates leave alone must
    // be cleared here.
    std::memset(img, 0, ptp::kPieceHead);
    // The body length stored here is what send_task_piece later reads back to know how many bytes
    // to send.
    PttMessage::updateHeadFix(img, ptp::kImageSize, ts, PttMessage::SERVER_ID,
                              static_cast<uint16_t>(plen + PttMessage::PttPieceRsp::BODY_FIXED), type);
    PttMessage::PttPieceRsp::updateHeader(img, ptp::kImageSize, len, count, i, 0, 0);
    std::memcpy(img + ptp::kPieceHead, data + static_cast<size_t>(i) * ptp::kPieceData, plen);
  }
  return true;
}

// ---- CPTPServer ----

CPTPServer::CPTPServer() = default;

// The timer is registered with this object's address, so it must be cancelled before the object
// goes.
CPTPServer::~CPTPServer() {
  clearData();
  if (timerOn_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
}

// Listens for messages under CLIENT_ID, the id the requesting side sends with; this side's pieces
// go out under SERVER_ID.
int CPTPServer::initialize(qz_select_reactor* reactor, IChanTask* task, CPeerTransBase* trans) {
  task_ = task;
  trans_ = trans;
  return ptp_attach(this, reactor, task, kTimerName, kTickMs, PttMessage::CLIENT_ID, msg_callback_ptp_server,
                    "PTPServer", timerOn_);
}

// Stops the timer and message handling but keeps the segments, which clearData frees. Clearing
// timerOn_ keeps the destructor from cancelling the timer a second time.
void CPTPServer::stop_work() {
  if (stopped_ != 0) return;
  stopped_ = 1;
  if (timerOn_ && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  timerOn_ = false;
}

// Returns 0 while any segment still has a send task, so the caller can ask again later. Segments
// that only wait out their countdown do not hold up the close.
int CPTPServer::PreClose() {
  if (stopped_ != 0) return 1;
  for (ResDataTask* r = segments_.front(); r != nullptr; r = segments_.next(r)) {
    if (r->tasks.count > 0) return 0;
  }
  stop_work();
  return 1;
}

void CPTPServer::clearData() {
  while (ResDataTask* r = segments_.front()) free_res_task(r);
}

void CPTPServer::free_task(PeerTask*& task) {
  delete task;
  task = nullptr;
}

// Also takes a segment that was never linked, recognised by its null next. Send tasks still
// attached are deleted with it and no result is reported for them.
void CPTPServer::free_res_task(ResDataTask*& res) {
  if (res == nullptr) return;
  // clearData frees the front segment until none is left, so its loop ends only because the
  // segment is unlinked here.
  if (res->next != nullptr) segments_.erase(res);
  delete res;
  res = nullptr;
}

// ---- settings ----

void CPTPServer::set_pttserver_param(const char* text) {
  // Missing or empty text means 1. Only the low byte counts, so 256 is stored as 0.
  long v = text != nullptr && *text != '\0' ? StringUtils::strtol(text) : 1;
  g_tws.store(static_cast<uint8_t>(v & 0xFF), std::memory_order_relaxed);
}

void CPTPServer::notify_client_slave_bk(uint8_t lateTasks) {
  // While "tws" is 0, new values are ignored and the shift keeps the last one stored.
  if (g_tws.load(std::memory_order_relaxed) != 0) g_shift.store(lateTasks, std::memory_order_relaxed);
}

uint8_t CPTPServer::slowdownShift() { return g_shift.load(std::memory_order_relaxed); }

// ---- segment and send tasks ----

ResDataTask* CPTPServer::getAndCreateResData(uint32_t tsIdx) {
  // A segment built earlier is reused without asking the storage again, so all peers fetching it
  // share one set of images.
  for (ResDataTask* r = segments_.front(); r != nullptr; r = segments_.next(r)) {
    if (r->tsIdx == tsIdx) return r;
  }
  IResStorage* storage = task_ != nullptr ? task_->getStorageCtrl() : nullptr;
  StorageObject* obj = storage != nullptr ? storage->object_get(nullptr, 2, tsIdx) : nullptr;
  if (obj == nullptr) return nullptr;
  auto* res = new (std::nothrow) ResDataTask();
  if (res == nullptr) return nullptr;
  res->tsIdx = tsIdx;
  // The object's duration is in tenths of a second: 50 becomes 5000 ms.
  res->durationMs = obj->duration * 100;
  res->resType = obj->resType;
  uint32_t size = obj->data != nullptr ? obj->data->getLength() : 0;
  const unsigned char* bytes = size > 0 ? obj->data->getValueBuf(0, size) : nullptr;
  // buildImages copies the data, so the segment keeps no pointer to the storage object. It joins
  // the list only after this succeeds, which is why a plain delete is enough on failure.
  if (bytes == nullptr || size > ptp::kMaxSegmentLen || !res->buildImages(bytes, size, tsIdx, obj->resType)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] PTPServer,fail to build dataTask!ts:%u,size:%u", name_of(task_), tsIdx, size);
    delete res;
    return nullptr;
  }
  segments_.push_back(res);
  return res;
}

// When the resend list cannot be set up, a task allocated here is still in the caller's pointer,
// and the caller must delete it.
bool CPTPServer::buildOrInitTask(PeerTask*& task, uint32_t downTag) {
  if (task == nullptr) task = new (std::nothrow) PeerTask();
  if (task == nullptr) return false;
  task->downTag = downTag;
  task->status = 0;
  // A due time this far in the past makes the first tick serve the task at once.
  task->dueMs = 1;
  return task->resend.reset(PeerTask::kResendStart);
}

// Counts over all segments, as the limit is per peer and not per segment. The lists are circular,
// so each walk ends on its own head node.
uint32_t CPTPServer::tasksOfPeer(uint64_t connectId) const {
  uint32_t n = 0;
  for (const qz_list_node* s = segments_.head.next; s != &segments_.head; s = s->next) {
    const auto* res = static_cast<const ResDataTask*>(s);
    for (const qz_list_node* t = res->tasks.head.next; t != &res->tasks.head; t = t->next) {
      if (static_cast<const PeerTask*>(t)->connectId == connectId) ++n;
    }
  }
  return n;
}

// Null means the segment is not here; a segment with a null out means it is here but this peer has
// no send task under that tag.
ResDataTask* CPTPServer::getTask(uint32_t tsIdx, uint32_t downTag, PeerTask*& out, uint64_t connectId) {
  out = nullptr;
  for (ResDataTask* r = segments_.front(); r != nullptr; r = segments_.next(r)) {
    if (r->tsIdx != tsIdx) continue;
    for (PeerTask* t = r->tasks.front(); t != nullptr; t = r->tasks.next(t)) {
      if (t->connectId == connectId && t->downTag == downTag) {
        out = t;
        break;
      }
    }
    return r;
  }
  return nullptr;
}

// Callers must tell three outcomes apart: null when the segment is not held, which leads to a wait
// task; a segment with a null out when the peer is at its limit or memory ran out; otherwise both.
ResDataTask* CPTPServer::getAndCreateTask(uint32_t tsIdx, uint32_t downTag, PeerTask*& out, uint64_t connectId) {
  out = nullptr;
  ResDataTask* res = getAndCreateResData(tsIdx);
  if (res == nullptr) {
    ++missingSegments;
    return nullptr;
  }
  // The returned segment is already known, so only out matters. A repeated request finds its
  // existing send task here and does not count against the limit.
  getTask(tsIdx, downTag, out, connectId);
  if (out == nullptr) {
    // A peer holds a bounded number of send tasks; beyond it the request is refused.
    if (tasksOfPeer(connectId) >= kMaxTasksPerPeer) return res;
    PeerTask* t = nullptr;
    if (!buildOrInitTask(t, downTag)) {
      delete t;
      return res;
    }
    t->connectId = connectId;
    res->tasks.push_front(t);
    out = t;
  }
  ++requests;
  requestWindow.add(1);
  return res;
}

void CPTPServer::endTasksWithTag(uint64_t connectId, uint32_t downTag) {
  for (ResDataTask* r = segments_.front(); r != nullptr; r = segments_.next(r)) {
    for (PeerTask* t = r->tasks.front(); t != nullptr;) {
      // The next node is read first because unlinkSegmentTask frees the current one.
      PeerTask* after = r->tasks.next(t);
      if (t->connectId == connectId && t->downTag == downTag) unlinkSegmentTask(r, t, 0, 0);
      t = after;
    }
  }
}

// The report reads the task, so it comes after unlinking but before freeing. When the last send
// task goes, the countdown starts afresh at lingerTicks.
void CPTPServer::unlinkSegmentTask(ResDataTask* res, PeerTask*& task, uint32_t validRt, uint32_t result) {
  res->tasks.erase(task);
  ProcTaskFinish(res, task, validRt, result);
  free_task(task);
  if (res->tasks.count == 0) res->linger = lingerTicks;
}

// ---- requests ----

bool CPTPServer::ProcMsg_DownRequest(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t preFinishTag, uint32_t seq,
                                     uint32_t clientStamp) {
  if (peer == nullptr) return false;
  PeerTask* pt = nullptr;
  ResDataTask* res = getAndCreateTask(tsIdx, downTag, pt, peer->connectId);
  if (res == nullptr) {
    pt = getCreateWaitTask(peer, tsIdx, downTag, 0);
    if (pt == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] PTPServer,recv request,fail to create wait-task.%u,%s", name_of(task_), tsIdx,
                       peer->getAccountIdForLog());
      return false;
    }
  }
  if (pt == nullptr) return false;
  // A repeated copy of the request must not restart a range that is already being sent. A seq of 0
  // is never taken for a repeat.
  if (seq != 0 && seq == pt->requestSeq) return true;
  pt->connectId = peer->connectId;
  pt->peer = peer->handle();
  pt->clientStamp = clientStamp;
  pt->requestSeq = seq;
  pt->nextPiece = 0;
  pt->allSent = 0;
  pt->burst = kMaxBurst;
  // Without a piece count the range is stored as 0 to 100 percent and marked so, to be turned into
  // pieces once the count is known.
  if (res != nullptr && res->pieceCount > 0) {
    pt->end = res->pieceCount;
    pt->percentRange = 0;
  } else {
    pt->end = 100;
    pt->percentRange = 1;
  }
  // The requester names its previous download finished: those send tasks end now.
  if (preFinishTag != 0 && preFinishTag != downTag) endTasksWithTag(peer->connectId, preFinishTag);
  return true;
}

bool CPTPServer::ProcMsg_DownRequestEx(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t seq, uint32_t sefoStart,
                                       uint32_t sefoEnd, uint32_t sendMs, uint32_t clientStamp, uint8_t tryIdx) {
  if (peer == nullptr) return false;
  PeerTask* pt = nullptr;
  ResDataTask* res = getAndCreateTask(tsIdx, downTag, pt, peer->connectId);
  if (res == nullptr) {
    pt = getCreateWaitTask(peer, tsIdx, downTag, sendMs);
    if (pt == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] PTPServer,recv requestEx,fail to create wait-task.%u,%s", name_of(task_), tsIdx,
                       peer->getAccountIdForLog());
      return false;
    }
  }
  if (pt == nullptr) return false;
  if (seq != 0 && seq == pt->requestSeq) return true;
  pt->clientStamp = clientStamp;
  pt->percentRange = 1;
  pt->connectId = peer->connectId;
  pt->peer = peer->handle();
  pt->requestSeq = seq;
  pt->nextPiece = sefoStart;
  pt->end = sefoEnd;
  pt->allSent = 0;
  pt->tryIdx = tryIdx;
  // The order matters: calTaskSendRt works on piece numbers and returns at once while the range is
  // still in percent.
  calTaskSendPsBySefo(pt, res != nullptr ? res->pieceCount : 0);
  calTaskSendRt(pt, sendMs);
  return true;
}

// Converts percent to pieces and widens each side by 10. With n = 200, 25 to 50 percent gives
// pieces 50 to 100 and so 40 to 110, letting neighbouring ranges overlap instead of leaving a
// rounding gap. A range already in pieces is left alone.
void CPTPServer::calTaskSendPsBySefo(PeerTask* task, uint32_t n) {
  if (task->percentRange == 0 || n == 0) return;
  task->percentRange = 0;
  uint64_t startPct = task->nextPiece;
  uint64_t endPct = task->end;
  if (startPct == 0 && endPct == 100) {
    task->nextPiece = 0;
    task->end = n;
    return;
  }
  uint64_t endPiece = endPct == 100 ? n : n * endPct / 100;
  uint64_t startPiece = n * startPct / 100;
  // Below piece 10 the unsigned subtraction would wrap, so the start becomes 0.
  uint64_t next = startPiece < 10 ? 0 : startPiece - 10;
  task->nextPiece = static_cast<uint32_t>(std::min<uint64_t>(next, n));
  task->end = static_cast<uint32_t>(std::min<uint64_t>(n, endPiece + 10));
}

// Spreads the pieces left, resends included, over the requested time and rounds up: 300 pieces
// over 30 service intervals make a burst of 10. The result stays between 1 and kMaxBurst.
void CPTPServer::calTaskSendRt(PeerTask* task, uint32_t sendMs) {
  if (task->percentRange != 0) return;
  // The lower bound also keeps a sendMs of 0 from dividing by zero below.
  uint64_t ms = std::min<uint32_t>(std::max<uint32_t>(sendMs, kServiceMs), 12000);
  uint64_t left = task->resend.unread() + (task->nextPiece < task->end ? task->end - task->nextPiece : 0);
  uint64_t b = (left * kServiceMs + ms - 1) / ms;
  task->burst = static_cast<uint8_t>(std::min<uint64_t>(kMaxBurst, std::max<uint64_t>(1, b)));
}

// A finish notice for an unknown segment, tag or peer is ignored, so one that arrives after the
// task has ended does nothing.
void CPTPServer::ProcMsg_TaskFinish(uint64_t connectId, uint32_t tsIdx, uint32_t downTag, uint32_t result,
                                    uint32_t validRt) {
  PeerTask* pt = nullptr;
  ResDataTask* res = getTask(tsIdx, downTag, pt, connectId);
  if (res == nullptr || pt == nullptr) return;
  unlinkSegmentTask(res, pt, validRt, result);
}

// ---- missing-piece lists ----

int CPTPServer::msg_callback_ptp_server(unsigned char* data, int length, qz_sock_addr& from, void* context) {
  auto* self = static_cast<CPTPServer*>(context);
  if (self == nullptr || self->stopped_ != 0 || data == nullptr || length <= 0) return -1;
  self->proc_msg(data, static_cast<uint32_t>(length), from);
  return 0;
}

int CPTPServer::proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from) {
  if (stopped_ != 0 || data == nullptr || length <= 0) return -1;
  proc_msg(data, static_cast<uint32_t>(length), from);
  return 0;
}

// Replaces the task's resend list with the new one, sorted. Indexes 7, 3, 7 and 500 with a limit
// of 400 leave 3 and 7. A limit of 0 means the piece count is unknown and nothing is filtered yet.
void CPTPServer::takeResendList(PeerTask* task, vs_stack<unsigned int>& pieces, uint32_t limit) {
  std::vector<uint32_t> list;
  list.reserve(pieces.unread());
  unsigned int v;
  while (pieces.pop(v)) {
    if (limit == 0 || v < limit) list.push_back(v);
  }
  // A list that names a piece (or a whole group) twice has it sent once.
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  // An empty list still asks for room for one entry. If the reset fails, nothing is pushed.
  if (!task->resend.reset(static_cast<uint32_t>(std::max<size_t>(list.size(), 1)))) return;
  for (uint32_t p : list) task->resend.push(p);
}

int CPTPServer::proc_msg(uint8_t* data, uint32_t len, qz_sock_addr& from) {
  PttMessage::Header h;
  if (!PttMessage::parse_header(data, len, h) || h.protocol != PttMessage::CLIENT_ID) return 0;
  if (h.code == PttMessage::CODE_SUBS_ACTIVE_ACK) {
    proc_msg_task_active_ack(data, len, from, h.tsIdx, h.connectId);
    return 0;
  }
  if (h.code != PttMessage::CODE_RETRY && h.code != PttMessage::CODE_RETRY_EX) return 0;
  const bool coded = h.code == PttMessage::CODE_RETRY_EX;
  if (len < (coded ? kRetryExMinLen : kRetryMinLen)) {
    if (coded) {
      QZ_LOG_LEVEL_ERR(1, "[%s] PTPServer,proc_msg_tryex(error msg-len:%d)!", name_of(task_), static_cast<int>(len));
    } else {
      QZ_LOG_LEVEL_ERR(1, "[%s] PTPServer proc_msg(error msg-len:%d)!", name_of(task_), static_cast<int>(len));
    }
    return 0;
  }
  // Sender and code first: nothing is created, copied or recorded for a stranger.
  Peer* peer = trans_ != nullptr ? trans_->getConnPeer(h.connectId, nullptr) : nullptr;
  if (peer == nullptr || peer->ownCertifyCode != h.cc) {
    ++refusedLists;
    return 0;
  }
  // Clients send each list several times, so a copy with the number of the peer's last accepted
  // message is dropped here.
  if (h.msgSeq == peer->recvMsgSeq) return 0;

  // The whole list is read, and its count bounded by the datagram, before any allocation.
  PttMessage::PieceRetry::Fields plain{};
  PttMessage::PieceRetryEx::Fields ex{};
  if (coded) {
    if (!PttMessage::PieceRetryEx::parse(data, len, ex) || ex.codedLen < kMinCoded) return 0;
  } else {
    if (!PttMessage::PieceRetry::parse(data, len, plain) || plain.total == 0) return 0;
    // Every index takes 4 bytes: a 110-byte message has room for (110 - 66) / 4 = 11. The length
    // check above guarantees at least 70 bytes, so the subtraction cannot wrap.
    if (plain.total > (len - kRetryListAt - kRetryTail) / 4) return 0;
  }
  // Recorded only after the list has been read, so a malformed message does not make a good one
  // with the same number look like a repeat.
  peer->recvMsgSeq = h.msgSeq;

  PeerTask* pt = nullptr;
  ResDataTask* res = getAndCreateTask(h.tsIdx, h.downTag, pt, peer->connectId);
  if (res == nullptr) {
    pt = getCreateWaitTask(peer, h.tsIdx, h.downTag, 0);
    if (pt == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] PTPServer,recv retry-msg(%u),fail to create wait-task.%u,%s", name_of(task_),
                       static_cast<unsigned>(h.code), h.tsIdx, peer->getAccountIdForLog());
      return 0;
    }
  }
  if (pt == nullptr) return 0;
  // 0 stands for unknown here. A growing segment accepts indexes only up to what has arrived so
  // far.
  uint32_t limit = res == nullptr ? 0 : (res->growing != 0 ? res->available : res->pieceCount);
  // The send task may hold a handle that no longer leads to this peer, and pieces are addressed
  // through that handle.
  if (pt->peer.get() != peer || pt->connectId != peer->connectId) {
    pt->connectId = peer->connectId;
    pt->peer = peer->handle();
  }
  if (h.msgSeq != 0 && h.msgSeq == pt->requestSeq) return 0;

  vs_stack<unsigned int> pieces;
  uint16_t normlStop, sendMs;
  // This number goes out again in the header of every piece sent for the task.
  pt->requestSeq = h.msgSeq;
  if (coded) {
    pt->clientStamp = ex.timeStamp;
    ptt_retry_packet_decode(ex.coded, ex.codedLen, limit == 0 ? 0xFFFFFFFFu : limit, pieces);
    ++retryExMsgs;
    normlStop = ex.normlStop;
    sendMs = ex.sendMs;
  } else {
    pt->clientStamp = plain.timeStamp;
    PttMessage::PieceRetry::getPieces(plain, pieces);
    normlStop = plain.normlStop;
    sendMs = plain.sendMs;
  }
  takeResendList(pt, pieces, limit);
  if (normlStop != 0) {
    // The requester wants nothing but the listed pieces, so the rest of the normal range is
    // skipped.
    pt->nextPiece = pt->end;
    pt->allSent = 1;
  }
  // With no time given there is nothing to spread the pieces over, so the full burst is used.
  if (sendMs != 0) {
    calTaskSendRt(pt, sendMs);
  } else {
    pt->burst = kMaxBurst;
  }
  pt->allSent = 1;
  pt->tryIdx = h.tryTimes;
  pt->dueMs = 1;
  return 0;
}

// ---- the tick and the send path ----

int CPTPServer::handle_timeout(void*) { return baseTimer(); }

int CPTPServer::baseTimer() {
  if (stopped_ != 0) return -1;
  // One clock reading serves the whole tick, so all send tasks are judged against the same time.
  nowMs = qz_clock();
  busySegments = 0;
  servicedTasks = 0;
  for (ResDataTask* r = segments_.front(); r != nullptr;) {
    // Taken before the body runs, since the segment may be freed in it.
    ResDataTask* after = segments_.next(r);
    // A segment still arriving (the live server's) waits for its send tasks whatever its countdown.
    if (r->tasks.count > 0 || r->growing == ResDataTask::kArriving) {
      ++busySegments;
      check_task_list(r);
    } else if (r->linger > 0) {
      // The countdown is in ticks, and a segment waiting it out still counts as busy. A new
      // request in this time finds its images ready.
      --r->linger;
      ++busySegments;
    } else {
      free_res_task(r);
    }
    r = after;
  }
  return 0;
}

void CPTPServer::check_task_list(ResDataTask* res) {
  for (PeerTask* t = res->tasks.front(); t != nullptr;) {
    PeerTask* after = res->tasks.next(t);
    // A complete segment's plain send task is paced here; growing segments and the kinds'
    // own send tasks (status set) are the kinds'.
    bool done = res->growing == 0 && t->status == 0 ? check_task(res, t) : check_sync_task(res, t);
    if (done) {
      res->tasks.erase(t);
      ProcTaskFinish(res, t, 0, 0);
      free_task(t);
    } else {
      ++servicedTasks;
    }
    t = after;
  }
  // Never shortens a longer countdown (the live server keeps a finished segment longer).
  if (res->tasks.count == 0 && res->linger < lingerTicks) res->linger = lingerTicks;
}

// Returns true when the task is over and the caller should unlink, report and free it.
bool CPTPServer::check_task(ResDataTask* res, PeerTask* task) {
  Peer* p = task->peer.get();
  // The handle can lead to a peer that has since taken another id. Resetting it makes the final
  // report carry no peer.
  if (p == nullptr || p->connectId != task->connectId) {
    task->peer.reset();
    return true;
  }
  // With everything sent, the task stays for finishDelayMs after its last service time, so a
  // missing-piece list arriving in that time still finds it.
  if (task->allSent != 0 && task->resend.unread() == 0) return nowMs >= task->dueMs + finishDelayMs;
  if (nowMs < task->dueMs + kServiceMs) return false;
  // Keeps the service times on a fixed beat: a tick that comes 5 ms after a due moment sets dueMs
  // back by those 5 ms. Intervals missed altogether are not made up.
  task->dueMs = nowMs - ((nowMs - task->dueMs) % kServiceMs);
  uint32_t resent = trySendResendPiece(res, task);
  if (task->nextPiece < task->end) {
    // Resends go first and use up the same burst, so new pieces get only what they leave.
    if (resent < task->burst) sendNormalPiece(res, task, resent);
  } else {
    task->allSent = 1;
  }
  return false;
}

// Sends listed pieces up to the shifted burst. Indexes at or beyond the cap are discarded without
// counting, which matters for lists taken in before the piece count was known.
uint32_t CPTPServer::trySendResendPiece(ResDataTask* res, PeerTask* task) {
  uint32_t limit = shiftedBurst(task->burst, slowdownShift());
  uint32_t cap = res->growing != 0 ? std::min(res->pieceCount, res->available) : res->pieceCount;
  uint32_t n = 0;
  unsigned int v;
  while (task->resend.pop(v)) {
    if (v >= cap) continue;
    send_task_piece(res, task, v, PttMessage::CODE_PIECE_AGAIN);
    // One piece goes out even when the shifted limit is 0.
    if (++n >= limit) break;
  }
  // Once drained, the list is reset at its present capacity so that it can be filled again from
  // the start.
  if (task->resend.unread() == 0) task->resend.reset(task->resend.capacity());
  task->sent += n;
  return n;
}

// Continues the range after the resends. Unlike those, it sends nothing when the shifted limit is
// 0 or already reached.
uint32_t CPTPServer::sendNormalPiece(ResDataTask* res, PeerTask* task, uint32_t already) {
  uint32_t limit = shiftedBurst(task->burst, slowdownShift());
  uint32_t stop = res->growing != 0 ? std::min(task->end, res->available) : task->end;
  if (task->nextPiece >= stop || already >= limit) return 0;
  uint32_t n = 0;
  do {
    send_task_piece(res, task, task->nextPiece, PttMessage::CODE_PIECE);
    ++task->nextPiece;
    ++n;
  } while (task->nextPiece < stop && already + n < limit);
  task->sent += n;
  // Compared with end and not with stop: in a growing segment, reaching the last piece available
  // so far does not finish the range.
  if (task->nextPiece == task->end) task->allSent = 1;
  return n;
}

// Fills this peer's fields into the shared image, masks it, sends it and unmasks it again. Returns
// true only when the whole datagram was taken.
bool CPTPServer::send_task_piece(ResDataTask* res, PeerTask* task, uint32_t i, uint16_t code) {
  uint8_t* img = res->getPiece(i);
  Peer* p = task->peer.get();
  ICommBase* comm = task_ != nullptr ? task_->getCommCtrl() : nullptr;
  if (img == nullptr || p == nullptr || comm == nullptr) return false;
  // Pieces go to the peer's own address, never to a datagram's source.
  qz_sock_addr* to = p->find_valid_addrs();
  if (to == nullptr || p->addrCount == 0) return false;
  uint32_t len = PttMessage::HEADER_LEN + PttMessage::getMsgLength(img);
  PttMessage::updateHeadVar(img, ptp::kImageSize, task_->getConnectId(), p->remoteCertifyCode, task->requestSeq, code,
                            task->downTag, p->playIndex, task->tryIdx);
  // Hands the requester's own time stamp back with the piece.
  PttMessage::PttPieceRsp::updateHeaderVar(img, task->clientStamp);
  PttMessage::buildOrd(img, len);
  int sent = comm->sendmsg_to(img, static_cast<int>(len), &to[0], PttMessage::SERVER_ID, code, false, false);
  // Without this, the next send would read the length from a masked header and mask the image a
  // second time.
  PttMessage::cleanOrd(img, len);
  return sent == static_cast<int>(len);
}

// Runs before the task is freed and may pass a null peer to notifySendResult, when the peer has
// gone.
void CPTPServer::ProcTaskFinish(ResDataTask* res, PeerTask* task, uint32_t validRt, uint32_t result) {
  if (trans_ == nullptr) return;
  uint32_t count = res->pieceCount;
  // Resends can push sent above the piece count, so it is capped first: 50 of 200 gives 25
  // percent, and 250 of 200 gives 100. An empty segment gives 0 instead of dividing by zero.
  uint32_t sentPct = count == 0 || task->sent == 0 ? 0 : std::min(task->sent, count) * 100 / count;
  trans_->notifySendResult(task->peer.get(), result, res->tsIdx, task->sent, count, sentPct, validRt, task->status);
}

void CPTPServer::getChanMetric(CChanMetric& metric) {
  // This is the sum of the request window, while pttServerRes below takes the running total. The
  // busy and serviced figures are those of the latest tick.
  metric.pttServerTimes = requestWindow.sum;
  metric.pttServerTsData = static_cast<uint32_t>(busySegments);
  metric.pttServerTsTask = static_cast<uint32_t>(servicedTasks);
  metric.pttServerTsTaskDone = static_cast<uint32_t>(missingSegments);
  metric.pttServerTryEx = retryExMsgs;
  metric.pttServerRes = static_cast<uint32_t>(requests);
  metric.pttServerResNew = static_cast<uint32_t>(liveCounter);
  // Called last, so the kind can add its own figures or replace those set above.
  getChanMetric_sub(metric);
}
