// The VOD manager's routing: peer and piece datagrams by hash or play index, and the
// tracker's peer lists, relayed connects, address notices, clear requests and events.
// Datagrams are length-checked before any field is read; a task's last-peer-message time
// and the current task change only once the task accepted the datagram.
#include <cstring>
#include <mutex>

#include "engine/chan_metric.h"
#include "engine/i_p2p_engine.h"
#include "engine/vod_start_params.h"
#include "p2p/channel_group.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/ptt_message.h"
#include "runtime/data_utils.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/sys_log_sync.h"
#include "runtime/url_parser.h"
#include "vod/vod_chan_task.h"
#include "vod/vod_file_storage.h"
#include "vod/zik_vod_tasks.h"

namespace {

constexpr int kHelloMin = 80;    // header, peer id, then the 20-byte hash
constexpr int kConnectMin = 72;  // header, then the 20-byte hash

// Sixteen bytes give 32 hex digits, so 33 chars leave room for a terminator. The text is returned
// as its own string, so the callers' c_str() stays valid until the end of the log statement that
// uses it.
std::string hex16(const uint8_t* bytes) {
  char text[33];
  CDataUtils::bytesToHexString(bytes, 16, text, true);
  return text;
}

}  // namespace

// The current task is compared first, which spares the common case a lookup. Index 0 and anything
// above kMaxChanId are refused before the cast to a signed id, so get_chan is not called with 0 or
// a negative number. The second argument is ignored.
CVodChanTask* ZIKVodTasks::task_by_play_index(uint32_t playIdx, bool) {
  if (m_current != nullptr && m_current->m_chanId == playIdx) return m_current;
  if (playIdx == 0 || playIdx > static_cast<uint32_t>(kMaxChanId)) return nullptr;
  return get_chan(static_cast<int32_t>(playIdx));
}

// Hello and connect messages carry a 20-byte hash and may create the task; every other type must
// name an existing one by play index. A datagram that ends without a task is counted in
// m_unmatched[0].
void ZIKVodTasks::proc_msg_p2p_manage(unsigned char* data, int length, qz_sock_addr& from, uint8_t kind) {
  // While a mode switch is under way datagrams are dropped here without being counted as
  // unmatched.
  if (switchState() != kSwitchNone) return;
  if (data == nullptr || length < static_cast<int>(CP2PMsgHeader::HEADER_LEN)) {
    ++m_unmatched[0];
    return;
  }
  const uint32_t type = CP2PMsgHeader::parse_msgType(data);
  CVodChanTask* target = nullptr;
  if (type == CP2PMsgHeader::MsgHello::TYPE || type == CP2PMsgHeader::MsgConnect::TYPE) {
    CP2PMsgHeader::Bytes hash;
    if (type == CP2PMsgHeader::MsgHello::TYPE) {
      CP2PMsgHeader::MsgHello::Fields f;
      // The length test stands before the parse, so a short hello is not parsed at all. If either
      // step fails, hash is not assigned and the check on its pointer and length below decides.
      if (length >= kHelloMin && CP2PMsgHeader::MsgHello::parse(data, static_cast<uint32_t>(length), f)) hash = f.hash;
    } else {
      CP2PMsgHeader::MsgConnect::Fields f;
      if (length >= kConnectMin && CP2PMsgHeader::MsgConnect::parse(data, static_cast<uint32_t>(length), f))
        hash = f.hash;
    }
    if (hash.data != nullptr && hash.len == 20) target = get_or_create_chan_from_local(hash.data, kind);
  } else {
    target = task_by_play_index(CP2PMsgHeader::parse_playIdx(data), false);
  }
  if (target == nullptr) {
    ++m_unmatched[0];
    return;
  }
  // Only a datagram the task's P2P engine took from a known peer keeps a stopped item alive.
  if (target->proc_msg_p2p_manage(data, length, from) > 0) target->onPeerMessage();
}

void ZIKVodTasks::proc_msg_ptp_client(unsigned char* data, int length, qz_sock_addr& from, uint8_t) {
  route_ptp(data, length, from, &CVodChanTask::proc_msg_ptp_client, 1);
}

void ZIKVodTasks::proc_msg_ptp_server(unsigned char* data, int length, qz_sock_addr& from, uint8_t) {
  route_ptp(data, length, from, &CVodChanTask::proc_msg_ptp_server, 2);
}

// Shared path for both PTP directions: handle selects the task method and counter the m_unmatched
// slot, 1 for client and 2 for server.
void ZIKVodTasks::route_ptp(unsigned char* data, int length, qz_sock_addr& from,
                            int (CVodChanTask::*handle)(unsigned char*, int, qz_sock_addr&), int counter) {
  // Null or short data yields a null task before the play index is read, so malformed datagrams
  // and unknown indexes end up in the same counter.
  CVodChanTask* t = data != nullptr && length >= static_cast<int>(PttMessage::HEADER_LEN)
                        ? task_by_play_index(PttMessage::getPlayIndex(data), true)
                        : nullptr;
  if (t == nullptr) {
    ++m_unmatched[counter];
    return;
  }
  // Only a datagram the task's P2P engine took moves the tracker's events to it.
  if ((t->*handle)(data, length, from) > 0) m_current = t;
}

// Peer lists go only to a task already in the table; none is created for them. An unknown hash is
// counted in slot 3, while a known but inactive task drops the list uncounted.
void ZIKVodTasks::notify_peers(unsigned char* hash, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) {
  if (hash == nullptr) return;
  const uint8_t index = find_node_by_hash(hashValueOf(hash), hash);
  if (index == kNoLink) {
    ++m_unmatched[3];
    return;
  }
  CVodChanTask* t = m_table[index].task;
  if (t != nullptr && t->m_active.load() != 0)
    if (IP2PEngine* e = t->getP2PEngine()) e->notify_peers(peers, peerCount, seederCount);
}

// Unlike notify_peers, a relayed connect may bring the task into being through
// get_or_create_chan_from_local. If that gives null, the request is dropped and no counter moves.
void ZIKVodTasks::notify_SDPRequest(unsigned char* hash, uint64_t remoteConnectId, qz_sock_addr* addrs, uint32_t count,
                                    uint32_t rangeCC, const char* account, uint32_t playIdx, uint8_t kind) {
  if (hash == nullptr) return;
  CVodChanTask* t = get_or_create_chan_from_local(hash, kind);
  if (t == nullptr) return;
  if (IP2PEngine* e = t->getP2PEngine()) e->notify_SDPRequest(remoteConnectId, addrs, count, rangeCC, account, playIdx);
}

// Handles the front node only. The node stays linked in the caller's list on every early return
// and is taken out only once an active task has been found for it.
void ZIKVodTasks::addrNotify(Qz_List<ChannelGroupNode>& list) {
  if (list.empty()) {
    QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks, addrNotify, no addr!");
    return;
  }
  ChannelGroupNode* node = list.front();
  if (node == nullptr || node->group == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks, addrNotify, front addr is null");
    return;
  }
  channel_group* g = node->group;
  const char* attrText = nullptr;
  // The group type decides where the attributes come from: 3 reads info->extra, 4 reads
  // cdn->token. A missing holder leaves attrText null, which is reported together with text that
  // does not parse.
  if (g->type == 3) {
    attrText = g->info != nullptr ? g->info->extra : nullptr;
  } else if (g->type == 4) {
    attrText = g->cdn != nullptr ? g->cdn->token : nullptr;
  } else {
    CSysLogSync::static_syslog_to_server(1, "ZIKVodTasks, addrNotify type:%d, no satified addr", int(g->type));
    return;
  }
  url_parser attrs(nullptr, kAttrBuffer);
  if (attrText == nullptr || attrs.parse(attrText) <= 0) {
    CSysLogSync::static_syslog_to_server(1,
                                         g->type == 3 ? "ZIKVodTasks, addrNotify, extra is null, item:%d, type:%d"
                                                      : "ZIKVodTasks, addrNotify, token is null, item:%d, type:%d",
                                         0, int(g->type));
    return;
  }
  const char* want = attrs.attribute("cliStreamHash");
  if (want == nullptr) {
    QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks, addrNotify type:%d, request chan hash is null", int(g->type));
    return;
  }
  unsigned char hash[20];
  // Twenty bytes need exactly 40 characters, so a 41-character text is refused even if its start
  // converts. The log prints at most 40 characters of it, plus the real length.
  if (!vod_hash_from_text(want, hash) || std::strlen(want) != 40) {
    QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks, addrNotify, get byte hash failed!(error hash:%.40s!%d)", want,
                     int(std::strlen(want)));
    return;
  }
  uint8_t index = find_node_by_hash(hashValueOf(hash), hash);
  const char* media = nullptr;
  // The requested hash is not in the table, so the item named by mediaId is tried instead. From
  // the conversion below on, hash holds that second value and no longer the requested one.
  if (index == kNoLink) {
    media = attrs.attribute("mediaId");
    if (media == nullptr) {
      QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks, addrNotify, fail to find chan! request hash:%s", want);
      return;
    }
    if (!vod_hash_from_text(media, hash) || std::strlen(media) != 40) {
      QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks, addrNotify, get playing byte hash failed!(error hash:%.40s!%d)", media,
                       int(std::strlen(media)));
      return;
    }
    index = find_node_by_hash(hashValueOf(hash), hash);
  }
  // A type 4 group can get this far without info, so the id logged for it is then 0.
  const unsigned long long serverId = g->info != nullptr ? static_cast<unsigned long long>(g->info->groupId) : 0ull;
  if (index == kNoLink) {
    QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks, addrNotify, fail to find chan! request:%s, playing:%s, serverId:%llu, checkSum:%s",
                     want, media != nullptr ? media : "", serverId, hex16(g->tail).c_str());
    return;
  }
  CVodChanTask* t = m_table[index].task;
  if (t == nullptr || t->m_active.load() == 0) {
    QZ_LOG_LEVEL_ERR(1, "ZIKVodTasks,addrNotify,but is not playing!serverId:%llu, checkSum:%s", serverId,
                     hex16(g->tail).c_str());
    return;
  }
  // Unlink first, then clear the links, so the task receives a node that no longer refers to its
  // old neighbours. attrText comes from the node's own group, so it must not be used after that
  // group is gone.
  list.erase(node);
  node->prev = node->next = nullptr;
  t->addrNotify(node, attrText);
}

// The hash is looked for in three places in turn: the task table, the item now closing, and
// finally storage. Only the last case removes data here; the first two just leave a mark.
void ZIKVodTasks::clear_chan(const unsigned char* hash) {
  if (hash == nullptr) return;
  const uint8_t index = find_node_by_hash(hashValueOf(hash), hash);
  CVodFileStorage* storage = qz_singleton<CVodFileStorage>::peek();
  if (index != kNoLink) {
    VChanListNode& n = m_table[index];
    if (n.state == kPlaying || n.cacheType == 1) {
      QZ_LOG_LEVEL_ERR(1, "vod task mgr, can not clear chan which is playing or user cached, idx:%u, state:%d, type:%d",
                       unsigned(index), int(n.state), int(n.cacheType));
      return;
    }
    // Setting the state is all that happens for a listed item; its task and data are not touched
    // in this call.
    n.state = kClosingClear;
    return;
  }
  // An item being closed is matched by m_closing rather than by the table, so its close mode is
  // changed instead of a node state.
  if (m_closing != nullptr && std::memcmp(m_closing->m_chanHash, hash, 20) == 0) {
    m_closeMode = 3;
    return;
  }
  ++m_unmatched[3];
  if (storage == nullptr) return;
  // The tracker's word never removes what the user chose to keep, nor the item in play.
  bool keep = false;
  // Without a resource record keep stays false and the removal call below still runs.
  if (MFileResNode* r = storage->get_resource(hash)) {
    std::lock_guard<CVodFileStorage> hold(*storage);
    keep = r->cacheType == MFileResNode::kUserCache || r->state == MFileResNode::kInPlay;
  }
  if (keep) {
    // There is no table node to read at this point, so the message prints fixed values: kNoLink,
    // -1 and 1. The type shown is 1 even if the item was kept because it is in play.
    QZ_LOG_LEVEL_ERR(1, "vod task mgr, can not clear chan which is playing or user cached, idx:%u, state:%d, type:%d",
                     unsigned(kNoLink), -1, 1);
    return;
  }
  storage->remove_chan_node_and_data(hash);
}

void ZIKVodTasks::requestInfoToPlay(const unsigned char* hash) {
  if (hash == nullptr) return;
  const uint8_t index = find_node_by_hash(hashValueOf(hash), hash);
  if (index != kNoLink && m_table[index].state == kPlaying && m_table[index].task != nullptr)
    m_table[index].task->sendRequestInfoToPlay(1);
}

// Events carry no hash, so they follow m_current, which route_ptp moves to the last task that
// accepted a PTP datagram. With no current task they are dropped.
void ZIKVodTasks::notifyReceverEvent(int code, const char* name, const char* value) {
  if (m_current != nullptr) m_current->notifyReceverEvent(code, name, value, 0);
}

void ZIKVodTasks::onExternIPChange(qz_sock_addr& addr) {
  if (m_current != nullptr) m_current->onExternIPChange(addr);
}

// capacity counts 8-byte ids while getLockCid works in bytes, hence the conversions: room for 4
// ids is passed as 32 bytes, and 24 bytes written are returned as 3.
uint32_t ZIKVodTasks::getPlayingChanLockCid(uint64_t* ids, uint32_t capacity) {
  if (ids == nullptr || capacity == 0) return 0;
  CVodChanTask* t = m_current;
  if (t == nullptr) {
    // The scan does not stop at the first match, so if several nodes were in the playing state the
    // last one in the table would be used.
    for (const VChanListNode& n : m_table)
      if (n.state == kPlaying && n.task != nullptr) t = n.task;
  }
  if (t == nullptr) return 0;
  const uint32_t bytes = t->getLockCid(reinterpret_cast<unsigned char*>(ids), capacity * 8);
  return bytes / 8;
}

void ZIKVodTasks::getChanMetric(CChanMetric& metric) {
  // The counters and play details are filled in only when the caller supplies a VOD block. The
  // loop at the end runs either way, so asking for metrics also updates the tasks' share counts.
  if (VodMetricBlock* v = metric.vodBlock) {
    v->unusedPM = m_unmatched[0];
    v->unusedPC = m_unmatched[1];
    v->unusedPS = m_unmatched[2];
    v->unusedPP = m_unmatched[3];
    if (m_current != nullptr) {
      if (IP2PEngine* e = m_current->getP2PEngine()) v->peerNums = static_cast<uint8_t>(e->getCommPeerNums());
      if (CVodFileStorage* s = qz_singleton<CVodFileStorage>::peek()) {
        if (MFileResNode* r = s->get_resource(m_current->m_chanHash)) {
          std::lock_guard<CVodFileStorage> hold(*s);
          v->playCacheType = r->cacheType;
        }
      }
    }
  }
  for (const VChanListNode& n : m_table)
    if (n.state != kFree && n.task != nullptr && n.downState != 0) n.task->updateCacheResSharedTimes();
}
