/*
 * Speaks to the tracker for one kind of channel, VOD or catch-up, over a transport it owns.
 * Incoming datagrams go from the transport's callbacks to the host, tagged with the kind, while
 * outgoing ones are built from the host's figures and the cache's records. ask_peers sets the
 * wanted item, announceEntries puts its peer group number into the next announce, and notify_peers
 * moves that number on. Host and records may both be null, and each use allows for that.
 */
#include "vod/vod_tracker.h"

#include <cstring>
#include <new>

#include "engine/client_context.h"
#include "p2p/peer_conn_base.h"
#include "p2p/tracker_mgr.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/system_resource_utils.h"
#include "vod/i_vod_tracker_host.h"
#include "vod/i_vod_tracker_records.h"

namespace {

// The library installs how the tracker holder makes the two VOD trackers.
struct Registration {
  Registration() {
    CTrackerMgr::set_factory(TrackerBase::KIND_VOD, CVodTracker::create_for_manager);
    CTrackerMgr::set_factory(TrackerBase::KIND_CATCHUP, CVodTracker::create_for_manager);
  }
};
// Its constructor runs during static initialization, so both kinds are registered without a call
// from elsewhere.
const Registration g_registration;

// Null on either side is no match, so callers may pass a hash they have not checked.
bool same_hash(const uint8_t* a, const uint8_t* b) { return a && b && std::memcmp(a, b, 20) == 0; }

}  // namespace

CVodTracker::CVodTracker(uint8_t kind) : TrackerBase(kind) {
  std::memset(m_askedHash, 0, sizeof m_askedHash);
  std::memset(m_sendBuf, 0, sizeof m_sendBuf);
}

CVodTracker::~CVodTracker() = default;

// Null means an unknown kind or no memory. The kind is checked before it is narrowed to 8 bits;
// otherwise a larger value could pass for a valid one.
TrackerBase* CVodTracker::create_for_manager(uint32_t kind) {
  if (kind != KIND_VOD && kind != KIND_CATCHUP) return nullptr;
  return new (std::nothrow) CVodTracker(static_cast<uint8_t>(kind));
}

// ---- set-up ----

int CVodTracker::initialize(qz_select_reactor* reactor, IChanTask*, const char* addrText) {
  // Results 1 to 4 name the step that failed; after that the base's own result is returned. A
  // failure here returns at once and leaves the transport as it is, without closing it.
  const char* ch = getChannel();
  if (m_transport.init_comm(reactor) != 0) {
    QZ_LOG_LEVEL_FATERR(1, "[%s] tracker, fail to init comm!", ch);
    return 1;
  }
  if (m_transport.register_handle(kQzPeerCtrlProtocolId, msg_callback_p2p_manage, this) < 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] tracker, register p2p handler failed!", ch);
    return 2;
  }
  // The protocol ids cross over: messages under the server id go to the piece-transfer client and
  // those under the client id to the server, as each side handles what the other one sends.
  if (m_transport.register_handle(kQzPttServerProtocolId, msg_callback_ptp_client, this) != 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] tracker, PTPClient register handler failed!", ch);
    return 3;
  }
  if (m_transport.register_handle(kQzPttClientProtocolId, msg_callback_ptp_server, this) != 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] tracker, PTPServer register handler failed!", ch);
    return 4;
  }
  // Must follow init_comm, which sets up the socket whose port is read here.
  m_selfAddr = qz_sock_addr{2, m_transport.get_socket_port(), qz_singleton<CClientContext>::instance()->local_ip()};
  set_reactor(reactor);
  return initializeBase(addrText, 1);
}

void CVodTracker::start() { start_work(); }

void CVodTracker::close(bool) {
  // The base stops first, because it sends through the transport that is closed next.
  stop_work();
  m_transport.close();
}

const char* CVodTracker::getTrackerTypeName() const { return m_kind == KIND_CATCHUP ? "CatchUpTracker" : "VodTracker"; }

const char* CVodTracker::getChannel() { return m_kind == KIND_CATCHUP ? "catchUp" : "vod"; }

// ---- the transport's handlers: no allocation, no log ----

int CVodTracker::msg_callback_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, void* context) {
  // The context is the tracker given at registration. Without a host the datagram is dropped, and
  // the result is 0 either way, as in the two handlers below.
  CVodTracker* self = static_cast<CVodTracker*>(context);
  if (self && self->m_host) self->m_host->proc_msg_p2p_manage(data, length, from, self->m_kind);
  return 0;
}

int CVodTracker::msg_callback_ptp_client(unsigned char* data, int length, qz_sock_addr& from, void* context) {
  CVodTracker* self = static_cast<CVodTracker*>(context);
  if (self && self->m_host) self->m_host->proc_msg_ptp_client(data, length, from, self->m_kind);
  return 0;
}

int CVodTracker::msg_callback_ptp_server(unsigned char* data, int length, qz_sock_addr& from, void* context) {
  CVodTracker* self = static_cast<CVodTracker*>(context);
  if (self && self->m_host) self->m_host->proc_msg_ptp_server(data, length, from, self->m_kind);
  return 0;
}

// ---- what the base asks of the kind ----

uint64_t CVodTracker::getConnectId() { return m_host ? m_host->getGlobalConnectId() : 0; }

unsigned char* CVodTracker::getAccountId(uint16_t* length) {
  if (m_host) return m_host->getAccountId(length);
  if (length) *length = 0;
  return nullptr;
}

unsigned char* CVodTracker::getMsgSendBuf(uint32_t& size) {
  // The host's buffer is preferred. If it gives none, size is set again, since the host call may
  // have changed it. The fallback is a single member buffer, so a message must be built and sent
  // before the next one is started.
  if (m_host) {
    if (unsigned char* buf = m_host->getMsgSendBufS(size)) return buf;
  }
  size = sizeof m_sendBuf;
  return m_sendBuf;
}

ICommBase* CVodTracker::getCommCtrl() { return &m_transport; }

qz_sock_addr CVodTracker::getSelfAddr() { return m_selfAddr; }

void CVodTracker::notifyReceverEvent(int code, const char* name, const char* value) {
  if (m_host) m_host->notifyReceverEvent(code, name, value);
}

void CVodTracker::onExternIPChange(qz_sock_addr& addr) {
  if (m_host) m_host->onExternIPChange(addr);
}

void CVodTracker::notify_SDPRequest(unsigned char* chanHash, uint64_t remoteConnectId, qz_sock_addr* addrs,
                                    uint32_t count, uint32_t rangeCC, const char* account, uint32_t playIdx) {
  if (m_host) m_host->notify_SDPRequest(chanHash, remoteConnectId, addrs, count, rangeCC, account, playIdx, m_kind);
}

// ---- asking for peers ----

int CVodTracker::ask_peers(unsigned char* hash, int count) {
  // -1 tells a stopped tracker apart from an accepted request, which returns the caller's count.
  if (m_stopped) return -1;
  m_reannounceIdx = 0;
  m_askPeerNums = count > 0 ? static_cast<uint32_t>(count) : 0;
  m_reannounceStamp.start = 1;  // long past: the next tick announces
  if (hash) {
    // Compared before the copy below overwrites the old hash. A new item starts again at group 1,
    // while asking again for the same one keeps its place. A count of 0 stores the hash but leaves
    // the group number alone, and announceEntries then asks for no group.
    if (count != 0 && !same_hash(hash, m_askedHash)) m_peerGroupIndex = 1;
    std::memcpy(m_askedHash, hash, sizeof m_askedHash);
  }
  return count;
}

// The host gets the peers of any item, but only the item asked for last moves the group number. It
// runs from 1 to kMaxPeerGroupIndex and then back to 1, skipping 0, which in an announce means
// that no group is wanted.
void CVodTracker::notify_peers(unsigned char* hash, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) {
  if (m_host) m_host->notify_peers(hash, peers, peerCount, seederCount);
  // The tracker hands out the peers of a resource in groups: ask for the next one next time.
  if (same_hash(hash, m_askedHash)) m_peerGroupIndex = m_peerGroupIndex < kMaxPeerGroupIndex ? m_peerGroupIndex + 1 : 1;
}

// Restarts the groups only if the hash is the item being asked for, so a call for another item
// doesn't disturb the current one.
void CVodTracker::resetPeerGroups(const unsigned char* hash) {
  if (same_hash(hash, m_askedHash)) m_peerGroupIndex = 1;
}

// ---- requests ----

uint32_t CVodTracker::buildConectReq(uint8_t* buffer, uint32_t capacity) {
  const char* token = m_host ? m_host->getTrackerToken() : nullptr;
  int infoLen = 0;
  const char* info = getEngineCompileInfo(infoLen);
  // A negative length is sent as 0; cast directly to unsigned it would become a huge size.
  return CTrackerMsgHead::CProtoTrackerMsgVodConnect::craft(buffer, capacity, getConnectId(), m_cc, getPkgSeq(),
                                                            token ? token : "", 0, info,
                                                            static_cast<uint32_t>(infoLen > 0 ? infoLen : 0));
}

void CVodTracker::announceEntries(CTrackerMsgHead::VodResEntry* res, uint32_t& resCount,
                                  CTrackerMsgHead::ServerEntry* servers, uint32_t& serverCount) {
  // Zeroed before the early return, so the caller can use both counts even without records.
  resCount = serverCount = 0;
  if (!m_records) return;
  VodTrackerRecord recs[kMaxRecords];
  uint32_t n = m_records->get_resources(recs, kMaxRecords, m_kind, 1);
  // The count is cut to the array's size, so the loop can't run past recs whatever get_resources
  // returns.
  if (n > kMaxRecords) n = kMaxRecords;
  for (uint32_t i = 0; i < n; ++i) {
    const VodTrackerRecord& r = recs[i];
    const uint8_t* hash = r.resHash;
    // Such an item is announced under its media id. If that media has a record of its own, both
    // would carry the same hash, so this one is skipped.
    if (r.resVodType == IVodTrackerRecords::TYPE_REQUEST_ITEM) {
      // A play-information item stands for the item its media id names, unless that one is cached itself.
      if (!r.hasMediaId || m_records->get_resource(r.mediaId, nullptr)) continue;
      hash = r.mediaId;
    }
    const bool playing = r.state == IVodTrackerRecords::STATE_PLAYING;
    CTrackerMsgHead::VodResEntry& e = res[resCount++];
    std::memcpy(e.hash, hash, 20);
    e.flag = playing ? 1 : 0;
    // The whole condition before the question mark selects the group number. A playing item gets
    // it only if it is the one asked for and the wanted count is not 0; the others send 0.
    e.playing = playing && m_askPeerNums != 0 && same_hash(hash, m_askedHash) ? m_peerGroupIndex : 0;
    e.figure1 = r.readyBlocks;
    e.figure2 = playing ? r.localMax : 0;
    if (!playing) continue;
    // Only playing records get here, so serverCount never exceeds resCount. Take three records: a
    // request item without media id, a cached one and a playing one. resCount ends at 2 and
    // serverCount at 1, and groupValue is 2.
    CTrackerMsgHead::ServerEntry& s = servers[serverCount++];
    s.groupId = r.cgSvrId;
    std::memcpy(s.groupBytes, r.cgCkSum, 16);
    s.groupValue = i;  // position in the cache's list, skipped records included
    s.groupFigure = static_cast<uint16_t>(r.serverStatus);
  }
}

uint32_t CVodTracker::buildAnnouceReq(uint8_t* buffer, uint32_t capacity) {
  CTrackerMsgHead::VodResEntry res[kMaxRecords];
  CTrackerMsgHead::ServerEntry servers[kMaxRecords];
  uint32_t resCount = 0, serverCount = 0;
  announceEntries(res, resCount, servers, serverCount);
  const uint32_t maxPeers = CPeerConnBase::getMaxPeerNums();
  const uint32_t connected = m_host ? m_host->getCommPeerTotal() : 0;
  // The comparison keeps the unsigned difference from wrapping: a limit of 30 with 12 connected
  // asks for 18, with 35 connected for 0. The cap of 255 below fits the value into the single byte
  // it is sent in.
  uint32_t wanted = maxPeers > connected ? maxPeers - connected : 0;
  if (wanted > 255) wanted = 255;
  const uint8_t share = qz_singleton<CClientContext>::instance()->forbidShareToPeer() ? 0 : 1;
  uint64_t locked[CTrackerMsgHead::CMsgVodAnnounce::MAX_LOCKED];
  uint32_t lockedCount =
      m_host ? m_host->getPlayingChanLockCid(locked, CTrackerMsgHead::CMsgVodAnnounce::MAX_LOCKED) : 0;
  // The count is later used to read locked, so it must not exceed the array even if the host
  // returns more.
  if (lockedCount > CTrackerMsgHead::CMsgVodAnnounce::MAX_LOCKED)
    lockedCount = CTrackerMsgHead::CMsgVodAnnounce::MAX_LOCKED;
  return CTrackerMsgHead::CMsgVodAnnounce::craft(buffer, capacity, getConnectId(), m_cc, getPkgSeq(),
                                                 static_cast<uint8_t>(wanted), m_selfAddrs + 1, res, kAnnounceAddrs,
                                                 resCount, share, lockedCount, locked, serverCount, servers);
}

void CVodTracker::sendResReportMsg() {
  CTrackerMsgHead::ResReportEntry entries[kMaxRecords];
  uint32_t n = 0;
  // Without records the report still goes out, with no entries but with the disk figures.
  if (m_records) {
    VodTrackerRecord recs[kMaxRecords];
    uint32_t got = m_records->get_resources(recs, kMaxRecords, m_kind, 0);
    for (uint32_t i = 0; i < got && i < kMaxRecords; ++i) {
      const VodTrackerRecord& r = recs[i];
      CTrackerMsgHead::ResReportEntry& e = entries[n++];
      std::memcpy(e.hash, r.resHash, 20);
      // Playing takes precedence: such a record reports 2 whatever its cacheType, and the others
      // report cacheType unchanged.
      e.state = r.state == IVodTrackerRecords::STATE_PLAYING ? 2 : r.cacheType;
      e.v1 = r.lastShare;
      e.v2 = r.shareTimes;
      e.v3 = r.areaNums;
      e.v4 = r.totalLen;
      e.v5 = r.downLen;
    }
  }
  const uint64_t available = CSystemResourceUtils::getWorkPathAvailableSize();
  const uint64_t used = CSystemResourceUtils::getWorkPathUsedSize();
  const uint64_t total = CSystemResourceUtils::getWorkPathTotalSize();
  uint32_t size = 0;
  uint8_t* buf = getMsgSendBuf(size);
  // Available and used space are added into one figure, so 300 free and 200 used send 500 and 300,
  // with the total of the work path passed separately.
  uint32_t len = CTrackerMsgHead::CMsgResReport::craft(buf, size, getConnectId(), m_cc, getPkgSeq(), available + used,
                                                       available, n, entries, total);
  // A length of 0 means the message could not be built, so there is nothing to send.
  if (len == 0) {
    QZ_LOG_LEVEL_FATERR(1, "[%s] fail to build res report msg!", getChannel());
    return;
  }
  sendMessage(buf, len, CTrackerMsgHead::CMsgResReport::TYPE);
}

int CVodTracker::requestCatchUpInfoToPlay(const unsigned char* hash, uint32_t epgLength, const char* epgId,
                                          uint64_t start, uint64_t duration, uint32_t seq) {
  const char* ch = getChannel();
  // Checked before the send buffer is touched. The request is not kept for later, so after a 0 the
  // caller has to ask again once the tracker is connected.
  if (m_state != STATE_CONNECTED) {
    QZ_LOG_LEVEL_ERR(1, "[%s] not connected to tracker!", ch);
    return 0;
  }
  uint32_t size = 0;
  uint8_t* buf = getMsgSendBuf(size);
  // A null hash gives length 0 and so takes the same failure path as a message that could not be
  // built.
  uint32_t len = hash ? CTrackerMsgHead::CRequestCatchUpInfoToPlay::craft(buf, size, getConnectId(), m_cc, getPkgSeq(),
                                                                          hash, epgLength, epgId, start, duration, seq)
                      : 0;
  if (len == 0) {
    QZ_LOG_LEVEL_FATERR(1, "[%s] fail to build request catch up addr msg!", ch);
    return 0;
  }
  sendMessage(buf, len, CTrackerMsgHead::CRequestCatchUpInfoToPlay::TYPE);
  // 1 says that the request was passed to sendMessage, not that it arrived or was answered.
  return 1;
}

int CVodTracker::requestInfoToPlay(const unsigned char* hash, uint64_t fileSize, uint16_t fileIdLen, const char* fileId,
                                   uint16_t fileKeyLen, const char* fileKey, uint16_t ttNumLen, const char* ttNum,
                                   uint16_t playTypeLen, const char* playType, uint16_t playSourceLen,
                                   const char* playSource, uint16_t userLen, const char* user, uint16_t passwordLen,
                                   const char* password, uint16_t loginTypeLen, const char* loginType, uint32_t seq) {
  const char* ch = getChannel();
  if (m_state != STATE_CONNECTED) {
    QZ_LOG_LEVEL_ERR(1, "[%s] not connected to tracker!", ch);
    return 0;
  }
  // Both arrays are matched by position: entry i here is the length of text i below. The two
  // orders must change together, or a text goes out with the wrong length.
  const uint16_t lens[CTrackerMsgHead::CRequestInfoToPlay::TEXTS] = {
      fileIdLen, fileKeyLen, ttNumLen, playTypeLen, playSourceLen, userLen, passwordLen, loginTypeLen};
  const char* const texts[CTrackerMsgHead::CRequestInfoToPlay::TEXTS] = {fileId,     fileKey, ttNum,    playType,
                                                                         playSource, user,    password, loginType};
  uint32_t size = 0;
  uint8_t* buf = getMsgSendBuf(size);
  // The net-disk user, password and file key travel in this datagram: nothing of it is logged.
  uint32_t len = hash ? CTrackerMsgHead::CRequestInfoToPlay::craft(buf, size, getConnectId(), m_cc, getPkgSeq(), hash,
                                                                   fileSize, lens, texts, seq)
                      : 0;
  if (len == 0) {
    QZ_LOG_LEVEL_FATERR(1, "[%s] fail to build request catch up addr msg!", ch);
    return 0;
  }
  sendMessage(buf, len, CTrackerMsgHead::CRequestInfoToPlay::TYPE);
  return 1;
}

// ---- server status and asking again ----

void CVodTracker::updateServerStatus(uint32_t, const unsigned char* hash, uint8_t status) {
  // Without a hash there is no record to update, and the announce at the end is skipped as well.
  if (!hash) return;
  QZ_LOG_LEVEL_RECORD(3, "[%s] tr, update svr status:%d", getChannel(), static_cast<int>(status));
  VodTrackerRecord rec;
  // rec is a copy taken before the status changes. A server id of 0 in it means the record has no
  // server yet, so the host is asked to request the play information again.
  if (m_records && m_records->get_resource(hash, &rec)) {
    m_records->setServerStatus(hash, status);
    if (rec.cgSvrId == 0 && m_host) m_host->requestInfoToPlay(hash);
  }
  // Comes after setServerStatus because announceEntries reads the status from the records. It does
  // not depend on a record being found: status 1 for an unknown item announces too.
  if (status == 1) sendAnnouceMsg(0);
}

void CVodTracker::notifyRequestInfoToPlay() {
  if (!m_records) return;
  VodTrackerRecord recs[kMaxRecords];
  uint32_t n = m_records->get_resources(recs, kMaxRecords, m_kind, 1);
  if (n > kMaxRecords) n = kMaxRecords;
  QZ_LOG_LEVEL_RECORD(3, "[%s] tr, notify chan to request info again, %d", getChannel(), static_cast<int>(n));
  // The loop walks local copies, so it isn't disturbed if the host changes the cache while
  // handling a request. Each record is named by its own hash here, not by the media id that
  // announceEntries would use.
  for (uint32_t i = 0; i < n && m_host; ++i) m_host->requestInfoToPlay(recs[i].resHash);
}
