/*
 * Keeps one sharing record per peer, announces this node's segments and index to common peers, and
 * takes in the index and segment notices of peers and the CDN. Storage events enter through
 * callback_storage_msg() and go out as have messages, which onTimer() repeats while they stay
 * pending. Datagrams enter through proc_msg() and CDN texts through procIndexFromCdn(); both index
 * paths check stream, timestamp and number, then meet in acceptIndex() and readyList(). They share
 * streamId, srvTimestamp and meShare. initialize_base() must run first, since it sets the task and
 * engine used throughout.
 */
#include "live/live_peer_notify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "delivery/playlist.h"
#include "delivery/rpd_playlist.h"
#include "engine/chan_metric.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_down_engine.h"
#include "engine/i_res_storage.h"
#include "engine/object_value.h"
#include "live/live_ptp_client.h"
#include "live/live_ptp_server.h"
#include "live/live_setting_numbers.h"
#include "p2p/p2p_engine_base.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer.h"
#include "p2p/peer_conn_base.h"
#include "p2p/peer_links.h"
#include "p2p/peer_trans_base.h"
#include "p2p/storage_object.h"
#include "runtime/alloc.h"
#include "runtime/byte_order.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"
#include "runtime/zlib_utils.h"

using Msg = CP2PMsgHeader;

namespace {

// "res": written by the setting call under the engine lock, read by every live channel.
std::atomic<uint8_t> g_rankPercent{60};
std::atomic<uint32_t> g_weightThreshold{1200};
std::atomic<uint8_t> g_fixedPlayLevel{128};
// How far a notice's timestamp may trail srvTimestamp. With 5 and a newest timestamp of 1000, 995
// still passes and 994 is refused.
std::atomic<uint8_t> g_maxTimestampLag{5};
std::atomic<uint8_t> g_maxIndexTtl{8};
// At 1, an index from a common peer that is not newer than the held one is dropped before its
// payload and stream are looked at.
std::atomic<uint8_t> g_dropStaleIndex{0};

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

template <typename T>
void inc_sat(T& v) {
  // The cast back to T undoes the integer promotion of ~, giving T's largest value; a one-byte
  // counter therefore stops at 255 instead of wrapping to 0.
  if (v != static_cast<T>(~T(0))) ++v;
}

const char* kind_text(const Peer* p) { return p->isTcpSeeder() ? "cp" : (p->kind != Peer::kKindCommon ? "up" : "pp"); }

// The bytes the writer would have written, bounded by the room: snprintf's answer can pass it.
uint32_t written(int n, uint32_t room) {
  if (n <= 0 || room == 0) return 0;
  // With 32 bytes of room and an answer of 40, the text was cut to 31 characters and a terminator,
  // so 31 is returned.
  return static_cast<uint32_t>(n) < room ? static_cast<uint32_t>(n) : room - 1;
}

}  // namespace

// Static, so one value is shared by the notify parts of all channels.
std::atomic<uint8_t> CLivePeerNotify::s_level_net{0};

CLivePeerNotify::CLivePeerNotify() = default;

// The loop ends because free_peer() unlinks the front node before deleting it, so front() gives
// the next one each time.
CLivePeerNotify::~CLivePeerNotify() {
  while (PeerShareNode* n = peerShares.front()) free_peer(n);
}

// ---- plumbing ----

const char* CLivePeerNotify::name() const { return m_task != nullptr ? m_task->m_shortName : ""; }
IPeerLinks* CLivePeerNotify::links() const { return m_engine != nullptr ? m_engine->peerLinks() : nullptr; }
CPeerConnBase* CLivePeerNotify::conn() const { return m_engine != nullptr ? m_engine->conn() : nullptr; }
CPeerTransBase* CLivePeerNotify::trans() const { return m_engine != nullptr ? m_engine->trans() : nullptr; }
IResStorage* CLivePeerNotify::storage() const { return m_task != nullptr ? m_task->getStorageCtrl() : nullptr; }
uint8_t CLivePeerNotify::solution() const { return m_task != nullptr ? m_task->m_solutionType : 0; }

CLivePTPClient* CLivePeerNotify::liveClient() const {
  CPeerTransBase* t = trans();
  return t != nullptr ? dynamic_cast<CLivePTPClient*>(t->getClient()) : nullptr;
}

CLivePTPServer* CLivePeerNotify::liveServer() const {
  CPeerTransBase* t = trans();
  return t != nullptr ? dynamic_cast<CLivePTPServer*>(t->getServer()) : nullptr;
}

StorageObject* CLivePeerNotify::indexObject() {
  IResStorage* s = storage();
  if (s == nullptr || m_task == nullptr) return nullptr;
  uint8_t sol = solution();
  // The index is stored under the channel hash with number 0; its resource type is 3 for solutions
  // 4 and 5, and 1 otherwise. Asking with the wrong type would miss the held index.
  return s->object_get(m_task->m_chanHash, sol == 4 || sol == 5 ? 3 : 1, 0);
}

int CLivePeerNotify::initialize_base(qz_select_reactor* reactor, IChanTask* task, CP2PEngnieBase* engine) {
  // Set before storage() is called, which reads m_task. A failed registration returns 2 and leaves
  // m_stopped as it was; it is cleared last, because proc_msg() and the storage callback ignore
  // their input while it is non-zero.
  m_task = task;
  m_engine = engine;
  set_reactor(reactor);
  IResStorage* s = storage();
  if (s == nullptr || s->register_handler(3, callback_storage_msg, this) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "LivePeerNotify,registor storage-callback!");
    return 2;
  }
  m_stopped = 0;
  return 0;
}

// ---- the "res" setting ----

void CLivePeerNotify::set_live_res_notify_param(const char* text) {
  // An empty position after a final ',' takes these, then its rule.
  static const long kEmpty[6] = {60, 1200, 128, 5, 5, 5};
  long v[6];
  bool empty[6];
  // Positions from n on are not touched by the loop, so a short setting text leaves their current
  // values in force.
  int n = live_setting_numbers(text, v, empty, 6);
  for (int i = 0; i < n; ++i) {
    long x = empty[i] ? kEmpty[i] : v[i];
    // The positions other than the second work on the low byte alone, so their limits apply after
    // that cut: 356 becomes 100.
    uint8_t low = static_cast<uint8_t>(x & 0xFF);
    switch (i) {
      case 0:
        g_rankPercent.store(low > 100 ? 100 : low);
        break;
      case 1: {
        // The whole number is used here, not its low byte. A negative one turns into a large
        // unsigned value and so ends at the 2000 cap.
        uint32_t w = static_cast<uint32_t>(x);
        g_weightThreshold.store(w > 2000 ? 2000 : w);
        break;
      }
      case 2:
        // 0, 1 and 2 are kept; a larger value is stored as 128, the same as the default.
        g_fixedPlayLevel.store(low > 2 ? 128 : low);
        break;
      case 3:
        // Holds the lag between 2 and 20: 0 and 1 become 2, and 50 becomes 20.
        g_maxTimestampLag.store(low <= 1 ? 2 : (low > 20 ? 20 : low));
        break;
      case 4:
        // The floor is 5. An empty position also gives 5, while the value in force before any
        // setting is 8.
        g_maxIndexTtl.store(low < 5 ? 5 : low);
        break;
      default:
        g_dropStaleIndex.store(low > 1 ? 1 : low);
        break;
    }
  }
}

LiveResNotifyParam CLivePeerNotify::resParam() {
  // Six separate loads, not one atomic snapshot. The long index paths take one copy at the point
  // of use and keep to it, so a limit does not change between a test and its log line.
  return LiveResNotifyParam{g_rankPercent.load(),     g_weightThreshold.load(), g_fixedPlayLevel.load(),
                            g_maxTimestampLag.load(), g_maxIndexTtl.load(),     g_dropStaleIndex.load()};
}

void CLivePeerNotify::resetResParam() {
  g_rankPercent = 60;
  g_weightThreshold = 1200;
  g_fixedPlayLevel = 128;
  g_maxTimestampLag = 5;
  g_maxIndexTtl = 8;
  g_dropStaleIndex = 0;
}

// ---- sharing records ----

bool CLivePeerNotify::valid(const PeerLiveSharing* rec) {
  const Peer* p = rec != nullptr ? rec->getPeer() : nullptr;
  // The record's id must be set and must still be the Peer's own. A Peer object that has since
  // taken another connect id makes the record invalid until the two agree again.
  return p != nullptr && rec->connectId != 0 && rec->connectId == p->connectId;
}

bool CLivePeerNotify::linked(const PeerLiveSharing* rec) const {
  if (!valid(rec)) return false;
  IPeerLinks* l = links();
  // Goes one step beyond valid(): the link table must still lead from this id to the very same
  // Peer object. Without a table, valid() alone decides.
  return l == nullptr || l->getPeerInf(rec->connectId) == rec->getPeer();
}

void CLivePeerNotify::free_peer(PeerShareNode*& node) {
  if (node == nullptr) return;
  // A set next pointer is taken to mean that the node is in the list, so a node that was never
  // inserted is not erased. Unlinking comes before the deletes, and the caller's pointer is nulled
  // through the reference.
  if (node->next != nullptr) peerShares.erase(node);
  delete node->share;
  delete node;
  node = nullptr;
}

PeerShareNode* CLivePeerNotify::nodeOf(uint64_t cid) {
  // Reads n->share without a null test; onCreate() keeps this true by inserting a node only after
  // its record has been set.
  for (PeerShareNode* n = peerShares.front(); n != nullptr; n = peerShares.next(n)) {
    if (n->share->connectId == cid) return n;
  }
  return nullptr;
}

PeerLiveSharing* CLivePeerNotify::getPeerShare(uint64_t cid) {
  PeerShareNode* n = nodeOf(cid);
  if (n == nullptr) return nullptr;
  PeerLiveSharing* rec = n->share;
  Peer* p = rec->getPeer();
  // A record without a Peer or an id is not returned but stays in the list; onTimer() removes it
  // once it has been invalid long enough.
  if (p == nullptr || rec->connectId == 0) return nullptr;
  // This lookup can delete: when the Peer has another id or no usable address, the record is freed
  // here. A record pointer or list node kept from before the call may therefore be gone
  // afterwards.
  if (p->connectId != cid || p->find_valid_addrs() == nullptr) {
    QZ_LOG_LEVEL_RECORD(6, "[%s] LivePeerNotify-getPeerShare invalid peerid!(%s)", name(),
                        StringUtils::ul64tostr_unsafe(cid, 16));
    free_peer(n);
    return nullptr;
  }
  return rec;
}

PeerLiveSharing* CLivePeerNotify::getPeerSharePtr(Peer* peer) {
  if (peer == nullptr) return nullptr;
  for (PeerShareNode* n = peerShares.front(); n != nullptr; n = peerShares.next(n)) {
    if (n->share->getPeer() != peer) continue;
    // Found by object, not by id, so a record made before the Peer had its connect id picks the id
    // up at the first lookup after it is known.
    if (n->share->connectId == 0) n->share->connectId = peer->connectId;
    return n->share;
  }
  return nullptr;
}

int CLivePeerNotify::onCreate(Peer* peer) {
  if (peer == nullptr) return 0;
  // Calling again for the same Peer refreshes the handle in the existing record instead of adding
  // a second one, so a Peer has at most one record from here.
  if (PeerLiveSharing* rec = getPeerSharePtr(peer)) {
    rec->peer = peer->handle();
    return 0;
  }
  auto* node = new (std::nothrow) PeerShareNode();
  auto* rec = node != nullptr ? new (std::nothrow) PeerLiveSharing(peer) : nullptr;
  if (rec == nullptr) {
    delete node;
    return 0;
  }
  node->share = rec;
  // Server peers go to the front and common peers to the back, so the loops over peerShares reach
  // the servers first. A later change of order would alter who is served first.
  if (peer->kind != Peer::kKindCommon) {
    peerShares.push_front(node);
  } else {
    peerShares.push_back(node);
  }
  return 0;
}

void CLivePeerNotify::onDisconnect(uint64_t cid) {
  if (PeerShareNode* n = nodeOf(cid)) free_peer(n);
  // Cleared even if no record was found, so that the subscription mark does not go on naming a
  // connection that has ended.
  if (subscribedFromCid == cid) subscribedFromCid = 0;
}

void CLivePeerNotify::onConnect(Peer* peer) {
  PeerLiveSharing* rec = getPeerSharePtr(peer);
  if (rec == nullptr) return;
  // A common peer is sent the held index at once, without waiting for the next storage event. A
  // server peer is sent nothing; just its record's id is brought up to date.
  if (peer->kind == Peer::kKindCommon) {
    pushAllRes(rec);
  } else if (rec->connectId != peer->connectId) {
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,onConnect,modify cid!%llx", ull(peer->connectId));
    rec->connectId = peer->connectId;
  }
}

void CLivePeerNotify::onSwitchStream() {
  for (PeerShareNode* n = peerShares.front(); n != nullptr; n = peerShares.next(n)) {
    if (valid(n->share)) n->share->onSwitchStream();
  }
  meShare.onSwitchStream();
  // The mark belongs to the index held for the previous stream; acceptIndex() would otherwise let
  // a trusted notice overrule on the strength of it.
  indexFromCommon = false;
}

// ---- announcing what this node holds ----

int CLivePeerNotify::callback_storage_msg(STA_MSG* msg, void* ctx) {
  auto* self = static_cast<CLivePeerNotify*>(ctx);
  if (self == nullptr || msg == nullptr || self->m_stopped != 0) return 0;
  self->publish_local_resource(msg);
  return 0;
}

void CLivePeerNotify::publish_local_resource(STA_MSG* msg) {
  StorageObject* obj = msg->obj;
  if (obj == nullptr) return;
  // Types 1 and 3 are the two index forms, the HLS text and the RPD body; the remaining types are
  // handled as segments.
  if (obj->resType == 1 || obj->resType == 3) {
    onRecvIndex(obj);
  } else {
    onRecvTs(obj);
  }
}

void CLivePeerNotify::onRecvTs(StorageObject* obj) {
  // This node's own list is updated before the peers are told, so an index message built
  // afterwards already lists the segment as ready.
  meShare.putLocalTs(obj->tsIdx, obj->resHash);
  if (obj->tsIdx == curTs) state = kArrived;
  for (PeerShareNode* n = peerShares.front(); n != nullptr; n = peerShares.next(n)) {
    PeerLiveSharing* rec = n->share;
    if (!valid(rec) || rec->getPeer()->kind != Peer::kKindCommon || rec->haveTs(obj->tsIdx)) continue;
    // Marked before sending, because onTimer() repeats the message while the mark stands. There is
    // one mark per peer: announcing segment 101 while 100 is still pending replaces 100, which is
    // then no longer repeated.
    rec->pendingHaveTs = obj->tsIdx;
    sendHaveMessage(rec->getPeer(), obj->resType, static_cast<int>(obj->tsIdx), obj->resHash, streamId);
  }
}

void CLivePeerNotify::onRecvIndex(StorageObject* obj) {
  // Stops an index that has made its hops. With a limit of 8, one that arrived from a common peer
  // with ttl 7 is held with 8 and goes no further, while ttl 6 is held as 7 and is passed on.
  if (indexTtl >= resParam().maxIndexTtl) return;
  for (PeerShareNode* n = peerShares.front(); n != nullptr; n = peerShares.next(n)) {
    PeerLiveSharing* rec = n->share;
    if (!valid(rec) || rec->getPeer()->kind != Peer::kKindCommon || rec->haveM3U8(obj->tsIdx, nullptr)) continue;
    rec->pendingContentIdx = obj->tsIdx;
    sendHaveContentMsg(rec->getPeer(), obj);
  }
}

bool CLivePeerNotify::sendHaveContentMsg(Peer* peer, StorageObject* obj) {
  // The hop limit is tested here again because onTimer() calls this directly, and both the limit
  // and indexTtl can change after the index was first announced.
  if (indexTtl >= resParam().maxIndexTtl || peer == nullptr || obj == nullptr || obj->data == nullptr) return false;
  ICommBase* comm = m_task != nullptr ? m_task->getCommCtrl() : nullptr;
  uint32_t cap = 0;
  unsigned char* buf = m_task != nullptr ? m_task->getMsgSendBuf(cap) : nullptr;
  qz_sock_addr* to = peer->find_valid_addrs();
  uint32_t len = obj->data->getLength();
  const unsigned char* content = len > 0 ? obj->data->getValueBuf(0, len) : nullptr;
  if (comm == nullptr || buf == nullptr || to == nullptr || peer->addrCount == 0 || content == nullptr) return false;
  uint32_t ready[kMaxReady];
  uint32_t count = std::min<uint32_t>(meShare.size(), kMaxReady);
  // When more segments are held than fit, the last kMaxReady entries are taken. If kMaxReady were
  // 5 and 7 were held, first would be 2 and entries 2 to 6 would be sent.
  const uint32_t first = meShare.size() - count;
  for (uint32_t i = 0; i < count; ++i) ready[i] = meShare.ready(first + i)->tsIdx;
  IPeerLinks* l = links();
  uint32_t seq = l != nullptr ? l->getMessageReqInf(peer->connectId, peer) : peer->nextMsgSeq();
  // The channel hash names the index: receivers refuse any other.
  uint32_t n = Msg::MsgHaveContent::craft(buf, cap, m_task->getConnectId(), peer->remoteCertifyCode, seq, obj->resType,
                                          obj->tsIdx, m_task->m_chanHash, content, len, ready, count, streamId,
                                          srvTimestamp, peer->playIndex, indexTtl, indexOriginCid);
  if (n == 0) return false;
  return comm->sendmsg_to(buf, static_cast<int>(n), &to[0], Msg::PROTOCOL_ID, Msg::MsgHaveContent::TYPE, false,
                          false) == static_cast<int>(n);
}

void CLivePeerNotify::pushAllRes(PeerLiveSharing* rec) {
  // Nothing is offered until this node holds at least one segment of its own, and the hop limit
  // applies to a newly connected peer as well.
  if (meShare.size() == 0 || indexTtl >= resParam().maxIndexTtl) return;
  StorageObject* idx = indexObject();
  if (idx != nullptr && idx->data != nullptr) sendHaveContentMsg(rec->getPeer(), idx);
}

void CLivePeerNotify::sendHaveContentResponse(uint32_t resType, Peer* peer, uint32_t tsIdx, const uint8_t* hash,
                                              uint32_t askTs) {
  ICommBase* comm = m_task != nullptr ? m_task->getCommCtrl() : nullptr;
  uint32_t cap = 0;
  unsigned char* buf = m_task != nullptr ? m_task->getMsgSendBuf(cap) : nullptr;
  if (comm == nullptr || buf == nullptr || peer == nullptr) return;
  int count = 0;
  qz_sock_addr* addrs = peer->getAddresses(count);
  if (addrs == nullptr || count == 0) return;
  IPeerLinks* l = links();
  uint32_t seq = l != nullptr ? l->getMessageReqInf(peer->connectId, peer) : peer->nextMsgSeq();
  // The answer's type follows the resource type: TYPE for an HLS index, TYPE_CONTENT for the RPD
  // one. The sender's own time value, askTs, is returned unchanged in it.
  uint32_t type = resType == 1 ? Msg::HaveContentAck::TYPE : Msg::HaveContentAck::TYPE_CONTENT;
  uint32_t n = Msg::HaveContentAck::craft(buf, cap, type, m_task->getConnectId(), peer->remoteCertifyCode, seq, tsIdx,
                                          hash, peer->playIndex, askTs);
  if (n != 0) {
    comm->sendmsg_to_adds(buf, static_cast<int>(n), addrs, count, 2, Msg::PROTOCOL_ID, type,
                          peer->kind != Peer::kKindCommon, false);
  }
}

void CLivePeerNotify::onTimer(uint32_t) {
  const uint64_t now = qz_clock();
  check_metric_level(now);
  StorageObject* idx = indexObject();
  IResStorage* s = storage();
  for (PeerShareNode* n = peerShares.front(); n != nullptr;) {
    // The successor is read before the body runs, because free_peer() may delete n.
    PeerShareNode* after = peerShares.next(n);
    PeerLiveSharing* rec = n->share;
    if (valid(rec)) {
      Peer* p = rec->getPeer();
      // The index is repeated just while the pending number is still the stored one. After a newer
      // index has replaced it, the old number has no text left to send.
      if (rec->pendingContentIdx != 0 && idx != nullptr && rec->pendingContentIdx == idx->tsIdx)
        sendHaveContentMsg(p, idx);
      // The segment is looked up again on each tick, as the hash comes from storage; if it is no
      // longer there, nothing is sent.
      StorageObject* seg = rec->pendingHaveTs != 0 && s != nullptr ? s->object_get(nullptr, 2, rec->pendingHaveTs) : nullptr;
      if (seg != nullptr) sendHaveMessage(p, 2, static_cast<int>(rec->pendingHaveTs), seg->resHash, streamId);
    } else if (now > rec->lastMs + kPurgeMs) {
      // An invalid record is given kPurgeMs from its lastMs to get a matching id, as
      // ProcHaveContentMsg() can supply one. Adding to lastMs rather than subtracting from now
      // keeps the unsigned comparison from wrapping.
      QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,timer invalid peerid(0,timeout)!");
      free_peer(n);
    }
    n = after;
  }
}

// ---- received messages ----

void CLivePeerNotify::proc_msg(const uint8_t* data, int length, qz_sock_addr& from) {
  // The length is compared as a signed number, so a negative one is refused before it is turned
  // into an unsigned length.
  if (m_stopped != 0 || data == nullptr || length < static_cast<int>(Msg::HEADER_LEN)) return;
  const uint32_t len = static_cast<uint32_t>(length);
  const uint32_t type = Msg::parse_msgType(data);
  struct Min {
    uint32_t type, len;
  };
  // The smallest length for each accepted type. A type that is not in the table is dropped, so a
  // new message needs a row here as well as a case in the switch.
  static const Min kMin[] = {{4030, 80}, {4031, 60}, {4033, 84}, {4034, 105}, {4160, 105}, {4035, 76}, {4161, 76},
                             {4036, 76}, {4081, 76}, {4082, 62}, {4083, 68}, {4084, 60}};
  const Min* m = std::find_if(std::begin(kMin), std::end(kMin), [&](const Min& x) { return x.type == type; });
  if (m == std::end(kMin)) return;
  // Index messages leave before the record lookup, because their handler checks the length itself
  // and can attach a record to a peer whose id it does not know yet. The lookup below would just
  // drop them.
  if (type == Msg::MsgHaveContent::TYPE || type == Msg::MsgHaveContent::TYPE_CONTENT) {
    ProcHaveContentMsg(data, len, from);
    return;
  }
  if (len < m->len) return;
  PeerLiveSharing* rec = getPeerShare(Msg::parse_connectid(data));
  // A message counts only if its connect id has a record and its code equals the one kept for that
  // Peer. The record is tested first, as the second half reads through it.
  if (rec == nullptr || rec->getPeer()->ownCertifyCode != Msg::parse_cc(data)) return;
  switch (type) {
    case 4030:
      ProcHaveMsg(data, len, rec);
      break;
    case 4031:
      ProcPDFSNotifyAck(data, len, rec);
      break;
    case 4033:
      ProcPDFSNotifyMsg(data, len, rec);
      break;
    case 4035:
    case 4161:
      ProcHaveContentAck(data, len, rec);
      break;
    case 4036:
      ProcHaveAck(data, len, rec);
      break;
    case 4081:
      ProcSyncReq(data, len, rec);
      break;
    case 4082:
      ProcSyncReqAck(data, len, rec);
      break;
    case 4083:
      ProcSyncSure(data, len, rec);
      break;
    default:
      ProcSyncSureAck(data, len, rec);
      break;
  }
}

void CLivePeerNotify::ProcHaveAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec) {
  Msg::HaveAck::Fields f;
  if (Msg::HaveAck::parse(data, len, f)) rec->procHaveAck(f.ts);
}

void CLivePeerNotify::ProcHaveContentAck(const uint8_t* data, uint32_t len, PeerLiveSharing* rec) {
  Msg::HaveContentAck::Fields f;
  if (!Msg::HaveContentAck::parse(data, len, f) || m_task == nullptr) return;
  // The answer must name this channel's hash; otherwise it belongs to another index and must not
  // touch the pending state of this one.
  if (std::memcmp(f.hash.data, m_task->m_chanHash, 20) == 0) rec->procHaveContentAck(f.ts);
}

void CLivePeerNotify::ProcHaveMsg(const uint8_t* data, uint32_t len, PeerLiveSharing* rec) {
  Msg::MsgHave::Fields f;
  if (!Msg::MsgHave::parse(data, len, f) || m_task == nullptr) return;
  Peer* p = rec->getPeer();
  const uint32_t askTs = Msg::parse_ask_timeStamp(data);
  // The channel hash is optional in this message and is compared just when present. An index type
  // must carry the channel hash as its resource hash too.
  if (f.chanHash.data != nullptr && std::memcmp(f.chanHash.data, m_task->m_chanHash, 20) != 0) {
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv err HaveMsg,chan_hash:%s,%u", p->getAccountIdForLog(), f.tsIdx);
    return;
  }
  if ((f.resType == 1 || f.resType == 3) && std::memcmp(f.hash.data, m_task->m_chanHash, 20) != 0) return;
  if (f.streamID != 0 && f.streamID != streamId && streamId != 0) {
    // While the stream is unknown any named one is refused this way too.
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-message(index:%u,%s),error streamID!:%u->%u", f.tsIdx,
                        p->getAccountIdForLog(), streamId, f.streamID);
  } else {
    if (f.resType != 2 || rec->haveTs(f.tsIdx)) return;
    // Counted after the haveTs() test above, so a peer that repeats its message does not raise the
    // number of sources for the current segment.
    if (f.tsIdx == curTs) inc_sat(readyCommon);
    rec->pushTs(f.tsIdx, 1, 100);
    // For a segment already being downloaded, the transfer part is told which peer has it.
    // Otherwise the news goes out through notify_res_ready(), without content.
    if (meShare.isDowning(f.tsIdx)) {
      if (CPeerTransBase* t = trans()) t->notifyReadyTs(p, f.tsIdx);
    } else {
      notify_res_ready(p->kind, 2, f.tsIdx, f.hash.data, nullptr, 0, nullptr);
    }
    onPeerHave(p);
  }
  sendHaveResponse(p, f.tsIdx, f.hash.data, askTs);
}

bool CLivePeerNotify::checkStream(uint32_t noticeStream, bool fromServer, uint32_t idx, bool fromCdn,
                                  const char* account, uint32_t resType) {
  // The first stream named by anyone is adopted without asking the engine, since there is no
  // earlier stream to leave.
  if (streamId == kUnknownStream) {
    streamId = noticeStream;
    return true;
  }
  if (noticeStream == streamId) return true;
  // Numbers of two streams cannot be compared, so the highest server number of the old one is
  // forgotten.
  lastServerIdx = 0;
  // Tested before fromServer because the CDN path sets both flags. The switch counter rises for
  // these two sources and not for common peers, and it rises before the engine has decided.
  if (fromCdn) {
    QZ_LOG_LEVEL_RECORD(6, "peerNotify,recv the change of stream(%s):ts:%u,stream:%u->%u from cdn rpd", name(), idx,
                        streamId, noticeStream);
    inc_sat(streamSwitches);
  } else if (fromServer) {
    QZ_LOG_LEVEL_RECORD(6, "peerNotify,recv qel the change of stream(%s):ts:%u,stream:%u->%u,%s,resType:%u", name(),
                        idx, streamId, noticeStream, account, resType);
    inc_sat(streamSwitches);
  }
  // A common peer only makes the server peer come online; a server's (or the CDN's) switch
  // is the channel's decision.
  if (m_engine == nullptr || m_engine->ProcSwitchStream(!fromServer, noticeStream) == 0) return false;
  // Reached just after the engine agreed. On refusal streamId keeps its value and the false result
  // makes the caller drop the notice, so texts of two streams are not mixed.
  streamId = noticeStream;
  return true;
}

void CLivePeerNotify::ProcHaveContentMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  // The checks run from the message's form to the sender, then payload, stream, timestamp and
  // number. Early refusals return without an answer; from the stream check on, refused notices are
  // mostly answered so that the sender can settle its pending index.
  if (m_task == nullptr) return;
  if (len < 105) {
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv err HaveContent,len:%d", static_cast<int>(len));
    return;
  }
  Msg::MsgHaveContent::Fields f;
  const uint64_t cid = Msg::parse_connectid(data);
  if (!Msg::MsgHaveContent::parse(data, len, f)) {
    // A ready list or content that runs past the datagram.
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-cmessage,error len:(%d,%d),%s", static_cast<int>(len), 0,
                        StringUtils::ul64tostr_unsafe(cid, 16));
    return;
  }
  const char* cidText = StringUtils::ul64tostr_unsafe(cid, 16);
  if (f.resType != 1 && f.resType != 3) {
    QZ_LOG_LEVEL_RECORD(6, "live peer notify,recv have-ctmessage,error type!:%s,resType:%u", cidText, f.resType);
    return;
  }
  const uint8_t sol = solution();
  // An HLS index fits solutions 3 and 0, an RPD one solutions 4 and 5. A mismatch ends here,
  // before any record or stream state is touched.
  if ((f.resType == 1 && sol != 3 && sol != 0) || (f.resType == 3 && sol != 4 && sol != 5)) {
    QZ_LOG_LEVEL_RECORD(6, "live peer notify,recv have-ctmessage,mismatch:%s,resType:%u, solution:%d", cidText,
                        f.resType, sol);
    return;
  }
  PeerLiveSharing* rec = getPeerShare(cid);
  if (rec == nullptr || rec->getPeer() == nullptr) {
    IPeerLinks* l = links();
    // Fallback for an id without a usable record: the link table is asked with the id, the
    // sender's address and the code together.
    Peer* known = l != nullptr ? coded_peer_at(*l, cid, from, Msg::parse_cc(data)) : nullptr;
    if (known == nullptr) {
      QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-cmessage,error connectid!%s,%d,resType:%u", cidText,
                          static_cast<int>(m_task->m_cdnMode), f.resType);
      return;
    }
    rec = getPeerSharePtr(known);
    if (rec == nullptr) {
      // The record is created but this notice is dropped; a later notice from the peer can then
      // use the record.
      onCreate(known);
      QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-cmessage,error connectid!%s,%d,resType:%u", cidText,
                          static_cast<int>(m_task->m_cdnMode), f.resType);
      return;
    }
    rec->connectId = known->connectId;
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-cmessage,modify cid!%s,%d,resType:%u", cidText,
                        static_cast<int>(m_task->m_cdnMode), f.resType);
  }
  Peer* p = rec->getPeer();
  if (p->connectId == 0) {
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-cmessage,cid is zero!%s,%d,resType:%u", cidText,
                        static_cast<int>(m_task->m_cdnMode), f.resType);
    return;
  }
  if (std::memcmp(f.hash.data, m_task->m_chanHash, 20) != 0) {
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-cmessage(ts:%u),error chan-resHash!:%s, resType:%u", f.tsIdx,
                        cidText, f.resType);
    return;
  }
  const uint32_t cc = Msg::parse_cc(data);
  if (cc != p->ownCertifyCode) {
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-cmessage(ts:%u),error cc!:%s, resType:%u", f.tsIdx, cidText,
                        f.resType);
    return;
  }
  const bool fromServer = p->kind != Peer::kKindCommon;
  const LiveResNotifyParam prm = resParam();
  const uint32_t askTs = Msg::parse_ask_timeStamp(data);
  // The setting applies to common peers alone. An index that is not newer than the held one, or
  // that is flagged as a restart, is dropped without an answer.
  if (prm.dropStaleIndex == 1 && !fromServer) {
    int restart = 0;
    if (!P2PUtils::isNewTs(f.tsIdx, notifyIdx(), &restart) || restart != 0) {
      QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-cmessage(ts:%u),discard!ts:%u,cid:%llx,resType:%u", f.tsIdx,
                          notifyIdx(), ull(cid), f.resType);
      return;
    }
  }
  // The live index payload is a 4-byte key and at most 1,196 bytes of text: anything else
  // is no index and is neither used nor passed on.
  if (f.content.len < kPayloadMin || f.content.len > kPayloadMax) {
    QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv have-cmessage,error len:(%d,%d),%s", static_cast<int>(len),
                        static_cast<int>(f.content.len), cidText);
    return;
  }
  if (f.streamId == 0) {
    QZ_LOG_LEVEL_RECORD(6, "[%s] LivePeerNotify, notify, error stream id:%u, ts:%u,%u, %s,resType:%u", name(),
                        f.streamId, f.tsIdx, notifyIdx(), cidText, f.resType);
    return;
  }
  // A ttl equal to the limit is still accepted here for this node's own use, but after the added
  // hop it is not passed on.
  if (!fromServer && f.trans_ttl > prm.maxIndexTtl) {
    CSysLogSync::static_syslog_to_server(
        2, "[%s] recv exceed ttl index info!tsIdx:%u,ttl:[%u,%u],peer:%llx,cid:%llx,resType:%u", name(), f.tsIdx,
        f.trans_ttl, prm.maxIndexTtl, ull(f.peer_connect_id), ull(cid), f.resType);
    return;
  }
  // Answered before checkStream(), because a refusal there ends the method.
  if (f.streamId != streamId && streamId != kUnknownStream) {
    sendHaveContentResponse(f.resType, p, f.tsIdx, f.hash.data, askTs);
  }
  if (!checkStream(f.streamId, fromServer, f.tsIdx, false, p->getAccountIdForLog(), f.resType)) return;
  // The sum is made in 64 bits, so a timestamp near the 32-bit maximum does not wrap and look old.
  // A zero on either side means there is nothing to compare, and server peers are not held to the
  // lag.
  if (!fromServer && srvTimestamp != 0 && f.srvtimestamp != 0 &&
      static_cast<uint64_t>(f.srvtimestamp) + prm.maxTimestampLag < srvTimestamp) {
    CSysLogSync::static_syslog_to_server(
        3, "[%s] peer notify exceed m3u8!bk:%u,timestamp:[%u,%u],key:0x%x,peer:%llx,cid:%llx,resType:%u", name(),
        f.tsIdx, f.srvtimestamp, srvTimestamp, streamId, ull(f.peer_connect_id), ull(cid), f.resType);
    sendHaveContentResponse(f.resType, p, f.tsIdx, f.hash.data, askTs);
    return;
  }
  // Comes before the number tests: an accepted restart resets the numbering, and the low number
  // would otherwise be judged against the old high one. Common peers cannot start this.
  if (fromServer) followRestart(f.tsIdx, p->getAccountIdForLog(), f.resType);
  // Moves forward only, so a late notice from a slower server peer does not pull the highest
  // server number back.
  if (fromServer && P2PUtils::isNewTs(f.tsIdx, lastServerIdx, nullptr)) lastServerIdx = f.tsIdx;

  // The notice borrows its hash, content and ready list from the datagram, so it must not be kept
  // beyond this call.
  IndexNotice n{};
  n.resType = f.resType;
  n.idx = f.tsIdx;
  n.source = p->kind;
  n.fromServer = fromServer;
  n.hash = f.hash.data;
  n.content = f.content.data;
  n.contentLen = f.content.len;
  n.timestamp = f.srvtimestamp;
  n.ttl = f.trans_ttl;
  n.originCid = f.peer_connect_id;
  n.senderCid = cid;
  n.ready = reinterpret_cast<const uint32_t*>(f.readyTs);
  n.readyCount = f.readyCount;
  n.readyBigEndian = true;
  n.peer = p;
  n.rec = rec;

  int restart = 0;
  // First compared with the last number from this same sender. A plain repeat is just answered;
  // one flagged as a restart is also counted as an index error.
  if (!P2PUtils::isNewTs(f.tsIdx, rec->m3u8Idx, &restart)) {
    if (restart != 0) {
      indexError(n);
    }
    sendHaveContentResponse(f.resType, p, f.tsIdx, f.hash.data, askTs);
    return;
  }
  if (restart != 0) {
    indexError(n);
    sendHaveContentResponse(f.resType, p, f.tsIdx, f.hash.data, askTs);
    return;
  }
  if (refusedText(n)) {
    sendHaveContentResponse(f.resType, p, f.tsIdx, f.hash.data, askTs);
    return;
  }
  // Set after the text check, so a refused text does not use up its number: the same peer may
  // still deliver that number with an acceptable text.
  rec->m3u8Idx = f.tsIdx;
  bool flagged = false;
  bool isNew = acceptIndex(n, flagged);
  // An index that is not new but not flagged either goes on from here, because its ready list
  // still tells which segments this sender holds.
  if (!isNew && flagged) {
    indexError(n);
    sendHaveContentResponse(f.resType, p, f.tsIdx, f.hash.data, askTs);
    return;
  }
  readyList(n);
  onPeerHave(p);
  if (fromServer) {
    // Counts each server notice that gets this far, while the next counter takes those that were
    // accepted as new; the pair shows how often the servers came first.
    serverIdxWin.add(1);
    if (isNew) newServerIdxWin.add(1);
  } else if (isNew) {
    newCommonIdxWin.add(1);
  }
  sendHaveContentResponse(f.resType, p, f.tsIdx, f.hash.data, askTs);
}

bool CLivePeerNotify::refusedText(const IndexNotice& n) {
  const std::string text = CLiveIndexGuard::unmask(n.content, n.contentLen);
  // Server texts teach the guard their tag URIs and are then accepted unread. A common peer's HLS
  // text with a tag URI therefore passes only after a server peer or the CDN has given that URI.
  if (n.resType == 1 && n.fromServer) indexGuard.learn(text.data(), text.size());
  if (n.fromServer) return false;
  if (n.resType == 1 ? indexGuard.admits(text.data(), text.size())
                     : CLiveIndexGuard::rpdAdmits(text.data(), text.size()))
    return false;
  inc_sat(errIdxCommon);
  QZ_LOG_LEVEL_RECORD(6, "[%s] LivePeerNotify,recv have-cmessage(ts:%u),index text refused,cid:%llx,resType:%u",
                      name(), n.idx, ull(n.senderCid), n.resType);
  return true;
}

bool CLivePeerNotify::acceptIndex(IndexNotice& n, bool& restartOut) {
  const uint64_t now = qz_clock();
  // Read before setNotifyM3U8Idx(), since the lead further down is lastNotifyMs minus this earlier
  // value. With no index held yet it is the present time, so the first one does not add a huge
  // lead.
  const uint64_t previousMs = meShare.notifyIdx != 0 ? meShare.lastNotifyMs : now;
  int restart = 0;
  restartOut = false;
  // A refused number has three outcomes: flagged as a restart, a plain repeat, or the trusted text
  // of a number that so far came from a common peer. The last one replaces the held text and
  // returns true.
  if (!meShare.setNotifyM3U8Idx(n.idx, &restart)) {
    restartOut = restart != 0;
    const bool overrules = !restartOut && n.fromServer && n.idx == meShare.notifyIdx && indexFromCommon;
    if (!restartOut && n.fromServer && n.idx == meShare.notifyIdx) {
      // The lead is how long the held index was there before a server named the same number: held
      // at 1000 ms and confirmed at 1300 gives 300. Setting lastNewFromServer keeps the next new
      // index from adding a lead for the same number again.
      leadCountWin.add(1);
      leadMsWin.add(static_cast<int32_t>(now - previousMs));
      lastNewFromServer = 1;
    }
    if (!overrules) return false;
    // The common peer's text of this number gives way to the trusted one.
    indexFromCommon = false;
    indexTtl = 1;
    indexOriginCid = 0;
    // Slot 5 is the newest record. The number does not change here, so its source is corrected in
    // place and no new record is added.
    indexHistory[5].fromServer = 1;
    notify_res_ready(n.source, n.resType, n.idx, n.hash, n.content, n.contentLen, n.parsed);
    n.parsed = nullptr;
    if (n.timestamp != 0) srvTimestamp = n.timestamp;
    return true;
  }
  // The source, ttl and origin are set before the hand-over below, so that an announcement which
  // follows from it carries this notice's values and not those of the index before.
  indexFromCommon = !n.fromServer;
  // An index from a trusted source starts at 1. One from a common peer gains a hop and stops at
  // 255: the sum is made in 32 bits, so 255 gives 256 and is cut back, not wrapped to 0.
  indexTtl = n.fromServer ? 1 : static_cast<uint8_t>(std::min<uint32_t>(n.ttl + 1u, 0xFF));
  // An index taken from a server is held with origin 0. When such a holder passes it on, the
  // receiver finds 0 and enters the sender's id as the origin, which later hops then keep.
  indexOriginCid = n.fromServer ? 0 : (n.originCid != 0 ? n.originCid : n.senderCid);
  // Moves records 1 to 5 down by one, dropping the oldest, to free slot 5 for the new one.
  std::memmove(&indexHistory[0], &indexHistory[1], sizeof indexHistory[0] * 5);
  indexHistory[5] = LiveIndexRecord{qz_time_minute_second(), static_cast<uint8_t>(n.fromServer ? 1 : 0), 0, n.idx};
  if (n.peer != nullptr) {
    QZ_LOG_LEVEL_RECORD(6,
                        "[%s] LivePeerNotify,notify have-ctmessage(new m3u8)--meNew, +++++++++++ "
                        ":%s,[%u,%u],%s,ready:%u,time:[%u,%u],ttl:%u,cid:[%llx,%llx],resType:%u",
                        name(), kind_text(n.peer), n.idx, n.contentLen, n.peer->getAccountIdForLog(), n.readyCount,
                        n.timestamp, srvTimestamp, indexTtl, ull(n.senderCid), ull(indexOriginCid), n.resType);
  } else {
    QZ_LOG_LEVEL_RECORD(6,
                        "LivePeerNotify,cdn,notify have-ctmessage(new m3u8)--meNew, +++++++++++ "
                        ":%s,[%u],%s,ready:%u,time:[%u,%u]",
                        name(), n.idx, "CDN", n.readyCount, n.timestamp, srvTimestamp);
  }
  notify_res_ready(n.source, n.resType, n.idx, n.hash, n.content, n.contentLen, n.parsed);
  n.parsed = nullptr;  // the download engine owns it now (or, without one, the caller frees it)
  newIdxWin.add(1);
  // No server named the previous index before this one replaced it, so the whole time between the
  // two counts as lead: 1000 ms to 5000 ms adds 4000.
  if (lastNewFromServer == 0) {
    leadCountWin.add(1);
    leadMsWin.add(static_cast<int32_t>(meShare.lastNotifyMs - previousMs));
  }
  lastNewFromServer = n.fromServer ? 1 : 0;
  // A notice without a timestamp leaves the old one standing, so it does not switch off the lag
  // test for the notices after it.
  if (n.timestamp != 0) srvTimestamp = n.timestamp;
  return true;
}

void CLivePeerNotify::readyList(const IndexNotice& n) {
  IDownEngine* down = m_task != nullptr ? m_task->getDownEngine() : nullptr;
  // A sender lists at most a handful; a longer list is read only as far as the largest.
  const uint32_t count = std::min(n.readyCount, kMaxReadyIn);
  for (uint32_t i = 0; i < count; ++i) {
    // A datagram's list has no guaranteed alignment and is big-endian, so it is read bytewise; the
    // list built from a CDN text is already in host order.
    uint32_t ts = n.readyBigEndian ? qz::load_be32(reinterpret_cast<const uint8_t*>(n.ready) + 4 * i) : n.ready[i];
    // CDN notices have no record, so their entries are neither remembered nor skipped as known.
    // For a peer, a segment it announced before is passed over, which keeps the counters below at
    // one per peer and segment.
    if (n.rec != nullptr) {
      if (n.rec->haveTs(ts)) continue;
      n.rec->pushTs(ts, i, count);
    }
    if (ts == curTs) {
      if (n.fromServer) {
        inc_sat(readyServer);
      } else {
        inc_sat(readyCommon);
      }
    }
    // A running download is told about the new source. A segment not yet started is reported just
    // when the download engine says it can start, so old or too distant numbers in the list cause
    // no work.
    if (meShare.isDowning(ts)) {
      if (n.peer != nullptr) {
        if (CPeerTransBase* t = trans()) t->notifyReadyTs(n.peer, ts);
      }
      notify_res_ready(n.source, 2, ts, nullptr, nullptr, 0, nullptr);
    } else if (down != nullptr && down->canStartDownTs(ts) != 0) {
      notify_res_ready(n.source, 2, ts, nullptr, nullptr, 0, nullptr);
    }
  }
}

void CLivePeerNotify::indexError(const IndexNotice& n) {
  if (n.fromServer) {
    inc_sat(errIdxServer);
    errIdxTime = qz_time_minute_second();
    // For a trusted source the held number is kept beside the refused one; genQelLog() prints
    // both. Errors of common peers are counted without details.
    errIdxKept = meShare.notifyIdx;
    errIdxBad = n.idx;
  } else {
    inc_sat(errIdxCommon);
  }
  if (n.peer != nullptr) {
    QZ_LOG_LEVEL_RECORD(6,
                        "LivePeerNotify,notify have-ctmessage(error m3u8), +++++++++++++++++ "
                        ":%s,%u,%u,%s,ready:%u,cid:%llx,resType:%u",
                        kind_text(n.peer), n.idx, meShare.notifyIdx, n.peer->getAccountIdForLog(), n.readyCount,
                        ull(n.senderCid), n.resType);
  } else {
    QZ_LOG_LEVEL_RECORD(6,
                        "LivePeerNotify,cdn,notify have-ctmessage(error m3u8), +++++++++++++++++ "
                        ":%s,%u,%u,%s,ready:%u",
                        name(), n.idx, meShare.notifyIdx, "CDN", n.readyCount);
  }
}

// ---- the index from the CDN ----

void CLivePeerNotify::procIndexFromCdn(unsigned char*& data, uint32_t len, uint16_t useMs, uint8_t) {
  // The pointer is passed on unchanged and not released, so the buffer is still the caller's after
  // the call.
  procIndexContentFromCdn(data, len, useMs);
}

void CLivePeerNotify::procIndexContentFromCdn(const unsigned char* data, uint32_t len, uint16_t useMs) {
  if (data == nullptr || len == 0 || len > kCdnIndexMax || m_task == nullptr) return;
  // The live index payload with key 0: four zero bytes, then the text.
  std::vector<uint8_t> payload(len + 4, 0);
  std::memcpy(payload.data() + 4, data, len);
  std::vector<char> text(reinterpret_cast<const char*>(data), reinterpret_cast<const char*>(data) + len);
  // The added zero byte is not part of the len given to the parser and the guard.
  text.push_back('\0');

  const uint8_t sol = solution();
  uint32_t idx = 0, durationMs = 0, stream = 0, timestamp = 0;
  std::vector<uint32_t> ready;
  void* parsed = nullptr;
  Playlist* hls = nullptr;
  RPDPlaylist* rpd = nullptr;
  if (sol == 3) {
    hls = new (std::nothrow) Playlist();
    // A playlist without elements counts as failed, because the index number and interval below
    // are taken from its last element.
    if (hls == nullptr || !hls->parse(text.data(), len) || hls->elements.count == 0) {
      QZ_LOG_LEVEL_ERR(1, "[%s] LivePeerNotify parse cdn m3u8 failed", name());
      delete hls;
      return;
    }
    Element* last = nullptr;
    for (Element* e = hls->elements.front(); e != nullptr; e = hls->elements.next(e)) {
      ready.push_back(e->tsIdx);
      last = e;
    }
    idx = last->tsIdx;
    // The element's duration times 100 gives milliseconds: a duration of 50 becomes 5000.
    durationMs = last->duration * 100;
    stream = hls->summary.extraStreamId;
    timestamp = hls->summary.extraTimestamp;
    parsed = hls;
  } else {
    uint32_t outLen = 0;
    char* body = ZlibUtils::uncompress(data, len, outLen);
    if (body == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] LivePeerNotify, cdn uncompress rpd failed", name());
      return;
    }
    rpd = new (std::nothrow) RPDPlaylist(RPDPlaylistBase::kKindDrm);
    int ok = rpd != nullptr ? rpd->parse(body, static_cast<int>(outLen)) : 0;
    // Freed whether or not the parse worked, ahead of the failure exit.
    free_ex(body);
    // The number comes from the last segment of the last init. If that init has none, the whole
    // index counts as failed, even when earlier inits hold segments.
    RPDInit* lastInit = ok == 1 && rpd->inits.count > 0 ? rpd->inits.back() : nullptr;
    RPDSegment* lastSeg = lastInit != nullptr ? lastInit->segments.back() : nullptr;
    if (lastSeg == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "[%s] LivePeerNotify parse cdn rpd failed", name());
      delete rpd;
      return;
    }
    for (RPDInit* i = rpd->inits.front(); i != nullptr; i = rpd->inits.next(i)) {
      for (RPDSegment* s = i->segments.front(); s != nullptr; s = i->segments.next(s)) ready.push_back(s->tsIdx);
    }
    idx = lastSeg->tsIdx;
    // The interval the CDN path takes is in ms (the target duration is in seconds).
    durationMs = static_cast<uint32_t>(rpd->targetDuration) * 1000;
    stream = rpd->streamHash;
    timestamp = rpd->timestamp;
    parsed = rpd;
  }
  // The newest 20 of a longer list.
  if (ready.size() > kMaxReadyIn) ready.erase(ready.begin(), ready.end() - kMaxReadyIn);
  // Deletes whichever playlist is still owned here. After a hand-over both pointers are null and
  // the deletes do nothing, so each exit below can call it.
  auto release = [&] {
    delete hls;
    delete rpd;
  };
  // Done before the stream and number checks, so a repeated or refused index still updates the
  // fetch interval.
  if (CPeerTransBase* t = trans()) t->updateCdnM3u8Inteval(durationMs, 200, useMs);

  if (stream == 0) {
    QZ_LOG_LEVEL_RECORD(6, "[%s] LivePeerNotify,cdn index notify, error stream id:%u, ts:%u,%u, %s", name(), stream,
                        idx, notifyIdx(), "CDN");
    release();
    return;
  }
  // The CDN counts as a trusted source, so a stream change it names goes to the engine as a
  // server's would.
  if (!checkStream(stream, true, idx, true, "CDN", sol == 3 ? 1 : 3)) {
    release();
    return;
  }
  const LiveResNotifyParam prm = resParam();
  // Unlike a server peer, the CDN is held to the timestamp lag too, so an outdated copy of the
  // index does not replace newer state.
  if (srvTimestamp != 0 && timestamp != 0 && static_cast<uint64_t>(timestamp) + prm.maxTimestampLag < srvTimestamp) {
    CSysLogSync::static_syslog_to_server(
        3, "[%s] peer notify exceed rpd!bk:%u,timestamp:[%u,%u],key:0x%x from cdn,cid:%llx", name(), idx, timestamp,
        srvTimestamp, streamId, 0ull);
    release();
    return;
  }
  followRestart(idx, "CDN", sol == 3 ? 1 : 3);
  if (P2PUtils::isNewTs(idx, lastServerIdx, nullptr)) lastServerIdx = idx;

  IndexNotice n{};
  n.resType = sol == 3 ? 1 : 3;
  n.idx = idx;
  n.source = 3;
  n.fromServer = true;
  n.hash = m_task->m_chanHash;
  n.content = payload.data();
  n.contentLen = static_cast<uint32_t>(payload.size());
  n.timestamp = timestamp;
  n.parsed = parsed;
  n.ready = ready.data();
  n.readyCount = static_cast<uint32_t>(ready.size());
  n.readyBigEndian = false;
  // Comes before the repeat check, so even a CDN index that brings no new number teaches the guard
  // its tag URIs.
  if (sol == 3) indexGuard.learn(text.data(), len);
  int restart = 0;
  // The same number is normally discarded as a repeat. If the held text came from a common peer,
  // it must reach acceptIndex(), which lets the CDN's text take its place.
  const bool overrules = indexFromCommon && idx == notifyIdx();
  if (!overrules && !P2PUtils::isNewTs(idx, notifyIdx(), &restart)) {
    if (restart != 0) {
      indexError(n);
    } else {
      QZ_LOG_LEVEL_RECORD(6, "LivePeerNotify,recv cdn repeat have-ctmessage(m3u8),discard:%s,%d,%s,ready:%u", name(),
                          static_cast<int>(idx), "CDN", n.readyCount);
    }
    release();
    return;
  }
  // Handed over with the notice, the parsed index is the download engine's; without an
  // engine it stays ours.
  const bool handOver = m_task->getDownEngine() != nullptr;
  bool failed = false;
  bool isNew = acceptIndex(n, failed);
  // Ownership has passed to the download engine; without clearing both pointers, release() would
  // delete a playlist that is still in use.
  if (isNew && handOver) {
    hls = nullptr;
    rpd = nullptr;
  }
  if (!isNew && failed) {
    indexError(n);
    release();
    return;
  }
  readyList(n);
  serverIdxWin.add(1);
  if (isNew) newServerIdxWin.add(1);
  release();
}

void CLivePeerNotify::followRestart(uint32_t idx, const char* account, uint32_t resType) {
  const uint32_t newest = notifyIdx();
  const CLiveIndexRestart::Verdict v = numberRestart.check(idx, newest);
  // One far number changes nothing yet. If 5000 is the newest and 900000 lies outside the window,
  // 900000 is only remembered; a following 900001 agrees with it and gives the restart.
  if (v == CLiveIndexRestart::kPending) {
    QZ_LOG_LEVEL_RECORD(6, "[%s] LivePeerNotify,index far from the window(%s):ts:%u,newest:%u,resType:%u", name(),
                        account, idx, newest, resType);
    return;
  }
  if (v != CLiveIndexRestart::kRestart) return;
  QZ_LOG_LEVEL_RECORD(6, "[%s] LivePeerNotify,the stream restarted its numbering(%s):ts:%u->%u,stream:%u,resType:%u",
                      name(), account, newest, idx, streamId, resType);
  // The old highest number would otherwise be compared with the restarted, lower ones.
  lastServerIdx = 0;
  // On acceptance the channel's numbering (this part's included) starts again; refused,
  // the host was told and the window goes on deciding.
  if (m_engine != nullptr) m_engine->ProcSwitchStream(false, streamId);
}

// ---- metrics and logs ----

void CLivePeerNotify::metricTimer() {
  // The sums in the log and the metric block come from these windows, so they must be shifted at
  // an even pace to describe recent time.
  newServerIdxWin.shift();
  serverIdxWin.shift();
  newCommonIdxWin.shift();
  leadCountWin.shift();
  leadMsWin.shift();
  newIdxWin.shift();
}

void CLivePeerNotify::notify_buffering(int a, int b) {
  bufferingA = static_cast<uint32_t>(a);
  bufferingB = static_cast<uint32_t>(b);
  // Keeps the index number and second at which buffering was last reported, for build_logsrv_log()
  // to print later.
  bufferingIdx = meShare.notifyIdx;
  bufferingSec = static_cast<uint32_t>(qz_time_sec());
}

void CLivePeerNotify::getChanMetric(CChanMetric& metric) {
  LiveMetricBlock* lb = metric.liveBlock;
  if (lb == nullptr) return;
  // The level change's first half is the download engine's play level.
  lb->notifyState = streamSwitches;
  lb->lastLevelTo = levelNet();
  lb->notifyA = errIdxServer;
  lb->notifyB = errIdxCommon;
  lb->calcA = newIdxWin.sum;
  lb->calcMs = static_cast<uint32_t>(leadMsWin.sum);
  lb->calcB = static_cast<uint32_t>(leadCountWin.sum);
  // The records are copied as raw bytes, so the equal sizes keep the copy inside the block; a
  // change to LiveIndexRecord has to be matched there in layout as well.
  static_assert(sizeof lb->notifyTimes == sizeof indexHistory, "the six index records fill the block's slots");
  std::memcpy(lb->notifyTimes, indexHistory, sizeof indexHistory);
}

uint32_t CLivePeerNotify::genQelLog(char* buf, uint32_t len) {
  if (buf == nullptr || len <= 32) return 0;
  uint32_t at = written(std::snprintf(buf, len, "res:(%u,%u,%d,%d,%d,%u,%u,%u,%d,%d,%u) m3u8(", errIdxServer,
                                      errIdxCommon, newServerIdxWin.sum, serverIdxWin.sum, newCommonIdxWin.sum,
                                      errIdxKept, errIdxBad, errIdxTime, leadCountWin.sum, leadMsWin.sum,
                                      static_cast<unsigned>(newIdxWin.sum)),
                        len);
  for (const LiveIndexRecord& r : indexHistory) {
    // A record with number 0 is a slot not filled yet.
    if (r.idx == 0) continue;
    // Leaves room for the closing text. The subtraction cannot wrap, because written() keeps at
    // below len.
    if (len - at < 32) break;
    at += written(std::snprintf(buf + at, len - at, "%u,%u,%u:", r.idx, r.minSec, r.fromServer), len - at);
  }
  if (len - at > 32 && at > 0) {
    // Steps back over the last colon so that the bracket replaces it: after one record, 7,1203,1:
    // becomes 7,1203,1) in the finished text.
    at -= 1;
    at += written(std::snprintf(buf + at, len - at, ") "), len - at);
  }
  return at;
}

uint32_t CLivePeerNotify::build_logsrv_log(char* buf, uint32_t len) {
  // With less than 64 bytes nothing is written, not even a terminator; the engine's
  // build_logsrv_log() sets its own at the end of what it collected.
  if (buf == nullptr || len < 64) return 0;
  return written(std::snprintf(buf, len, ",NFY:[%u],BUF:[%u,%u,%u,%u],cal:[0]", ownWeight, bufferingA, bufferingB,
                               bufferingIdx, bufferingSec),
                 len);
}
