// CPeerConnBase, peer supply: tracker peer lists into the new list and the
// super-seeder list, the periodic request for more, address notices and
// start-up lists of server peers, the choice of the one server peer to
// connect to, and the removal of server and common links.
#include <cstring>
#include <string>
#include <vector>

#include "engine/client_context.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_tracker.h"
#include "p2p/channel_group.h"
#include "p2p/peer_conn_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_thread.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"
#include "runtime/vs_vector.h"

// ---- tracker peer lists ----

void CPeerConnBase::notify_peers(vs_vector& list, uint32_t count, uint32_t) {
  uint64_t now = qz_clock();
  m_applyState = APPLY_RECEIVED;
  m_applyTimer.reset();
  m_tokenSeen = 1;
  QZ_LOG_LEVEL_RECORD(3, "[%s] recv notify-peers,peer-num:%u", chanName(), count);
  bool forbidden = commonForbidden();
  // Consecutive server entries of one connect id make one super-seeder entry.
  std::vector<qz_sock_addr> group;
  // With server entries A, A, B, both address sets of A are gathered and B's arrival flushes them
  // as one seeder. The flush after the loop saves the last group, which no later entry would push
  // out.
  uint64_t groupId = 0;
  uint32_t groupKind = 0;
  auto flush = [&] {
    if (!group.empty()) add_seeder(groupId, groupKind, group.data(), static_cast<uint32_t>(group.size()));
    group.clear();
  };
  for (uint32_t i = 0; i < list.count; ++i) {
    const auto* e = static_cast<const CTrackerMsgHead::AddrChunk*>(list.at(i));
    // At most 5 addresses of an entry are used, whatever count it states.
    uint32_t n = e->count < 5 ? e->count : 5;
    if (e->peerKind == Peer::kKindCommon && forbidden) continue;
    PeerList* where = nullptr;
    PeerConnect* link = find_peer(e->groupId, &where, allLists());
    if (link) {
      // A peer known in some list is not added twice. Its addresses are extended only while it
      // still waits in the new list; links further on keep theirs.
      if (where == &m_newPeers) add_peer_response_addr(link, e->addrs, n, true);
      continue;
    }
    if (e->peerKind == Peer::kKindServer) {
      if (!m_qelEnabled) continue;
      if (!group.empty() && e->groupId != groupId) flush();
      groupId = e->groupId;
      groupKind = e->peerKind;
      group.insert(group.end(), e->addrs, e->addrs + n);
      continue;
    }
    // newLink below takes the first address, so an entry without one cannot become a link.
    if (n == 0) continue;
    const char* hexId = StringUtils::ul64tostr_unsafe(e->groupId, 16);
    link = newLink(e->groupId, e->addrs, 1, static_cast<uint8_t>(e->peerKind), hexId, 0);
    if (!link) continue;
    link->peer->remoteCertifyCode = 0;
    link->stateStamp = link->lastSend = now;
    link->serverExpiry = 0;
    add_peer_response_addr(link, e->addrs, n, true);
    // New links go to the front, ahead of those from earlier lists.
    m_newPeers.push_front(link);
  }
  flush();
}

void CPeerConnBase::tryApplyPeers(uint64_t now) {
  // Asks the tracker for more peers, but only while this object wants them. With 10 or more links
  // in flight or connected, the next test stops as well.
  if (s_refuseNew.load() || isConnectedPeerEnough(now)) return;
  uint32_t inflight = m_helloPeers.count + m_toConnectPeers.count + m_connectingPeers.count;
  if (inflight + m_connectedPeers.count > 9) return;
  int64_t t = static_cast<int64_t>(now);
  // An earlier request or a received list blocks the next one for kApplyMs. Only then does the
  // state go back to idle.
  if (m_applyState == APPLY_ASKED || m_applyState == APPLY_RECEIVED) {
    if (now < static_cast<uint64_t>(m_applyTimer.start) + kApplyMs) return;
    m_applyState = APPLY_IDLE;
    m_applyTimer.rearm(kApplyMs, t);
  }
  // While links are in flight the timer has to run out even in the idle state, which gives them
  // time to connect before more peers are fetched.
  if (inflight != 0) {
    if (now < static_cast<uint64_t>(m_applyTimer.start) + kApplyMs) return;
    m_applyTimer.rearm(kApplyMs, t);
  }
  // The state is marked as asked although the tracker is not called here.
  if (m_askPeerElsewhere) {
    m_applyState = APPLY_ASKED;
    return;
  }
  ITracker* tr = tracker();
  if (m_newPeers.count > 4 || !tr || !m_task || m_task->m_cdnMode) return;
  // After a failed request the state stays idle and the timer is not reset, so a later call may
  // try again without the full wait.
  if (tr->ask_peers(m_task->m_chanHash, kAskPeers) == 0) return;
  m_applyTimer.reset();
  m_applyState = APPLY_ASKED;
}

// ---- address notices and start-up lists ----

void CPeerConnBase::addrNotify(ChannelGroupNode* node) {
  // Replaces the known servers with those of the notice. A task that has an ms id ignores notices,
  // and an empty one is refused before anything is cleared.
  uint16_t msLen = 0;
  if (m_task && m_task->getMsId(&msLen)) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] conn base addr notify, msid is not null", chanName());
    return;
  }
  if (!node || !node->group || node->group->chunks.empty()) {
    QZ_LOG_LEVEL_ERR(1, "[%s] conn base, recv err addr notify", chanName());
    return;
  }
  free_list_seeders();
  clearConnecttingQel(true);
  // Connected servers are not cut off at once. They get a deadline, which tryCheckActive enforces,
  // so the link started below has time to take over.
  setConnectedQelExpireTimestamp(nullptr);
  m_applyState = APPLY_RECEIVED;
  m_applyTimer.reset();
  m_tokenSeen = 1;
  // With server peers switched off, the old list is gone by now and no new one is built.
  if (!m_qelEnabled) return;
  Qz_List<channel_addr_chunk>& chunks = node->group->chunks;
  std::vector<qz_sock_addr> group;
  uint64_t groupId = 0;
  uint32_t groupKind = 0;
  for (channel_addr_chunk* c = chunks.front(); c; c = chunks.next(c)) {
    // Same grouping as in notify_peers: a change of id closes the group before it, and the last
    // group is added after the loop.
    if (!group.empty() && c->chunkId != groupId) {
      add_seeder(groupId, groupKind, group.data(), static_cast<uint32_t>(group.size()));
      group.clear();
    }
    groupId = c->chunkId;
    groupKind = c->peerKind;
    uint32_t n = c->count < 5 ? c->count : 5;
    group.insert(group.end(), c->addrs, c->addrs + n);
  }
  if (!group.empty()) add_seeder(groupId, groupKind, group.data(), static_cast<uint32_t>(group.size()));
  // Zero lets the next server link set a new common code, see startRandSeeder.
  s_serverCC.store(0);
  startRandSeeder(false);
}

void CPeerConnBase::startFromSuperSeeder(const char* text) {
  if (!text || !*text || !m_task) return;
  // Without the attribute, server peers are switched off for this object and the text is not read.
  if (!m_task->m_attribute) {
    m_qelEnabled = 0;
    return;
  }
  m_qelEnabled = 1;
  // Replaces the present servers only if the text holds a usable address. Otherwise the old list
  // stays, and the start below picks from that.
  add_seeder(text);
  // A "tcp" server list is not supported here.
  bool tcp = false;
  for (size_t i = std::strlen(text); i >= 2 && !tcp; --i)
    tcp = (text[i - 2] == 'c' || text[i - 2] == 'C') && (text[i - 1] == 'p' || text[i - 1] == 'P');
  if (tcp)
    CSysLogSync::static_syslog_to_server(1, "[%s] system do not support tcp!", chanName());
  s_serverCC.store(0);
  startRandSeeder(false);
}

void CPeerConnBase::startFromDefaultSeeder(const char* text, const char* trackerName) {
  // Only a fallback: if any seeder is known, the default text is ignored.
  if (!text || !*text || !m_seeders.empty()) return;
  const char* tr = trackerName ? trackerName : "none tr";
  QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,start from default, tr:%s!", chanName(), tr);
  CSysLogSync::static_syslog_to_server(2, "[%s] QelConn,start from default, tr:%s!", chanName(), tr);
  startFromSuperSeeder(text);
}

// ---- the one server peer ----

void CPeerConnBase::startRandSeeder(bool changePort) {
  // Picks one seeder at random and starts a login. m_task is used below without a check, so
  // running() has to imply a task.
  if (!running()) return;
  if (m_seeders.empty()) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] startRandSeeder find null seeder, cdn:%d", chanName(),
                        static_cast<int>(m_task->m_cdnMode));
    return;
  }
  // The cast to unsigned keeps a negative random number from giving a negative index. With 3
  // seeders, 7 picks index 1, the second in the list.
  uint32_t pick = static_cast<uint32_t>(qz_rand()) % static_cast<uint32_t>(m_seeders.count);
  SeederExt* s = m_seeders.front();
  for (uint32_t i = 0; s && i < pick; ++i) s = m_seeders.next(s);
  if (!s) {
    QZ_LOG_LEVEL_ERR(1, "[%s] CheckConnect find null seeder, cdn:%d", chanName(), static_cast<int>(m_task->m_cdnMode));
    return;
  }
  PeerList* where = nullptr;
  // Looked up by address, because server links are created with a placeholder id and the seeder's
  // id would not find them.
  PeerConnect* old = find_peer_byhosts(s->addrs, s->addrCount, &where, allLists());
  if (old) {
    // A login under way or complete is left alone. In another list the link is stale and is
    // dropped for a new attempt.
    if (where == &m_connectingPeers || where == &m_connectedPeers) return;
    QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,CheckConnect,repeat to login seeder!(%s)", chanName(),
                        StringUtils::ul64tostr_unsafe(s->connectId, 16));
    dropLink(*where, old);
  }
  PeerConnect* link = newLink(Peer::kServerPlaceholderId, s->addrs, s->addrCount, Peer::kKindServer,
                              Peer::kServerAccount, 0);
  if (!link) return;
  Peer* peer = link->peer;
  peer->remoteCertifyCode = 0;
  // Every server link of the process speaks with one code until a new server list arrives.
  uint32_t expected = 0;
  // The first link finds 0 and stores its own code, say 77. For the next one, with 91, the
  // exchange fails and loads 77 into expected, and the link takes that over.
  if (!s_serverCC.compare_exchange_strong(expected, peer->ownCertifyCode)) peer->ownCertifyCode = expected;
  QZ_LOG_LEVEL_RECORD(3, "[%s] PeerNet force to try seeder,add peer,%s", chanName(),
                      StringUtils::ul64tostr_unsafe(s->connectId, 16));
  uint64_t now = qz_clock();
  link->stateStamp = link->lastSend = now;
  peer->playIndex = m_task->m_chanId;
  peer->seederId = s->seederId;
  link->serverExpiry = 0;
  m_connectingPeers.push_back(link);
  // The counters belong to the current login, so misses of an earlier server do not count against
  // this one.
  m_qelReplies = 0;
  m_qelMissed = 0;
  ++m_qelTries;
  onCreate(peer);
  if (changePort) {
    // The port changes before the connect message is sent, so that the login leaves by the new
    // one.
    if (ICommBase* c = comm()) c->change_qel_port();
    QZ_LOG_LEVEL_RECORD(3, "[%s] relogin qel,and change port!", chanName());
  }
  CSysLogSync::static_syslog_to_server(4, "[%s] try connect qel:%u", chanName(), static_cast<unsigned>(m_qelTries));
  if (zik_get_work_mod() == 2) {
    qz_sock_addr* a = peer->find_valid_addrs();
    CSysLogSync::static_syslog_to_server(2, "[%s] rand pm:%s", chanName(), P2PUtils::socketAddrToHost_unSafe(a));
  }
  sendQuickConnectMessage(link);
}

// Does nothing if a server link is connecting or connected. A link found in another list is
// dropped, and a new login begins from a new port.
void CPeerConnBase::makeSureQelOnline() {
  if (!m_qelEnabled) return;
  PeerList* where = nullptr;
  PeerConnect* link = find_peer_by_type(Peer::kKindServer, &where, allLists());
  if (link) {
    if (where == &m_connectingPeers || where == &m_connectedPeers) return;
    dropLink(*where, link);
  }
  startRandSeeder(true);
  m_seederTimer.reset();
}

// ---- removing links ----

void CPeerConnBase::clearExistsQelAndSeeder() {
  for (PeerList* list : {&m_connectingPeers, &m_connectedPeers}) {
    PeerConnect* l = list->front();
    while (l) {
      PeerConnect* next = list->next(l);
      if (l->peer && l->peer->kind != Peer::kKindCommon) dropLink(*list, l);
      l = next;
    }
  }
  free_list_seeders();
}

// Acts only in CDN mode. Common peers still waiting in the other lists are not touched.
void CPeerConnBase::stopCommPeer() {
  if (!m_task || !m_task->m_cdnMode) return;
  for (PeerList* list : {&m_connectingPeers, &m_connectedPeers}) {
    PeerConnect* l = list->front();
    while (l) {
      PeerConnect* next = list->next(l);
      if (l->peer && l->peer->kind == Peer::kKindCommon) dropLink(*list, l);
      l = next;
    }
  }
}

void CPeerConnBase::removeSeederOf(Peer* peer) {
  // The link's id may be the placeholder, which finds no seeder; then the peer's first valid
  // address is tried.
  SeederExt* s = find_seeder(peer->connectId);
  if (!s) {
    qz_sock_addr* a = peer->find_valid_addrs();
    if (a && peer->addrCount > 0) s = find_seeder(a, 1);
  }
  if (!s) return;
  m_seeders.erase(s);
  free_seeder_mem(s);
}

void CPeerConnBase::clearConnecttingQel(bool removeSeeders) {
  PeerConnect* l = m_connectingPeers.front();
  while (l) {
    PeerConnect* next = m_connectingPeers.next(l);
    if (l->peer && l->peer->kind != Peer::kKindCommon) {
      // Must come before dropLink, since the seeder is looked up through the peer.
      if (removeSeeders) removeSeederOf(l->peer);
      dropLink(m_connectingPeers, l);
    }
    l = next;
  }
}

// Spares except, and with a null except it spares no server link. The quit message goes out first,
// while the link still has its peer.
void CPeerConnBase::clearConnectedQel(bool removeSeeders, PeerConnect* except) {
  PeerConnect* l = m_connectedPeers.front();
  while (l) {
    PeerConnect* next = m_connectedPeers.next(l);
    if (l != except && l->peer && l->peer->kind != Peer::kKindCommon) {
      if (removeSeeders) removeSeederOf(l->peer);
      sendQuitMsg(l);
      dropLink(m_connectedPeers, l);
    }
    l = next;
  }
}

void CPeerConnBase::setConnectedQelExpireTimestamp(PeerConnect* except) {
  // The clock is read once, so all links marked by this call share one deadline. A later call
  // replaces it.
  uint64_t at = qz_clock() + kServerExpiryMs;
  for (PeerConnect* l = m_connectedPeers.front(); l; l = m_connectedPeers.next(l)) {
    if (l != except && l->peer && l->peer->kind != Peer::kKindCommon) l->serverExpiry = at;
  }
}

// ---- the super-seeder list ----

void CPeerConnBase::add_seeder(uint64_t seederId, uint32_t, const qz_sock_addr* addrs, uint32_t count) {
  if (!addrs || count == 0) return;
  for (SeederExt* s = m_seeders.front(); s; s = m_seeders.next(s)) {
    // An id of 0 means unknown and matches nothing. A single shared address is enough to refuse
    // the whole entry: if B is known, a new set of A and B is dropped and A is not merged in.
    if (seederId != 0 && s->connectId == seederId) return;
    for (uint32_t i = 0; i < count; ++i)
      if (s->hasAddr(addrs[i])) return;
  }
  // The list stores a 16-bit count. Clamping turns 70000 into 65535, where a plain cast would
  // leave 4464.
  uint16_t n = static_cast<uint16_t>(count > 0xFFFF ? 0xFFFF : count);
  SeederExt* s = SeederExt::create(seederId, addrs, n);
  if (s) m_seeders.push_front(s);
}

void CPeerConnBase::add_seeder(uint64_t seederId, uint32_t kind, const qz_sock_addr& addr) {
  add_seeder(seederId, kind, &addr, 1);
}

void CPeerConnBase::add_seeder(const char* text) {
  if (!text || !*text) return;
  // "-" parts the address sets of several servers (the form a VOD task hands its host back);
  // each set is one server, as an address notice would give it.
  std::vector<std::vector<qz_sock_addr>> sets;
  // For "a:1,b:2-c:3" this gives a set of two addresses and a set of one. A part without a usable
  // address is left out, and a trailing "-" ends the loop.
  for (const char* p = text; *p;) {
    const char* end = std::strchr(p, '-');
    const std::string part = end ? std::string(p, end) : std::string(p);
    vs_vector addrs(sizeof(qz_sock_addr), 8, 16);
    if (StringUtils::hosts_to_addrs(part.c_str(), addrs, ',', ':', true) > 0 && addrs.count > 0) {
      const auto* a = reinterpret_cast<const qz_sock_addr*>(addrs.items);
      sets.emplace_back(a, a + addrs.count);
    }
    if (!end) break;
    p = end + 1;
  }
  // The old servers are cleared only after at least one set was read, so unusable text leaves
  // everything as it was.
  if (sets.empty()) return;
  clearExistsQelAndSeeder();
  // The first set ends up at the front.
  for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
    // These seeders get id 0, so they are found again by address and not by id.
    const uint16_t n = static_cast<uint16_t>(it->size() > 0xFFFF ? 0xFFFF : it->size());
    if (SeederExt* s = SeederExt::create(0, it->data(), n)) m_seeders.push_front(s);
  }
}

SeederExt* CPeerConnBase::find_seeder(uint64_t connectId) {
  for (SeederExt* s = m_seeders.front(); s; s = m_seeders.next(s))
    if (s->connectId == connectId) return s;
  return nullptr;
}

// One address in common is enough for a match, and the first such seeder in list order is
// returned.
SeederExt* CPeerConnBase::find_seeder(const qz_sock_addr* addrs, int count) {
  if (!addrs || count <= 0) return nullptr;
  for (SeederExt* s = m_seeders.front(); s; s = m_seeders.next(s)) {
    for (int i = 0; i < count; ++i)
      if (s->hasAddr(addrs[i])) return s;
  }
  return nullptr;
}

void CPeerConnBase::free_list_seeders() {
  while (SeederExt* s = m_seeders.pop_front()) free_seeder_mem(s);
  // Each seeder is taken off the list before it is freed, so the list holds no freed entry.
  m_seeders.count = 0;
}
