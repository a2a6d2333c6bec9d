/*
 * Runs a tracker session as a small state machine driven by a one-second tick. parse_ip_groups
 * fills the full address list, change_tracker_addr copies one group of it into the working list,
 * and sendMessage sends to that working list. handle_timeout compares elapsed times to choose
 * between repeating a connect, changing group, announcing and reporting. Derived classes supply
 * the transport, the send buffer and the connect and announce bodies. initializeBase has to come
 * before start_work, because it registers the reply handler and schedules the tick.
 */
#include "p2p/tracker_base.h"

#include <cstring>

#include "engine/chan_metric.h"
#include "engine/client_context.h"
#include "engine/i_comm_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/sys_log_sync.h"

const uint32_t TrackerBase::kConnectDelays[6] = {1000, 2000, 4000, 10000, 16000, 20000};
const uint32_t TrackerBase::kReannounceDelays[6] = {1000, 2000, 5000, 10000, 15000, 30000};

// Shared by all trackers in the process and read on each use, so a new setting takes effect
// without a restart. Atomic, so a setter on another thread can't tear the value.
std::atomic<uint32_t> TrackerBase::s_heartMs{5000};
std::atomic<uint32_t> TrackerBase::s_reportMs{60000};

namespace {

constexpr const char* kTimerName = "TrackerBase";
constexpr const char* kCatchUpTimerName = "TrackerBaseCatchUp";

// The client context's numbered settings 11 and 27 reach the two intervals; the other
// layers' hooks stay as they are.
struct Registration {
  Registration() {
    ClientContextHooks hooks;
    hooks.set_tracker_heart = TrackerBase::set_tracker_heart;
    hooks.set_tracker_report_res_inteval = TrackerBase::set_tracker_report_res_inteval;
    CClientContext::add_hooks(hooks);
  }
};
// Constructed during static initialization, which installs the hooks without an explicit call.
const Registration g_registration;

// Only ip and port count; the remaining part of the address struct takes no part in the match.
bool same_addr(const qz_sock_addr& a, const qz_sock_addr& b) { return a.ip == b.ip && a.port == b.port; }

}  // namespace

// The element sizes must match the types that currentGroupAddrs and allAddrs cast the items to.
// The arrays have no initializers in the class, so they are zeroed here.
TrackerBase::TrackerBase(uint8_t kind)
    : m_handlers(sizeof(HandlerEntry), 8, 16),
      m_curAddrs(sizeof(qz_sock_addr), 8, 16),
      m_allAddrs(sizeof(GroupAddr), 8, 16),
      m_kind(kind) {
  std::memset(m_selfAddrs, 0, sizeof m_selfAddrs);
  std::memset(m_token, 0, sizeof m_token);
  std::memset(m_metricTrAddr, 0, sizeof m_metricTrAddr);
}

TrackerBase::~TrackerBase() {
  // The reactor keeps a raw pointer to this handler: never leave it a timer.
  if (m_timerOn && reactor()) reactor()->cancel_timer(this, getScheduleName());
  m_handlers.clear(-1);
  m_curAddrs.clear(-1);
  m_allAddrs.clear(-1);
}

// ---- settings ----

void TrackerBase::set_tracker_heart(int ms) {
  // Both bounds are exclusive and a refused value leaves the old one in force. The upper bound
  // equals kSilentMs, so an accepted heartbeat is shorter than the silence that forces a
  // reconnect.
  if (ms > 1000 && ms < 120000) s_heartMs.store(static_cast<uint32_t>(ms));
}

void TrackerBase::set_tracker_report_res_inteval(int ms) {
  if (ms > 5000 && ms < 1800000) s_reportMs.store(static_cast<uint32_t>(ms));
}

uint32_t TrackerBase::tracker_heart() { return s_heartMs.load(); }
uint32_t TrackerBase::tracker_report_res_inteval() { return s_reportMs.load(); }

// ---- slots with a base body ----

void TrackerBase::updateServerStatus(uint32_t, const unsigned char*, uint8_t) {}
int TrackerBase::initialize(qz_select_reactor*, IChanTask*, const char*) { return 0; }
void TrackerBase::start() {}
void TrackerBase::sendResReportMsg() {}
void TrackerBase::ProcResponse_ResReport(const uint8_t*, uint32_t, qz_sock_addr&) {}
// Returning the current clock makes msSinceChanStart yield 0 for kinds that don't override this.
uint64_t TrackerBase::getChanStartMs() { return qz_clock(); }
void TrackerBase::notifyRequestInfoToPlay() {}
void TrackerBase::use_previous_tracker_addr(int) {}
void TrackerBase::set_current_tracker_addr_tried(uint32_t) {}
void TrackerBase::save_connected_tracker_addr() {}

const char* TrackerBase::getScheduleName() const {
  return m_kind == KIND_CATCHUP ? kCatchUpTimerName : kTimerName;
}

// ---- set-up and state ----

int TrackerBase::initializeBase(const char* addrText, int usePrevious) {
  // The order matters: the flag steers how change_tracker_addr picks a group, which needs the
  // parsed list, and use_previous_tracker_addr comes last so that an override can replace that
  // pick.
  m_trackerGroupFlag = qz_singleton<CClientContext>::instance()->tracker_group_flag();
  parse_ip_groups(addrText);
  change_tracker_addr(true);
  use_previous_tracker_addr(usePrevious);
  ICommBase* comm = getCommCtrl();
  if (!comm) {
    QZ_LOG_LEVEL_ERR(1, "[%s] tracker-base register handler, comm is null!", getChannel());
    m_initialized = 0;
    return 2;
  }
  if (comm->register_handle(CTrackerMsgHead::PROTOCOL_ID, msg_callback_tracker, this) != 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] tracker-base register handler!", getChannel());
    return 3;
  }
  m_selfAddrs[SELF_LOCAL] = getSelfAddr();
  // A return of 0 from schedule_timer means refusal. m_timerOn is set only after success, since it
  // tells stop_work and the destructor whether there is a timer to cancel.
  if (!reactor() || reactor()->schedule_timer(this, getScheduleName(), kTickMs) == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] tracker-base registor timer!", getChannel());
    return 4;
  }
  m_timerOn = 1;
  m_initialized = 1;
  return 0;
}

// m_connectTimes is left alone, so the retry delays go on growing unless change_tracker_addr has
// set the count back to 0.
void TrackerBase::enterConnecting() {
  m_state = STATE_CONNECTING;
  m_groupStamp.reset();
  m_aliveStamp.reset();
}

// Relies on the tick scheduled by initializeBase; it schedules none itself.
void TrackerBase::start_work() {
  m_stopped = 0;
  enterConnecting();
  sendConnectMsg();
}

void TrackerBase::stop_work() {
  // Makes a second call harmless: no second logout is sent.
  if (m_stopped) return;
  m_stopped = 1;
  if (m_timerOn && reactor()) reactor()->cancel_timer(this, getScheduleName());
  m_timerOn = 0;
  sendLogoutMsg();
}

void TrackerBase::reset(const char* addrText) {
  // The logout goes to the group in use, so it must be sent before the lists are cleared; with an
  // empty list sendMessage sends nothing.
  sendLogoutMsg();
  m_curAddrs.clear(0);
  m_allAddrs.clear(0);
  parse_ip_groups(addrText);
  change_tracker_addr(true);
  use_previous_tracker_addr(1);
  m_stopped = 0;
  enterConnecting();
  sendConnectMsg();
}

void TrackerBase::changeNextAddr() {
  QZ_LOG_LEVEL_ERR(1, "[%s] tracker-base change next addr!", getChannel());
  // Sent before the change for the same reason: afterwards the working list holds the new group's
  // addresses.
  sendLogoutMsg();
  change_tracker_addr(false);
  enterConnecting();
  sendConnectMsg();
}

uint32_t TrackerBase::getPkgSeq() {
  // Wraps from 2147483647 to 1, so 0 is never handed out.
  m_pkgSeq = m_pkgSeq >= 2147483647u ? 1 : m_pkgSeq + 1;
  return m_pkgSeq;
}

// ---- address groups ----

uint32_t TrackerBase::parse_ip_groups(const char* text) {
  // Text of the form a,b-c puts a and b in group 0 and c in group 1, and returns 2. Parsing stops
  // at the first bad address or unknown separator and keeps what was read before it. Entries are
  // appended, so a caller replacing the list must clear m_allAddrs first, as reset does.
  m_groupCount = 0;
  if (!text) return 0;
  uint32_t group = 0;
  uint32_t read = 0;
  const char* p = text;
  while (p && *p) {
    const char* end = nullptr;
    qz_sock_addr a = P2PUtils::hostToSocketAddr(p, ':', &end, 0);
    if (a.ip == 0 || a.port == 0) break;
    GroupAddr g{static_cast<uint16_t>(group), a.port, a.ip};
    if (!m_allAddrs.append(&g)) break;
    ++read;
    if (!end) break;
    // end points at the character after the address, which decides whether the next address joins
    // this group or opens a new one.
    if (*end == ',') {
      p = end + 1;
    } else if (*end == '-') {
      ++group;
      p = end + 1;
    } else {
      break;
    }
  }
  if (read == 0) return 0;
  // The count is a byte; groups past it would never be chosen.
  m_groupCount = static_cast<uint8_t>(group + 1 > 255 ? 255 : group + 1);
  return m_groupCount;
}

void TrackerBase::change_tracker_addr(bool first) {
  // A new group starts with the short retry delays again.
  m_connectTimes = 0;
  uint32_t idx = 0;
  // With fewer than two groups the index stays 0 and the same group is loaded again. Otherwise the
  // choice is random when the flag is set, and may repeat the current group, or else goes round:
  // with 3 groups, group 2 is followed by (2 + 1) % 3 = 0.
  if (m_groupCount >= 2) {
    if (m_trackerGroupFlag)
      idx = static_cast<uint32_t>(qz_rand()) % m_groupCount;
    else if (!first)
      idx = (m_curGroup + 1u) % m_groupCount;
  }
  m_curGroup = static_cast<uint8_t>(idx);
  m_curAddrs.clear(0);
  const GroupAddr* all = allAddrs();
  for (uint32_t i = 0; i < m_allAddrs.count; ++i) {
    if (all[i].group != idx) continue;
    qz_sock_addr a{2, all[i].port, all[i].ip};
    m_curAddrs.append(&a);
  }
  QZ_LOG_LEVEL_ERR(1, "[%s] tr,change group:idx:%d,%d,nums:[%d,%u], first:%d, rand:%d, cid:%llu", getChannel(),
                   static_cast<int>(idx), static_cast<int>(m_groupCount), static_cast<int>(m_curAddrs.count),
                   static_cast<unsigned>(m_allAddrs.count), first ? 1 : 0, static_cast<int>(m_trackerGroupFlag),
                   static_cast<unsigned long long>(getConnectId()));
}

bool TrackerBase::isCurrentGroupAddr(const qz_sock_addr& from) const {
  const qz_sock_addr* a = currentGroupAddrs();
  for (uint32_t i = 0; i < m_curAddrs.count; ++i) {
    if (same_addr(a[i], from)) return true;
  }
  return false;
}

const char* TrackerBase::getTrackerAddr() {
  return P2PUtils::addrsToHosts_unSafe(currentGroupAddrs(), m_curAddrs.count, true);
}

void TrackerBase::update_upnp_addr(const qz_sock_addr& addr) { m_selfAddrs[SELF_UPNP] = addr; }

int TrackerBase::onUpdateLocalIP() {
  m_selfAddrs[SELF_LOCAL] = getSelfAddr();
  if (m_state == STATE_CONNECTED) m_heartStamp.start = 1;  // announce on the next tick
  return m_state;
}

unsigned char TrackerBase::judge_used_addr_type(qz_sock_addr& addr) {
  // The bits combine: an address that is both the external and the local one gives 0x11. 0 means
  // it matched none of the three.
  unsigned char bits = 0;
  if (same_addr(addr, m_selfAddrs[SELF_EXTERNAL])) bits |= 1;
  if (same_addr(addr, m_selfAddrs[SELF_UPNP])) bits |= 2;
  if (same_addr(addr, m_selfAddrs[SELF_LOCAL])) bits |= 0x10;
  return bits;
}

unsigned char* TrackerBase::get_token2(uint16_t& length) {
  // Hands out the internal buffer, not a copy, so it must not be used after the tracker is gone. A
  // length of 0 means there is no token.
  length = m_tokenLen;
  return m_token;
}

int TrackerBase::isValidPeer() { return m_tokenLen != 0 ? 1 : 0; }

// ---- sending ----

void TrackerBase::sendMessage(const uint8_t* data, uint32_t length, uint32_t type) {
  ICommBase* comm = getCommCtrl();
  if (m_curAddrs.count == 0 || !comm || !data || length == 0) return;
  // Small groups get each message twice to make up for lost datagrams: two addresses and a 1001
  // make 4 sends, a 1003 makes 2. A group of three gets one round for any type.
  int rounds = (m_curAddrs.count <= 2 && type != 1003 && type != 1013) ? 2 : 1;
  qz_sock_addr* addrs = reinterpret_cast<qz_sock_addr*>(m_curAddrs.items);
  for (int r = 0; r < rounds; ++r) {
    for (uint32_t i = 0; i < m_curAddrs.count; ++i)
      comm->sendmsg_to(data, static_cast<int>(length), &addrs[i], kSendTag, type, false, false);
  }
}

void TrackerBase::sendConnectMsg() {
  // Without a connect id nothing is sent and no attempt is counted.
  if (getConnectId() == 0) return;
  uint32_t size = 0;
  uint8_t* buf = getMsgSendBuf(size);
  uint32_t len = buf ? buildConectReq(buf, size) : 0;
  if (len == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] fail to build tracker msg!", getChannel());
    return;
  }
  m_lastConnectMs = 0;
  // Stops at 255, because a wrap to 0 would bring the shortest delay back.
  if (m_connectTimes < 255) ++m_connectTimes;
  // The next retry delay is measured from this send.
  m_aliveStamp.reset();
  sendMessage(buf, len, CTrackerMsgHead::CProtoTrackerMsgConnect::TYPE);
}

void TrackerBase::sendAnnouceMsg(int) {
  uint32_t size = 0;
  uint8_t* buf = getMsgSendBuf(size);
  uint32_t len = buf ? buildAnnouceReq(buf, size) : 0;
  if (len == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] fail to build sendAnnouceMsg msg!", getChannel());
    return;
  }
  sendMessage(buf, len, CTrackerMsgHead::CMsgAnnounce::TYPE);
}

void TrackerBase::sendLogoutMsg() {
  uint32_t size = 0;
  uint8_t* buf = getMsgSendBuf(size);
  if (!buf) {
    QZ_LOG_LEVEL_ERR(1, "[%s] fail to build sendLogOutMsg msg, buf is null!", getChannel());
    return;
  }
  // Built here and not by the derived class, since it needs only the connect id, the tracker's
  // code and a sequence number.
  uint32_t len = CTrackerMsgHead::CMsgLogout::craft(buf, size, getConnectId(), m_cc, getPkgSeq());
  if (len == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] fail to build sendLogOutMsg msg!", getChannel());
    return;
  }
  sendMessage(buf, len, CTrackerMsgHead::CMsgLogout::TYPE);
}

void TrackerBase::sendChangeIPMsg() {
  uint32_t size = 0;
  uint8_t* buf = getMsgSendBuf(size);
  // Reports the stored local address, so that must be refreshed before this is called.
  uint32_t len =
      buf ? CTrackerMsgHead::CMsgChangeIP::craft(buf, size, getConnectId(), m_cc, getPkgSeq(), m_selfAddrs[SELF_LOCAL])
          : 0;
  if (len == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] fail to build sendChangeIPMsg msg!", getChannel());
    return;
  }
  sendMessage(buf, len, CTrackerMsgHead::CMsgChangeIP::TYPE);
}

void TrackerBase::sendAddrNotifyResponse() {
  uint32_t size = 0;
  uint8_t* buf = getMsgSendBuf(size);
  uint32_t len = buf ? CTrackerMsgHead::CAddrNotifyResponse::craft(buf, size, getConnectId(), m_cc, getPkgSeq()) : 0;
  if (len == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] fail to build addr notify response msg!", getChannel());
    return;
  }
  sendMessage(buf, len, CTrackerMsgHead::CAddrNotifyResponse::TYPE);
}

// ---- the one-second tick ----

void TrackerBase::addTrouble(int32_t n) {
  // The newest slot and the running sum change together, which keeps the sum equal to the six
  // slots.
  m_troubleSlots[5] += n;
  m_troubleSum += n;
}

int TrackerBase::handle_timeout(void*) {
  // A tick that still arrives after stop_work does nothing.
  if (m_stopped) return -1;
  // Trouble window: moves every 11 ticks; each connecting tick weighs 100.
  if (++m_troubleTick > 10) {
    // The oldest slot leaves the sum before the others shift down over it. Six slots of 11 ticks
    // make the window cover about 66 seconds.
    m_troubleSum -= m_troubleSlots[0];
    std::memmove(m_troubleSlots, m_troubleSlots + 1, 5 * sizeof m_troubleSlots[0]);
    m_troubleSlots[5] = 0;
    m_troubleTick = 0;
  }
  if (m_state == STATE_CONNECTING) addTrouble(100);

  if (m_state == STATE_IDLE || m_state == STATE_CONNECTING) {
    const char* ch = getChannel();
    if (m_groupStamp.timeout(kGroupMs)) {
      // Logged only if there were addresses to send to and a connect id, since otherwise no
      // connect went out and the timeout says nothing about the tracker.
      if (m_curAddrs.count && getConnectId())
        CSysLogSync::static_syslog_to_server(1, "[%s] tr base, invite tr:%s timeout:%u", ch, getTrackerAddr(),
                                             static_cast<unsigned>(kGroupMs));
      // Must precede change_tracker_addr, which overwrites m_curGroup with the next group.
      set_current_tracker_addr_tried(m_curGroup);
      change_tracker_addr(false);
      enterConnecting();
      sendConnectMsg();
      return 0;
    }
    // sendConnectMsg has already counted the attempt, so the wait after the first connect is entry
    // 1, 2000 ms. Connects go out at about 0, 2, 6 and 16 seconds, and the 30-second group limit
    // ends the next wait of 16 seconds early.
    uint32_t delay = kConnectDelays[m_connectTimes < 5 ? m_connectTimes : 5];
    if (m_aliveStamp.timeout(delay)) {
      // Short waits are routine; only those of 10 seconds or more are reported.
      if (delay > 5000 && m_curAddrs.count && getConnectId())
        CSysLogSync::static_syslog_to_server(1, "[%s] tr base, conn tr:%s timeout:%u", ch, getTrackerAddr(), delay);
      set_current_tracker_addr_tried(m_curGroup);
      sendConnectMsg();
    }
    return 0;
  }

  // Connected.
  if (m_aliveStamp.timeout(kSilentMs)) {
    // The silent group is given up rather than retried, and the early return keeps announces from
    // following in the same tick.
    change_tracker_addr(false);
    enterConnecting();
    sendConnectMsg();
    return 0;
  }
  if (m_askPeerNums != 0) {
    // While a peer request is pending, the announce is repeated after 1, 2, 5, 10 and 15 seconds,
    // then each 30.
    if (m_reannounceStamp.timeout(kReannounceDelays[m_reannounceIdx < 5 ? m_reannounceIdx : 5])) {
      if (m_reannounceIdx < 5) ++m_reannounceIdx;
      sendAnnouceMsg(0);
      // An announce doubles as the heartbeat, so the heartbeat interval starts over.
      m_heartStamp.reset();
    }
  }
  if (m_heartStamp.timeout(s_heartMs.load())) {
    // Capped so that the 16-bit count can't overflow. From the second heartbeat without a reply
    // on, each adds 1 to the trouble sum, against 100 for a connecting tick.
    if (m_announceTimes < INT16_MAX) ++m_announceTimes;
    if (m_announceTimes >= 2) addTrouble(1);
    sendAnnouceMsg(0);
  }
  // With a token, its limit is looked at every 30 minutes, and a passed limit leads to a new
  // connect. Without one, the client connects again after 60 seconds. Either way it stays with the
  // same group.
  if (m_tokenLen != 0) {
    if (m_tokenStamp.timeout(kTokenCheckMs)) {
      if (static_cast<uint64_t>(m_tokenLimit) < qz_time_sec()) {
        enterConnecting();
        sendConnectMsg();
      }
      return 0;
    }
  } else if (m_tokenStamp.timeout(kNoTokenMs)) {
    enterConnecting();
    sendConnectMsg();
    return 0;
  }
  // The mode is tested first, so in other modes the report stamp isn't even consulted.
  if (zik_get_work_mod() == 2 && m_reportStamp.timeout(s_reportMs.load())) sendResReportMsg();
  return 0;
}

// ---- metrics ----

void TrackerBase::getChanMetric(CChanMetric& metric) {
  // The metric receives pointers into this object, not copies, so it must not outlive the tracker.
  metric.selfAddr = m_selfAddrs;
  metric.trState = m_state == STATE_CONNECTED ? 1 : 0;
  // The sum is clamped to one byte: three connecting ticks add 300 and are shown as 255.
  metric.trStateInfo = static_cast<uint8_t>(m_troubleSum < 0 ? 0 : (m_troubleSum > 255 ? 255 : m_troubleSum));
  metric.firstAddrTrMs = m_firstNotifyMs;
  // Cleared first, so a group with a single address leaves the second entry zero and not a
  // leftover of an earlier group.
  std::memset(m_metricTrAddr, 0, sizeof m_metricTrAddr);
  for (uint32_t i = 0; i < 2 && i < m_curAddrs.count; ++i) m_metricTrAddr[i] = currentGroupAddrs()[i];
  metric.trAddr = m_metricTrAddr;
  metric.tRTimes = m_connectTimes;
  metric.tRRtt = m_lastConnectMs;
}

uint32_t TrackerBase::msSinceChanStart() {
  uint64_t now = qz_clock();
  uint64_t start = getChanStartMs();
  // A start at or after now gives 0 instead of a wrapped difference, and anything past 32 bits is
  // held at the maximum, about 49 days.
  return now > start ? static_cast<uint32_t>(now - start > 0xFFFFFFFFull ? 0xFFFFFFFFull : now - start) : 0;
}
