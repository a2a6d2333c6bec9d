/*
 * Moves a live channel between peer delivery and HTTP delivery when an address notice arrives.
 * addrNotify filters the notice and branches on the group's type: type 1 leaves HTTP mode and
 * passes the node to the connection manager, type 2 installs a CDN address, stops the peer links
 * and enters HTTP mode. Both branches keep the cdn state and the task's m_cdnMode in step, and the
 * host is notified after a branch has succeeded. The other two methods forward a subscription to
 * the client and format counters for a log line.
 */
#include "live/live_peer_trans.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/i_chan_task.h"
#include "live/live_addr_notice.h"
#include "p2p/channel_group.h"
#include "p2p/p2p_engine_base.h"
#include "p2p/peer_conn_base.h"
#include "runtime/log.h"
#include "runtime/qz_redact.h"
#include "runtime/qz_time.h"
#include "runtime/sys_log_sync.h"

namespace {

const char* desc_of(const channel_group* g) { return g->info && g->info->desc ? g->info->desc : ""; }

}  // namespace

void CLivePeerTrans::addrNotify(ChannelGroupNode* node) {
  const char* ch = shortName();
  uint16_t msidLen = 0;
  // A task that returns an msid with a length above 1 ignores the notice altogether: neither the
  // mode nor the timers change.
  if (task_ != nullptr && task_->getMsId(&msidLen) != nullptr && msidLen > 1) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] live trans, addr notify, msid is not null", ch);
    return;
  }
  if (node == nullptr || node->group == nullptr) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] live trans, addr notify, channel group node is null", ch);
    return;
  }
  channel_group* g = node->group;
  // Cleared before the type is looked at, so a refused CDN notice or an unknown type also leaves
  // httpBusy at 0.
  cdn.httpBusy = 0;
  if (g->type == 1) {
    applyServerPeers(node);
  } else if (g->type == 2) {
    // A refusal returns before the notification below, so the host does not hear of an address
    // that was not put to use.
    if (!applyCdn(node)) return;
  } else {
    CSysLogSync::static_syslog_to_server(1, "[%s] live trans, addrNotify channelGroupId:%u, addr:%d, no satified addr",
                                         ch, task_ ? task_->getChannelGroupId() : 0u, static_cast<int>(g->type));
    return;
  }
  if (task_ == nullptr) return;
  const std::string text = live_addr_notice_text(*g, task_->getUrlChannelId());
  task_->notifyReceverEvent(kAddrNoticeEvent, text.c_str(), nullptr, 0);
}

void CLivePeerTrans::applyServerPeers(ChannelGroupNode* node) {
  const char* ch = shortName();
  QZ_LOG_LEVEL_RECORD(3, "[%s] live trans, addr notify, qel addr", ch);
  cdn.indexPolling = 0;
  httpDownload_ = 0;
  lastNoticeMs_ = qz_clock();
  if (task_ != nullptr) task_->m_cdnMode = 0;
  // Out of HTTP mode the fetcher pauses once the channel stayed out for a while.
  cdn.pauseChecked = 0;
  // The timer restarts together with the cleared flag, so the time spent out of HTTP mode counts
  // from this notice.
  cdn.pauseCheckTimeout.reset();
  if (CPeerConnBase* conn = engine_ ? engine_->conn() : nullptr) conn->addrNotify(node);
  CSysLogSync::static_syslog_to_server(2, "[%s] live trans, addr notify, type:%d, desc:%s, combine:%d", ch, 1,
                                       desc_of(node->group), static_cast<int>(cdn.fullUrlMode));
}

bool CLivePeerTrans::applyCdn(ChannelGroupNode* node) {
  const char* ch = shortName();
  channel_group* g = node->group;
  const int combine = g->cdn ? static_cast<int>(g->cdn->combine) : 0;
  QZ_LOG_LEVEL_RECORD(3, "[%s] live trans, addr notify, combine from tr:%d", ch, combine);
  LiveCdnAddr addr;
  const LiveCdnRefusal why = live_cdn_addr_from_group(*g, addr);
  // The group is read into the local addr first, and cdn is handed over only when that gave no
  // refusal. The mode changes below need both steps to succeed.
  if (why != LiveCdnRefusal::kNone || !live_cdn_apply(cdn, addr)) {
    // The address without its secrets, the token by its length only.
    const std::string server = g->cdn && g->cdn->server ? qz_redact_secrets(g->cdn->server) : std::string();
    const uint32_t tokenLen = g->cdn && g->cdn->token ? static_cast<uint32_t>(strnlen(g->cdn->token, g->cdn->tokenLen)) : 0;
    CSysLogSync::static_syslog_to_server(1, "[%s] live trans, cdn url or token is NULL, srvAddr:%s,%u,token:%s,%u, combine:%d",
                                         ch, server.c_str(), static_cast<unsigned>(server.size()),
                                         tokenLen ? "***" : "", tokenLen, combine);
    return false;
  }
  cdn.indexPolling = 1;
  cdn.pauseChecked = 1;
  cdn.cdnDataTimeout.reset();
  lastNoticeMs_ = qz_clock();
  if (task_ != nullptr) task_->m_cdnMode = 1;
  // Without an engine or a connection manager there are no links to stop here, and the switch to
  // HTTP mode goes on all the same.
  if (CPeerConnBase* conn = engine_ ? engine_->conn() : nullptr) {
    conn->stopQel();
    conn->stopCommPeer();
  }
  httpDownload_ = 1;
  changeHttpDownMode(1);
  httpModeStart_ = qz_clock();
  CSysLogSync::static_syslog_to_server(2, "[%s] live trans, addr notify, type:%d, desc:%s, combine:%d", ch, 2,
                                       desc_of(g), static_cast<int>(cdn.fullUrlMode));
  return true;
}

uint32_t CLivePeerTrans::startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, uint8_t type,
                                          Peer** peers, StorageObject* obj) {
  if (tag == 0) tag = incAndGetTag();
  // The client takes the level as one byte, so it is capped instead of wrapping: 300 is passed as
  // 255, where a plain cast would give 44.
  return client.startSubscribeBk(tsIdx, tag, static_cast<uint8_t>(level > 0xFF ? 0xFF : level), ms, type, peers, obj);
}

uint32_t CLivePeerTrans::build_logsrv_log_sub(char* buf, uint32_t size) {
  if (buf == nullptr || size == 0) return 0;
  const uint32_t* c = syncCounters;
  const int n = std::snprintf(buf, size, ",sync-s:[%u,%u],sync-c:[%u,%u,%u,%u,%u,%u,%u]", server.syncDataTasks,
                              server.syncPeerTasks, c[0], c[1], c[2], c[3], c[4], c[5], c[6]);
  // snprintf returns the length the text needed without its terminator, so n equal to size already
  // means a cut text. A 40-character text in a 40-byte buffer is therefore emptied and reported as
  // 0, and no half-written list is logged.
  if (n < 0 || static_cast<uint32_t>(n) >= size) {
    buf[0] = '\0';
    return 0;
  }
  return static_cast<uint32_t>(n);
}
