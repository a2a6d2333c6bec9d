/*
 * Runs the links of a VOD channel on top of the base connection manager: it builds the VOD login
 * and storage messages, turns a media-file answer into an index request, and thins out common
 * peers that give and take little. What the channel knows comes from its VOD task, looked up anew
 * on each call, with a base or neutral answer when the task is of another type. Pruning rests on
 * two rate tests, shareLess and goodPeer, and goes through removePeer. Closing the server-peer
 * links takes its own path, without the quit message.
 */
#include "vod/vod_peer_conn.h"

#include <cstring>

#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer.h"
#include "p2p/peer_connect.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"
#include "vod/vod_chan_task.h"

namespace {

// Gives null both for a null task and for a task of another type, so callers need only the one
// check.
CVodChanTask* vod_task(IChanTask* t) { return dynamic_cast<CVodChanTask*>(t); }

}  // namespace

// An unset rate counts as low here. Rates 5 and unset give true; 6 and 0 give false.
bool CVodPeerConn::shareLess(uint8_t own, uint8_t peer) {
  return (own <= 5 || own == Peer::kRateUnset) && (peer <= 5 || peer == Peer::kRateUnset);
}

// No pair of rates passes both this and shareLess, but some pass neither: own 120, or own unset
// with a reported 50. Such a peer is not counted as good and not dropped either.
bool CVodPeerConn::goodPeer(uint8_t own, uint8_t peer) {
  return (own >= 6 && own <= 100) || (own <= 5 && peer >= 6 && peer <= 254);
}

bool CVodPeerConn::checkNewPeer(uint64_t connectId, uint32_t maxPeers) {
  CVodChanTask* vt = vod_task(m_task);
  if (vt == nullptr) return CPeerConnBase::checkNewPeer(connectId, maxPeers);
  // The count is of connected links of both kinds, server peers included; connectId matters only
  // to the base's answer.
  return vt->checkNewPeer(static_cast<uint32_t>(m_connectedPeers.count), maxPeers);
}

unsigned char* CVodPeerConn::buildQuickConnectMsg(uint32_t& len, PeerConnect* link) {
  // Cleared first so that the return without a send buffer leaves a length of 0.
  len = 0;
  CVodChanTask* vt = vod_task(m_task);
  if (vt == nullptr || link == nullptr || link->peer == nullptr) return baseBuildQuickConnectMsg(len, link, 0);
  Peer* peer = link->peer;
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  if (buf == nullptr) return nullptr;
  unsigned char hash[20];
  // Without a play hash the channel's own hash is sent, so the message carries 20 filled bytes in
  // either case.
  if (!vt->getPlayChanHash(hash)) std::memcpy(hash, m_task->m_chanHash, 20);
  uint16_t attrLen = 0;
  unsigned char* attr = m_task->get_system_attr(&attrLen);
  uint32_t loginLen = 0;
  const char* login = vt->get_login_info(loginLen);
  const char kInfo[] = "vod";
  // Here the peer is given ownCertifyCode, the code its later messages have to bring back;
  // messages to a linked peer carry remoteCertifyCode instead. sizeof kInfo is 4, as it includes
  // the closing zero.
  len = CP2PMsgHeader::MsgQuickConnect::craft(buf, cap, ownConnectId(), peer->ownCertifyCode, peer->nextMsgSeq(),
                                              ownConnectId(), hash, attr, attr != nullptr ? attrLen : 0, kInfo,
                                              sizeof kInfo, login != nullptr ? login : "", login != nullptr ? loginLen : 0,
                                              0, peer->seederId, m_task->m_chanId);
  return buf;
}

void CVodPeerConn::sendNetStorageInfo(Peer* peer) {
  CVodChanTask* vt = vod_task(m_task);
  if (peer == nullptr || peer->kind == Peer::kKindCommon || vt == nullptr) return;
  const uint32_t seq = peer->nextMsgSeq();
  if (!vt->needSendNetStorageInfo()) return;
  uint32_t infoLen = 0;
  const char* info = vt->get_net_storage_info(infoLen);
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  ICommBase* comm = m_task->getCommCtrl();
  if (buf == nullptr || comm == nullptr) return;
  // A missing text is sent as an empty one of length 0, so craft is not handed a null pointer.
  const uint32_t len = CP2PMsgHeader::MsgNetStorageInfo::craft(
      buf, cap, ownConnectId(), peer->remoteCertifyCode, seq, reinterpret_cast<const uint8_t*>(info != nullptr ? info : ""),
      info != nullptr ? infoLen : 0, m_task->m_chanId);
  int count = 0;
  qz_sock_addr* addrs = peer->getAddresses(count);
  if (len == 0 || addrs == nullptr || count == 0) return;
  comm->sendmsg_to_adds(buf, static_cast<int>(len), addrs, count, 1, CP2PMsgHeader::PROTOCOL_ID,
                        CP2PMsgHeader::MsgNetStorageInfo::TYPE, true, peer->isTcpSeeder());
}

void CVodPeerConn::ProcMeidaFileInfoResponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr&) {
  // This must come before the connect id and the code are read from data, since those reads do not
  // get the length.
  if (len < kMinMediaFileInfo) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv err media file info rsp,len:%d", chanName(), static_cast<int>(len));
    return;
  }
  // Only the linked server peer with the code handed to it names the item's index.
  PeerConnect* link = connectedSender(CP2PMsgHeader::parse_connectid(data), CP2PMsgHeader::parse_cc(data),
                                      "media file info");
  if (link == nullptr || link->peer == nullptr || link->peer->kind == Peer::kKindCommon) return;
  CP2PMsgHeader::ResponseMeidaFileInfo::Fields f{};
  // Only hashes of 20 or 40 bytes go on to the task, and the length goes with them so that it can
  // tell the two forms apart.
  if (!CP2PMsgHeader::ResponseMeidaFileInfo::parse(data, len, f) || (f.hash.len != 20 && f.hash.len != 40)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv err media file info rsp,len:%d", chanName(), static_cast<int>(len));
    return;
  }
  // The answer has no name field, hence null with length 0; the file key takes its place in the
  // request.
  requestIndexContent(f.hash.data, f.hash.len, nullptr, 0, f.fileKey.data, f.fileKey.len);
}

void CVodPeerConn::requestIndexContent(const uint8_t* hash, uint32_t hashLen, const uint8_t* name, uint32_t nameLen,
                                       const uint8_t* key, uint32_t keyLen) {
  if (CVodChanTask* vt = vod_task(m_task))
    vt->requestIndexContent(hash, hashLen, reinterpret_cast<const char*>(name), nameLen,
                            reinterpret_cast<const char*>(key), keyLen);
}

bool CVodPeerConn::needWaitNetStorageInfoRsp() {
  CVodChanTask* vt = vod_task(m_task);
  return vt != nullptr && vt->needWaitNetStorageInfoRsp() != 0;
}

// link and its peer must not be null. countBefore and toDrop only feed the log, where a toDrop of
// 0 picks the text without that number. The caller must not use the link afterwards.
void CVodPeerConn::removePeer(PeerConnect*& link, uint32_t countBefore, uint32_t toDrop) {
  Peer* p = link->peer;
  // The comparison keeps the unsigned difference from wrapping to a huge age when the clock stands
  // behind connectedSec.
  const uint32_t sec = qz_time_sec() > p->connectedSec ? static_cast<uint32_t>(qz_time_sec()) - p->connectedSec : 0;
  if (toDrop == 0) {
    CSysLogSync::static_syslog_to_server(2, "[%s] conn,remove peer:%s,rate:[%d,%d,%d],cnt:[%u,%u],rate:%u,sec:%u",
                                         chanName(), p->getAccountIdForLog(), p->ownRate, p->peerRate, 5, countBefore,
                                         static_cast<unsigned>(m_connCommPeers), m_shareRate, sec);
  } else {
    CSysLogSync::static_syslog_to_server(2, "[%s] conn,remove peer:%s,rate:[%d,%d,%d],cnt:[%u,%u,%u],rate:%u,sec:%u",
                                         chanName(), p->getAccountIdForLog(), p->ownRate, p->peerRate, 5, countBefore,
                                         static_cast<unsigned>(m_connCommPeers), toDrop, m_shareRate, sec);
  }
  // The quit message needs the link and its peer, so it goes out before dropLink gives them up.
  sendQuitMsg(link);
  // The engine hears of the loss (notify node, transfer slots) before the record goes.
  dropLink(m_connectedPeers, link);
  ++removed_;
}

// Drops at most one peer per call, the first match in list order, and tells the caller whether a
// place came free. The walk ends right after the removal, so the next link need not be saved.
bool CVodPeerConn::disconnShareLessPeer(uint32_t) {
  const uint32_t before = static_cast<uint32_t>(m_connectedPeers.count);
  for (PeerConnect* l = m_connectedPeers.front(); l != nullptr; l = m_connectedPeers.next(l)) {
    Peer* p = l->peer;
    if (p == nullptr || p->kind != Peer::kKindCommon || !shareLess(p->ownRate, p->peerRate)) continue;
    removePeer(l, before, 0);
    return true;
  }
  return false;
}

bool CVodPeerConn::isConnectedPeerEnough(uint64_t now) {
  if (m_task != nullptr && m_task->m_taskType == 4) return true;
  const uint32_t interval = getPeersTryInterval();
  // Between full checks the answer is just the common-peer count against kKeepPeers, with no
  // pruning. An interval of 0 makes each call a full check.
  if (interval != 0 && enoughNextMs_ != 0 && now < enoughNextMs_) return m_connCommPeers > kKeepPeers;
  // Steps by whole intervals to hold the rhythm, but restarts from now after a long gap. With an
  // interval of 1000 and a due time of 5000, a call at 5300 sets 6000, while one at 6200 sets
  // 7200.
  enoughNextMs_ = enoughNextMs_ == 0 || now - enoughNextMs_ >= interval ? now + interval : enoughNextMs_ + interval;
  uint32_t commons = 0;
  for (PeerConnect* l = m_connectedPeers.front(); l != nullptr; l = m_connectedPeers.next(l))
    commons += l->peer != nullptr && l->peer->kind == Peer::kKindCommon;
  if (commons <= kKeepPeers) return enoughAnswer_ = false;
  // With 5 common peers toDrop is 2, so pruning never takes the channel below kKeepPeers common
  // links.
  uint32_t toDrop = commons - kKeepPeers;
  uint32_t good = 0;
  const uint32_t before = static_cast<uint32_t>(m_connectedPeers.count);
  for (PeerConnect* l = m_connectedPeers.front(); l != nullptr;) {
    // Taken before the link may be removed, because l cannot be followed afterwards.
    PeerConnect* after = m_connectedPeers.next(l);
    Peer* p = l->peer;
    if (p != nullptr && p->kind == Peer::kKindCommon) {
      if (goodPeer(p->ownRate, p->peerRate)) {
        ++good;
      } else if (toDrop != 0 && shareLess(p->ownRate, p->peerRate)) {
        removePeer(l, before, toDrop);
        --toDrop;
      }
    }
    l = after;
  }
  // Only good peers count. Of 5 common peers, 3 good and 2 share-less, both share-less ones go and
  // the answer is still false, so the channel goes on looking for peers.
  return enoughAnswer_ = good > kKeepPeers;
}

void CVodPeerConn::close_all_seeder_connections() {
  for (PeerList* list : {&m_connectingPeers, &m_connectedPeers}) {
    for (PeerConnect* l = list->front(); l != nullptr;) {
      PeerConnect* after = list->next(l);
      if (l->peer != nullptr && l->peer->kind != Peer::kKindCommon) {
        // The id is copied because the break is reported after the link has left its list, and the
        // link is released last.
        const uint64_t id = l->peer->connectId;
        list->erase(l);
        onBreakConnect(id, false);
        PeerConnect::release(l);
      }
      l = after;
    }
  }
  free_list_seeders();
  // The next seeder pick and peer ask are due within a millisecond.
  m_seederTimer.reset(static_cast<int64_t>(kSeederPickMs) - 1);
  m_applyTimer.reset(static_cast<int64_t>(kApplyMs) - 1);
}

void CVodPeerConn::notify_peer_link_state(uint64_t peerId, bool released) {
  PeerList* list = nullptr;
  // An unknown peer is ignored. This only sets the mark; the link itself is not closed here.
  if (PeerConnect* l = find_peer(peerId, &list, allLists())) l->dropFlag = released ? 1 : 0;
}
