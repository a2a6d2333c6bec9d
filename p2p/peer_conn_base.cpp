// CPeerConnBase: state, life cycle, the timer pass, dispatch, lookups and the
// process-wide settings.
#include "p2p/peer_conn_base.h"

#include <cstring>
#include <new>

#include "engine/client_context.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_tracker.h"
#include "engine/setting_table.h"
#include "p2p/p2p_msg_header.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/string_utils.h"

// These defaults match what reset_p2pconnect_param() restores for a work mode other than 2. They
// are atomics because the settings are shared by the whole process.
std::atomic<uint32_t> CPeerConnBase::s_maxPeers{10};
std::atomic<uint32_t> CPeerConnBase::s_enoughPeers{5};
std::atomic<uint8_t> CPeerConnBase::s_refuseNew{0};
std::atomic<uint32_t> CPeerConnBase::s_serverCC{0};

namespace {

// Scheduling and cancelling must pass the same name, so both take it from here.
constexpr const char* kTimerName = "PeerConnBase";

// The setting call's "pcon" reaches the peer limits.
struct Registration {
  Registration() { install_setting_setter("pcon", CPeerConnBase::set_p2pconnect_param); }
};
// Its constructor runs during static initialisation, so the "pcon" setter is installed without a
// call from elsewhere.
const Registration g_registration;

}  // namespace

CPeerConnBase::CPeerConnBase()
    : m_all{&m_newPeers,       &m_helloPeers,     &m_toConnectPeers, &m_connectingPeers,
            &m_connectedPeers, &m_activeOutPeers, &m_helloRspPeers} {
  // The result may be null; setBuffering() tests the buffer before it writes.
  m_logBuf = static_cast<char*>(QZ_ZALLOC(kLogBuffer));
}

// The timer is cancelled before anything is freed, so no pass can start on emptied lists. No quit
// messages are sent here; that happens only in stop_work().
CPeerConnBase::~CPeerConnBase() {
  if (m_timerOn && reactor()) reactor()->cancel_timer(this, kTimerName);
  cleanEvn();
  m_engine = nullptr;
  m_task = nullptr;
  free_ex(m_logBuf);
  m_logBuf = nullptr;
}

// ---- base behaviour of the kinds' slots ----

bool CPeerConnBase::checkNewPeer(uint64_t, uint32_t maxPeers) {
  if (!m_task || m_task->m_cdnMode || commonForbidden()) return false;
  // The maximum bounds connected plus connecting links: a new one needs room below it.
  return connectedAndConnecting() < maxPeers;
}

void CPeerConnBase::onMetricTimer() {}
void CPeerConnBase::sendNetStorageInfo(Peer*) {}
void CPeerConnBase::ProcMeidaFileInfoResponseMsg(const uint8_t*, uint32_t, qz_sock_addr&) {}
bool CPeerConnBase::disconnShareLessPeer(uint32_t) { return false; }
void CPeerConnBase::requestIndexContent(const uint8_t*, uint32_t, const uint8_t*, uint32_t, const uint8_t*,
                                        uint32_t) {}
bool CPeerConnBase::isConnectedPeerEnough(uint64_t) {
  // Only connected links count, not connecting ones. With the default of 5, the fifth connected
  // peer makes this true.
  return m_connectedPeers.count >= static_cast<int32_t>(s_enoughPeers.load());
}
bool CPeerConnBase::needWaitNetStorageInfoRsp() { return false; }

// ---- life cycle ----

int CPeerConnBase::initialize_base(qz_select_reactor* r, IChanTask* task, IPeerConnOwner* engine) {
  // The task is stored before the timer is scheduled because the failure log needs chanName(). On
  // failure m_timerOn is not set here, so there is nothing to cancel later.
  m_engine = engine;
  m_task = task;
  set_reactor(r);
  if (!r || r->schedule_timer(this, kTimerName, kTickMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] PeerConnBase registor timer!", chanName());
    return -1;
  }
  m_timerOn = true;
  qz_singleton<CClientContext>::instance();
  m_seederTimer.start = 1;
  m_pruneTimer.start = 1;
  return 0;
}

// Until this runs, proc_msg() drops its input, and a timer pass would clear m_timerOn and return
// -1. It therefore has to come after initialize_base() and before the first tick.
void CPeerConnBase::start_work() {
  m_closeState = WORKING;
  m_qelEnabled = (m_task && m_task->m_attribute) ? 1 : 0;
}

// Returns false only when it moves from WORKING to CLOSING with links still connected; stop_work()
// is then left to the caller. A repeated call returns true because the state is no longer WORKING,
// not because the links are gone.
bool CPeerConnBase::PreClose() {
  if (m_closeState != WORKING) return true;
  m_closeState = CLOSING;
  if (m_connectedPeers.count > 0) return false;
  stop_work();
  return true;
}

void CPeerConnBase::stop_work() {
  if (m_closeState == STOPPED) return;
  m_closeState = STOPPED;
  // Quit messages go out before cleanEvn() frees the links. sendQuitMsg() must leave the link in
  // the list, since the loop steps on from it.
  for (PeerConnect* l = m_connectedPeers.front(); l; l = m_connectedPeers.next(l)) {
    if (l->peer && l->peer->find_valid_addrs()) sendQuitMsg(l);
  }
  cleanEvn();
  if (m_timerOn && reactor()) reactor()->cancel_timer(this, kTimerName);
  m_timerOn = false;
}

// Frees links without reporting them through onBreakConnect(), unlike dropLink(). Each link leaves
// its list before it is freed.
void CPeerConnBase::cleanEvn() {
  for (PeerList* l : allLists()) {
    while (PeerConnect* n = l->pop_front()) free_peer_mem(n);
    l->count = 0;
  }
  free_list_seeders();
}

void CPeerConnBase::onTimer(uint32_t) { ++m_runSec; }

// ---- reports ----

void CPeerConnBase::onCreate(Peer* peer) {
  if (m_engine && peer) m_engine->onCreate(peer);
}

void CPeerConnBase::onConnected(Peer* peer, uint32_t) {
  if (m_engine && peer) m_engine->onConnect(peer);
}

void CPeerConnBase::onBreakConnect(uint64_t connectId, bool) {
  if (m_engine) m_engine->onDisconnect(connectId);
}

bool CPeerConnBase::onQuickConnectRsp(Peer* peer) {
  // canUse() looks at this flag only for TCP seeders; for other kinds setting it changes nothing
  // there.
  if (peer) peer->usable = 1;
  return true;
}

// ---- the timer pass ----

int CPeerConnBase::handle_timeout(void*) {
  // The timer ends with this -1, so m_timerOn is cleared to keep stop_work() and the destructor
  // from cancelling it again.
  if (m_closeState != WORKING) {
    m_timerOn = false;
    return -1;
  }
  if (m_task && m_task->isAllTasksFreed()) return 0;
  // Zeroed before the steps, because the seeder check below must see only what this pass has
  // added.
  m_qelLinksPass = 0;
  uint64_t now = qz_clock();
  tryCheckActive(now);
  // While the task is inactive no new links are sought, but existing ones are still checked,
  // answered and timed out, and QoS goes out.
  if (running()) {
    tryCheckConnect(now);
    trySendConnect(now);
    tryCheckHello(now);
    trySendHello(now);
    tryApplyPeers(now);
  }
  tryHelloResponse(now);
  notifyActiveTimeout(now);
  // A random seeder is started only when this pass left the counter at 0 and the pick interval has
  // run out. The timer is rearmed first, so the next attempt waits a full interval whatever
  // startRandSeeder() does.
  if (running() && m_qelEnabled && m_qelLinksPass == 0 &&
      now >= static_cast<uint64_t>(m_seederTimer.start) + kSeederPickMs) {
    m_seederTimer.rearm(kSeederPickMs, static_cast<int64_t>(now));
    startRandSeeder(false);
  }
  if (now >= static_cast<uint64_t>(m_qosTimer.start) + kQosMs) {
    m_qosTimer.rearm(kQosMs, static_cast<int64_t>(now));
    sendQoS();
  }
  return 0;
}

// ---- dispatch ----

void CPeerConnBase::proc_msg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  if (m_closeState != WORKING) return;
  CP2PMsgHeader::Header h;
  if (!data || !CP2PMsgHeader::parse_header(data, len, h)) return;
  // The types in this first switch are handled before the token check; the remaining ones must
  // pass it.
  switch (h.msgType) {
    case CP2PMsgHeader::ResponseQuickConnect::TYPE:
      ProcQuickConnectResponseMsg(data, len, from);
      return;
    case CP2PMsgHeader::MsgMediaCtrl::TYPE:
      ProcMediaCtrlMsg(data, len, from);
      return;
    case CP2PMsgHeader::ResponseActive::TYPE:
      ProcActiveResponseMsg(data, len, from);
      return;
    case CP2PMsgHeader::ResponseMeidaFileInfo::TYPE:
      // A server peer's answer, taken only from the linked server with its code: a channel
      // that fell back to its default server for want of a tracker answer waits for it,
      // and that tracker may never have given a token.
      ProcMeidaFileInfoResponseMsg(data, len, from);
      return;
    default:
      break;
  }
  // The tracker's yes is latched: once m_tokenSeen is 1 the tracker is not asked again. Until then
  // each such message asks anew and is dropped on a no or without a tracker.
  if (!m_tokenSeen) {
    ITracker* t = tracker();
    if (!t) return;
    m_tokenSeen = t->isValidPeer() ? 1 : 0;
    if (!m_tokenSeen) return;
  }
  switch (h.msgType) {
    case CP2PMsgHeader::MsgHello::TYPE:
      ProcHelloMsg(data, len, from);
      break;
    case CP2PMsgHeader::ResponseHello::TYPE:
      ProcHelloResponseMsg(data, len, from);
      break;
    case CP2PMsgHeader::MsgConnect::TYPE:
      ProcConnectMsg(data, len, from);
      break;
    case CP2PMsgHeader::ResponseConnect::TYPE:
      ProcConnectReponseMsg(data, len, from);
      break;
    case CP2PMsgHeader::MsgChangeIP::TYPE:
      ProcChangeIPMsg(data, len, from);
      break;
    case CP2PMsgHeader::MsgKeepAlive::TYPE:
      ProcActiveMsg(data, len, from);
      break;
    case CP2PMsgHeader::MsgQuit::TYPE:
      ProcQuitMsg(data, len, from);
      break;
    case CP2PMsgHeader::CMsgPeerActive::TYPE_REQ:
      ProcPeerActiveMsg(data, len, from);
      break;
    case CP2PMsgHeader::CMsgPeerActive::TYPE_RSP:
      ProcPeerActiveReponseMsg(data, len, from);
      break;
    default:
      break;
  }
}

// ---- lookups ----

PeerConnect* CPeerConnBase::find_peer(uint64_t connectId, PeerList** outList, PeerLists lists) {
  // Lists are searched in the order given and the first match wins. outList is written only on a
  // hit, so a caller must not rely on it after null.
  for (PeerList* list : lists) {
    for (PeerConnect* l = list->front(); l; l = list->next(l)) {
      if (l->peer && l->peer->connectId == connectId) {
        if (outList) *outList = list;
        return l;
      }
    }
  }
  return nullptr;
}

PeerConnect* CPeerConnBase::find_peer(const qz_sock_addr& addr, PeerList** outList,
                                      PeerLists lists) {
  for (PeerList* list : lists) {
    for (PeerConnect* l = list->front(); l; l = list->next(l)) {
      qz_sock_addr* a = l->peer ? l->peer->find_valid_addrs() : nullptr;
      // Only the first address is compared, even for a server peer with many; find_peer_byhosts()
      // looks at the rest. The count test matters because a record without addresses still has one
      // zeroed slot.
      if (a && l->peer->addrCount > 0 && qz_same_addr(a[0], addr)) {
        if (outList) *outList = list;
        return l;
      }
    }
  }
  return nullptr;
}

PeerConnect* CPeerConnBase::find_peer_by_type(uint8_t kind, PeerList** outList,
                                              PeerLists lists) {
  for (PeerList* list : lists) {
    for (PeerConnect* l = list->front(); l; l = list->next(l)) {
      // The address check comes along with the kind, so a link whose address pointers disagree is
      // passed over.
      if (l->peer && l->peer->find_valid_addrs() && l->peer->kind == kind) {
        if (outList) *outList = list;
        return l;
      }
    }
  }
  return nullptr;
}

PeerConnect* CPeerConnBase::find_peer_byhosts(const qz_sock_addr* addrs, int count, PeerList** outList,
                                              PeerLists lists) {
  if (!addrs || count <= 0) return nullptr;
  for (PeerList* list : lists) {
    for (PeerConnect* l = list->front(); l; l = list->next(l)) {
      int n = 0;
      // getAddresses() sets how much is compared: one address for most kinds, up to 100 for a
      // server peer. One common address between the two sets is enough.
      qz_sock_addr* a = l->peer ? l->peer->getAddresses(n) : nullptr;
      for (int i = 0; a && i < n; ++i) {
        for (int k = 0; k < count; ++k) {
          if (qz_same_addr(a[i], addrs[k])) {
            if (outList) *outList = list;
            return l;
          }
        }
      }
    }
  }
  return nullptr;
}

Peer* CPeerConnBase::getPeerInf(uint64_t connectId) {
  // Links in the hello and new lists are not found here.
  PeerConnect* l = find_peer(connectId, nullptr, {&m_connectedPeers, &m_connectingPeers});
  return l ? l->peer : nullptr;
}

Peer* CPeerConnBase::getPeerInfEx(uint64_t connectId, const qz_sock_addr* from) {
  PeerList* list = nullptr;
  // find_peer() matches through link->peer, so a link it returns has a peer and needs no null
  // test. list records where it was found, which the move at the end depends on.
  PeerConnect* l = find_peer(connectId, &list, {&m_connectedPeers, &m_connectingPeers});
  if (!l) {
    // An unknown id may be the first message from a server whose real id is not yet known. Without
    // a sender address that cannot be decided, so null is returned.
    PeerConnect* ph = find_peer(Peer::kServerPlaceholderId, &list, {&m_connectedPeers, &m_connectingPeers});
    if (!ph || !from) return nullptr;
    int n = 0;
    qz_sock_addr* a = ph->peer->getAddresses(n);
    bool own = false;
    for (int i = 0; a && i < n && !own; ++i) own = qz_same_addr(a[i], *from);
    // The placeholder takes an id only from one of its server's addresses.
    if (!own || !find_seeder(from, 1)) return nullptr;
    // From now on lookups by the real id find this link, and the placeholder id no longer does.
    ph->peer->connectId = connectId;
    QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,modify seeder cid", chanName());
    return ph->peer;
  }
  Peer* p = l->peer;
  // A null from skips the address check for an id that is already known. Otherwise the sender must
  // use one of the peer's own addresses.
  if (from) {
    int n = 0;
    qz_sock_addr* a = p->getAddresses(n);
    bool own = false;
    for (int i = 0; a && i < n && !own; ++i) own = qz_same_addr(a[i], *from);
    if (!own) return nullptr;
  }
  // A matching message from a common peer counts as proof of the link, so it moves to the
  // connected list. Server peers and TCP seeders stay in connecting. The link is only relinked, so
  // p stays valid.
  if (list == &m_connectingPeers && p->kind == Peer::kKindCommon) {
    m_connectingPeers.erase(l);
    m_connectedPeers.push_back(l);
    QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,force to move peer to connected from connecting:", chanName());
  }
  return p;
}

uint32_t CPeerConnBase::getMessageReqInf(uint64_t connectId, Peer* peer) {
  if (!peer) {
    PeerConnect* l = find_peer(connectId, nullptr, allLists());
    peer = l ? l->peer : nullptr;
  }
  // Each call uses up a number: with msgSeq at 41 it returns 42 and stores it. 0 means no peer was
  // found.
  return peer ? peer->nextMsgSeq() : 0;
}

void CPeerConnBase::onFreshPeerInf(uint64_t connectId) {
  PeerConnect* l = find_peer(connectId, nullptr, {&m_connectedPeers});
  if (l) l->stateStamp = qz_clock();
}

// Frees the link when it is unusable, so it must already be out of its list and must not be used
// after a false return.
bool CPeerConnBase::check_peer_mem(PeerConnect*& link, const char* where, uint64_t connectId) {
  if (link && link->peer && link->peer->find_valid_addrs()) return true;
  QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,has exception(null object) in %s!(%s)", chanName(), where,
                   StringUtils::ul64tostr_unsafe(connectId, 16));
  free_peer_mem(link);
  return false;
}

bool CPeerConnBase::dropInvalid(PeerList& list, PeerConnect*& link, const char* where) {
  if (link->peer && link->peer->find_valid_addrs()) return false;
  // The id is saved and the link erased before check_peer_mem(), which repeats the same test, logs
  // and frees. A true result means the link is gone, so a caller walking the list must have
  // fetched the next one already.
  uint64_t id = link->peer ? link->peer->connectId : 0;
  list.erase(link);
  check_peer_mem(link, where, id);
  return true;
}

// Finds the connected link behind a message and checks its certify code. Each log text may be null
// to keep that case silent; otherwise it is a format taking the channel name and one more string.
PeerConnect* CPeerConnBase::connectedSender(uint64_t connectId, uint32_t cc, const char* where,
                                            const SenderLogs& logs) {
  const char* ch = chanName();
  PeerConnect* link = find_peer(connectId, nullptr, {&m_connectedPeers});
  if (!link) {
    if (logs.missing) QZ_LOG_LEVEL_ERR(1, logs.missing, ch, StringUtils::ul64tostr_unsafe(connectId, 16));
    return nullptr;
  }
  if (!link->peer || !link->peer->find_valid_addrs()) {
    // Logged before dropInvalid(), which frees the link.
    if (logs.invalid) QZ_LOG_LEVEL_ERR(1, logs.invalid, ch, StringUtils::ul64tostr_unsafe(connectId, 16));
    dropInvalid(m_connectedPeers, link, where);
    return nullptr;
  }
  // A wrong code only rejects the message. The link stays, so a stray packet with a known id
  // cannot break it.
  if (cc != link->peer->ownCertifyCode) {
    if (logs.badCode)
      QZ_LOG_LEVEL_ERR(1, logs.badCode, ch, link->peer->getAccountIdForLog());
    return nullptr;
  }
  return link;
}

void CPeerConnBase::free_peer_mem(PeerConnect*& link) { PeerConnect::release(link); }
void CPeerConnBase::free_seeder_mem(SeederExt*& seeder) { SeederExt::release(seeder); }

// The link leaves the list before the report, so a lookup in that list from the callback no longer
// finds it. The id is read before the peer is freed.
void CPeerConnBase::dropLink(PeerList& list, PeerConnect*& link) {
  list.erase(link);
  if (link->peer) onBreakConnect(link->peer->connectId, false);
  free_peer_mem(link);
}

PeerConnect* CPeerConnBase::newLink(uint64_t connectId, const qz_sock_addr* addrs, uint16_t count, uint8_t kind,
                                    const char* account, uint32_t accountLen) {
  // The non-throwing new reports lack of memory as null, which is passed on to the caller. The
  // finished link belongs to no list yet.
  Peer* p = new (std::nothrow) Peer(connectId, addrs, count, kind, account, accountLen);
  if (!p) return nullptr;
  PeerConnect* link = PeerConnect::create(p);
  if (link) link->next = link->prev = nullptr;
  return link;
}

// ---- plumbing ----

bool CPeerConnBase::due(uint64_t& stamp, uint64_t now, uint64_t period) {
  // period must not be 0, since it is a divisor below.
  if (now < stamp + period) return false;
  // The stamp moves to the last whole period, not to now, so the rhythm does not drift. With stamp
  // 1000, period 300 and now 1950 it becomes 1900, and the next time is 2200. Missed periods give
  // one true, not several.
  stamp = now - ((now - stamp) % period);
  return true;
}

void CPeerConnBase::setAddr0(Peer* peer, const qz_sock_addr& addr) {
  qz_sock_addr* a = peer ? peer->find_valid_addrs() : nullptr;
  if (!a) return;
  // Slot 0 exists even in a record without addresses, because the constructor allocates at least
  // one. The count is raised to 1 below so that getAddresses() will offer it.
  a[0] = addr;
  a[0].family = 2;
  if (peer->addrCount == 0) peer->addrCount = 1;
}

bool CPeerConnBase::hasAddr(Peer* peer, const qz_sock_addr& addr) {
  int n = 0;
  // For a peer that is not a server only the first address is compared.
  qz_sock_addr* a = peer ? peer->getAddresses(n) : nullptr;
  for (int i = 0; a && i < n; ++i)
    if (qz_same_addr(a[i], addr)) return true;
  return false;
}

ICommBase* CPeerConnBase::comm() { return m_task ? m_task->getCommCtrl() : nullptr; }
ITracker* CPeerConnBase::tracker() { return m_task ? m_task->getTrackerCtrl() : nullptr; }
const char* CPeerConnBase::chanName() { return m_task ? m_task->m_shortName : ""; }
uint64_t CPeerConnBase::ownConnectId() { return m_task ? m_task->getConnectId() : 0; }
bool CPeerConnBase::running() { return m_task && m_task->m_active.load() != 0; }
bool CPeerConnBase::commonForbidden() { return qz_singleton<CClientContext>::instance()->forbidConnectCommonPeer(); }

unsigned char* CPeerConnBase::sendBuf(uint32_t& cap) {
  // Cleared first, so without a task the caller sees capacity 0 along with the null buffer.
  cap = 0;
  return m_task ? m_task->getMsgSendBuf(cap) : nullptr;
}

bool CPeerConnBase::sendOnce(const uint8_t* msg, uint32_t len, uint32_t type, const qz_sock_addr& to, bool qel) {
  ICommBase* c = comm();
  if (!c || !msg || len == 0) return false;
  // The send call takes a non-const address pointer, so it gets a copy and the caller's address
  // stays as it was. Only a send of the full length counts as success.
  qz_sock_addr dst = to;
  return c->sendmsg_to(msg, static_cast<int>(len), &dst, CP2PMsgHeader::PROTOCOL_ID, type, qel, false) ==
         static_cast<int>(len);
}

int CPeerConnBase::sendAll(Peer* peer, const uint8_t* msg, uint32_t len, uint32_t type, int times, bool qel) {
  ICommBase* c = comm();
  int n = 0;
  qz_sock_addr* addrs = peer ? peer->getAddresses(n) : nullptr;
  // No usable address, message or comm object gives 0; otherwise the result of sendmsg_to_adds()
  // is passed through.
  if (!c || !addrs || n <= 0 || !msg || len == 0) return 0;
  return c->sendmsg_to_adds(msg, static_cast<int>(len), addrs, n, times, CP2PMsgHeader::PROTOCOL_ID, type, qel,
                            false);
}

bool CPeerConnBase::setBuffering(uint16_t code, uint32_t ms) {
  // Compared before the old value is overwritten. The result tells whether the duration is
  // unchanged; a different code alone still gives true. The log text is reset either way.
  bool same = ms == m_bufferingMs;
  m_bufferingCode = code;
  m_bufferingMs = ms;
  m_logLen = 0;
  if (m_logBuf) m_logBuf[0] = 0;
  m_logCountdown = 4;
  return same;
}

// ---- locked ids ----

void CPeerConnBase::addLockCid(uint64_t connectId) {
  // Ids are appended without a check for duplicates. findLockCid() is there for a caller that
  // needs one.
  if (m_lockedCount >= kLockedIds) {
    // Full: the oldest leaves, so the front stays the oldest.
    std::memmove(m_lockedIds, m_lockedIds + 1, (kLockedIds - 1) * sizeof m_lockedIds[0]);
    m_lockedCount = kLockedIds - 1;
  }
  m_lockedIds[m_lockedCount++] = connectId;
  // Equals the count, except that a full table wraps to 0.
  m_lockedNext = static_cast<uint8_t>(m_lockedCount % kLockedIds);
}

// Returns kLockedIds when the id is absent, since 0 is a valid position.
int CPeerConnBase::findLockCid(uint64_t connectId) {
  for (int i = 0; i < m_lockedCount; ++i)
    if (m_lockedIds[i] == connectId) return i;
  return kLockedIds;
}

// Takes the ids out of the table, oldest first. With 5 held and n = 3, the first 3 are copied, the
// other 2 move to the front and the count becomes 2.
int CPeerConnBase::getLockCid(uint64_t* out, int n) {
  if (m_lockedCount == 0 || !out || n <= 0) {
    if (m_lockedCount == 0) m_lockedNext = 0;
    return 0;
  }
  int k = n < m_lockedCount ? n : m_lockedCount;
  std::memcpy(out, m_lockedIds, static_cast<size_t>(k) * sizeof m_lockedIds[0]);
  // Source and target can overlap, so this must be memmove.
  std::memmove(m_lockedIds, m_lockedIds + k, static_cast<size_t>(m_lockedCount - k) * sizeof m_lockedIds[0]);
  m_lockedCount = static_cast<uint8_t>(m_lockedCount - k);
  m_lockedNext = m_lockedCount;
  return k;
}

// ---- settings ----

void CPeerConnBase::set_p2pconnect_param(const char* text) {
  // "12,6,1" sets a maximum of 12, 6 as enough and refusal on. "12,6" leaves the refusal flag
  // alone, and "0,6" changes only the second value, because non-positive limits are ignored.
  if (!text) return;
  const char* end = nullptr;
  long maxPeers = StringUtils::strtol(text, 0, &end, 0);
  if (!end || *end != ',') return;  // a single number changes nothing
  long enough = StringUtils::strtol(end + 1, 0, &end, 0);
  if (maxPeers > 0) s_maxPeers.store(static_cast<uint32_t>(maxPeers));
  if (enough > 0) s_enoughPeers.store(static_cast<uint32_t>(enough));
  // Only the low byte is kept, so 256 reads as off.
  if (end && *end == ',') s_refuseNew.store(static_cast<uint8_t>(StringUtils::strtol(end + 1, 0, nullptr, 0) & 0xff));
}

// Restores the three "pcon" values and leaves s_serverCC untouched.
void CPeerConnBase::reset_p2pconnect_param(int workMode) {
  s_maxPeers.store(workMode == 2 ? 12 : 10);
  s_enoughPeers.store(5);
  s_refuseNew.store(0);
}

// Each getter loads its own atomic, so two calls during a setting change can pair an old value
// with a new one.
uint32_t CPeerConnBase::getMaxPeerNums() { return s_maxPeers.load(); }
uint32_t CPeerConnBase::getEnoughPeerNums() { return s_enoughPeers.load(); }
bool CPeerConnBase::refuseNewPeers() { return s_refuseNew.load() != 0; }
uint32_t CPeerConnBase::serverCertifyCode() { return s_serverCC.load(); }
