// CVodTracker, the receiving half: the announce reply (1004), the resource
// report reply (1014) and the address notices (1011 refused, 1016).
#include <cstring>
#include <vector>

#include "runtime/byte_order.h"
#include "runtime/log.h"
#include "vod/i_vod_tracker_host.h"
#include "vod/i_vod_tracker_records.h"
#include "vod/vod_tracker.h"

bool CVodTracker::fromMyTracker(const uint8_t* data, const qz_sock_addr& from) {
  return isCurrentGroupAddr(from) && isReplyForMe(data);
}

void CVodTracker::ProcResponse_Announce(const uint8_t* data, uint32_t length, qz_sock_addr& from) {
  const char* name = getTrackerTypeName();
  if (!data || length < kMinAnnounceReply) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv error connect response(len:%d)", name, static_cast<int>(length));
    return;
  }
  if (m_state != STATE_CONNECTED) return;
  if (!fromMyTracker(data, from)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv tracker's invalid Announce's reponse!0x%x,cc:0x%x", name,
                     static_cast<unsigned>(CTrackerMsgHead::parse_connectid(data)), CTrackerMsgHead::parse_cc(data));
    return;
  }
  CTrackerMsgHead::CVodAnnounceResponse::Fields f;
  if (!CTrackerMsgHead::CVodAnnounceResponse::parse(data, length, f)) {
    std::vector<CTrackerMsgHead::AddrChunk> scratch;
    uint32_t end = CTrackerMsgHead::CAnnounceResponse::parse_ipgroups(data, length, qz::load_be32(data + 36), scratch,
                                                                      "VodAnnounceResp");
    QZ_LOG_LEVEL_ERR(1, "[%s] recv Announce's invalid reponse!cal_len:%d,msglen:%d", name, static_cast<int>(end),
                     static_cast<int>(length));
    return;
  }
  m_announceTimes = 0;
  qz_sock_addr& ext = m_selfAddrs[SELF_EXTERNAL];
  if (ext.ip != f.extIp || ext.port != f.extPort) {
    ext = qz_sock_addr{2, f.extPort, f.extIp};
    onExternIPChange(ext);
  }
  m_serverTime = f.serverTime;
  m_aliveStamp.reset();
  m_heartStamp.reset();
  if (f.peernums == 0 && m_askPeerNums == 0) return;
  m_askPeerNums = 0;
  // Without the channel id nobody can be told which resource the peers share.
  if (!f.chanId.data) return;
  vs_vector list(sizeof(CTrackerMsgHead::AddrChunk), 8, 16);
  for (const CTrackerMsgHead::AddrChunk& c : f.chunks) list.append(&c);
  uint8_t chan[20];
  std::memcpy(chan, f.chanId.data, sizeof chan);
  notify_peers(chan, list, f.peernums, f.seedernums);
}

void CVodTracker::ProcResponse_ResReport(const uint8_t* data, uint32_t length, qz_sock_addr& from) {
  const char* name = getTrackerTypeName();
  if (!data || length < kMinResReportReply) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv error res report response(len:%d)", name, static_cast<int>(length));
    return;
  }
  if (m_state != STATE_CONNECTED) return;
  if (!fromMyTracker(data, from)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv tracker's invalid res report !0x%x,cc:0x%x", name,
                     static_cast<unsigned>(CTrackerMsgHead::parse_connectid(data)), CTrackerMsgHead::parse_cc(data));
    return;
  }
  m_aliveStamp.reset();
  CTrackerMsgHead::CMsgResReportResponse::Fields f;
  // A count promising more hashes than the datagram holds refuses it.
  if (!CTrackerMsgHead::CMsgResReportResponse::parse(data, length, f)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv error res report response(len:%d)", name, static_cast<int>(length));
    return;
  }
  for (uint32_t i = 0; i < f.channums; ++i) {
    const uint8_t* hash = f.ids + 20ull * i;
    if (clearRefused(hash)) continue;
    if (m_host) m_host->clear_chan(hash);
  }
}

bool CVodTracker::clearRefused(const uint8_t* hash) {
  VodTrackerRecord rec;
  if (!m_records || !m_records->get_resource(hash, &rec)) return false;
  // The tracker may clear what the cache chose to keep, never what plays or what the user kept.
  if (rec.state != IVodTrackerRecords::STATE_PLAYING && rec.cacheType != IVodTrackerRecords::CACHE_USER) return false;
  QZ_LOG_LEVEL_ERR(1, "[%s] tr, can not clear chan which is playing or user cached, state:%d, type:%d", getChannel(),
                   static_cast<int>(rec.state), static_cast<int>(rec.cacheType));
  return true;
}

void CVodTracker::Proc_AddrNotify(const uint8_t*, uint32_t, qz_sock_addr&) {
  if (m_state == STATE_CONNECTED)
    QZ_LOG_LEVEL_ERR(1, "[%s] addr notify not supported", getChannel());
  else
    QZ_LOG_LEVEL_ERR(1, "[%s] not connected to tracker!", getChannel());
}

void CVodTracker::Proc_AddrNotifyWithExtraHeader(const uint8_t* data, uint32_t length, qz_sock_addr& from) {
  const char* ch = getChannel();
  if (m_state != STATE_CONNECTED) {
    QZ_LOG_LEVEL_ERR(1, "[%s] not connected to tracker!", ch);
    return;
  }
  // A notice redirects a playing item to another CDN or play server and is
  // stored in the cache: only the tracker this client is logged into, naming this login, may send one.
  if (!data || length < CTrackerMsgHead::HEADER_LEN || !fromMyTracker(data, from)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] addr notify from a stranger dropped, cid:0x%x,cc:0x%x", ch,
                     data && length >= CTrackerMsgHead::HEADER_LEN
                         ? static_cast<unsigned>(CTrackerMsgHead::parse_connectid(data))
                         : 0u,
                     data && length >= CTrackerMsgHead::HEADER_LEN ? CTrackerMsgHead::parse_cc(data) : 0u);
    return;
  }
  Qz_List<ChannelGroupNode> list;
  // The groups before one that does not parse stay.
  CTrackerMsgHead::CAddrNotifyWithExtraHeader::parse_addr(data, length, list);
  if (list.count > 0 && m_host) m_host->addrNotify(list);
  free_channel_group_list(list);
}
