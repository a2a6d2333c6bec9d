/*
 * Trades block lists with the linked peers of one VOD channel and keeps, in a node per peer, what
 * each side wants, has and was told. Wanted blocks go out as queries, and the answers and Have
 * messages fill the ready lists from which selectPeer picks. In the other direction a peer's query
 * fills its want and announced lists, new blocks from the storage are added as they arrive, and
 * onProcRequest admits only what was announced. The timer repeats unanswered queries and marks
 * links of little use for release; closing them is left to the connection manager. A node holds a
 * handle to its peer and is erased once that no longer resolves.
 */
#include "vod/vod_peer_notify.h"

#include <algorithm>
#include <cstring>

#include "engine/client_context.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_res_storage.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_links.h"
#include "p2p/storage_object.h"
#include "runtime/log.h"
#include "runtime/qz_time.h"
#include "runtime/select_reactor.h"
#include "runtime/qz_singleton.h"
#include "vod/i_vod_notify_parts.h"

namespace {

using Msg = CP2PMsgHeader;

CClientContext* context() { return qz_singleton<CClientContext>::instance(); }

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

// Two minutes by default, and one value for all channels.
std::atomic<uint32_t> CVodPeerNotify::s_idleFreeMs{120000};

// ---- the node ----

bool VodPeerSharingNode::isTsReady(uint32_t block) const {
  return std::find(ready, ready + readyCount, block) != ready + readyCount;
}

// Refuses a block when the list is full or already holds it, and does not push out an older one.
// Putting 5 into {3, 7, 9} shifts 9 and 7 up and gives {3, 5, 7, 9}. This holds only if the list
// was in order before.
bool VodPeerSharingNode::insertSorted(uint32_t* list, uint8_t& count, uint32_t block) {
  if (count >= kMax || std::find(list, list + count, block) != list + count) return false;
  uint8_t at = count;
  while (at > 0 && list[at - 1] > block) {
    list[at] = list[at - 1];
    --at;
  }
  list[at] = block;
  ++count;
  return true;
}

// ---- set-up ----

void CVodPeerNotify::set_idle_free_link_timeout(uint32_t ms) {
  // A value of 1000 or less is ignored and the former timeout stays.
  if (ms > 1000) s_idleFreeMs.store(ms);
}

// context is the object given to register_handler, so this only leads the storage's plain callback
// back to its instance. The result is 0 whatever was done with the message.
int CVodPeerNotify::callback_storage_msg(STA_MSG* msg, void* context) {
  if (context != nullptr) static_cast<CVodPeerNotify*>(context)->publish_local_resource(msg);
  return 0;
}

void CVodPeerNotify::publish_local_resource(STA_MSG* msg) {
  if (msg != nullptr && msg->type == 2 && msg->obj != nullptr) onRecvTs(msg->obj);
}

int CVodPeerNotify::initialize_base(qz_select_reactor*, IChanTask* task, CP2PEngnieBase* engine) {
  m_task = task;
  m_engine = engine;
  IResStorage* storage = task != nullptr ? task->getStorageCtrl() : nullptr;
  if (storage == nullptr || storage->register_handler(3, callback_storage_msg, this) != 0) {
    QZ_LOG_LEVEL_FATERR(0, "NotifyBase,registor storage-callback!");
    return 2;
  }
  // Cleared only after the storage handler is registered; on failure the task and engine pointers
  // are set all the same.
  m_stopped = 0;
  return 0;
}

// Read once at the start, so a later change of the context's flag has no effect on m_shareFlag.
void CVodPeerNotify::start_work() { m_shareFlag = context()->peer_notify_flag() != 0 ? 1 : 0; }

void CVodPeerNotify::stop_work() {
  if (m_stopped != 0) return;
  // The flag also silences proc_msg, onTimer and onRecvTs, so late messages and storage callbacks
  // do nothing. The nodes stay in place.
  m_stopped = 1;
  if (reactor() != nullptr) reactor()->cancel_timer(this, kTimerName);
}

bool CVodPeerNotify::commonAllowed() const { return !context()->forbidConnectCommonPeer(); }

void CVodPeerNotify::procIndexFromCdn(unsigned char*& data, uint32_t length, uint16_t, uint8_t resType) {
  if (parts_ != nullptr && data != nullptr) parts_->getIndexAndNotify(data, length, resType);
}

int CVodPeerNotify::getSelfWantIdx(uint32_t block) const {
  // Takes want_[0] as the lowest wanted block and looks no more than 9 past it: with want_[0] at
  // 100, block 109 is still searched for and 110 gives -1. The 64-bit sum cannot wrap near the top
  // of the range.
  if (wantCount_ == 0 || block < want_[0] || uint64_t(block) > uint64_t(want_[0]) + 9) return -1;
  for (uint8_t i = 0; i < wantCount_; ++i)
    if (want_[i] == block) return i;
  return -1;
}

// ---- nodes ----

VodPeerSharingNode* CVodPeerNotify::getPeerShare(uint64_t peerId) {
  for (auto it = nodes_.begin(); it != nodes_.end(); ++it) {
    if (it->peerId != peerId) continue;
    // A node whose peer is gone is erased during the lookup, so a non-null result has a live peer
    // at this moment. Do not keep the pointer across calls that may remove nodes.
    if (it->get() != nullptr) return &*it;
    nodes_.erase(it);
    return nullptr;
  }
  return nullptr;
}

void CVodPeerNotify::onConnect(Peer* peer) {
  if (peer == nullptr) return;
  // A repeated connect must not add a second node, which would split the peer's lists; it only
  // signals that the resources may have changed.
  if (getPeerShare(peer->connectId) != nullptr) {
    if (parts_ != nullptr) parts_->notify_peer_resource_changed();
    return;
  }
  VodPeerSharingNode node;
  node.peerId = peer->connectId;
  node.peer = peer->handle();
  // A new common peer is asked at once for the current wants instead of waiting for the next query
  // round. The pending flag is set even if sending failed, and the timer then repeats the query.
  if (wantCount_ != 0 && peer->kind == Peer::kKindCommon && commonAllowed()) {
    sendQuery(peer, want_[0]);
    node.queryPending = 1;
  }
  node.linkTime = qz_clock();
  nodes_.push_front(node);
  // A server peer can be used straight away, while a common peer has no known blocks until it
  // answers, so it causes no signal yet.
  if (peer->kind != Peer::kKindCommon && parts_ != nullptr) parts_->notify_peer_resource_changed();
}

void CVodPeerNotify::onDisconnect(uint64_t peerId) {
  nodes_.remove_if([&](const VodPeerSharingNode& n) { return n.peerId == peerId; });
}

template <class F>
void CVodPeerNotify::forEachPeer(F&& f) {
  for (auto it = nodes_.begin(); it != nodes_.end();) {
    Peer* p = it->get();
    if (p == nullptr) {
      it = nodes_.erase(it);
      continue;
    }
    // The iterator moves on before f runs, so the walk does not come back to this node after the
    // callback. f returns false to end the walk early.
    VodPeerSharingNode& n = *it++;
    if (!f(n, p)) return;
  }
}

// ---- sending ----

uint32_t CVodPeerNotify::nextSeq(Peer* peer) {
  // The link manager gives the sequence number when there is one; otherwise the peer's own counter
  // does.
  IPeerLinks* links = parts_ != nullptr ? parts_->notifyLinks() : nullptr;
  return links != nullptr ? links->getMessageReqInf(peer->connectId, peer) : peer->nextMsgSeq();
}

bool CVodPeerNotify::sendMsg(Peer* peer, const unsigned char* msg, uint32_t len, uint32_t type) {
  ICommBase* comm = m_task != nullptr ? m_task->getCommCtrl() : nullptr;
  if (comm == nullptr || len == 0) return false;
  // Only to the link's address in use, never to a datagram's source.
  qz_sock_addr* to = peer->find_valid_addrs();
  if (to == nullptr || peer->addrCount == 0) return false;
  // Only a send of the full length counts as success.
  return comm->sendmsg_to(msg, static_cast<int>(len), &to[0], Msg::PROTOCOL_ID, type, false, false) ==
         static_cast<int>(len);
}

bool CVodPeerNotify::sendQuery(Peer* peer, uint32_t playTs) {
  uint32_t cap = 0;
  unsigned char* buf = m_task != nullptr ? m_task->getMsgSendBuf(cap) : nullptr;
  if (buf == nullptr) return false;
  const uint32_t len = Msg::QueryBkList::craft(buf, cap, m_task->getConnectId(), peer->remoteCertifyCode, nextSeq(peer),
                                               m_task->m_chanHash, playTs, want_, wantCount_, peer->playIndex);
  return sendMsg(peer, buf, len, Msg::QueryBkList::TYPE);
}

int CVodPeerNotify::queryBlocksFromPeers(uint32_t playTs, const uint32_t* blocks, uint32_t n) {
  // The cut keeps the copy within want_; blocks past kMax are not asked for in this round.
  if (n > VodPeerSharingNode::kMax) n = VodPeerSharingNode::kMax;
  if (n == 0 || blocks == nullptr) {
    // An empty request withdraws all wants, so Have messages are no longer noted and new peers are
    // not queried.
    wantCount_ = 0;
    return 0;
  }
  // Wanting blocks ends the idle state, and the timer then takes back the release marks set during
  // it.
  idle_ = 0;
  // Stored before the check for common peers, so the wants stand even when nobody may be asked
  // now.
  std::copy(blocks, blocks + n, want_);
  wantCount_ = static_cast<uint8_t>(n);
  if (!commonAllowed()) return 0;
  int asked = 0;
  forEachPeer([&](VodPeerSharingNode& n, Peer* p) {
    if (p->kind == Peer::kKindCommon) {
      sendQuery(p, playTs);
      n.queryPending = 1;
      // Counts the peers addressed, whether or not the send succeeded.
      ++asked;
    }
    return true;
  });
  return asked;
}

// ---- received messages ----

void CVodPeerNotify::proc_msg(const uint8_t* data, int length, qz_sock_addr&) {
  if (m_stopped != 0 || data == nullptr || length < static_cast<int>(Msg::HEADER_LEN)) return;
  const auto len = static_cast<uint32_t>(length);
  switch (Msg::parse_msgType(data)) {
    case Msg::MsgHave::TYPE:
      ProcHaveMsg(data, len);
      break;
    case Msg::QueryBkList::TYPE:
      ProcQueryList(data, len);
      break;
    case Msg::QueryBkListRsp::TYPE:
      ProcQueryListRsp(data, len);
      break;
    default:
      break;
  }
}

VodPeerSharingNode* CVodPeerNotify::checkedNode(const uint8_t* data) {
  VodPeerSharingNode* node = getPeerShare(Msg::parse_connectid(data));
  Peer* p = node != nullptr ? node->get() : nullptr;
  // A known connect id is not enough: the message must also bring back the code this side gave to
  // that peer. A null result covers both failures.
  return p != nullptr && p->ownCertifyCode == Msg::parse_cc(data) ? node : nullptr;
}

// Parses a block-list message and checks its channel and sender: the sender's node, or null
// (logged with the message's own texts and counted).
template <class M>
VodPeerSharingNode* CVodPeerNotify::readChecked(const uint8_t* data, uint32_t len, typename M::Fields& f,
                                                const char* hashText, const char* peerText) {
  if (!M::parse(data, len, f) || m_task == nullptr) {
    ++dropped;
    return nullptr;
  }
  if (std::memcmp(f.chanHash.data, m_task->m_chanHash, 20) != 0) {
    QZ_LOG_LEVEL_RECORD(6, hashText, f.playTs);
    ++dropped;
    return nullptr;
  }
  VodPeerSharingNode* node = checkedNode(data);
  if (node == nullptr) {
    QZ_LOG_LEVEL_RECORD(6, peerText, ull(Msg::parse_connectid(data)), f.playTs);
    ++dropped;
  }
  return node;
}

void CVodPeerNotify::ProcQueryList(const uint8_t* data, uint32_t len) {
  if (context()->forbidShareToPeer() || len < kQueryMinLen) {
    ++dropped;
    return;
  }
  Msg::QueryBkList::Fields f{};
  VodPeerSharingNode* node = readChecked<Msg::QueryBkList>(data, len, f, "VodPeerNotify,recv err QueryList,hisPlayTs:%u",
                                                           "VodPeerNotify,recv err QueryList,checkFailed:%llx,%u");
  if (node == nullptr) return;
  if (parts_ == nullptr || !parts_->hasStorage()) {
    QZ_LOG_LEVEL_RECORD(6, "VodPeerNotify,recv QueryList, storage is NULL");
    return;
  }
  // At most kMax blocks are taken from the peer's list, and the new list replaces the old one.
  node->wantCount = static_cast<uint8_t>(Msg::QueryBkList::parse_tsList(f, node->want, VodPeerSharingNode::kMax));
  node->peerPlaying = 1;
  // From here on onRecvTs tells this peer of new blocks; a peer that never asked hears of none.
  node->peerAsked = 1;
  const uint32_t seq = Msg::parse_seq(data);
  // A repeat with the same sequence number gets the stored list again without another lookup or
  // disk load. Sequence 41 arriving twice loads once; sequence 0 is treated as new each time.
  if (seq == 0 || seq != node->lastQuerySeq) {
    uint32_t out[VodPeerSharingNode::kMax];
    // The 1 allows a single block load per query, so one message cannot start a row of disk reads.
    uint32_t n = parts_->QueryAndLoadReadys(node->want, node->wantCount, 1, out);
    n = std::min<uint32_t>(n, VodPeerSharingNode::kMax);
    // The answer replaces the announced list, so a block offered earlier but absent now is no
    // longer admitted by onProcRequest.
    std::copy(out, out + n, node->announced);
    node->announcedCount = static_cast<uint8_t>(n);
    node->lastQuerySeq = seq;
    node->highestRequested = 1;
  }
  Peer* p = node->get();
  uint32_t cap = 0;
  unsigned char* buf = m_task->getMsgSendBuf(cap);
  if (buf == nullptr) return;
  const uint32_t n = Msg::QueryBkListRsp::craft(buf, cap, m_task->getConnectId(), p->remoteCertifyCode, nextSeq(p),
                                                m_task->m_chanHash, f.playTs, node->announced, node->announcedCount,
                                                p->playIndex, m_task->m_playing.load() != 0 ? 1 : 0,
                                                Msg::parse_ask_timeStamp(data));
  // Only an answer that offers something renews linkTime; a peer this side has nothing for goes on
  // ageing.
  if (sendMsg(p, buf, n, Msg::QueryBkListRsp::TYPE) && node->announcedCount != 0) node->linkTime = qz_clock();
}

void CVodPeerNotify::ProcQueryListRsp(const uint8_t* data, uint32_t len) {
  if (len < kAnswerMinLen) {
    QZ_LOG_LEVEL_RECORD(6, "VodPeerNotify,recv err ProcQueryListRsp,len:%d", static_cast<int>(len));
    ++dropped;
    return;
  }
  Msg::QueryBkListRsp::Fields f{};
  VodPeerSharingNode* node =
      readChecked<Msg::QueryBkListRsp>(data, len, f, "VodPeerNotify,recv err ProcQueryListRsp,myPlayTs:%u",
                                       "VodPeerNotify,recv err ProcQueryListRsp,checkFailed:%llx,%u");
  if (node == nullptr) return;
  // The answer returns the time stamp of the query, as ProcQueryList does when it replies, which
  // is what makes the round trip measurable.
  qz_get_time_stamp_rtt(Msg::parse_ask_timeStamp(data));
  node->peerPlaying = f.playState;
  uint32_t listed[VodPeerSharingNode::kMax];
  // The answer's list has the layout of a query's list, so its fields are repacked to use the same
  // parser.
  const uint32_t n = Msg::QueryBkList::parse_tsList(
      Msg::QueryBkList::Fields{f.chanHash, f.playTs, f.count, f.list}, listed, VodPeerSharingNode::kMax);
  // The answer is the peer's full state for the query, so it replaces the ready list rather than
  // adding to it.
  node->readyCount = 0;
  for (uint32_t i = 0; i < n; ++i) node->pushReadyTs(listed[i]);
  // An empty answer also ends the repeats, but it renews no linkTime and signals no change.
  node->queryPending = 0;
  node->peerAnswered = 1;
  if (n == 0) return;
  node->linkTime = qz_clock();
  if (parts_ != nullptr) parts_->notify_peer_resource_changed();
}

void CVodPeerNotify::ProcHaveMsg(const uint8_t* data, uint32_t len) {
  Msg::MsgHave::Fields f{};
  if (len < kHaveMinLen || !Msg::MsgHave::parse(data, len, f) || m_task == nullptr) {
    ++dropped;
    return;
  }
  // The channel hash may be absent from this message; then only the sender check below applies.
  if (f.chanHash.data != nullptr && std::memcmp(f.chanHash.data, m_task->m_chanHash, 20) != 0) {
    QZ_LOG_LEVEL_RECORD(6, "VodPeerNotify,recv err HaveMsg,chan_hash:%u", f.tsIdx);
    ++dropped;
    return;
  }
  VodPeerSharingNode* node = checkedNode(data);
  if (node == nullptr) {
    ++dropped;
    return;
  }
  Peer* p = node->get();
  // A block outside the current wants is not recorded, yet the sender still gets its response
  // below.
  if (getSelfWantIdx(f.tsIdx) >= 0) {
    node->pushReadyTs(f.tsIdx);
    if (parts_ != nullptr) parts_->notifyReadyTs(p, f.tsIdx);
    notify_res_ready(p->kind, 2, f.tsIdx, f.hash.data, nullptr, 0, nullptr);
    onPeerHave(p);
  }
  sendHaveResponse(p, f.tsIdx, m_task->m_chanHash, Msg::parse_ask_timeStamp(data));
}

// ---- blocks arriving, peers chosen, requests admitted ----

void CVodPeerNotify::onRecvTs(StorageObject* obj) {
  if (obj == nullptr || m_stopped != 0 || !commonAllowed()) return;
  const uint32_t block = obj->tsIdx;
  forEachPeer([&](VodPeerSharingNode& n, Peer* p) {
    // Passes over server peers, peers that never asked and those whose first want lies beyond the
    // block. A peer wanting from 50 is not told of 48, but is told of 50 or 60.
    if (p->kind != Peer::kKindCommon || n.peerAsked == 0 || n.wantCount == 0 || n.want[0] > block) return true;
    // The insert doubles as the filter: a block already announced, or one that no longer fits,
    // sends nothing. What is sent is thus on the list onProcRequest checks.
    if (VodPeerSharingNode::insertSorted(n.announced, n.announcedCount, block))
      sendHaveMessage(p, obj->resType, static_cast<int>(block), obj->resHash, 0);
    return true;
  });
}

uint32_t CVodPeerNotify::selectPeer(uint32_t block, uint32_t kind, Peer** out, uint32_t* kindOut, uint32_t&,
                                    const uint8_t*, uint32_t, uint32_t) {
  if (out == nullptr) return 0;
  if (kindOut != nullptr) *kindOut = 0;
  // These kinds take a server peer only, the first in the walk, which is the newest because
  // onConnect adds nodes at the front. out needs two entries here.
  if (kind == 1 || kind == 3 || kind == 5) {
    out[0] = out[1] = nullptr;
    forEachPeer([&](VodPeerSharingNode&, Peer* p) {
      if (p->kind == Peer::kKindCommon) return true;
      out[0] = p;
      return false;
    });
    return out[0] != nullptr ? 1 : 0;
  }
  Peer* server = nullptr;
  Peer* commons[6] = {};
  uint32_t n = 0;
  forEachPeer([&](VodPeerSharingNode& node, Peer* p) {
    if (p->kind != Peer::kKindCommon) {
      // With several server peers the last one walked stays, that is the longest linked.
      server = p;
    } else if (n < 6 && node.isTsReady(block)) {
      commons[n++] = p;
    }
    return true;
  });
  uint32_t k = 0;
  if (server != nullptr) out[k++] = server;
  for (uint32_t i = 0; i < n; ++i) out[k++] = commons[i];
  // The server peer comes first, then up to six common peers, then the closing null, so out must
  // hold 8 entries.
  out[k] = nullptr;
  return k;
}

// Returns 0 for a block not announced to this peer, 1 when it is admitted without a load, and
// otherwise what loadBlock reports.
int CVodPeerNotify::onProcRequest(uint32_t block, bool load, Peer* peer) {
  VodPeerSharingNode* node = peer != nullptr ? getPeerShare(peer->connectId) : nullptr;
  if (node == nullptr || node->announcedCount == 0) return 0;
  const uint32_t* first = node->announced;
  const uint32_t* end = first + node->announcedCount;
  const uint32_t* at = std::find(first, end, block);
  if (at == end) return 0;
  // Keeps the position in the announced list, not the block number: with {20, 21, 25} a request
  // for 25 gives 2. It only grows until a new query sets it back to 1.
  node->highestRequested = std::max<uint8_t>(node->highestRequested, static_cast<uint8_t>(at - first));
  if (!load) return 1;
  return parts_ != nullptr ? parts_->loadBlock(block) : 0;
}

// ---- the once-a-second check ----

void CVodPeerNotify::markRelease(VodPeerSharingNode& node, bool released) {
  // The node's flag and the link's mark are changed together; checkPeer relies on the flag to know
  // whether there is a mark to take back.
  node.linkReleased = released ? 1 : 0;
  if (parts_ != nullptr) parts_->notify_peer_link_state(node.peerId, released);
}

void CVodPeerNotify::onTimer(uint32_t) {
  if (m_stopped != 0) return;
  const uint64_t now = qz_clock();
  // Both settings are read once per tick, so all nodes are judged by the same values even if they
  // change meanwhile.
  const bool common = commonAllowed();
  const uint32_t period = s_idleFreeMs.load();
  forEachPeer([&](VodPeerSharingNode& n, Peer* p) {
    if (p->kind == Peer::kKindCommon) checkPeer(n, p, now, common, period);
    return true;
  });
}

void CVodPeerNotify::checkPeer(VodPeerSharingNode& n, Peer* p, uint64_t now, bool common, uint32_t period) {
  if (n.queryPending != 0 && common && wantCount_ != 0 && parts_ != nullptr) {
    uint32_t nums[2] = {0, 0};
    const uint32_t running = std::min<uint32_t>(parts_->downloadingBlocks(nums, 2), 2);
    // Repeats the query when nothing is downloading or the first wanted block is not past any of
    // the running ones. With 12 and 15 running, a first want of 12 asks again and 13 does not.
    if (running == 0 || (want_[0] <= nums[0] && (running < 2 || want_[0] <= nums[1]))) sendQuery(p, want_[0]);
  }
  if (parts_ == nullptr || !parts_->hasConnManager()) return;
  if (idle_ != 0) {
    bool marked = false;
    if (period == 0) {
      n.linkTime = now;
      marked = true;
    } else if (now - n.linkTime >= period) {
      // Moves by one period instead of to now: at 120000 ms a link last useful at 0 is marked at
      // 120000 and next falls due at 240000.
      n.linkTime += period;
      marked = true;
    }
    if (marked) markRelease(n, true);
    // A link marked for release needs no serving check. An idle channel whose link is not yet due
    // still goes on to it.
    if (marked || n.linkReleased != 0) return;
  } else if (n.linkReleased != 0) {
    markRelease(n, false);
  }
  // The first sight only starts the clock, so a new link is judged no sooner than kServeCheckMs
  // later.
  if (n.checkTime == 0) n.checkTime = now;
  if (now - n.checkTime < kServeCheckMs) return;
  n.checkTime += kServeCheckMs;
  VodDiskView rec;
  // Without a disk record there is nothing to judge by, and a channel with all its blocks can
  // serve any position, so in both cases the link is kept.
  if (!parts_->diskRecord(rec) || (rec.blockCount != 0 && rec.readyBlocks >= rec.blockCount)) return;
  const uint32_t first = n.wantCount != 0 ? n.want[0] : 0;
  // With a non-zero state the missing run of kContinuous blocks from the peer's first want is
  // reason enough. Otherwise the peer must also be playing, and this side must be at least
  // kContinuous past that block and short of the last one. The blockCount test before the
  // subtraction keeps 0 - 1 from wrapping.
  if (rec.state != 0) {
    if (!parts_->haveContinuousBlocks(first, kContinuous)) markRelease(n, true);
  } else if (n.peerPlaying != 0 && rec.blockCount != 0 && rec.localMax < rec.blockCount - 1 &&
             uint64_t(rec.localMax) >= uint64_t(first) + kContinuous &&
             !parts_->haveContinuousBlocks(first, kContinuous)) {
    markRelease(n, true);
  }
}
