/*
 * Ties a channel's task, transport and three helpers together, mostly by forwarding calls past a
 * null check. Datagrams enter through msg_callback_p2p_manage, and proc_msg picks one helper by
 * message type; one timer drives the helpers' periodic work. Reports from the connection manager
 * come back through the owner methods and are passed across to the notify helper and the
 * coordinator. The order of use is initialize_base, start_work, then PreClose until it returns 1,
 * or close directly, and last deletion.
 */
#include "p2p/p2p_engine_base.h"

#include <algorithm>

#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer.h"
#include "p2p/peer_conn_base.h"
#include "p2p/peer_notify_base.h"
#include "p2p/peer_trans_base.h"
#include "p2p/ptp_client.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"

namespace {

// Clamps instead of wrapping: 70000 ms is reported as 65535, where a plain cast would give 4464.
uint16_t sat16(int64_t v) { return v < 0 ? 0 : v > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(v); }

}  // namespace

CP2PEngnieBase::CP2PEngnieBase() = default;

CP2PEngnieBase::~CP2PEngnieBase() {
  // The reactor holds a raw pointer to this object, so the timer has to go before the helpers its
  // tick uses.
  if (m_timerOn && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  delete m_conn;
  // Cleared at once, so a call forwarded here while the later helpers are being deleted finds null
  // and is dropped. The coordinator was given this manager as its peer links and is deleted after
  // it, so its destructor must not use them.
  m_conn = nullptr;
  delete m_notify;
  m_notify = nullptr;
  delete m_trans;
  m_trans = nullptr;
}

const char* CP2PEngnieBase::shortName() const { return m_task != nullptr ? m_task->m_shortName : ""; }

// Milliseconds since the task was created. Without a task the start equals now and the result is
// 0, as it is when the clock reads earlier than the start; the unsigned subtraction would
// otherwise wrap. The cap is reached after about 24 days.
int32_t CP2PEngnieBase::sinceStart() const {
  uint64_t now = qz_clock();
  uint64_t start = m_task != nullptr ? m_task->m_created : now;
  uint64_t ms = now > start ? now - start : 0;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(ms);
}

IPeerLinks* CP2PEngnieBase::peerLinks() const { return m_conn; }

// The ranges do not overlap, so the order of the tests does not matter, but they leave gaps: 4063
// goes to the connection manager, 4085 to the notify helper, 4045 to the coordinator, while 4025
// and 4110 match nothing and are dropped by proc_msg.
CP2PEngnieBase::Target CP2PEngnieBase::dispatchTarget(uint32_t type) {
  if (type >= 4060 && type <= 4080) return kToConn;
  if (type >= 4000 && type <= 4019) return kToConn;
  if (type >= 4030 && type <= 4039) return kToNotify;
  if (type >= 4081 && type <= 4100) return kToNotify;
  if (type >= 4160 && type <= 4180) return kToNotify;
  if (type >= 4040 && type <= 4049) return kToTrans;
  return kToNone;
}

int CP2PEngnieBase::initialize_base(qz_select_reactor* reactor, IChanTask* task) {
  set_reactor(reactor);
  m_task = task;
  m_conn = createPeerConnHelper();
  m_notify = createPeerNotifyHelper();
  m_trans = createPeerTransHelper();
  // A missing helper counts as a failed one. The result is tested only after all three have had
  // their turn, so a failure in one does not keep the others from being initialised.
  int a = m_conn != nullptr ? m_conn->initialize_base(reactor, task, this) : 1;
  int b = m_notify != nullptr ? m_notify->initialize_base(reactor, task, this) : 1;
  // The coordinator gets its peer links before its own initialisation, so that step can already
  // rely on them.
  if (m_trans != nullptr) m_trans->setPeerLinks(m_conn);
  int c = m_trans != nullptr ? m_trans->initialize_base(reactor, task, this) : 1;
  if (a != 0 || b != 0 || c != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] QelEngine,base initialize_base!", shortName());
    return 1;
  }
  // In VOD work mode, or on a shared transport, the datagrams arrive on the engine's own path.
  if (!m_ownDatagramPath && zik_get_work_mod() != 2) {
    ICommBase* comm = task != nullptr ? task->getCommCtrl() : nullptr;
    if (comm == nullptr) {
      QZ_LOG_LEVEL_FATERR(0, "[%s] QelEngine,base register handler, comm is null!", shortName());
      return 2;
    }
    // The engine itself is the context that the static callback casts back, so the pointer has to
    // be registered as exactly this type.
    if (comm->register_handle(CP2PMsgHeader::PROTOCOL_ID, msg_callback_p2p_manage, this) != 0) {
      QZ_LOG_LEVEL_FATERR(0, "[%s] QelEngine,base register handler!", shortName());
      return 2;
    }
  }
  // schedule_timer reports failure with 0, unlike the initialisers and register_handle, where 0 is
  // success.
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTickMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] QelEngine,registor timer!", shortName());
    return 3;
  }
  m_timerOn = true;
  return 0;
}

// Reopens the engine for datagrams and calls but does not arm the timer: only initialize_base does
// that, so a start after close() brings no ticks back.
void CP2PEngnieBase::start_work() {
  m_closed = 0;
  if (m_conn != nullptr) m_conn->start_work();
  if (m_notify != nullptr) m_notify->start_work();
  if (m_trans != nullptr) m_trans->start_work();
}

void CP2PEngnieBase::close() {
  if (m_closed != 0) return;
  if (m_conn != nullptr) m_conn->stop_work();
  if (m_trans != nullptr) m_trans->stop_work();
  if (m_notify != nullptr) m_notify->stop_work();
  // Set after the helpers have stopped, so a call that reaches the engine while they stop still
  // sees it as open. From here on ticks, datagrams and new downloads are turned away.
  m_closed = 1;
  if (m_timerOn && reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
  m_timerOn = false;
}

// A first result of 0 leaves the engine open with its timer running, so the coordinator can finish
// what is in flight, and the caller asks again later. The helpers' PreClose and stop_work can
// therefore run more than once, close() repeating the notify helper's stop.
int CP2PEngnieBase::PreClose() {
  if (m_closed != 0) return 1;
  if (m_conn != nullptr) m_conn->PreClose();
  if (m_notify != nullptr) m_notify->stop_work();
  if (m_trans == nullptr || m_trans->PreClose() == 1) {
    close();
    return 1;
  }
  return 0;
}

int CP2PEngnieBase::handle_timeout(void*) {
  if (m_closed != 0) return -1;
  // Three separate timeouts divide the 100 ms tick: the metric calls come every 10 s, the
  // connection manager and the notify helper once a second. The coordinator has no divider and is
  // called on each tick, so it sees the same second about ten times.
  if (m_metricTimeout.timeout(kMetricMs)) {
    if (m_notify != nullptr) m_notify->onMetricTimer();
    if (m_trans != nullptr) m_trans->onMetricTimer();
  }
  uint32_t sec = static_cast<uint32_t>(qz_time_sec());
  if (m_conn != nullptr && m_connTimeout.timeout(kSecondMs)) m_conn->onTimer(sec);
  if (m_notify != nullptr && m_notifyTimeout.timeout(kSecondMs)) m_notify->onTimer(sec);
  if (m_trans != nullptr) m_trans->onTimer(sec);
  return 0;
}

// ---- datagrams ----

int CP2PEngnieBase::msg_callback_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, void* context) {
  auto* self = static_cast<CP2PEngnieBase*>(context);
  if (self == nullptr || self->m_closed != 0) return -1;
  self->proc_msg(data, length, from);
  return 0;
}

void CP2PEngnieBase::proc_msg(unsigned char* data, int length, qz_sock_addr& from) {
  // The cast keeps the comparison signed; against the unsigned constant a negative length would
  // turn into a huge one and pass. A whole header is needed because the version and type are read
  // next without a length check.
  if (data == nullptr || length < static_cast<int>(kHeaderLen)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelEngine,recv errmsg,len:%d!", shortName(), length);
    return;
  }
  if (!CP2PMsgHeader::accept_version(CP2PMsgHeader::parse_protoVer(data))) return;
  switch (dispatchTarget(CP2PMsgHeader::parse_msgType(data))) {
    case kToConn:
      if (m_conn != nullptr) m_conn->proc_msg(data, static_cast<uint32_t>(length), from);
      break;
    case kToNotify:
      if (m_notify != nullptr) m_notify->proc_msg(data, length, from);
      break;
    case kToTrans:
      if (m_trans != nullptr) m_trans->proc_msg(data, length, from);
      break;
    case kToNone:
      break;
  }
}

// ---- IP2PEngine ----

int CP2PEngnieBase::selectPeer(uint32_t tsIdx, uint32_t resType, unsigned char* resHash, Peer** peers,
                               unsigned int* kind, uint32_t& waitMs, uint32_t flags) {
  // Cleared before the early return, so the caller never reads a stale kind next to a result of 0;
  // waitMs is left as it was in that case.
  if (kind != nullptr) *kind = 0;
  if (m_closed != 0 || m_notify == nullptr) return 0;
  CPTPClient* client = m_trans != nullptr ? m_trans->getClient() : nullptr;
  // A null list asks only for the number of running piece downloads, which the notify helper gets
  // as input to its choice.
  uint32_t running = client != nullptr ? client->getDownTsList(nullptr, 0) : 0;
  return static_cast<int>(m_notify->selectPeer(tsIdx, resType, peers, kind, waitMs, resHash, running, flags));
}

int CP2PEngnieBase::startDownloadFile(StorageObject* obj, Peer** peers, uint32_t, uint32_t waitMs, uint32_t multiplier,
                                      uint32_t kind) {
  // Only the first peer is required, so an empty selection starts nothing and returns 0. The tag
  // is ignored, and kind is cut to its low byte, so 0x102 arrives as 2.
  if (m_closed != 0 || obj == nullptr || peers == nullptr || peers[0] == nullptr || m_trans == nullptr) return 0;
  return m_trans->startDownloadFile(obj, peers, waitMs, multiplier, static_cast<uint8_t>(kind & 0xFF));
}

void CP2PEngnieBase::notify_peers(vs_vector& peers, uint32_t count, uint32_t extra) {
  if (m_conn != nullptr) m_conn->notify_peers(peers, count, extra);
}

void CP2PEngnieBase::notify_SDPRequest(uint64_t peerId, qz_sock_addr* addrs, uint32_t count, uint32_t remoteCC,
                                       const char* account, uint32_t playIndex) {
  if (m_conn != nullptr) m_conn->notify_SDPRequest(peerId, addrs, count, remoteCC, account, playIndex);
}

int CP2PEngnieBase::getDownNums(unsigned int* nums, unsigned char max) {
  if (m_trans == nullptr) return 0;
  if (m_task != nullptr && m_task->m_cdnMode != 0) return static_cast<int>(m_trans->getHttpTaskNum(nums, max));
  CPTPClient* client = m_trans->getClient();
  return client != nullptr ? static_cast<int>(client->getDownTsList(nums, max)) : 0;
}

uint16_t CP2PEngnieBase::getCommPeerNums() { return m_conn != nullptr ? m_conn->getCommPeerNums() : 0; }

void CP2PEngnieBase::getChanMetric(CChanMetric& metric) {
  metric.firstM3u8Ms = sat16(m_firstHaveMs);
  metric.firstConnMs = sat16(m_firstConnectMs);
  if (m_conn != nullptr) m_conn->getChanMetric(metric);
  if (m_trans != nullptr) m_trans->getChanMetric(metric);
  if (m_notify != nullptr) {
    m_notify->getChanMetric(metric);
    // Written after the notify helper has filled the metric, so its stream status is what remains.
    // The live block is optional and is skipped when null.
    if (metric.liveBlock != nullptr) metric.liveBlock->streamStatus = m_notify->streamStatus();
  }
}

void CP2PEngnieBase::onDownEngineFailed() {
  if (m_conn != nullptr) m_conn->makeSureQelOnline();
}

void CP2PEngnieBase::updateSelfDFSData(uint32_t segment, uint32_t rate) {
  if (m_notify != nullptr) m_notify->updateSelfDFSData(segment, rate);
}

void CP2PEngnieBase::onExternIPChange(qz_sock_addr& addr) {
  if (m_conn != nullptr) m_conn->onExternIPChange(addr);
}

void CP2PEngnieBase::onUpdateLocalIP() {
  if (m_conn != nullptr) m_conn->onUpdateLocalIP();
}

bool CP2PEngnieBase::notify_chan_buffering(int count, int ms) {
  bool same = false;
  // The result comes from the connection manager alone, which gets the count cut to 16 bits; the
  // notify helper gets both values whole.
  if (m_conn != nullptr) same = m_conn->setBuffering(static_cast<uint16_t>(count), static_cast<uint32_t>(ms));
  if (m_notify != nullptr) m_notify->notify_buffering(count, ms);
  return same;
}

uint8_t CP2PEngnieBase::ProcSwitchStream(bool force, uint32_t streamId) {
  if (force) {
    if (m_conn != nullptr) m_conn->makeSureQelOnline();
    return 0;
  }
  // The task decides first. The helpers are told only when it returns non-zero, so a refused
  // switch leaves their state for the current stream untouched.
  int r = m_task != nullptr ? m_task->ProcSwitchStream(streamId) : 0;
  if (r != 0) {
    if (m_notify != nullptr) m_notify->onSwitchStream();
    if (m_trans != nullptr) m_trans->onSwitchStream();
  }
  return static_cast<uint8_t>(r);
}

void CP2PEngnieBase::onPeerHave(Peer* peer) {
  // Zero means not yet measured, so a notice within the first millisecond is stored as 1;
  // otherwise the next one would overwrite it. Later notices leave the figure alone but still
  // refresh the peer.
  if (m_firstHaveMs == 0) m_firstHaveMs = std::max<int32_t>(1, sinceStart());
  if (m_conn != nullptr && peer != nullptr) m_conn->onFreshPeerInf(peer->connectId);
}

void CP2PEngnieBase::onPeerApply(uint64_t connectId) {
  if (m_conn != nullptr) m_conn->onFreshPeerInf(connectId);
}

void CP2PEngnieBase::metricTimer() {
  if (m_notify != nullptr) m_notify->metricTimer();
  if (m_trans != nullptr) m_trans->metricTimer();
}

// ---- IPeerConnOwner ----

int CP2PEngnieBase::onCreate(Peer* peer) { return m_notify != nullptr ? m_notify->onCreate(peer) : 0; }

void CP2PEngnieBase::onConnect(Peer* peer) {
  if (m_firstConnectMs == 0) m_firstConnectMs = std::max<int32_t>(1, sinceStart());
  if (m_notify != nullptr) m_notify->onConnect(peer);
}

// Both helpers may know the peer, so both are told. They get the id and not a Peer pointer, so
// neither needs the record to exist still.
void CP2PEngnieBase::onDisconnect(uint64_t connectId) {
  if (m_notify != nullptr) m_notify->onDisconnect(connectId);
  if (m_trans != nullptr) m_trans->onPeerDisconnect(connectId);
}

void CP2PEngnieBase::onPeerActived(Peer* peer) {
  if (m_notify != nullptr) m_notify->onPeerActived(peer);
}

uint32_t CP2PEngnieBase::getQelMs() { return m_trans != nullptr ? m_trans->getDFSData() : 0; }

uint16_t CP2PEngnieBase::getSendMetricOneMin(uint16_t& sendTimes) {
  sendTimes = 0;
  return m_trans != nullptr ? m_trans->getSendMetricOneMin(sendTimes) : 0;
}

uint32_t CP2PEngnieBase::getQosOneMin(uint8_t& flag, uint32_t& value) {
  // Cleared first so that both outputs are defined when there is no coordinator.
  flag = 0;
  value = 0;
  return m_trans != nullptr ? m_trans->getQosOneMin(flag, value) : 0;
}

uint32_t CP2PEngnieBase::genTransQelLog(char* buf, uint32_t len) {
  return m_trans != nullptr ? m_trans->genQelLog(buf, len) : 0;
}

uint32_t CP2PEngnieBase::genNotifyQelLog(char* buf, uint32_t len) {
  return m_notify != nullptr ? m_notify->genQelLog(buf, len) : 0;
}

uint32_t CP2PEngnieBase::getTransRecords(PeerConnTransRecord* out, uint32_t max) {
  if (m_trans == nullptr || out == nullptr) return 0;
  uint32_t n = 0;
  // The highest index holds the newest segment, so the walk goes downwards. Slots with tsIdx 0 are
  // empty and take no room in the output: with max 2 and the newest slot empty, the next two
  // filled ones are returned.
  for (int i = CPeerTransBase::kHistory - 1; i >= 0 && n < max; --i) {
    const TransHistory& h = m_trans->history[i];
    if (h.tsIdx == 0) continue;
    // The record is filled by position: a and b take startMinSec and kind, then the CS, P and MS
    // pairs follow. A change in its field order would silently swap figures in the diagnostic
    // text.
    out[n++] = PeerConnTransRecord{h.tsIdx,      h.startMinSec, h.kind,   h.commonUsed, h.upRequests,
                                   h.pieceCount, h.newPieces,   h.waitMs, h.usedMs};
  }
  return n;
}

uint32_t CP2PEngnieBase::getStreamStatus() { return m_notify != nullptr ? m_notify->streamStatus() : 0; }

void CP2PEngnieBase::setStreamStatus(uint32_t status) {
  if (m_notify != nullptr) m_notify->setStreamStatus(status);
}
