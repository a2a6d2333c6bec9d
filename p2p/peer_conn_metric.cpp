// CPeerConnBase, what it reports: its fields of the channel metric record
// and the one-line diagnostic text for the log server.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "engine/chan_metric.h"
#include "engine/client_context.h"
#include "engine/i_chan_task.h"
#include "engine/i_down_engine.h"
#include "p2p/peer_conn_base.h"
#include "runtime/engine_version.h"
#include "runtime/qz_singleton.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"

namespace {

// Appends within the room left; returns the new length (never past cap - 1).
uint32_t appendf(char* buf, uint32_t cap, uint32_t len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// vsnprintf returns the length the whole text would have needed, so the end has to be clamped:
// with cap 100 and len 90, a piece of 30 would end at 120 and gives 99. A failed format leaves the
// length unchanged.
uint32_t appendf(char* buf, uint32_t cap, uint32_t len, const char* format, ...) {
  if (len + 1 >= cap) return len;
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buf + len, cap - len, format, ap);
  va_end(ap);
  if (n < 0) return len;
  uint32_t end = len + static_cast<uint32_t>(n);
  return end < cap ? end : cap - 1;
}

// A part written by someone else, bounded by the room given to it.
uint32_t take_part(uint32_t written, uint32_t room) {
  // A count at or above the room means the text was cut: room 50 and count 70 give 49, which
  // leaves a place for the terminator.
  if (room == 0) return 0;
  return written < room ? written : room - 1;
}

}  // namespace

// The names in the record do not describe the counters put into them; connTotal, for one, takes
// m_helloStarted. Go by these assignments when reading a report.
void CPeerConnBase::getChanMetric(CChanMetric& m) {
  m.connTotal = m_helloStarted;
  m.connHave = m_helloBuilt;
  m.connCommon = m_connectSent;
  m.connActive = m_sdpApplied;
  m.connHighRate = m_helloRspRecv;
  m.connHaveOut = m_helloAccepted;
  m.connBusy = m_sdpRecv;
  m.connHighRateOut = m_helloRspSent;
  m.connCommonOut = m_connectAccepted;
  m.qelConNum = m_qelLinksPass;
  // The field keeps 8 bits, so 260 misses are reported as 4.
  m.qelActives = static_cast<uint8_t>(m_qelMissed & 0xff);
  m.qelStart = m_firstQuickMs;
  m.qelRtt = m_quickRttMs;
  m.qelTimes = m_qelTries;
  m.connectedPeers = static_cast<uint32_t>(m_connectedPeers.count);
  m.netType = qz_singleton<CClientContext>::instance()->net_state();
  m.peersLocked = m_askPeerElsewhere;
  m.peersAutoClose = m_droppedCommon;
  m.chokeDown = m_usedAddrMisses;
  m.chokeError = m_reserved[0];
  m.chokeUnused = m_reserved[1];
  m.chokeIdle = m_reserved[2];

  // The order is a priority: when room is short, connected links go in first and new ones last.
  // Three lists share state 2, and the active-out list is not reported.
  struct Visit {
    PeerList* list;
    uint8_t state;
  } visits[] = {{&m_connectedPeers, 4}, {&m_connectingPeers, 3}, {&m_toConnectPeers, 2},
                {&m_helloPeers, 2},     {&m_helloRspPeers, 2},   {&m_newPeers, 1}};
  uint32_t room = m.peers.capacity;
  uint32_t added = 0;
  for (auto& v : visits) {
    for (PeerConnect* l = v.list->front(); l && added < room; l = v.list->next(l)) {
      Peer* p = l->peer;
      qz_sock_addr* a = p ? p->find_valid_addrs() : nullptr;
      // A link without a valid address is passed over and uses up no room.
      if (!a) continue;
      PMData e;
      std::memset(&e, 0, sizeof e);
      e.peerId = p->connectId;
      // The account id is read as hexadecimal text, the form notify_peers gives it when it makes a
      // link.
      e.did = static_cast<uint64_t>(StringUtils::strtoul64(p->getAccountId(), 0, nullptr, 16));
      e.state = v.state;
      e.kind = p->state;
      e.port = a[0].port;
      e.ip = a[0].ip;
      e.joinTime = l->connectedSince;
      e.rttA = static_cast<uint16_t>(p->protocolVersion & 0xffff);
      e.lossA = p->speedFigure;
      e.lossB = p->weight;
      if (!m.addPeer(e)) return;
      ++added;
    }
  }
}

// Joins three parts in m_logBuf: the texts of the task and the engine, one line of this object's
// values, and transfer records as far as they fit. Without a buffer it returns an empty string and
// leaves m_logLen alone.
const char* CPeerConnBase::genQelLog(const char* tp) {
  if (!m_logBuf) return "";
  char* b = m_logBuf;
  uint32_t n = 0;
  b[0] = 0;
  if (m_task) n = take_part(m_task->genQelLog(b, kLogBudget), kLogBudget);
  if (m_engine) {
    n += take_part(m_engine->genTransQelLog(b + n, kLogBudget - n), kLogBudget - n);
    n += take_part(m_engine->genNotifyQelLog(b + n, kLogBudget - n), kLogBudget - n);
  }
  b[n] = 0;
  uint16_t accLen = 0;
  const char* psn = m_task ? m_task->getUserAccountId(&accLen) : nullptr;
  IDownEngine* de = m_task ? m_task->getDownEngine() : nullptr;
  n = appendf(b, kLogBuffer, n, "ps=%d,ev=%s,tp=%s,buft=%d,bufm=%d,st=%u,m3f=%u,atf=%u,cts=%u,cps=%u,rqx=%d,net:%u,"
              "cdn=%d,psn=%s;",
              m_connectedPeers.count, getEngineVer(), tp ? tp : "", static_cast<int>(m_bufferingCode),
              static_cast<int>(m_bufferingMs), m_engine ? m_engine->getStreamStatus() : 0u,
              de ? de->getIndexFailedTimes() : 0u, static_cast<unsigned>(m_qelMissed),
              static_cast<unsigned>(m_qelTries), static_cast<unsigned>(m_portChanges), m_requestId,
              static_cast<unsigned>(qz_singleton<CClientContext>::instance()->net_state()),
              m_task ? static_cast<int>(m_task->m_cdnMode) : 0, psn ? psn : "");
  PeerConnTransRecord recs[6];
  uint32_t count = m_engine ? m_engine->getTransRecords(recs, 6) : 0;
  for (uint32_t i = 0; i < count && i < 6; ++i) {
    const PeerConnTransRecord& r = recs[i];
    uint32_t before = n;
    n = appendf(b, kLogBuffer, n, "ts=(%u,%u,%u),CS(%u,%u),P(%u,%u),MS(%u,%u);", r.tsIdx, r.a, r.b, r.cs1, r.cs2,
                r.p1, r.p2, r.ms1, r.ms2);
    // Assumes the next record is as long as this one and keeps 64 spare. With a budget of 1000 and
    // records of 60, a length of 860 gives 984 and goes on; 920 gives 1044 and stops.
    if (n + (n - before) + 64 > kLogBudget - 1) break;
  }
  // appendf was bounded by kLogBuffer, so the text is cut to the budget here. The terminator may
  // land at index kLogBudget, which needs kLogBuffer to be the larger.
  if (n > kLogBudget) n = kLogBudget;
  b[n] = 0;
  // The terminator is counted, so even an empty text gives 1. That leaves 0 to mean that no text
  // is held, which sendActive tests.
  m_logLen = n + 1;
  return b;
}

// Returns the length without the terminator, or 0 for a missing or too small buffer. A longer line
// is cut by appendf.
uint32_t CPeerConnBase::build_logsrv_log(char* buf, uint32_t len) {
  if (!buf || len < 64) return 0;
  return appendf(buf, len, 0, "con:%u,run:%us,net:%u,qc:%u,dbpn:%u;", static_cast<unsigned>(m_connCommPeers),
                 m_runSec, static_cast<unsigned>(qz_singleton<CClientContext>::instance()->net_state()),
                 m_qelConnectsMade, m_droppedPeers);
}

void CPeerConnBase::sendLogToServer(const char*& text, uint32_t& len) {
  if (len == 0 || !text) return;
  // Only a result of 1 counts as taken. Otherwise text, length and countdown stay, and the caller
  // can put the text into its keep-alive.
  if (CSysLogSync::static_syslog_to_server(1, "[%s] %s", chanName(), text) != 1) return;
  m_logLen = 0;
  if (m_logBuf) m_logBuf[0] = 0;
  text = nullptr;
  len = 0;
  // With the countdown at 0, sendActive adds no text to later keep-alives.
  m_logCountdown = 0;
}
