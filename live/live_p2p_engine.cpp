/*
 * Connects a live channel's task and download engine with its connection manager, peer notify and
 * transfer part. initialize() runs the base's start first, links the transfer client to the
 * notify, then picks where the peer search begins. The other calls look their helper up again each
 * time and forward the request to it. A call that comes while its helper does not exist gets a
 * neutral answer, such as 0 or false, instead of failing.
 */
#include "live/live_p2p_engine.h"

#include <new>

#include "engine/i_chan_task.h"
#include "live/i_live_chan_parts.h"
#include "live/i_live_peer_notify.h"
#include "live/live_peer_conn.h"
#include "live/live_peer_notify.h"
#include "live/live_peer_trans.h"
#include "live/live_tracker.h"
#include "live/me_live_sharing.h"
#include "p2p/peer_notify_base.h"
#include "runtime/log.h"
#include "runtime/sys_log_sync.h"

CPeerConnBase* CLiveP2PEngine::createPeerConnHelper() { return new (std::nothrow) CLivePeerConn(); }

CPeerNotifyBase* CLiveP2PEngine::createPeerNotifyHelper() { return new (std::nothrow) CLivePeerNotify(); }

CPeerTransBase* CLiveP2PEngine::createPeerTransHelper() { return new (std::nothrow) CLivePeerTrans(); }

// The cast gives null when there is no transfer part or it is of another type, so callers test the
// result.
CLivePeerTrans* CLiveP2PEngine::liveTrans() const { return dynamic_cast<CLivePeerTrans*>(trans()); }

ILivePeerNotify* CLiveP2PEngine::liveNotify() const { return dynamic_cast<ILivePeerNotify*>(notify()); }

int CLiveP2PEngine::initialize(qz_select_reactor* reactor, IChanTask* task, const char* ph) {
  const int r = initialize_base(reactor, task);
  if (r != 0) return r;
  // The client tells the peer notify when a segment begins to arrive.
  if (CLivePeerTrans* t = liveTrans()) t->client.setClientReady(dynamic_cast<CLivePeerNotify*>(notify()));
  const char* ch = task ? task->m_shortName : "";
  uint16_t msidLen = 0;
  // An id of length 0 or 1 counts as none, so such a task takes the tracker and group branch
  // below.
  const bool msid = task && task->getMsId(&msidLen) != nullptr && msidLen > 1;
  ILiveChanParts* parts = live_chan_parts(task);
  if (trans() != nullptr && !msid) {
    CLiveTracker* tracker = parts ? parts->liveTracker() : nullptr;
    if (tracker != nullptr && tracker->allPrevTrackerConnectFailed()) {
      const char* th = tracker->getTrackerAddr();
      CSysLogSync::static_syslog_to_server(
          2, "[%s] live p2p engine, previous channel, connect all tracker failed, start from default, tr:%s!", ch,
          th ? th : "none tr");
      if (conn() != nullptr && ph != nullptr && *ph) conn()->startFromDefaultSeeder(ph, th);
    } else if (parts != nullptr) {
      const uint32_t cgid = task->getChannelGroupId();
      Qz_List<ChannelGroupNode>& groups = parts->channelGroups();
      for (ChannelGroupNode* n = groups.front(); n; n = groups.next(n)) {
        // The group whose value equals the task's channel group id is handed over and the search
        // stops there; if none matches, no address is given and initialize() still returns 0.
        if (n->group && n->group->value == cgid) {
          trans()->addrNotify(n);
          break;
        }
      }
    }
    return 0;
  }
  if (msid && conn() != nullptr) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] live p2p engine, msid start qel addr from front", ch);
    if (ph != nullptr && *ph) conn()->startFromSuperSeeder(ph);
  }
  return 0;
}

void CLiveP2PEngine::ProcTimer_100ms(uint64_t now) {
  if (ILivePeerNotify* n = liveNotify()) n->ProcTimer_100ms(now);
}

uint8_t CLiveP2PEngine::getInitPlayLevel() {
  // The channel task makes its download engine, which asks this, before this engine's helpers.
  ILivePeerNotify* n = liveNotify();
  return n ? n->getInitPlayLevel() : CLivePeerNotify::initPlayLevel();
}

uint8_t CLiveP2PEngine::getPlayLevel(uint32_t tsIdx) {
  ILivePeerNotify* n = liveNotify();
  return n ? n->getPlayLevel(tsIdx) : 0;
}

uint32_t CLiveP2PEngine::startSubscribeBk(uint32_t tsIdx, uint32_t tag, uint32_t level, uint32_t ms, uint8_t type,
                                          Peer** peers, StorageObject* obj) {
  CLivePeerTrans* t = liveTrans();
  return t ? t->startSubscribeBk(tsIdx, tag, level, ms, type, peers, obj) : 0;
}

void CLiveP2PEngine::onStartedBk(uint32_t tsIdx) {
  if (ILivePeerNotify* n = liveNotify()) n->meSharing().onStartBk(tsIdx);
}

int CLiveP2PEngine::downloadBlockFromCdn(const char* uri, uint32_t tsIdx, uint32_t duration, uint16_t timeoutSec,
                                         uint8_t resType) {
  return trans() ? trans()->downloadBlockFromCdn(uri, tsIdx, duration, timeoutSec, resType) : 0;
}

bool CLiveP2PEngine::subscribe_data_from_proto(uint32_t tsIdx, live_play_sub_fn fn, void* context) {
  CLivePeerTrans* t = liveTrans();
  return t != nullptr && t->client.subscribe_data_from_proto(tsIdx, fn, context);
}

uint32_t CLiveP2PEngine::build_logsrv_log(char* buf, uint32_t size) {
  if (buf == nullptr || size == 0) return 0;
  buf[0] = '\0';
  uint32_t n = 0;
  // A part may report more than its room, so n can pass size; size - n would then wrap to a huge
  // unsigned number, and the answer is 0 instead.
  auto room = [&]() { return n < size ? size - n : 0u; };
  if (conn() != nullptr && room() > 1) n += conn()->build_logsrv_log(buf + n, room());
  // The qualified name bypasses virtual dispatch, so the base's part is written here and the live
  // part separately by build_logsrv_log_sub() below.
  if (trans() != nullptr && room() > 1) n += trans()->CPeerTransBase::build_logsrv_log(buf + n, room());
  if (ILivePeerNotify* notify = liveNotify())
    if (room() > 1) n += notify->build_logsrv_log(buf + n, room());
  if (CLivePeerTrans* t = liveTrans())
    if (room() > 1) n += t->build_logsrv_log_sub(buf + n, room());
  // Keeps the terminator inside the buffer: with size 630 and n at 640, n becomes 629 and the zero
  // goes into the last byte.
  if (n >= size) n = size - 1;
  buf[n] = '\0';
  return n;
}
