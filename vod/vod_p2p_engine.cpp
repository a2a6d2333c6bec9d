/*
 * Links the peer side of one VOD task (connections, notify and transfer) with the task, its block
 * store and the disk cache, mostly by passing calls on. The helpers create the VOD versions of the
 * three parts, and initialize gives the notify and the transfer's client and server their way back
 * to this engine. The typed accessors look a part up on each call and may give null, so the
 * forwarding methods test for it and then answer 0, false or nothing. Incoming datagrams have
 * three entries, each with its own condition for being taken.
 */
#include "vod/vod_p2p_engine.h"

#include <cstring>
#include <new>
#include <string>

#include "engine/i_chan_task.h"
#include "p2p/peer_conn_base.h"
#include "p2p/ptp_client.h"
#include "runtime/byte_order.h"
#include "runtime/log.h"
#include "vod/vod_chan_comm.h"
#include "vod/vod_chan_task.h"
#include "vod/vod_file_storage.h"
#include "vod/vod_mstorage.h"
#include "vod/vod_peer_conn.h"
#include "vod/vod_peer_notify.h"
#include "vod/vod_peer_trans.h"

// The nothrow form turns a failed allocation into null instead of an exception.
CPeerConnBase* CVodP2PEngine::createPeerConnHelper() { return new (std::nothrow) CVodPeerConn(); }
CPeerNotifyBase* CVodP2PEngine::createPeerNotifyHelper() { return new (std::nothrow) CVodPeerNotify(); }
CPeerTransBase* CVodP2PEngine::createPeerTransHelper() { return new (std::nothrow) CVodPeerTrans(); }

// The cast gives null for a missing part and for one of another class alike, so callers need a
// single test.
CVodPeerConn* CVodP2PEngine::vodConn() const { return dynamic_cast<CVodPeerConn*>(conn()); }
CVodPeerNotify* CVodP2PEngine::vodNotify() const { return dynamic_cast<CVodPeerNotify*>(notify()); }
CVodPeerTrans* CVodP2PEngine::vodTrans() const { return dynamic_cast<CVodPeerTrans*>(trans()); }
CVodChanTask* CVodP2PEngine::vodTask() const { return dynamic_cast<CVodChanTask*>(task()); }

int CVodP2PEngine::initialize(qz_select_reactor* reactor, IChanTask* task) {
  // A VOD task has no transport of its own: its tracker's (none yet while the task is being
  // created) is shared by all the tracker's tasks and hands peer datagrams to the VOD manager,
  // which routes them here. Only a transport of the task's own is claimed.
  ICommBase* comm = task != nullptr ? task->getCommCtrl() : nullptr;
  // True without a transport or with a CVodChanComm, false for a transport of another class.
  m_ownDatagramPath = comm == nullptr || dynamic_cast<CVodChanComm*>(comm) != nullptr;
  const int r = initialize_base(reactor, task);
  // The parts are linked whatever initialize_base answered; its result is returned unchanged.
  if (CVodPeerNotify* n = vodNotify()) n->setParts(this);
  if (CVodPeerTrans* t = vodTrans()) {
    t->client.setPeerTask(this);
    t->server.setPeerTask(this);
  }
  return r;
}

// The argument is not looked at: the keep list is empty, so no block is exempted.
void CVodP2PEngine::cancelDownloadFile(const void*) { cancelDownloadsExcept(nullptr, 0); }

void CVodP2PEngine::cancelDownloadsExcept(const uint32_t* keep, uint32_t keepCount) {
  if (CVodPeerTrans* t = vodTrans()) {
    // The peer client and the HTTP tasks get the same keep list, so a block kept in one is not
    // given up in the other.
    t->client.cleanRecvEnv(keep, keepCount);
    t->clearHttpTask(keep, keepCount);
  }
}

void CVodP2PEngine::start_from_seeder(const char* text) {
  const char* ch = task() != nullptr ? task()->m_shortName : "";
  std::string ph;
  bool any = false;
  const std::string all = text != nullptr ? text : "";
  // Takes one item between '&' signs per round. For "a=1&ph=x" the first item ends at 3, the
  // second starts at 4 and ends at 8, and the next start, 9, is past the length and ends the loop.
  // An empty text still runs one round, which finds no '='.
  for (size_t at = 0; at <= all.size();) {
    size_t end = all.find('&', at);
    if (end == std::string::npos) end = all.size();
    const std::string item = all.substr(at, end - at);
    const size_t eq = item.find('=');
    // An item without a name, such as "=x", does not count as parsed.
    if (eq != std::string::npos && eq > 0) {
      any = true;
      // The whole name is compared, so "phx=1" does not match. The value runs from the first '='
      // and may contain more of them; when "ph" is repeated, the last one wins.
      if (item.compare(0, eq, "ph") == 0) ph = item.substr(eq + 1);
    }
    at = end + 1;
  }
  // Fails only when no item could be parsed; a text with items but no "ph" passes and starts
  // nothing.
  if (!any) {
    QZ_LOG_LEVEL_ERR(1, "[%s] vod engine, parse start attr:%s failed!", ch, "(unparsed)");
    return;
  }
  if (!ph.empty() && conn() != nullptr) conn()->startFromSuperSeeder(ph.c_str());
}

bool CVodP2PEngine::startFromCdnAddr(const unsigned char*, const char* address, const char* header, uint8_t combine) {
  CVodPeerTrans* t = vodTrans();
  if (t == nullptr || address == nullptr || header == nullptr) return false;
  return t->cdnAddrNotify(address, header, combine);
}

uint8_t CVodP2PEngine::getCdnUrlCombine() const {
  CVodPeerTrans* t = vodTrans();
  return t != nullptr ? t->combine : 0;
}

void CVodP2PEngine::close_all_seeder_connections() {
  if (CVodPeerConn* c = vodConn()) c->close_all_seeder_connections();
}

void CVodP2PEngine::set_request_id(uint32_t id) {
  if (conn() != nullptr) conn()->set_request_id(static_cast<int32_t>(id));
}

uint32_t CVodP2PEngine::getLockCid(unsigned char* out, uint32_t capacity) {
  if (conn() == nullptr || out == nullptr) return 0;
  uint64_t ids[CPeerConnBase::kLockedIds];
  const int n = conn()->getLockCid(ids, CPeerConnBase::kLockedIds);
  uint32_t w = 0;
  // Only whole ids are written, 8 bytes each in big-endian order: a capacity of 20 takes two, and
  // the result is 16. The result counts bytes, not ids.
  for (int i = 0; i < n && w + 8 <= capacity; ++i, w += 8) qz::store_be64(out + w, ids[i]);
  return w;
}

void CVodP2PEngine::addrNotify(ChannelGroupNode* node) {
  if (conn() != nullptr) conn()->addrNotify(node);
}

void CVodP2PEngine::set_self_resource_requirement(bool need) {
  // Both calls take the opposite sense of need: with need true the notify is not idle and the ask
  // state is 0.
  if (CVodPeerNotify* n = vodNotify()) n->setIdle(!need);
  if (conn() != nullptr) conn()->set_ask_peer_state(need ? 0 : 1);
}

int CVodP2PEngine::queryBlocksFromPeers(uint32_t first, const uint32_t* list, uint32_t count) {
  CVodPeerNotify* n = vodNotify();
  return n != nullptr && n->queryBlocksFromPeers(first, list, count) > 0 ? 1 : 0;
}

int CVodP2PEngine::proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from) {
  if (closed()) return 0;
  proc_msg(data, length, from);
  // The answer tells that the engine was open, not what proc_msg made of the datagram.
  return 1;
}

int CVodP2PEngine::proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from) {
  // The client path is closed while the task is not active. The server path below asks only for a
  // task, so it goes on when downloading has stopped.
  if (trans() == nullptr || !downloading()) return 0;
  return trans()->proc_msg_ptp_client(data, length, from);
}

int CVodP2PEngine::proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from) {
  if (trans() == nullptr || task() == nullptr) return 0;
  return trans()->proc_msg_ptp_server(data, length, from);
}

uint32_t CVodP2PEngine::build_logsrv_log(char* buf, uint32_t size) {
  if (buf == nullptr || size == 0) return 0;
  buf[0] = '\0';
  uint32_t n = 0;
  // Answers 0 once n has reached size; a plain size - n would wrap to a huge number if a part
  // reported more than it had room for.
  auto room = [&]() { return n < size ? size - n : 0u; };
  if (conn() != nullptr && room() > 1) n += conn()->build_logsrv_log(buf + n, room());
  if (trans() != nullptr && room() > 1) n += trans()->build_logsrv_log(buf + n, room());
  if (CVodPeerTrans* t = vodTrans())
    if (room() > 1) n += t->build_logsrv_log_sub(buf + n, room());
  // Brings an overshoot back into the buffer: with size 100 and n 130, n becomes 99 and the
  // closing zero goes into the last byte.
  if (n >= size) n = size - 1;
  buf[n] = '\0';
  return n;
}

// ---- what the notify asks ----

void CVodP2PEngine::notify_peer_resource_changed() {
  // This only raises a flag; no selection runs within the call.
  if (task() != nullptr)
    if (CVodPeerTrans* t = vodTrans()) t->client.reselect = 1;
}

uint32_t CVodP2PEngine::downloadingBlocks(uint32_t* nums, uint8_t max) {
  const int n = getDownNums(nums, max);
  // A negative answer has to become 0 before the cast, or -1 would turn into 4294967295 blocks.
  return n > 0 ? static_cast<uint32_t>(n) : 0;
}

void CVodP2PEngine::notify_peer_link_state(uint64_t peerId, bool released) {
  if (CVodPeerConn* c = vodConn()) c->notify_peer_link_state(peerId, released);
}

void CVodP2PEngine::notifyReadyTs(Peer* peer, uint32_t block) {
  if (trans() != nullptr) trans()->notifyReadyTs(peer, block);
}

namespace {
// Looked up anew on each call, so the engine keeps no pointer to a storage that may go away. Null
// covers no task, no storage and a storage of another class.
CVodMStorage* mstorage(IChanTask* t) { return t != nullptr ? dynamic_cast<CVodMStorage*>(t->getStorageCtrl()) : nullptr; }
}  // namespace

bool CVodP2PEngine::hasStorage() { return mstorage(task()) != nullptr; }

uint32_t CVodP2PEngine::QueryAndLoadReadys(const uint32_t* blocks, uint32_t n, uint32_t maxLoads, uint32_t* out) {
  CVodMStorage* s = mstorage(task());
  return s != nullptr ? s->QueryAndLoadReadys(blocks, n, maxLoads, out) : 0;
}

int CVodP2PEngine::loadBlock(uint32_t block) {
  CVodMStorage* s = mstorage(task());
  // An urgent read that looks in memory first and skips the disk check; without hand-over the
  // block is meant for the table and not for the task.
  return s != nullptr ? s->loadBlock(block, true, true, false, false) : 0;
}

bool CVodP2PEngine::diskRecord(VodDiskView& out) {
  CVodFileStorage* fs = CVodFileStorage::instance();
  MFileResNode* rec = fs != nullptr && task() != nullptr ? fs->get_resource(task()->m_chanHash) : nullptr;
  if (rec == nullptr) return false;
  // The figures are copied, so the caller holds no pointer into the record. On false, out is left
  // as it was.
  out.blockCount = rec->blockCount;
  out.readyBlocks = rec->readyBlocks;
  out.localMax = rec->localMax;
  out.state = rec->state;
  return true;
}

bool CVodP2PEngine::haveContinuousBlocks(uint32_t first, uint32_t n) {
  CVodFileStorage* fs = CVodFileStorage::instance();
  MFileResNode* rec = fs != nullptr && task() != nullptr ? fs->get_resource(task()->m_chanHash) : nullptr;
  // A missing record gives the same answer as missing blocks.
  return rec != nullptr && fs->haveContinuousBlocks(rec, first, n) != 0;
}

void CVodP2PEngine::getIndexAndNotify(const unsigned char* data, uint32_t length, uint8_t resType) {
  if (CVodChanTask* t = vodTask()) t->getIndexAndNotify(data, length, resType);
}

// ---- what the piece client and server ask ----

bool CVodP2PEngine::downloading() { return task() != nullptr && task()->m_active.load() != 0; }
// Reads m_playing alone, so true here does not imply that downloading() is true.
bool CVodP2PEngine::playing() { return task() != nullptr && task()->m_playing.load() != 0; }

bool CVodP2PEngine::isInLoadRange(uint32_t block) {
  CVodChanTask* t = vodTask();
  return t != nullptr && t->isInLoadRange(block);
}

bool CVodP2PEngine::isInBackgroundCache() {
  CVodChanTask* t = vodTask();
  return t != nullptr && t->isInBackgroundCache();
}

bool CVodP2PEngine::isCanBackgroundDownload() {
  CVodChanTask* t = vodTask();
  return t != nullptr && t->isCanBackgroundDownload();
}

bool CVodP2PEngine::playerCachedMs(uint32_t& ms) {
  CVodChanTask* t = vodTask();
  // Without a VOD task ms is not written, so it may be used only after true.
  return t != nullptr && t->playerCachedMs(ms);
}

int CVodP2PEngine::onProcRequest(uint32_t block, bool load, Peer* peer) {
  CVodPeerNotify* n = vodNotify();
  // Without a notify the answer is 0, whatever the block.
  return n != nullptr ? n->onProcRequest(block, load, peer) : 0;
}
