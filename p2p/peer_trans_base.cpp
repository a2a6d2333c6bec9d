/*
 * Joins the upload server, the download client and the CDN fetcher of a channel, and carries the
 * request, cancel and ack messages between them and the peers. An incoming message passes a length
 * check, a parse and a check of its sender before the server or client sees it; outgoing ones are
 * crafted in the task's send buffer. The server, the client, the links and the engine may each be
 * absent, and every path tests for that. initialize_base comes first, then start_work; closing
 * goes through PreClose, repeated until it returns 1, or straight through stop_work.
 */
#include "p2p/peer_trans_base.h"

#include "engine/client_context.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_down_engine.h"
#include "p2p/p2p_engine_base.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_links.h"
#include "p2p/peer_notify_base.h"
#include "p2p/ptp_client.h"
#include "p2p/ptp_defs.h"
#include "p2p/ptp_server.h"
#include "p2p/storage_object.h"
#include "runtime/log.h"
#include "runtime/qz_random.h"
#include "runtime/qz_singleton.h"

namespace {

using Msg = CP2PMsgHeader;

// Without a client context sharing counts as allowed.
bool forbid_share() {
  CClientContext* ctx = qz_singleton<CClientContext>::instance();
  return ctx != nullptr && ctx->forbidShareToPeer();
}

}  // namespace

CPeerTransBase::CPeerTransBase() = default;

// The loop ends only because free_peer takes the record off the list; a version that merely freed
// it would loop on dead memory.
CPeerTransBase::~CPeerTransBase() {
  while (PeerTransV* r = peers_.front()) free_peer(r);
}

// Gives an empty text without a task, so log calls can use it at any time.
const char* CPeerTransBase::shortName() const { return task_ != nullptr ? task_->m_shortName : ""; }

int CPeerTransBase::initialize_base(qz_select_reactor* reactor, IChanTask* task, CP2PEngnieBase* engine) {
  engine_ = engine;
  task_ = task;
  set_reactor(reactor);
  // The start of the tags comes from the CSPRNG: a stranger cannot guess a running tag.
  uint32_t r = 0;
  qz_secure_random(&r, sizeof r);
  tagCounter_ = r % 100 + 1;
  if (CPTPServer* s = getServer()) s->initialize(reactor, task, this);
  if (CPTPClient* c = getClient()) c->initialize(reactor, task, this);
  // The fetcher is set up only with a task, which is why onTimer tests for the task before driving
  // it.
  if (task != nullptr) cdn.initialize(task, this);
  stopped_ = 0;
  return 0;
}

// Clearing the flag again lets the same object be restarted after stop_work.
void CPeerTransBase::start_work() {
  stopped_ = 0;
  if (CPTPServer* s = getServer()) s->start_work();
  if (CPTPClient* c = getClient()) c->start_work();
}

// The fetcher stop and the mode reset run on every call, the rest only on the first. Later calls
// return before touching the server or client again.
void CPeerTransBase::stop_work() {
  cdn.stopFetcher();
  if (task_ != nullptr) task_->m_cdnMode = 0;
  if (stopped_ != 0) return;
  stopped_ = 1;
  if (CPTPServer* s = getServer()) s->stop_work();
  if (CPTPClient* c = getClient()) c->stop_work();
  while (PeerTransV* r = peers_.front()) free_peer(r);
}

// One closing step, made to be polled: 0 means something is still pending, 1 means closed.
// `stopped_` stays 0 while waiting, so each poll stops the client again, and that call must bear
// repeating.
int CPeerTransBase::PreClose() {
  if (task_ != nullptr) task_->m_cdnMode = 0;
  if (stopped_ != 0) return 1;
  if (CPTPClient* c = getClient()) c->stop_work();
  // The fetcher is stopped once, then waited for until the HTTP client let it go.
  if (!cdn.canUnload()) {
    cdn.stopFetcher();
    if (!cdn.canUnload()) return 0;
  }
  CPTPServer* s = getServer();
  // A server answering 0 also holds up the close. stop_work, which frees the peer records,
  // therefore runs only once the fetcher and the server are both done.
  if (s != nullptr && s->PreClose() == 0) return 0;
  stop_work();
  return 1;
}

void CPeerTransBase::onTimer(uint32_t) {
  if (task_ != nullptr) cdn.onTimer();
}

// Returns 1 when the client took the download and 0 on any refusal; the caller learns no reason.
int CPeerTransBase::startDownloadFile(StorageObject* obj, Peer** peers, uint32_t waitMs, uint32_t multiplier,
                                      uint8_t kind) {
  if (stopped_ != 0) {
    QZ_LOG_LEVEL_ERR(1,
                     "[%s] *************************** startDownloadFile not in service "
                     "*****************************************",
                     shortName());
    return 0;
  }
  if (obj == nullptr) return 0;
  // Task type 1 needs a nonzero index for resource type 2 and turns away types 1, 3 and 5 without
  // a log line. Other task types skip these tests.
  if (task_ != nullptr && task_->m_taskType == 1) {
    if (obj->resType == 2 && obj->tsIdx == 0) {
      QZ_LOG_LEVEL_ERR(1,
                       "[%s] *************************** startDownloadFile error ts "
                       "*****************************************",
                       shortName());
      return 0;
    }
    if (obj->resType == 1 || obj->resType == 3 || obj->resType == 5) return 0;
  }
  CPTPClient* c = getClient();
  if (c == nullptr) return 0;
  // The tag is drawn before the client decides, so a refused download still uses one up.
  uint32_t tag = incAndGetTag();
  // Clamped because the client takes 16 bits: 70000 becomes 65535, where a bare cast would wrap it
  // to 4464.
  uint16_t wait = waitMs > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(waitMs);
  return c->startAcceptResource(obj, peers, tag, wait, multiplier, kind) != nullptr ? 1 : 0;
}

// Steps first and returns the new value, so the stored counter is the last tag given out. At the
// wrap limit it restarts at 1 rather than 0, since ProcRequestAckMessage ignores acks with tag 0.
uint32_t CPeerTransBase::incAndGetTag() {
  tagCounter_ = tagCounter_ >= ptp::kTagWrap ? 1 : tagCounter_ + 1;
  // The push marker is never a download's own tag.
  if (tagCounter_ == ptp::kPushTag) ++tagCounter_;
  return tagCounter_;
}

// ---- peer-control messages 4041, 4043, 4044, 4045 ----

void CPeerTransBase::proc_msg(unsigned char* data, int length, qz_sock_addr& from) {
  // The comparison is signed, so a negative length is dropped before the cast below could turn it
  // into a huge one. It also has to precede the type, which is read from the header.
  if (data == nullptr || length < static_cast<int>(Msg::HEADER_LEN)) return;
  uint32_t len = static_cast<uint32_t>(length);
  switch (Msg::parse_msgType(data)) {
    case Msg::MsgRequest::TYPE:
      ProcRequestMessage(data, len, from);
      break;
    case Msg::MsgCancel::TYPE:
      ProcCancelMessage(data, len, from);
      break;
    case Msg::RequestAck::TYPE:
      ProcRequestAckMessage(data, len, from);
      break;
    case Msg::MsgRequestEx::TYPE:
      ProcRequestExMessage(data, len, from);
      break;
    default:
      break;
  }
}

// Finds the linked peer by the message's connect id and accepts it only with the code this side
// gave that peer. The source address plays no part. Null means the message is to be dropped
// without an answer.
Peer* CPeerTransBase::checkedSender(const uint8_t* data, bool repeatCheck) {
  Peer* p = links_ != nullptr ? links_->getPeerInf(Msg::parse_connectid(data)) : nullptr;
  if (p == nullptr || p->ownCertifyCode != Msg::parse_cc(data)) return nullptr;
  if (repeatCheck) {
    uint32_t seq = Msg::parse_seq(data);
    // A sender may put the same bytes on several addresses, as sendToPeerAddrs does, so copies
    // share a number. Only the last number is remembered: after 7, another 7 is dropped and 8
    // passes. The code is checked earlier, so a message with a wrong one cannot change the stored
    // number.
    if (seq == p->recvMsgSeq) return nullptr;
    p->recvMsgSeq = seq;
  }
  return p;
}

// While sharing is forbidden a request gets no reply at all, not even a refusal. Parsing comes
// before checkedSender, so a malformed message does not use up its sequence number.
void CPeerTransBase::ProcRequestMessage(const uint8_t* data, uint32_t len, qz_sock_addr&) {
  if (len < kRequestLen || forbid_share()) return;
  Msg::MsgRequest::Fields f;
  if (!Msg::MsgRequest::parse(data, len, f)) return;
  Peer* peer = checkedSender(data, true);
  if (peer == nullptr) return;
  uint32_t stamp = Msg::parse_ask_timeStamp(data);
  onPeerApply(peer->connectId);
  CPTPServer* s = getServer();
  // A missing server and a server that declines end alike, in a refusal. It echoes the request's
  // index, tag, hash and time stamp, which lets the requester match it to its download.
  if (s == nullptr || !s->ProcMsg_DownRequest(peer, f.tsIdx, f.downTag, f.preFinishTs, Msg::parse_seq(data), stamp)) {
    sendRequestAck(peer, f.tsIdx, f.downTag, ptp::kResultRefused, f.hash.data, stamp);
  }
}

void CPeerTransBase::ProcRequestExMessage(const uint8_t* data, uint32_t len, qz_sock_addr&) {
  if (len < kRequestExLen) {
    QZ_LOG_LEVEL_ERR(1, "[%s] TransBase,recv err RequestMessageEx,len:%d", shortName(), static_cast<int>(len));
    return;
  }
  if (forbid_share()) return;
  Msg::MsgRequestEx::Fields f;
  if (!Msg::MsgRequestEx::parse(data, len, f)) return;
  Peer* peer = checkedSender(data, true);
  if (peer == nullptr) return;
  uint32_t stamp = Msg::parse_ask_timeStamp(data);
  onPeerApply(peer->connectId);
  CPTPServer* s = getServer();
  // Follows the plain request's path, but also hands the server the sefo range, the send time and
  // the try index.
  if (s == nullptr || !s->ProcMsg_DownRequestEx(peer, f.tsIdx, f.downTag, Msg::parse_seq(data), f.sefoStart, f.sefoEnd,
                                                f.sendMs, stamp, f.tryIdx)) {
    sendRequestAck(peer, f.tsIdx, f.downTag, ptp::kResultRefused, f.hash.data, stamp);
  }
}

void CPeerTransBase::ProcCancelMessage(const uint8_t* data, uint32_t len, qz_sock_addr&) {
  if (len < kCancelLen) return;
  Msg::MsgCancel::Fields f;
  if (!Msg::MsgCancel::parse(data, len, f)) return;
  Peer* peer = checkedSender(data, true);
  if (peer == nullptr) return;
  // The server gets the connect id of the checked sender, not one taken separately from the
  // message, so a peer can only finish tasks under its own id.
  if (CPTPServer* s = getServer()) s->ProcMsg_TaskFinish(peer->connectId, f.tsIdx, f.downTag, f.result, f.validRt);
}

void CPeerTransBase::ProcRequestAckMessage(const uint8_t* data, uint32_t len, qz_sock_addr&) {
  if (len < kAckLen) return;
  Msg::RequestAck::Fields f;
  if (!Msg::RequestAck::parse(data, len, f)) return;
  // No repeat check: an ack goes to a single address, and this way it leaves the number stored for
  // requests and cancels alone.
  Peer* peer = checkedSender(data, false);
  // Only failures matter here; code 0 or tag 0 is ignored.
  if (peer == nullptr || f.ErrorCode == 0 || f.downTag == 0) return;
  if (CPTPClient* c = getClient()) c->notifyPeerFailed(f.ts, f.downTag, f.ErrorCode, peer->connectId);
  // Counts every failure ack that passed the checks, even when there is no client to tell.
  ++ackErrors;
}

// Returns -1 when there is no client, otherwise the client's own result.
int CPeerTransBase::proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from) {
  CPTPClient* c = getClient();
  return c != nullptr ? c->proc_msg_ptp_client(data, length, from) : -1;
}

int CPeerTransBase::proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from) {
  CPTPServer* s = getServer();
  return s != nullptr ? s->proc_msg_ptp_server(data, length, from) : -1;
}

// A peer asked for data: it counts as fresh (through the engine when there is one).
void CPeerTransBase::onPeerApply(uint64_t connectId) {
  // Just one route is taken, so with an engine present the links are not told directly from here.
  if (engine_ != nullptr) {
    engine_->onPeerApply(connectId);
  } else if (links_ != nullptr) {
    links_->onFreshPeerInf(connectId);
  }
}

// ---- sending ----

bool CPeerTransBase::sendToPeerAddrs(Peer* peer, unsigned char* msg, uint32_t len, uint32_t type) {
  ICommBase* comm = task_ != nullptr ? task_->getCommCtrl() : nullptr;
  if (comm == nullptr || msg == nullptr || len == 0) return false;
  int count = 0;
  qz_sock_addr* addrs = peer->getAddresses(count);
  if (addrs == nullptr || count == 0) return false;
  // One call covers the peer's whole address list, and the peer's kind decides the socket flag.
  // Success again means the full length came back.
  int sent = comm->sendmsg_to_adds(msg, static_cast<int>(len), addrs, count, 2, Msg::PROTOCOL_ID, type,
                                   peer->kind == Peer::kKindServer, false);
  return sent == static_cast<int>(len);
}

// The returned pointer is the task's own buffer, so the caller must not free it and should send it
// before crafting anything else. On failure the result is null and `len` is 0.
unsigned char* CPeerTransBase::buildRequestMsg(uint32_t& len, StorageObject* obj, Peer* peer, uint32_t wantFinishMs,
                                               uint32_t seq, uint32_t downTag, uint8_t flag) {
  len = 0;
  uint32_t cap = 0;
  unsigned char* buf = task_ != nullptr ? task_->getMsgSendBuf(cap) : nullptr;
  if (buf == nullptr || obj == nullptr || peer == nullptr) return nullptr;
  IDownEngine* down = task_->getDownEngine();
  uint32_t preFinished = down != nullptr ? down->getPreFinishedTsTag() : 0;
  uint32_t commPeers = links_ != nullptr ? links_->getCommPeerNums() : 0;
  // The percentage sum is divided as an integer, so 250 is sent as 2. The peer count and the
  // pre-finished tag fall back to 0 without links or a download engine.
  len = Msg::MsgRequest::craft(buf, cap, task_->getConnectId(), peer->remoteCertifyCode, seq, flag, obj->resType,
                               obj->resHash, obj->tsIdx, wantFinishMs, downTag, preFinished, sentPctSum / 100,
                               commPeers, 0, 0, task_->m_chanId, nullptr, 0, nullptr, 0);
  return len != 0 ? buf : nullptr;
}

bool CPeerTransBase::sendRequest(StorageObject* obj, Peer* peer, uint32_t wantFinishMs, uint32_t seq, uint32_t downTag,
                                 uint8_t flag) {
  if (peer == nullptr) return false;
  uint32_t len = 0;
  unsigned char* msg = buildRequestMsg(len, obj, peer, wantFinishMs, seq, downTag, flag);
  return msg != nullptr && sendToPeerAddrs(peer, msg, len, Msg::MsgRequest::TYPE);
}

// The caller supplies the sequence number here, as in sendRequest, while sendDnldEnd and
// sendRequestAck draw their own.
bool CPeerTransBase::sendRequestEx(StorageObject* obj, Peer* peer, uint32_t downTag, uint32_t seq, uint32_t taskMs,
                                   uint32_t sendMs, uint16_t maxPs, uint8_t sefoStart, uint8_t sefoEnd,
                                   uint8_t tryIdx) {
  uint32_t cap = 0;
  unsigned char* buf = task_ != nullptr ? task_->getMsgSendBuf(cap) : nullptr;
  if (buf == nullptr || obj == nullptr || peer == nullptr) return false;
  uint32_t len = Msg::MsgRequestEx::craft(buf, cap, task_->getConnectId(), peer->remoteCertifyCode, seq, obj->resType,
                                          obj->resHash, obj->tsIdx, downTag, taskMs, sendMs, maxPs, sefoStart, sefoEnd,
                                          tryIdx, peer->playIndex);
  return len != 0 && sendToPeerAddrs(peer, buf, len, Msg::MsgRequestEx::TYPE);
}

void CPeerTransBase::sendDnldEnd(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t result, uint32_t validRt) {
  uint32_t cap = 0;
  unsigned char* buf = task_ != nullptr ? task_->getMsgSendBuf(cap) : nullptr;
  if (buf == nullptr || peer == nullptr) return;
  // getPeerMsgSeq runs while the arguments are built, so the peer must be tested first, and the
  // number is spent even if no message results.
  uint32_t len = Msg::MsgCancel::craft(buf, cap, task_->getConnectId(), peer->remoteCertifyCode, getPeerMsgSeq(peer),
                                       tsIdx, downTag, result, validRt, peer->playIndex);
  if (len != 0) sendToPeerAddrs(peer, buf, len, Msg::MsgCancel::TYPE);
}

// Goes once to the address in use, with both socket flags false even for a server peer, unlike the
// messages sent through sendToPeerAddrs.
void CPeerTransBase::sendRequestAck(Peer* peer, uint32_t tsIdx, uint32_t downTag, uint32_t errorCode,
                                    const uint8_t* hash, uint32_t timeStamp) {
  uint32_t cap = 0;
  unsigned char* buf = task_ != nullptr ? task_->getMsgSendBuf(cap) : nullptr;
  ICommBase* comm = task_ != nullptr ? task_->getCommCtrl() : nullptr;
  if (buf == nullptr || comm == nullptr || peer == nullptr) return;
  qz_sock_addr* to = peer->find_valid_addrs();
  if (to == nullptr || peer->addrCount == 0) return;
  static const uint8_t kNoHash[20] = {0};
  uint32_t len =
      Msg::RequestAck::craft(buf, cap, task_->getConnectId(), peer->remoteCertifyCode, getPeerMsgSeq(peer), tsIdx,
                             downTag, errorCode, hash != nullptr ? hash : kNoHash, peer->playIndex, timeStamp);
  if (len != 0)
    comm->sendmsg_to(buf, static_cast<int>(len), &to[0], Msg::PROTOCOL_ID, Msg::RequestAck::TYPE, false, false);
}

// ---- peers and the client ----

void CPeerTransBase::notifyReadyTs(Peer* peer, uint32_t tsIdx) {
  if (CPTPClient* c = getClient()) c->addReadyPeer(peer, tsIdx);
}

// With an address given, the peer must also be known at it; with null, the connect id alone
// decides.
Peer* CPeerTransBase::getConnPeer(uint64_t connectId, const qz_sock_addr* from) {
  if (links_ == nullptr) return nullptr;
  return from != nullptr ? links_->getPeerInfEx(connectId, from) : links_->getPeerInf(connectId);
}

Peer* CPeerTransBase::getCodedConnPeer(uint64_t connectId, const qz_sock_addr& from, uint32_t cc, bool* wrongCode) {
  // Cleared here as well, because without links coded_peer_at never runs and the caller would read
  // an unset flag.
  if (wrongCode != nullptr) *wrongCode = false;
  return links_ != nullptr ? coded_peer_at(*links_, connectId, from, cc, wrongCode) : nullptr;
}

// Links, when set, own the numbering, and the peer's own counter serves only without them. The
// peer must not be null.
uint32_t CPeerTransBase::getPeerMsgSeq(Peer* peer) {
  if (links_ != nullptr) return links_->getMessageReqInf(peer->connectId, peer);
  return peer->nextMsgSeq();
}

void CPeerTransBase::onPeerDisconnect(uint64_t connectId) {
  // The client is told before the record is freed, so it can still rely on that record while
  // dropping the peer.
  if (CPTPClient* c = getClient()) c->onPeerDisconnect(connectId);
  PeerTransV* r = find_peer(connectId);
  if (r != nullptr) free_peer(r);
}

void CPeerTransBase::onSwitchStream() {
  if (CPTPServer* s = getServer()) s->onSwitchStream();
  if (CPTPClient* c = getClient()) c->onSwitchStream();
}

void CPeerTransBase::clearDownTask() {
  if (CPTPClient* c = getClient()) c->clearDownTask();
}

int CPeerTransBase::isDowning() {
  CPTPClient* c = getClient();
  return c != nullptr ? c->isDowning() : 0;
}

int CPeerTransBase::isDowningTs(uint32_t tsIdx) {
  // In CDN mode only the fetcher is asked, and a download the client may still hold is not
  // reported. stop_work and PreClose reset the mode, which turns the question back to the client.
  if (task_ != nullptr && task_->m_cdnMode != 0) return cdn.isDowningTs(tsIdx);
  CPTPClient* c = getClient();
  return c != nullptr ? c->isDowningTs(tsIdx) : 0;
}

void CPeerTransBase::notifySelfDFSData(uint32_t tsIdx, uint32_t rate) {
  if (engine_ != nullptr) engine_->updateSelfDFSData(tsIdx, rate);
}

// The pointer is passed on by reference so the helper can keep the buffer by clearing it. Without
// an engine or helper it stays set, and the buffer remains the caller's to free.
void CPeerTransBase::procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t usedMs, uint8_t resType) {
  CPeerNotifyBase* notify = engine_ != nullptr ? engine_->notify() : nullptr;
  if (notify != nullptr) notify->procIndexFromCdn(data, length, usedMs, resType);
}
