// The tools the client kinds use to divide a segment over their peers: peer scores, the
// best common peers of a task, step reset and the two forms of missing-piece list.
#include <algorithm>
#include <cstring>

#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "p2p/ptp_client.h"
#include "p2p/ptp_defs.h"
#include "p2p/ptt_message.h"
#include "p2p/ptt_retry_codec.h"
#include "p2p/storage_object.h"
#include "p2p/vs_stack.h"

namespace {

// Adds with a ceiling, so a slot's 16-bit totals stop at 65535 instead of wrapping: 65000 plus
// 1000 gives 65535.
uint16_t add16(uint16_t a, uint32_t b) {
  uint32_t v = static_cast<uint32_t>(a) + b;
  return v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v);
}

// What a list to a server peer carries as its account text: the object's name.
const char* list_account(const StorageObject* obj, uint32_t& len) {
  // A missing object or name yields an empty text of length 0. The pointer returned leads into the
  // object, so it may be used only while the object is held.
  const char* name = obj != nullptr && obj->name != nullptr ? obj->name : "";
  len = static_cast<uint32_t>(std::strlen(name));
  return name;
}

}  // namespace

// Picks a row by round trip and a column by the share received. At 100 ms, 45 of 50 pieces is 90 %
// and scores 500; 30 of 60 is 50 % and scores 200 + 50 = 250.
uint32_t CPTPClient::getPeerCapacity(uint32_t rttMs, uint32_t received, uint32_t asked) {
  // Rows by round trip (0 = not measured), columns good, mid, base.
  static const uint32_t kTable[5][3] = {
      {400, 250, 100}, {600, 450, 300}, {500, 350, 200}, {400, 250, 100}, {320, 170, 20}};
  int row = rttMs == 0 ? 0 : rttMs < 80 ? 1 : rttMs < 150 ? 2 : rttMs < 250 ? 3 : 4;
  auto r = static_cast<int32_t>(received);
  auto a = static_cast<int32_t>(asked);
  // Nothing asked yet proves neither success nor failure, so the middle column applies.
  if (a == 0) return kTable[row][1];
  if (a < 0 || r <= 0) return kTable[row][2];
  int64_t ratio = static_cast<int64_t>(r) * 100 / a;
  if (ratio >= 90) return kTable[row][0];
  if (ratio >= 80) return kTable[row][1];
  // The ratio is at most 79 here, so in each row the sum stays below the middle column and a
  // better share never scores lower.
  return kTable[row][2] + static_cast<uint32_t>(ratio);
}

// Keeps the three highest scores by insertion while walking the slots. With no common peers it
// returns 0 before touching best or goodOut, so callers must look at the returned count first.
uint8_t CPTPClient::getBestCommPeer(DownloadTask* task, TaskPeer** best, uint32_t minScore, uint8_t minRatio,
                                    uint8_t* goodOut) {
  if (task == nullptr || task->commPeers == 0) return 0;
  best[0] = best[1] = best[2] = nullptr;
  uint32_t scores[3] = {0, 0, 0};
  int kept = 0;
  int good = 0;
  for (int i = 0; i < task->commPeers && i < DownloadTask::kCommonSlots; ++i) {
    TaskPeer* s = &task->common[i];
    Peer* p = s->get();
    if (p == nullptr || (s->state != 1 && s->state != 2)) continue;
    uint32_t rtt = s->rttMs;
    // Without a measured round trip, the peer's capacityHint stands in until a second request has
    // gone out; after that the slot is scored as not measured.
    if (rtt == 0) rtt = s->requests < 2 ? p->capacityHint : 0;
    uint32_t score = getPeerCapacity(rtt, s->stepMatched, s->stepAsked);
    if (kept == 3 && score <= scores[2]) continue;
    // After every kept slot scoring at least as much: of equal scores the first stays ahead.
    int pos = 0;
    while (pos < kept && scores[pos] >= score) ++pos;
    // Shifts lower entries down one place. With 500, 350 and 250 kept, a new 400 takes position 1,
    // 350 moves to 2 and 250 drops out.
    for (int j = kept < 3 ? kept : 2; j > pos; --j) {
      best[j] = best[j - 1];
      scores[j] = scores[j - 1];
    }
    best[pos] = s;
    scores[pos] = score;
    if (kept < 3) ++kept;
    // A slot asked for nothing in this step counts as good before any ratio is taken.
    bool ratioGood = s->stepAsked == 0 ||
                     (s->stepMatched != 0 && static_cast<uint32_t>(s->stepMatched) * 100 / s->stepAsked > minRatio);
    if (ratioGood || score >= minScore) ++good;
  }
  // A good slot counted earlier may have been pushed out since, so the count is capped at the
  // number kept.
  if (goodOut != nullptr) *goodOut = static_cast<uint8_t>(std::min(good, kept));
  return static_cast<uint8_t>(kept);
}

// Clears the step counters of ranged slots. The up slot stays in state 1, while common slots move
// to state 2, which getBestCommPeer still accepts and scores as asked for nothing.
void CPTPClient::TaskResetDataForNextStep(DownloadTask* task) {
  if (task->up.state == 1 && task->up.get() != nullptr) {
    task->up.stepAsked = task->up.stepMatched = task->up.stepRecv = 0;
  }
  for (int i = 0; i < task->commPeers && i < DownloadTask::kCommonSlots; ++i) {
    TaskPeer& s = task->common[i];
    if (s.state != 1) continue;
    s.stepAsked = s.stepMatched = s.stepRecv = 0;
    s.state = 2;
  }
}

// The task-long totals grow with each list, but the step counters start over, so a step's ratio
// measures the latest list alone.
void CPTPClient::bookRequest(TaskPeer* slot, uint32_t count, uint8_t retryRound) {
  ++slot->requests;
  slot->askedPieces = add16(slot->askedPieces, count);
  slot->retryAsked = add16(slot->retryAsked, count);
  slot->stepAsked = count > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(count);
  slot->stepMatched = 0;
  slot->stepRecv = 0;
  slot->retryRound = retryRound;
}

bool CPTPClient::sendToPeer(Peer* peer, uint8_t* msg, uint32_t len, uint16_t code) {
  ICommBase* comm = task_ != nullptr ? task_->getCommCtrl() : nullptr;
  if (comm == nullptr) return false;
  int count = 0;
  qz_sock_addr* addrs = peer->getAddresses(count);
  if (addrs == nullptr || count == 0) return false;
  // Masking changes the bytes in place, so header and body must be complete before this call.
  PttMessage::buildOrd(msg, len);
  return comm->sendmsg_to_adds(msg, static_cast<int>(len), addrs, count, 2, PttMessage::CLIENT_ID, code,
                               peer->kind == Peer::kKindServer, peer->isTcpSeeder()) > 0;
}

// Walks the clear bits of received from the start position. With n = 3 and pieces 10, 12, 15 and
// 20 missing, it lists all four, because the loop stops only once listed exceeds n, and returns
// 20.
uint32_t CPTPClient::TaskBuildRetryMsgAndSend(DownloadTask* task, TaskPeer* slot, uint32_t from, uint32_t n,
                                              uint32_t sendMs, uint16_t commonPeers, uint8_t flagByte) {
  const uint32_t count = task->pieceCount;
  uint32_t start = std::max(from, task->nextMissing);
  if (start >= count) return start;
  vs_stack<unsigned int> list;
  uint32_t pos = start;
  uint32_t listed = 0;
  while (pos < count) {
    pos = task->received.nextBit(pos, false);
    if (pos >= count) break;
    // Returning the piece count tells the caller that no further list can be made from this range.
    if (!list.push(pos)) return count;
    ++listed;
    if (listed > n || listed >= ptp::kMaxRetryIndexes) break;
    ++pos;
  }
  if (listed == 0) return pos;
  // The last listed index when the list was cut (the next list begins with it again), else
  // a position at or above the piece count.
  const uint32_t resume = pos;

  Peer* p = slot != nullptr ? slot->get() : nullptr;
  uint32_t cap = 0;
  unsigned char* buf = task_ != nullptr ? task_->getMsgSendBuf(cap) : nullptr;
  // The position still advances when the peer is gone or no buffer is available, although nothing
  // is sent or booked.
  if (p == nullptr || buf == nullptr) return resume;
  const bool toServer = p->kind == Peer::kKindServer;
  uint32_t accLen = 0;
  const char* account = list_account(task->object, accLen);
  uint32_t body = PttMessage::PieceRetry::craft(buf, cap, 0, list, 1, static_cast<uint16_t>(sendMs & 0xFFFF),
                                                commonPeers, flagByte, toServer, account, accLen);
  if (body == 0) return resume;
  // The fixed header needs the body length, so it can be written only after craft has returned it.
  PttMessage::updateHeadFix(buf, cap, task->tsIdx, PttMessage::CLIENT_ID, static_cast<uint16_t>(body),
                            task->object != nullptr ? task->object->resType : 0);
  PttMessage::updateHeadVar(buf, cap, task_->getConnectId(), p->remoteCertifyCode, p->nextMsgSeq(),
                            PttMessage::CODE_RETRY, task->downTag, p->playIndex, task->retryRound);
  // Booked only once the list went out, so a list that could not be built asks nothing.
  if (sendToPeer(p, buf, PttMessage::HEADER_LEN + body, PttMessage::CODE_RETRY)) {
    bookRequest(slot, listed, task->retryRound);
  }
  return resume;
}

// Same job as the plain form with a denser body, but a dead peer, a missing buffer or an empty
// code returns the piece count rather than a position to go on from.
uint32_t CPTPClient::TaskBuildRetryMsgAndSendCompress(DownloadTask* task, TaskPeer* slot, uint32_t from, uint32_t n,
                                                      uint32_t sendMs, uint16_t commonPeers, uint8_t flagByte) {
  const uint32_t count = task->pieceCount;
  uint32_t start = std::max(from, task->nextMissing);
  Peer* p = slot != nullptr ? slot->get() : nullptr;
  uint32_t cap = 0;
  unsigned char* buf = task_ != nullptr ? task_->getMsgSendBuf(cap) : nullptr;
  if (count == 0 || start >= count || p == nullptr || buf == nullptr) return count;
  const bool toServer = p->kind == Peer::kKindServer;
  uint32_t accLen = 0;
  const char* account = list_account(task->object, accLen);
  // Space already spoken for ahead of sizing the code: a server peer's list also carries the
  // account text and 4 more bytes. The check below keeps the subtraction for room from wrapping.
  uint64_t fixed = static_cast<uint64_t>(PttMessage::PieceRetryEx::CODE_OFFSET) + (toServer ? 4ull + accLen : 0);
  if (cap <= fixed) return count;
  uint32_t room = static_cast<uint32_t>(std::min<uint64_t>(ptp::kMaxRetryCoded, cap - fixed));
  uint32_t len = room;
  uint32_t nums = n;
  // The code is written straight to its final place in the message, which is why craft is given
  // only its length. nums goes in as n and is booked as it stands afterwards.
  uint32_t resume =
      ptt_retry_packet_code(task->received, buf + PttMessage::PieceRetryEx::CODE_OFFSET, len, start, &nums, count);
  if (len == 0) return count;
  // Set even if the send fails, whereas the plain form marks the round only through bookRequest.
  slot->retryRound = task->retryRound;
  uint32_t body = PttMessage::PieceRetryEx::craft(
      buf, cap, static_cast<uint16_t>(len), 1, static_cast<uint8_t>(std::min<uint32_t>(commonPeers, 255)),
      static_cast<uint16_t>(sendMs & 0xFFFF), flagByte, toServer, account, accLen);
  if (body == 0) return resume;
  PttMessage::updateHeadFix(buf, cap, task->tsIdx, PttMessage::CLIENT_ID, static_cast<uint16_t>(body),
                            task->object != nullptr ? task->object->resType : 0);
  PttMessage::updateHeadVar(buf, cap, task_->getConnectId(), p->remoteCertifyCode, p->nextMsgSeq(),
                            PttMessage::CODE_RETRY_EX, task->downTag, p->playIndex, task->retryRound);
  if (sendToPeer(p, buf, PttMessage::HEADER_LEN + body, PttMessage::CODE_RETRY_EX)) {
    bookRequest(slot, nums, task->retryRound);
    ++retryExSent;
  }
  return resume;
}
