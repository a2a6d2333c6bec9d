/*
 * Carries a live channel through its life. start creates the publisher, initializes the parts,
 * arms the tick timer and only then sets the parts working. From there handle_timeout drives the
 * periodic work, while download results enter through notifyRecvResult, pass the download engine
 * and the storage and end at the publisher. Both pre_close and force_close clear m_publisher, and
 * the forwarding methods test it, so a call arriving during shutdown skips the publisher instead
 * of touching an object that deletes itself. force_close sets m_closed last, which turns later
 * ticks and repeated closes away.
 */
#include "live/live_chan_task.h"

#include <cstdio>
#include <cstring>

#include "delivery/rpd_playlist_base.h"
#include "engine/client_context.h"
#include "engine/object_value.h"
#include "engine/work_mode_dispatch.h"
#include "live/live_chan_publisher.h"
#include "p2p/peer_conn_base.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_redact.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"
#include "runtime/url_parser.h"

namespace {

// The IPv4 loopback address with its first octet in the top byte, the form in which
// notify_upnp_result compares a parsed address.
constexpr uint32_t kLoopback = 0x7F000001;
// Server-peer commands arrive as events in this range; the host never sees them.
constexpr int kDroppedEventFirst = 16385;
constexpr int kDroppedEventLast = 24576;
// ProcSwitchStream sends this straight to the publisher, not through notifyReceverEvent and its
// range filter.
constexpr int kEventSwitchReported = 4099;

uint32_t local_ip() { return qz_singleton<CClientContext>::instance()->local_ip(); }

// What is left of `size` after `used` characters, keeping room for the terminator.
uint32_t room_after(uint32_t used, uint32_t size) { return used + 1 < size ? size - used : 0; }

}  // namespace

CLiveChanTask::CLiveChanTask(const unsigned char* hash, const char* name, uint32_t chanId)
    : IChanTask(hash, chanId), m_createdMs(qz_clock()) {
  // A null name becomes an empty one, so the search for the last slash always has a string to work
  // on. "live/abc" gives "abc"; a name without a slash is taken whole.
  const char* full = name != nullptr ? name : "";
  const char* slash = std::strrchr(full, '/');
  std::snprintf(m_shortName, sizeof(m_shortName), "%s", slash != nullptr ? slash + 1 : full);
  // Starts from the last "cid" given to any live task; a "cid" among this task's own init
  // attributes replaces it in update_config.
  m_connectId = sharedConnectId();
  m_playing.store(1);
  m_taskType = 1;
  m_metricLock.store(0);
  std::memset(m_msgBuf, 0, sizeof(m_msgBuf));
}

CLiveChanTask::~CLiveChanTask() {
  // The manager force-closes a task before deleting it; a task dropped otherwise must
  // still leave the reactor and the monitor thread with nothing of it.
  if (!m_closed) force_close();
  // The group nodes and the texts below are heap memory this task owns. They go after the close
  // above, since the parts are still at work until then.
  free_channel_group_list(m_groups);
  free_ex(m_sysAttr);
  free_ex(m_releaseId);
  free_ex(m_msId);
  free_ex(m_urlChanId);
  free_ex(m_defaultQelAddr);
  free_ex(m_appVer);
  free_ex(m_rname);
}

// ---------------------------------------------------------------- start

int CLiveChanTask::start(qz_select_reactor* reactor, const char* initText, const char* startText) {
  // The reactor has to be stored first: initialize passes reactor() to the transport and to the
  // parts that follow it.
  set_reactor(reactor);
  // Created before initialize, which ends by calling it. If a step fails, the publisher stays in
  // m_publisher for force_close to dispose of.
  m_publisher = new CLiveChanPublisher();
  int rc = initialize(initText, startText);
  if (rc != 0) return rc;
  // A zero from schedule_timer means the timer was refused. Without the tick nothing would drive
  // the periodic work, so the start fails before any part begins working.
  if (reactor == nullptr || reactor->schedule_timer(this, kTimerName, kTickMs) == 0) {
    QZ_LOG_LEVEL_FATERR(0, "CLiveChanTask registor timer!");
    return kTimerFailed;
  }
  start_work();
  return 0;
}

// Brings the parts up one after another and stops at the first failure, whose code names the step.
// Nothing is undone here. The attributes must be read first, because the P2P engine is given
// m_defaultQelAddr and the publisher m_appVer and m_rname.
int CLiveChanTask::initialize(const char* initText, const char* startText) {
  if (loadInitParams(initText) == 0) {
    // The texts carry the tracker token: only their redacted form reaches a log.
    QZ_LOG_LEVEL_ERR(1, "[%s] live task, parse init:%s failed!", name(), qz_redact_secrets(initText).c_str());
    return kBadInitAttrs;
  }
  // Has to live until the end of this method: the "th" value taken from it is handed to the
  // tracker further down.
  url_parser params(nullptr, kStartTextBuffer);
  if (startText == nullptr || params.parse(startText) <= 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] live task, parse startp:%s failed!", name(), qz_redact_secrets(startText).c_str());
    return kBadStartParams;
  }
  if (const char* chid = params.attribute("chid")) setText(m_urlChanId, nullptr, chid, 0);
  uint32_t solution = params.attribute_u32("soluty", kDefaultSolution);
  // Only the low 8 bits are kept, so a value of 259 would be stored as 3. The download kind below
  // is derived from this stored value, not from the text.
  m_solutionType = static_cast<uint8_t>(solution);
  m_solutionBrand = static_cast<uint8_t>(params.attribute_u32("soluba", 0));
  m_downloadKind = static_cast<uint8_t>(getDownloadTsType(m_solutionType));
  QZ_LOG_LEVEL_RECORD(3, "[%s] live task, solution type:%d, solution brand:%d, downTsType:%d", name(),
                      int(m_solutionType), int(m_solutionBrand), int(m_downloadKind));
  // Without these parameters the base is 41000 and the range 100. They are read as 32 bits so that
  // the checks below see the value before it is narrowed; 70000 cast to 16 bits would turn into
  // port 4464.
  uint32_t portBase = params.attribute_u32("port-b", kDefaultPortBase);
  uint32_t portRange = params.attribute_u32("port-r", kDefaultPortRange);
  // A port outside 16 bits would wrap into another range: the defaults stand instead.
  if (portBase == 0 || portBase > 0xFFFF) portBase = kDefaultPortBase;
  if (portRange == 0 || portRange > 0xFFFF) portRange = kDefaultPortRange;
  const char* th = params.attribute("th");
  if (const char* ph = params.attribute("ph")) setText(m_defaultQelAddr, nullptr, ph, 0);
  m_selfAddr.family = 2;
  m_selfAddr.ip = local_ip();

  int err = m_comm.initialize(reactor(), static_cast<uint16_t>(portBase), static_cast<uint16_t>(portRange));
  if (err != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] CLiveChanTask ChanComm.initialize!%d", name(), err);
    return kTransportFailed;
  }
  // The port can only be asked for once the transport is initialized. It completes the address
  // that getSelfAddr hands out, so it is set before the tracker and the engines are initialized.
  m_selfAddr.port = m_comm.get_socket_port();
  if (m_tracker.initialize(reactor(), this, th) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] CLiveChanTask tracker.initialize!", name());
    return kTrackerFailed;
  }
  m_defaultQelTimeout.reset();
  if (m_storage.initialize(reactor(), this) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] CLiveChanTask storage.initialize!", name());
    return kStorageFailed;
  }
  if (m_downEngine.initialize(reactor(), this) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] CLiveChanTask down_engine.initialize!", name());
    return kDownEngineFailed;
  }
  if (m_p2pEngine.initialize(reactor(), this, m_defaultQelAddr) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] CLiveChanTask peer_engine.initialize!", name());
    return kP2PEngineFailed;
  }
  // A publisher that cannot be driven would never play nor close: a failed start.
  if (m_publisher->initialize(this, m_appVer, m_rname) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] CLiveChanTask publisher.initialize!", name());
    return kPublisherFailed;
  }
  return 0;
}

void CLiveChanTask::start_work() {
  m_comm.start_work();
  m_storage.start_work();
  m_tracker.start();
  m_downEngine.start_work();
  m_p2pEngine.start_work();
}

void CLiveChanTask::chanStopped() {
  if (m_publisher != nullptr) m_publisher->chanStopped();
}

// ---------------------------------------------------------------- timer

int CLiveChanTask::handle_timeout(void*) {
  // After force_close the parts are closed, so a tick that still arrives must not reach them.
  if (m_closed) return -1;
  const int64_t now = static_cast<int64_t>(qz_clock());
  if (m_metricTimeout.timeout(kMetricMs, now)) {
    m_comm.metricTimer();
    m_p2pEngine.metricTimer();
  }
  // The record is attempted only when the period is over. If the publisher still holds the
  // previous one, the start is moved back 200 ms: a failed try at 10000 sets 9800, and the next
  // falls due at 12800 instead of 13000.
  if (m_snapshotTimeout.timeout(kSnapshotMs, now) && ProcTimer_CheckMetric() == 0)
    m_snapshotTimeout.start = now - kSnapshotRetryBackdate;
  // The address from "ph" is a fallback, tried at most once per 20 s and only while no channel
  // group is known.
  if (m_groups.empty() && m_defaultQelTimeout.timeout(kDefaultQelMs, now)) startFromDefaultQelAddr();
  if (m_p2pTimeout.timeout(kP2PMs, now)) m_p2pEngine.ProcTimer_100ms(static_cast<uint64_t>(now));
  if (m_logServerTimeout.timeout(kLogServerMs, now)) build_logsrv_log();
  return 0;
}

int CLiveChanTask::ProcTimer_CheckMetric() {
  // Counts as done, so a task without a publisher keeps the normal period instead of the shortened
  // retry.
  if (m_publisher == nullptr) return 1;
  CChanMetric* metric = m_publisher->beginMetricRecord();
  if (metric == nullptr) return 0;  // the previous record was not taken yet
  // Each part adds its figures to the same record. A record that was begun must be ended, so no
  // return may be put between here and endMetricRecord.
  m_comm.getChanMetric(*metric);
  m_tracker.getChanMetric(*metric);
  m_p2pEngine.getChanMetric(*metric);
  m_downEngine.getChanMetric(*metric);
  m_publisher->endMetricRecord();
  return 1;
}

void CLiveChanTask::build_logsrv_log() {
  uint32_t size = 0;
  // This is the task's one message buffer, shared with everyone who calls getMsgSendBuf; building
  // the log overwrites what it held.
  char* buf = reinterpret_cast<char*>(getMsgSendBuf(size));
  int n = std::snprintf(buf, size, "Period -->");
  uint32_t used = n > 0 ? uint32_t(n) : 0;
  // The log text may take 630 of the buffer's 2048 bytes. The prefix is 10 characters long, which
  // leaves the P2P engine a room of 620.
  uint32_t p2p = m_p2pEngine.build_logsrv_log(buf + used, room_after(used, kLogServerRoom));
  used += p2p;
  // The publisher's part is added only if the P2P part left space for it. At the limit of 529
  // characters, 539 are used and the publisher gets a room of 91.
  if (p2p <= kLogServerP2PMax && m_publisher != nullptr && used < kLogServerRoom)
    used += m_publisher->build_logsrv_log(buf + used, room_after(used, kLogServerRoom));
  // The parts report their own lengths, so the index is held inside the buffer should their sum
  // exceed it.
  buf[used < size ? used : size - 1] = '\0';
  uint16_t len = 0;
  CSysLogSync::static_syslog_to_server(2, "[%s] %s,dis:%u,cdn:%d,psn:%s", name(), buf, m_downEngine.expiredCount(),
                                       int(m_cdnMode), getUserAccountId(&len));
}

void CLiveChanTask::startFromDefaultQelAddr() {
  if (m_defaultQelAddr == nullptr || *m_defaultQelAddr == '\0') {
    QZ_LOG_LEVEL_ERR(1, "[%s] start from default qel, but address is null", name());
    return;
  }
  // Without a connection object nothing is sent, and the timer tries again after its next period.
  if (CPeerConnBase* conn = m_p2pEngine.conn()) conn->startFromDefaultSeeder(m_defaultQelAddr, m_tracker.getTrackerAddr());
}

// ---------------------------------------------------------------- results and events

void CLiveChanTask::notifyRecvResult(StorageObject* obj, uint32_t err, uint32_t tag, uint32_t part1, uint32_t part2) {
  if (obj == nullptr) return;
  // The download engine hears of every result, good or bad, before the storage or the publisher
  // acts on it.
  m_downEngine.notifyResult(obj->tsIdx, err, tag, obj->resType);
  if (err == 0) {
    m_storage.putAndUpdate(obj);
    // A segment the storage held already takes the new data into its own object.
    StorageObject* held = obj;
    // After putAndUpdate an object without data means that the storage's own object has it, so
    // that one is looked up and published. If the lookup finds nothing, the received object is
    // passed on as it is.
    if (obj->data == nullptr) {
      StorageObject* stored = m_storage.object_get(obj->resHash, obj->resType, obj->tsIdx);
      if (stored != nullptr) held = stored;
    }
    if (m_publisher != nullptr) m_publisher->pushTs(held);
    return;
  }
  // Fetched again whole from a source: what the peers delivered goes nowhere.
  if (obj->resType != 4 && m_downEngine.isRefetching(obj->tsIdx)) return;
  // A non-zero part1 marks a failure that still brought some data, which the publisher gets
  // together with both part values.
  if (part1 != 0) {
    uint32_t length = 0;
    // Detaching takes the buffer out of the object, so it must either go to the publisher or be
    // freed here. Length stays 0 when there was no data.
    unsigned char* data = obj->data != nullptr ? obj->data->detach(length) : nullptr;
    if (m_publisher != nullptr)
      m_publisher->notifyFailedWithPartData(obj->tsIdx, obj->duration, data, part1, part2, length);
    else
      free_ex(data);
    return;
  }
  // A failure of resource type 4 without partial data ends at the download engine, which was told
  // above.
  if (obj->resType != 4 && m_publisher != nullptr) m_publisher->notifyFailed(obj->tsIdx, err);
}

// Failures reported without an object: type 4 concerns the download engine alone, every other type
// the publisher alone.
void CLiveChanTask::notifyFailed(uint32_t tsIdx, uint32_t err, uint32_t resType) {
  if (resType == 4) {
    m_downEngine.notifyResult(tsIdx, err, 0, 4);
    return;
  }
  if (m_publisher != nullptr) m_publisher->notifyFailed(tsIdx, err);
}

void CLiveChanTask::onReciveIndex(unsigned char* data, uint16_t length, uint32_t tsIdx) {
  if (m_publisher != nullptr) m_publisher->pushIndexContent(data, length, tsIdx);
}

int CLiveChanTask::pushRpdPlaylist(RPDPlaylistBase* playlist) {
  if (m_publisher == nullptr || playlist == nullptr) return 0;
  return m_publisher->pushRpdPlaylist(playlist);
}

int CLiveChanTask::register_reader(ChanReciever* reader) {
  return m_publisher != nullptr ? m_publisher->register_reader(reader) : 0;
}

int CLiveChanTask::pushM3U8(RESIDXINFO_S* entries, uint32_t count) {
  // 0 tells the caller that nobody took the entries; 1 says only that they were handed over.
  if (m_publisher == nullptr) return 0;
  m_publisher->pushM3U8(entries, count);
  return 1;
}

void CLiveChanTask::release_reader(chan_reader_releaser releaser) {
  if (m_publisher != nullptr) m_publisher->release_reader(releaser);
}

void CLiveChanTask::onUpdateLocalIP() {
  // Renewed before the tracker and the P2P engine are told, so that getSelfAddr already returns
  // the new address if they ask for it. The port stays as it was.
  m_selfAddr.ip = local_ip();
  m_tracker.onUpdateLocalIP();
  m_p2pEngine.onUpdateLocalIP();
}

void CLiveChanTask::onDownEngineFailed() { m_p2pEngine.onDownEngineFailed(); }

void CLiveChanTask::onExternIPChange(qz_sock_addr& addr) {
  if (m_publisher != nullptr) m_publisher->onExternIPChange(addr, m_comm.get_socket_port());
  m_p2pEngine.onExternIPChange(addr);
}

void CLiveChanTask::notifyReceverEvent(int code, const char* name, const char* value, uint32_t) {
  // Both ends belong to the range: 16384 and 24577 still pass.
  if (code >= kDroppedEventFirst && code <= kDroppedEventLast) return;
  if (m_publisher != nullptr) m_publisher->notifyReceverEvent(code, name, value);
}

int CLiveChanTask::ProcSwitchStream(uint32_t) {
  // The process-wide setting decides, not the argument, and it is read at each switch, so a change
  // takes effect with the next one.
  const int type = get_swichStreamProcType();
  if (type == 1) {
    // Report only: the publisher's event goes out and the download engine and the storage keep
    // their state. The result 0 tells this apart from the full reset, which returns 1.
    m_switchState = 3;
    if (m_publisher != nullptr) m_publisher->notifyReceverEvent(kEventSwitchReported, nullptr, nullptr);
    return 0;
  }
  if (m_publisher != nullptr) m_publisher->onSwitchStream(static_cast<uint32_t>(type));
  m_downEngine.onSwitchStream();
  m_storage.onSwitchStream();
  return 1;
}

uint32_t CLiveChanTask::genQelLog(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  uint32_t used = 0;
  // The transport takes a signed size, so larger values are cut to the highest int. A negative
  // result adds nothing to the count.
  int n = m_comm.genQelLog(buffer, static_cast<int>(size > 0x7FFFFFFF ? 0x7FFFFFFF : size));
  used += n > 0 ? uint32_t(n) : 0;
  // Each part appends where the last one stopped. With a size of 100 and 98 used the room is 2,
  // one character and the terminator; with 99 used it is 0.
  used += m_downEngine.genQelLog(buffer + used, room_after(used, size));
  if (m_publisher != nullptr) used += m_publisher->genQelLog(buffer + used, room_after(used, size));
  return used;
}

void CLiveChanTask::notify_have_data() {
  if (m_publisher != nullptr) m_publisher->notify_have_data();
}

void CLiveChanTask::notify_chan_buffering(int count, int ms) {
  // The P2P engine judges the buffering first; the publisher is told of a freeze only if it
  // answers with a non-zero result.
  if (m_p2pEngine.notify_chan_buffering(count, ms) && m_publisher != nullptr) m_publisher->notify_freeze_start();
}

void CLiveChanTask::notify_upnp_result(const char* text) {
  // Zero stands for not yet measured, so the first result fixes the time since construction, even
  // one with a null text.
  if (m_upnpMs == 0) m_upnpMs = static_cast<uint32_t>(qz_clock() - m_createdMs);
  if (text == nullptr) return;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  if (std::strncmp(p, "log:", 4) == 0) {
    QZ_LOG_LEVEL_RECORD(3, "upnp %s", text);
    CSysLogSync::static_syslog_to_server(2, "[%s] uPnP used %ums,%s", name(), m_upnpMs, text + 4);
    return;
  }
  QZ_LOG_LEVEL_RECORD(3, "upnp_result:%s", text);
  qz_sock_addr addr = P2PUtils::hostToSocketAddr(text, ':', nullptr, 0);
  // The tracker must not get an address that peers cannot use: a zero port or address, loopback
  // and the broadcast address are dropped.
  if (addr.port == 0 || addr.ip == 0 || addr.ip == kLoopback || addr.ip == 0xFFFFFFFFu) return;
  m_tracker.update_upnp_addr(addr);
}

// ---------------------------------------------------------------- close

int CLiveChanTask::pre_close() {
  // The false asks for the gentle close; force_close later calls the same three with true. The
  // transport and the timer stay up meanwhile.
  m_downEngine.close(false);
  m_storage.close(false);
  m_tracker.close(false);
  if (m_publisher != nullptr) {
    // It finishes on the monitor thread and deletes itself; from here on that thread
    // never reaches this task.
    m_publisher->close();
    m_publisher = nullptr;
  }
  const uint32_t held = m_storage.getResNums();
  // PreClose comes first in the test so that it runs even when the storage holds nothing. The
  // resource count is returned only if PreClose gives 0 and something is still held.
  if (m_p2pEngine.PreClose() != 0 || held == 0) {
    m_closeTicks = kNothingPending;
    return kNothingPending;
  }
  return static_cast<int>(held);
}

void CLiveChanTask::force_close() {
  // Makes a second call harmless, as when the manager has closed the task and the destructor runs
  // afterwards.
  if (m_closed) return;
  m_downEngine.close(true);
  m_storage.close(true);
  m_tracker.close(true);
  // The P2P engine tells its peers it quits: before the transport's sockets go.
  m_p2pEngine.close();
  m_comm.close();
  if (m_publisher != nullptr) {
    // Never driven (a failed start): deleted at once; driven: closed on the monitor
    // thread, waited for here.
    m_publisher->force_close();
    m_publisher = nullptr;
  }
  qz_select_reactor* r = reactor();
  // The timer is found by the same handler and name that start used. The reactor can be null when
  // start was given none.
  if (r != nullptr) r->cancel_timer(this, kTimerName);
  // Set after the parts are down; from here handle_timeout returns -1 and the destructor does not
  // close again.
  m_closed = 1;
  QZ_LOG_LEVEL_RECORD(3, "[%s] LiveChanTask,force_close,chan:%u,num:%u,error:[%u,%u]", name(), m_chanId,
                      r != nullptr ? unsigned(r->get_handler_count()) : 0u, unsigned(m_comm.error_count()),
                      r != nullptr ? unsigned(r->get_bad_count()) : 0u);
}

// ---------------------------------------------------------------- the P2P side

IP2PEngine* CLiveChanTask::getP2PEngine() { return &m_p2pEngine; }

CPeerTransBase* CLiveChanTask::liveTrans() { return m_p2pEngine.trans(); }
