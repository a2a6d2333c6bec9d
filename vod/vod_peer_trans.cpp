/*
 * Turns tracker address notices into the channel's transport mode and builds its block requests. A
 * CDN address is checked, split and stored; then blocks under way are asked for again and the peer
 * links stop. A peer group does the reverse: the HTTP tasks are cleared and the download resumes
 * from the lowest of them. Both directions set m_cdnMode before calling changeHttpDownMode.
 */
#include "vod/vod_peer_trans.h"

#include <algorithm>
#include <cstring>

#include "engine/i_chan_task.h"
#include "p2p/channel_group.h"
#include "p2p/p2p_engine_base.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer.h"
#include "p2p/peer_conn_base.h"
#include "p2p/peer_links.h"
#include "p2p/storage_object.h"
#include "runtime/thin_http_client.h"
#include "runtime/alloc.h"
#include "runtime/log.h"
#include "runtime/qz_redact.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"
#include "vod/i_vod_down_task.h"
#include "vod/vod_chan_task.h"

void CVodPeerTrans::splitCdnAddr(const std::string& address, bool combine, std::string& base, std::string& query) {
  base.clear();
  query.clear();
  if (!combine) {
    base = address;
    return;
  }
  const size_t slash = address.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  base = address.substr(0, slash);
  const size_t q = address.find('?', slash);
  if (q != std::string::npos) query = address.substr(q);
}

// A refused notice leaves m_cdnMode and the HTTP mode as they were, but baseAddr and query are
// already replaced once the split has run.
bool CVodPeerTrans::cdnAddrNotify(const char* address, const char* header, uint8_t comb) {
  const char* ch = shortName();
  const bool haveAddr = address != nullptr && *address != '\0';
  const bool haveHeader = header != nullptr && *header != '\0';
  if (!haveAddr || !haveHeader || !http_client_header_acceptable(header, std::strlen(header))) {
    // Which one is there, never the texts: both carry the token.
    CSysLogSync::static_syslog_to_server(1, "[%s] vod trans,start cdn, cdn url or header is NULL, %s,%s", ch,
                                         haveAddr ? "set" : "null", haveHeader ? "set" : "null");
    return false;
  }
  splitCdnAddr(address, comb != 0, baseAddr, query);
  // Only a combined split can come out empty here, for example /a.ts, whose one slash is the first
  // character.
  if (baseAddr.empty()) {
    CSysLogSync::static_syslog_to_server(1, "[%s] vod trans,start cdn, cdn url or header is NULL, %s,%s", ch, "set",
                                         "set");
    return false;
  }
  cdn.configCdnAddr(address);
  if (cdn.cdnAddr == nullptr || !cdn.setCdnHeader(header)) return false;
  // Uncombined, the whole address is the prefix, so the separate query is cleared. The copy is
  // made before the old prefix is freed, so a failed allocation leaves that one in place.
  if (comb == 0) {
    char* whole = static_cast<char*>(QZ_MALLOC(baseAddr.size() + 1));
    if (whole == nullptr) return false;
    std::memcpy(whole, baseAddr.c_str(), baseAddr.size() + 1);
    free_ex(cdn.cdnPrefix);
    cdn.cdnPrefix = whole;
    cdn.setCdnQuery(nullptr);
  }
  cdn.fullUrlMode = 1;
  combine = comb;
  addrChangeMs = qz_clock();
  if (task_ != nullptr) task_->m_cdnMode = 1;
  CPeerConnBase* conn = engine_ != nullptr ? engine_->conn() : nullptr;
  if (conn != nullptr) {
    // At most two blocks under way are requested again, with m_cdnMode already 1. Their numbers
    // are fetched before clearDownTask ends the peer tasks.
    uint32_t blocks[2] = {0, 0};
    const int n = engine_->getDownNums(blocks, 2);
    CVodChanTask* vt = dynamic_cast<CVodChanTask*>(task_);
    if (n > 0 && vt != nullptr) {
      for (int i = 0; i < n && i < 2; ++i) vt->downEngine.downloadFile(blocks[i], 2, nullptr);
      client.clearDownTask();
    }
    conn->stopQel();
    conn->stopCommPeer();
  }
  infoChannel = task_ != nullptr && task_->m_taskType == 4 ? 1 : 0;
  changeHttpDownMode(1);
  cdn.updateGetCdnDataTime();
  return true;
}

void CVodPeerTrans::addrNotify(ChannelGroupNode* node) {
  const char* ch = shortName();
  if (node == nullptr || node->group == nullptr) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] vod trans, front addr is null", ch);
    return;
  }
  channel_group* g = node->group;
  if (g->type == 3) {
    infoChannel = 0;
    addrChangeMs = qz_clock();
    if (task_ != nullptr) task_->m_cdnMode = 0;
    changeHttpDownMode(0);
    uint32_t blocks[kHttpTasks];
    // The block numbers are noted before clearHttpTask discards the tasks, and the count is capped
    // to what the array holds.
    const uint32_t n = std::min<uint32_t>(getHttpTaskNum(blocks, kHttpTasks), kHttpTasks);
    if (n != 0) {
      clearHttpTask();
      // With blocks 14, 12 and 13 cleared, the download resumes at 12.
      const uint32_t lowest = *std::min_element(blocks, blocks + n);
      QZ_LOG_LEVEL_RECORD(3, "[%s] vod addr notify, http task num:%d, down next blocks, begin:%u", ch,
                          static_cast<int>(n), lowest);
      if (IVodDownTask* vt = vod_down_task(task_)) vt->download_next_blocks(lowest, false, 0);
    }
    if (CPeerConnBase* conn = engine_ != nullptr ? engine_->conn() : nullptr) conn->addrNotify(node);
  } else if (g->type == 4) {
    if (g->cdn == nullptr || g->cdn->header == nullptr || g->cdn->headerLen == 0) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] vod trans, addrNotify, cdn header is null", ch);
      return;
    }
    const uint8_t kind = g->cdn->combine;
    // Kinds 2 and 3 are combined addresses; any other kind is used whole.
    const uint8_t comb = kind == 2 || kind == 3 ? 1 : 0;
    if (comb) QZ_LOG_LEVEL_RECORD(3, "[%s] vod trans, addr notify, combine from tr:%d", ch, static_cast<int>(kind));
    // Server and header come with a length, so strnlen bounds the copies and the strings supply
    // the terminator cdnAddrNotify needs. A null server becomes empty text and is refused there.
    const std::string address(g->cdn->server != nullptr ? std::string(g->cdn->server, strnlen(g->cdn->server, g->cdn->serverLen)) : "");
    const std::string header(g->cdn->header, strnlen(g->cdn->header, g->cdn->headerLen));
    cdnAddrNotify(address.c_str(), header.c_str(), comb);
  } else {
    CSysLogSync::static_syslog_to_server(1, "[%s] vod trans, addrNotify, type:%d, no satified addr", ch,
                                         static_cast<int>(g->type));
    return;
  }
  const char* desc = g->info != nullptr && g->info->desc != nullptr ? g->info->desc : "";
  CSysLogSync::static_syslog_to_server(2, "[%s] vod trans, addr notify, type:%d, desc:%s, combine:%d", ch,
                                       static_cast<int>(g->type), desc, static_cast<int>(combine));
}

// The message is written into the task's send buffer, so the caller must not free it. Whenever
// null is returned, len is 0.
unsigned char* CVodPeerTrans::buildRequestMsg(uint32_t& len, StorageObject* obj, Peer* peer, uint32_t wantFinishMs,
                                             uint32_t seq, uint32_t downTag, uint8_t flag) {
  len = 0;
  uint32_t cap = 0;
  unsigned char* buf = task_ != nullptr ? task_->getMsgSendBuf(cap) : nullptr;
  if (buf == nullptr || obj == nullptr || peer == nullptr) return nullptr;
  CVodChanTask* vt = dynamic_cast<CVodChanTask*>(task_);
  uint32_t infoLen = 0;
  // Storage information is added only on a VOD task and only for peers that are not common ones.
  const char* info = vt != nullptr && peer->kind != Peer::kKindCommon ? vt->get_net_storage_info(infoLen) : nullptr;
  const uint32_t nameLen = obj->name != nullptr ? static_cast<uint32_t>(std::strlen(obj->name)) : 0;
  const uint32_t figure = vt != nullptr ? vt->downEngine.getPreFinishedTsTag() : 0;
  const uint32_t commPeers = links_ != nullptr ? links_->getCommPeerNums() : 0;
  len = CP2PMsgHeader::MsgRequest::craft(buf, cap, task_->getConnectId(), peer->remoteCertifyCode, seq, flag,
                                         obj->resType, obj->resHash, obj->tsIdx, wantFinishMs, downTag, figure,
                                         sentPctSum / 100, commPeers, 0, 0, task_->m_chanId,
                                         reinterpret_cast<const uint8_t*>(info), info != nullptr ? infoLen : 0,
                                         reinterpret_cast<const uint8_t*>(obj->name), nameLen);
  return len != 0 ? buf : nullptr;
}

// Hands the current CDN address to the VOD task; without one nothing happens.
void CVodPeerTrans::saveNewCdnAddr() {
  if (IVodDownTask* vt = vod_down_task(task_)) vt->saveNewCdnAddr(cdn.cdnAddr, nullptr);
}
