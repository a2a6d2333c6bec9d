/*
 * Picks a live channel's tracker group, builds its requests and turns the replies into peers and
 * server groups. initialize compares the tracker text with the remembered one, and
 * use_previous_tracker_addr then chooses the starting group from what earlier channels learned.
 * That memory is process-wide and guarded by g_memoryLock: a text, the addresses last logged into
 * and one bit per tried group. Requests carry the channel's group list, which Proc_AddrNotify
 * replaces before it tells the transfer part; announce replies go to the engine as peers.
 */
#include "live/live_tracker.h"

#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "engine/client_context.h"
#include "engine/i_chan_task.h"
#include "engine/i_p2p_engine.h"
#include "live/i_live_chan_parts.h"
#include "p2p/peer_trans_base.h"
#include "runtime/alloc.h"
#include "runtime/byte_order.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_system.h"

// An owned heap copy of the text that the tried bits belong to; a channel with another text starts
// those bits anew.
char* CLiveTracker::s_trackerAddr = nullptr;
// The addresses of the group last logged into, stored by save_connected_tracker_addr and emptied
// once a later start has used them.
vs_vector CLiveTracker::s_connectedTrackerAddrs(sizeof(qz_sock_addr), 8, 16);
// One bit per address group, set when the group is tried and cleared when
// save_connected_tracker_addr records it.
CBitSet CLiveTracker::s_triedTrackerGroups;

namespace {

// The memory is touched by the channels' reactor and by the engine's shut-down.
std::mutex g_memoryLock;
// Nonzero while the hook is registered, so it is added once per run; read and written under
// g_memoryLock.
int g_memoryHook = 0;

// forgetPrevious takes g_memoryLock, so this must not run on a thread that already holds it.
void forget_at_shutdown(void*) {
  CLiveTracker::forgetPrevious();
}

// The shut-down forgets what this run remembered, so a restarted engine starts afresh.
void watch_memory() {
  // The caller holds g_memoryLock. A result of 0 makes the next channel ask again.
  if (g_memoryHook == 0) g_memoryHook = qz_add_shutdown_hook(forget_at_shutdown, nullptr);
}

// n + 1 takes the ending zero along. Gives null for a null text or when memory runs out; the
// caller owns the copy and frees it with free_ex.
char* copy_text(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  char* p = static_cast<char*>(QZ_MALLOC(n + 1));
  if (p != nullptr) std::memcpy(p, text, n + 1);
  return p;
}

bool same_addr(const qz_sock_addr& a, const qz_sock_addr& b) { return isSameSockAddr(&a, &b); }

// Every address of `a` is in `b` and the counts agree (an address given twice counts once
// on each side, so a group is matched as a set).
bool same_addr_set(const qz_sock_addr* a, uint32_t na, const std::vector<qz_sock_addr>& b) {
  // {A, A, B} and {A, B, B} match: the counts agree and each side holds what the other does.
  if (na != b.size()) return false;
  for (uint32_t i = 0; i < na; ++i) {
    bool found = false;
    for (const qz_sock_addr& x : b) found = found || same_addr(a[i], x);
    if (!found) return false;
  }
  // Repeats make the second direction necessary: {A, A} against {A, B} passes the loop above and
  // fails here on B.
  for (const qz_sock_addr& x : b) {
    bool found = false;
    for (uint32_t i = 0; i < na; ++i) found = found || same_addr(a[i], x);
    if (!found) return false;
  }
  return true;
}

// The channel's group id of a notice group: the group value that "cgid" names.
uint32_t group_id(const ChannelGroupNode* n) { return n && n->group ? n->group->value : 0; }

// Writes the 16 tail bytes as 32 digits and an ending zero, high half first, so 0xA7 becomes a7. A
// node without a group gives 32 zeros.
void tail_hex(const ChannelGroupNode* n, char (&out)[33]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    uint8_t b = n && n->group ? n->group->tail[i] : 0;
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 15];
  }
  out[32] = '\0';
}

}  // namespace

CLiveTracker::CLiveTracker() : TrackerBase(KIND_LIVE) { std::memset(m_sendBuf, 0, sizeof m_sendBuf); }

CLiveTracker::~CLiveTracker() { free_ex(m_hostText); }

// Null means either another kind or no memory.
TrackerBase* CLiveTracker::create_for_manager(uint32_t kind) {
  return kind == KIND_LIVE ? new (std::nothrow) CLiveTracker() : nullptr;
}

ILiveChanParts* CLiveTracker::parts() const { return live_chan_parts(m_task); }

// ---- the process-wide memory ----

const char* CLiveTracker::rememberedTrackerText() {
  // The lock covers reading the pointer, not using the text: the pointer is valid until a channel
  // with another text starts or forgetPrevious frees it.
  std::lock_guard<std::mutex> g(g_memoryLock);
  return s_trackerAddr;
}

uint32_t CLiveTracker::rememberedAddrCount() {
  std::lock_guard<std::mutex> g(g_memoryLock);
  return s_connectedTrackerAddrs.count;
}

uint32_t CLiveTracker::triedGroupBits() {
  std::lock_guard<std::mutex> g(g_memoryLock);
  return s_triedTrackerGroups.bit_count();
}

uint32_t CLiveTracker::triedGroupsSet() {
  std::lock_guard<std::mutex> g(g_memoryLock);
  return s_triedTrackerGroups.count(true, 0, s_triedTrackerGroups.bit_count());
}

// Empties the values together, since the tried bits mean nothing without their text. Clearing the
// hook id lets the next initialize register the hook again.
void CLiveTracker::forgetPrevious() {
  std::lock_guard<std::mutex> g(g_memoryLock);
  free_ex(s_trackerAddr);
  s_trackerAddr = nullptr;
  s_connectedTrackerAddrs.clear(0);
  s_triedTrackerGroups.init(0, false);
  g_memoryHook = 0;
}

// ---- set-up ----

int CLiveTracker::initialize(qz_select_reactor* reactor, IChanTask* task, const char* th) {
  set_reactor(reactor);
  m_task = task;
  free_ex(m_hostText);
  // An empty text counts as none.
  m_hostText = th && *th ? copy_text(th) : nullptr;
  std::string text;
  // Becomes 0 when the text equals the remembered one, and the tried bits then stay in use.
  // Otherwise the old text is dropped here and use_previous_tracker_addr resets the bits.
  int isNew = 1;
  {
    std::lock_guard<std::mutex> g(g_memoryLock);
    watch_memory();
    if (s_trackerAddr != nullptr) {
      if (m_hostText != nullptr && std::strcmp(m_hostText, s_trackerAddr) == 0) {
        isNew = 0;
      } else {
        free_ex(s_trackerAddr);
        s_trackerAddr = nullptr;
      }
    }
    if (isNew && m_hostText != nullptr) s_trackerAddr = copy_text(m_hostText);
  }
  // The base calls use_previous_tracker_addr, which takes the memory's lock itself.
  return initializeBase(m_hostText, isNew);
}

void CLiveTracker::start() { start_work(); }

// The flag makes no difference: the tracker stops either way.
void CLiveTracker::close(bool) { stop_work(); }

// ---- choosing the group ----

void CLiveTracker::groupAddrs(uint32_t group, std::vector<qz_sock_addr>& out) const {
  // Emptied first because a caller may reuse one vector for several groups; a group without
  // addresses leaves it empty.
  out.clear();
  const GroupAddr* all = allAddrs();
  for (uint32_t i = 0; i < allAddrCount(); ++i)
    if (all[i].group == group) out.push_back(qz_sock_addr{2, all[i].port, all[i].ip});
}

void CLiveTracker::setCurrentGroup(uint32_t group, const qz_sock_addr* addrs, uint32_t count) {
  // The group number is kept in 8 bits, so it must be below 256.
  m_curGroup = static_cast<uint8_t>(group);
  m_curAddrs.clear(0);
  for (uint32_t i = 0; i < count; ++i) m_curAddrs.append(&addrs[i]);
}

// Picks the group to start with. A new text resets the tried bits and then looks for the
// remembered addresses among its groups. The same text does that look-up too or, with no addresses
// remembered, takes the first untried group. When no group is found, the current one stays as it
// was.
void CLiveTracker::use_previous_tracker_addr(int isNew) {
  std::lock_guard<std::mutex> g(g_memoryLock);
  const char* ch = getChannel();
  if (isNew) {
    // One bit per group: a group of several addresses is still one try.
    s_triedTrackerGroups.init(m_groupCount, false);
    if (s_connectedTrackerAddrs.count == 0 || allAddrCount() == 0) return;
  } else if (s_connectedTrackerAddrs.count == 0) {
    if (allAddrCount() == 0 || s_triedTrackerGroups.bit_count() == 0) return;
    // With groups 0 and 1 of 3 tried, this gives 2. Once each has been tried there is no clear
    // bit, and the bounds test below ends the search.
    uint32_t idx = s_triedTrackerGroups.first(false);
    // Both bounds count, because the bits may have been sized by another channel's group count.
    if (idx >= s_triedTrackerGroups.bit_count() || idx >= m_groupCount) return;
    std::vector<qz_sock_addr> addrs;
    groupAddrs(idx, addrs);
    if (addrs.empty()) return;
    setCurrentGroup(idx, addrs.data(), static_cast<uint32_t>(addrs.size()));
    QZ_LOG_LEVEL_RECORD(3, "[%s] tr, use prev addr, try capacity:%u, idx:%u, num:[%u,%u], ch:%d", ch,
                        s_triedTrackerGroups.bit_count(), idx, static_cast<unsigned>(m_curAddrs.count),
                        allAddrCount(), 0);
    return;
  }
  const qz_sock_addr* remembered = reinterpret_cast<const qz_sock_addr*>(s_connectedTrackerAddrs.items);
  const uint32_t n = s_connectedTrackerAddrs.count;
  std::vector<qz_sock_addr> addrs;
  for (uint32_t group = 0; group < m_groupCount; ++group) {
    groupAddrs(group, addrs);
    // Compared as sets, since the same group may list its addresses in another order.
    if (!same_addr_set(remembered, n, addrs)) continue;
    setCurrentGroup(group, remembered, n);
    break;
  }
  QZ_LOG_LEVEL_RECORD(3, "[%s] tr, use prev addr:%u, try capacity:%u, idx:%u, num:[%u,%u], ch:%d", ch, n,
                      s_triedTrackerGroups.bit_count(), static_cast<unsigned>(m_curGroup),
                      static_cast<unsigned>(m_curAddrs.count), allAddrCount(), isNew);
  // The addresses are good for one start: if this group now fails, the next start goes on to an
  // untried group instead of coming back. Clearing must come after setCurrentGroup, which reads
  // from this very vector.
  s_connectedTrackerAddrs.clear(0);
}

// The mark lasts until this group is saved as connected, a new text resets the bits or the memory
// is forgotten.
void CLiveTracker::set_current_tracker_addr_tried(uint32_t group) {
  if (allAddrCount() == 0) return;
  std::lock_guard<std::mutex> g(g_memoryLock);
  s_triedTrackerGroups.set_bit(group);
}

// Stores the whole current group, not one address, because use_previous_tracker_addr matches whole
// groups. Clearing its tried bit lets the group be chosen again.
void CLiveTracker::save_connected_tracker_addr() {
  std::lock_guard<std::mutex> g(g_memoryLock);
  s_connectedTrackerAddrs.clear(0);
  const qz_sock_addr* cur = currentGroupAddrs();
  for (uint32_t i = 0; i < currentGroupSize(); ++i) s_connectedTrackerAddrs.append(&cur[i]);
  s_triedTrackerGroups.clear_bit(m_curGroup);
}

// True when no connected addresses are remembered and each group has been tried: of 3 groups, 2
// set bits give false and 3 give true. The bits > 0 test is needed because an empty set would pass
// set == bits as 0 == 0.
bool CLiveTracker::allPrevTrackerConnectFailed() {
  std::lock_guard<std::mutex> g(g_memoryLock);
  const uint32_t bits = s_triedTrackerGroups.bit_count();
  const uint32_t set = s_triedTrackerGroups.count(true, 0, bits);
  QZ_LOG_LEVEL_RECORD(3, "[%s] tr, all prev status, size:%u, addrTry:[%u,%u], connectedSize:%u!", getChannel(),
                      allAddrCount(), bits, set, static_cast<unsigned>(s_connectedTrackerAddrs.count));
  return s_connectedTrackerAddrs.count == 0 && bits > 0 && set == bits;
}

// ---- what the base asks of the kind ----

uint64_t CLiveTracker::getConnectId() { return m_task ? m_task->getConnectId() : 0; }

unsigned char* CLiveTracker::getAccountId(uint16_t* length) {
  if (m_task) return m_task->getAccountId(length);
  // The length is set to 0 even without a task, so the caller doesn't use an unset value.
  if (length) *length = 0;
  return nullptr;
}

// Without a task, messages are built in this object's own buffer, and size tells its length.
unsigned char* CLiveTracker::getMsgSendBuf(uint32_t& size) {
  if (m_task) return m_task->getMsgSendBuf(size);
  size = sizeof m_sendBuf;
  return m_sendBuf;
}

const char* CLiveTracker::getChannel() { return m_task ? m_task->m_shortName : ""; }

ICommBase* CLiveTracker::getCommCtrl() { return m_task ? m_task->getCommCtrl() : nullptr; }

qz_sock_addr CLiveTracker::getSelfAddr() { return m_task ? m_task->getSelfAddr() : qz_sock_addr{0, 0, 0}; }

uint64_t CLiveTracker::getChanStartMs() { return m_task ? m_task->m_created : TrackerBase::getChanStartMs(); }

void CLiveTracker::notifyReceverEvent(int code, const char* name, const char* value) {
  if (m_task) m_task->notifyReceverEvent(code, name, value, 0);
}

void CLiveTracker::onExternIPChange(qz_sock_addr& addr) {
  if (m_task) m_task->onExternIPChange(addr);
}

void CLiveTracker::notify_peers(unsigned char*, vs_vector& peers, uint32_t peerCount, uint32_t seederCount) {
  IP2PEngine* engine = m_task ? m_task->getP2PEngine() : nullptr;
  if (engine) engine->notify_peers(peers, peerCount, seederCount);
}

void CLiveTracker::notify_SDPRequest(unsigned char*, uint64_t remoteConnectId, qz_sock_addr* addrs, uint32_t count,
                                     uint32_t rangeCC, const char* account, uint32_t playIdx) {
  IP2PEngine* engine = m_task ? m_task->getP2PEngine() : nullptr;
  if (engine) engine->notify_SDPRequest(remoteConnectId, addrs, count, rangeCC, account, playIdx);
}

// Leaves the request to the next announce instead of sending here. The number stays pending until
// a valid announce reply clears it, so a lost reply leads to another try. A negative count is
// stored as 0 but returned unchanged.
int CLiveTracker::ask_peers(unsigned char*, int count) {
  if (m_stopped) return -1;
  m_reannounceIdx = 0;
  m_askPeerNums = count > 0 ? static_cast<uint32_t>(count) : 0;
  m_reannounceStamp.start = 1;  // long past: the next tick announces
  return count;
}

void CLiveTracker::updateServerStatus(uint32_t groupId, const unsigned char*, uint8_t status) {
  ILiveChanParts* p = parts();
  if (!p) return;
  Qz_List<ChannelGroupNode>& list = p->channelGroups();
  for (ChannelGroupNode* n = list.front(); n; n = list.next(n)) {
    if (group_id(n) != groupId) continue;
    // Stored before the announce, because serverEntries puts the flag into the request as
    // groupFigure. A status other than 1 waits for the next request.
    n->group->flag = status;
    if (status == 1) sendAnnouceMsg(0);
  }
}

// ---- requests ----

void CLiveTracker::serverEntries(std::vector<CTrackerMsgHead::ServerEntry>& list) {
  // Rebuilt from the group list on each call, so a request shows the latest notice. A node without
  // a group is left out; one without info goes in with a groupId of 0.
  list.clear();
  ILiveChanParts* p = parts();
  if (!p) return;
  Qz_List<ChannelGroupNode>& groups = p->channelGroups();
  for (ChannelGroupNode* n = groups.front(); n; n = groups.next(n)) {
    if (!n->group) continue;
    CTrackerMsgHead::ServerEntry e;
    e.groupId = n->group->info ? n->group->info->groupId : 0;
    std::memcpy(e.groupBytes, n->group->tail, sizeof e.groupBytes);
    e.groupValue = n->group->value;
    e.groupFigure = n->group->flag;
    list.push_back(e);
  }
}

void CLiveTracker::getServerAddrInfo(uint32_t& count, std::vector<CTrackerMsgHead::ServerEntry>& list) {
  std::vector<CTrackerMsgHead::ServerEntry> mine;
  serverEntries(mine);
  // Added behind what the caller has, while count covers just the new entries: a list of 2 given 3
  // more holds 5 and gets a count of 3.
  list.insert(list.end(), mine.begin(), mine.end());
  count = static_cast<uint32_t>(mine.size());
}

uint32_t CLiveTracker::buildConectReq(uint8_t* buffer, uint32_t capacity) {
  uint16_t attrLen = 0;
  unsigned char* attr = m_task ? m_task->get_system_attr(&attrLen) : nullptr;
  // The attribute (the tracker token text) is sent as a terminated text of its length.
  const char* a = reinterpret_cast<const char*>(attr);
  // strnlen stops at attrLen, so an attribute without an ending zero is not read past its length.
  // The string must live until craft has run, as it is handed over by pointer; a missing attribute
  // goes there as null, not as an empty text.
  std::string text = a ? std::string(a, strnlen(a, attrLen)) : std::string();
  int infoLen = 0;
  const char* info = getEngineCompileInfo(infoLen);
  uint32_t count = 0;
  std::vector<CTrackerMsgHead::ServerEntry> entries;
  getServerAddrInfo(count, entries);
  return CTrackerMsgHead::CProtoTrackerMsgConnect::craft(buffer, capacity, getConnectId(), m_cc, getPkgSeq(),
                                                         attr ? text.c_str() : nullptr, 1, count,
                                                         entries.empty() ? nullptr : entries.data(), 0, info,
                                                         static_cast<uint32_t>(infoLen > 0 ? infoLen : 0));
}

uint32_t CLiveTracker::buildAnnouceReq(uint8_t* buffer, uint32_t capacity) {
  CClientContext* ctx = qz_singleton<CClientContext>::instance();
  // 20 bytes: 16 of the guid, then its 4-byte hash in the machine's own byte order.
  uint8_t clientId[20];
  std::memcpy(clientId, ctx->guid(), 16);
  const uint32_t h = ctx->guid_hash();
  std::memcpy(clientId + 16, &h, 4);
  static const uint8_t kNoHash[20] = {0};
  const uint32_t stats[4] = {0, 0, 0, 0};
  uint32_t count = 0;
  std::vector<CTrackerMsgHead::ServerEntry> entries;
  getServerAddrInfo(count, entries);
  return CTrackerMsgHead::CMsgAnnounce::craft(buffer, capacity, getConnectId(), m_cc, getPkgSeq(),
                                              m_task ? m_task->m_chanHash : kNoHash, clientId, 2,
                                              m_task ? m_task->m_taskType : 1, m_askPeerNums, 0, stats, m_selfAddrs,
                                              kSelfAddrs, 1, 1, count, entries.empty() ? nullptr : entries.data());
}

// ---- replies ----

void CLiveTracker::ProcResponse_Announce(const uint8_t* data, uint32_t length, qz_sock_addr& from) {
  const char* ch = getChannel();
  // Must come before isReplyForMe and the reads at offsets 36 and 40, which look into the data.
  if (length < kMinAnnounceReply) {
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker recv error connect response(len:%d)", ch, static_cast<int>(length));
    return;
  }
  // A reply can change the external address and the peers, so it must come from the group in use,
  // name this login and arrive while connected.
  if (m_state != STATE_CONNECTED || !isCurrentGroupAddr(from) || !isReplyForMe(data)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker,recv tracker's invalid Announce's reponse!0x%x", ch,
                     static_cast<unsigned>(CTrackerMsgHead::parse_connectid(data)));
    return;
  }
  const uint32_t peerCount = qz::load_be32(data + 36);
  const uint32_t seederCount = qz::load_be32(data + 40);
  std::vector<CTrackerMsgHead::AddrChunk> chunks;
  // end is the offset just past the address groups. Six more bytes must follow, 4 of address and 2
  // of port, so an end of 60 needs a length of 66. The sum below is made in 64 bits, as in 32 bits
  // a huge end would wrap round and pass.
  const uint32_t end = CTrackerMsgHead::CAnnounceResponse::parse_ipgroups(data, length, peerCount, chunks);
  // An end of 0 is a failed parse: nothing after the groups is where it should be.
  if (end == 0 || static_cast<uint64_t>(length) < static_cast<uint64_t>(end) + 6) {
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker,recv Announce's invalid reponse!cal_len:%d,msglen:%d", ch,
                     static_cast<int>(end), static_cast<int>(length));
    return;
  }
  m_announceTimes = 0;
  qz_sock_addr& ext = m_selfAddrs[SELF_EXTERNAL];
  const uint32_t ip = qz::load_be32(data + end);
  const uint16_t port = qz::load_be16(data + end + 4);
  // The task is told on a change, not with each announce that repeats the same address.
  if (ext.ip != ip || ext.port != port) {
    ext = qz_sock_addr{2, port, ip};
    onExternIPChange(ext);
  }
  m_aliveStamp.reset();
  m_heartStamp.reset();
  // An empty reply is passed on when peers were asked for, so the engine learns that there are
  // none; an empty one nobody asked for is not.
  if (!chunks.empty() || m_askPeerNums != 0) {
    // Cleared before notify_peers, so a request made during that call would not be wiped out.
    m_askPeerNums = 0;
    vs_vector list(sizeof(CTrackerMsgHead::AddrChunk), 8, 16);
    for (const CTrackerMsgHead::AddrChunk& c : chunks) list.append(&c);
    notify_peers(m_task ? m_task->m_chanHash : nullptr, list, peerCount, seederCount);
  }
}

void CLiveTracker::Proc_AddrNotify(const uint8_t* data, uint32_t length, qz_sock_addr& from) {
  const char* ch = getChannel();
  if (m_state != STATE_CONNECTED) {
    QZ_LOG_LEVEL_ERR(1, "[%s] not connected to tracker!", ch);
    return;
  }
  // A notice can switch the channel to another CDN or other server peers: only the
  // tracker this client is logged into, naming this login, may send one.
  if (!isCurrentGroupAddr(from) || !isReplyForMe(data)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker,addr notify from a stranger dropped, cid:0x%x", ch,
                     static_cast<unsigned>(CTrackerMsgHead::parse_connectid(data)));
    return;
  }
  ILiveChanParts* p = parts();
  if (!p) return;
  Qz_List<ChannelGroupNode>& list = p->channelGroups();
  const uint32_t cgid = m_task->getChannelGroupId();

  // Keep the channel's own group of the last notice, to tell a repeated notice.
  ChannelGroupNode* previous = nullptr;
  for (ChannelGroupNode* n = list.front(); n; n = list.next(n))
    if (group_id(n) == cgid) previous = n;
  // Taken out first, or free_channel_group_list would free it along with the others.
  if (previous) list.erase(previous);
  free_channel_group_list(list);

  CTrackerMsgHead::CAddrNotify::parse_addr(data, length, list);
  // The old groups are gone by now, so a notice without addresses leaves the list empty, and the
  // transfer part is not told.
  if (list.count == 0) {
    free_channel_group_list_node(previous);
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker,addr notify, recv null addr", ch);
    return;
  }
  if (previous) {
    ChannelGroupNode* same = nullptr;
    for (ChannelGroupNode* n = list.front(); n && !same; n = list.next(n))
      if (group_id(n) == group_id(previous)) same = n;
    // The 16 tail bytes decide, not the addresses, and they must be compared before previous is
    // freed below.
    const bool repeated = same && std::memcmp(same->group->tail, previous->group->tail, 16) == 0;
    free_channel_group_list_node(previous);
    // The list already holds the newly parsed nodes; just the transfer part is not told again.
    if (repeated) return;
  }
  if (m_firstNotifyMs == 0) {
    const uint32_t since = msSinceChanStart();
    // Held at the 16-bit limit: 70000 ms is kept as 65535, where a plain cast would give 4464.
    m_firstNotifyMs = static_cast<uint16_t>(since > 65535 ? 65535 : since);
  }
  ChannelGroupNode* mine = nullptr;
  for (ChannelGroupNode* n = list.front(); n && !mine; n = list.next(n))
    if (group_id(n) == cgid) mine = n;
  // The other groups stay in the list and go into later requests, but there is no node to hand to
  // the transfer part.
  if (!mine) {
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker,addr notify, channel group node not found,%u", ch,
                     static_cast<unsigned>(list.count));
    return;
  }
  char hex[33];
  tail_hex(mine, hex);
  QZ_LOG_LEVEL_RECORD(3, "[%s] live tr, addr notify, first addr ms:%u,times:%d,rtt:%d,ckSum:%s", ch,
                      static_cast<unsigned>(m_firstNotifyMs), static_cast<int>(m_connectTimes),
                      static_cast<int>(m_lastConnectMs), hex);
  // The node stays in the list and a later notice frees it, so a pointer to it must not be kept
  // beyond that.
  if (CPeerTransBase* trans = p->liveTrans()) trans->addrNotify(mine);
}

void CLiveTracker::Proc_AddrNotifyWithExtraHeader(const uint8_t*, uint32_t, qz_sock_addr&) {}
