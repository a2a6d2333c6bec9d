// CPeerConnBase, the handshake: Hellos through the tracker's SDP relay and
// their replies, Connect and its reply, incoming Hellos with the token check,
// and the quick connect to server peers with its reply.
#include <cstring>
#include <string>

#include "engine/client_context.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_tracker.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_conn_base.h"
#include "p2p/token2_utils.h"
#include "runtime/byte_order.h"
#include "runtime/engine_version.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"

namespace {

using Bytes = CP2PMsgHeader::Bytes;

// Account texts arrive as raw bytes; records keep a terminated copy.
std::string text_of(const Bytes& b) {
  std::string s(reinterpret_cast<const char*>(b.data), b.len);
  // A std::string always has a terminator after its last byte, so strlen stays inside the copy
  // even when the field holds no zero. Five bytes "ab\0cd" shrink to "ab", and the record and any
  // log line see the same text.
  s.resize(std::strlen(s.c_str()));
  return s;
}

// Peer texts in log lines: control bytes shown as '?', at most 64 characters.
std::string printable(const std::string& s) {
  std::string out = s.substr(0, 64);
  // The cast to unsigned keeps bytes from 0x80 up from comparing as negative where char is signed.
  // They land in the upper test, so each byte of a multi-byte character becomes its own '?'.
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  return out;
}

}  // namespace

// ---- outgoing Hellos ----

void CPeerConnBase::trySendHello(uint64_t now) {
  // Enough connected peers leave the new ones queued untouched, except in APPLY_RECEIVED, where
  // the round runs whatever the count.
  if ((m_connectedPeers.count >= static_cast<int32_t>(s_enoughPeers.load()) && m_applyState != APPLY_RECEIVED) ||
      m_newPeers.empty())
    return;
  // The three lists hold links at different steps of an outgoing handshake and share one budget,
  // so slow connects also hold back new Hellos.
  uint32_t inflight = m_helloPeers.count + m_toConnectPeers.count + m_connectingPeers.count;
  uint32_t before = m_helloStarted;
  while (inflight < kHelloBudget) {
    // Running out of new peers ends the call here. The log and the freeing of leftovers below are
    // reached only once the budget is used up.
    PeerConnect* link = m_newPeers.pop_front();
    if (!link) return;
    // sendHello skips candidates with a nonzero count, so counts left from an earlier attempt
    // would silence those addresses.
    std::memset(link->replyCounts, 0, sizeof link->replyCounts);
    // The link joins the hello list before it is examined, so it always has an owner. One that
    // gets no Hello still takes a place in the budget until tryCheckHello moves or drops it.
    m_helloPeers.push_back(link);
    if (!link->peer || !link->peer->find_valid_addrs()) {
      // Dropped by the next hello check.
    } else if (link->peer->kind != Peer::kKindCommon) {
      QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,SendHello,in error list(hello)!(%s)", chanName(),
                       link->peer->getAccountIdForLog());
    } else if (!commonForbidden()) {
      ++m_helloStarted;
      sendHello(link);
    }
    // stateStamp starts the kHelloMs wait and lastSend the resend interval. Both are set even when
    // nothing was sent, so a link held back by commonForbidden is tried again by tryCheckHello.
    link->stateStamp = now;
    link->lastSend = now;
    ++inflight;
  }
  if (m_helloStarted != before)
    CSysLogSync::static_syslog_to_server(4, "[%s] try apply newPeers,comPeer:%u,%u->%u", chanName(),
                                         static_cast<unsigned>(m_connCommPeers), before, m_helloStarted);
  // Peers that did not fit the budget are dropped.
  while (PeerConnect* left = m_newPeers.pop_front()) free_peer_mem(left);
}

// Reaches the peer in two ways at once: the tracker relays an SDP request, and a Hello goes
// directly to the candidate addresses. It is used for both the first send and the resends, so
// every call asks for the relay again.
void CPeerConnBase::sendHello(PeerConnect* link) {
  ITracker* t = tracker();
  if (!m_task || m_task->m_taskType == 4 || !t) return;
  uint16_t tokenLen = 0;
  unsigned char* token = t->get_token2(tokenLen);
  // This check comes before apply_sdp, so without a usable token neither the relay request nor the
  // datagrams go out.
  if (!token || tokenLen < Token2Utils::kMinTokenLen) return;
  Peer* peer = link->peer;
  t->apply_sdp(peer->ownCertifyCode, peer->connectId, m_task->m_chanHash, m_task->m_chanId);
  ++m_sdpApplied;
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint16_t accLen = 0;
  unsigned char* acc = m_task->getAccountId(&accLen);
  // The peer's ownCertifyCode travels in the header and must come back there: ProcHelloResponseMsg
  // ignores a reply carrying any other value. A missing buffer gives length 0 and ends at the
  // kMinHello check, with no sequence number spent.
  uint32_t len = buf ? CP2PMsgHeader::MsgHello::craft(buf, cap, ownConnectId(), peer->ownCertifyCode,
                                                      peer->nextMsgSeq(), peer->connectId, m_task->m_chanHash, token,
                                                      tokenLen, reinterpret_cast<const char*>(acc),
                                                      acc ? accLen : 0, m_task->m_chanId)
                     : 0;
  if (len < kMinHello) return;
  ++m_helloBuilt;
  int n = link->candidateCount();
  // Addresses that have already answered are left out. With counts 2, 0, 1 a resend goes to the
  // second address only.
  for (int i = 0; i < n; ++i) {
    if (link->replyCounts[i] == 0) sendOnce(buf, len, CP2PMsgHeader::MsgHello::TYPE, link->addrs[i], false);
  }
}

// Walks the Hellos still waiting. Each link is dropped, moved on when its time is up, or sent
// again.
void CPeerConnBase::tryCheckHello(uint64_t now) {
  PeerConnect* link = m_helloPeers.front();
  while (link) {
    // The successor is read first because the branches below may free the link or move it to
    // another list.
    PeerConnect* next = m_helloPeers.next(link);
    // This test has to come first, since the later branches use link->peer without a null check.
    // Its own branch is empty because dropInvalid has already dealt with the link.
    if (dropInvalid(m_helloPeers, link, "CheckHello")) {
    } else if (now >= link->stateStamp + kHelloMs) {
      // The move happens even if no address has replied. trySendConnect then finds no best address
      // and frees the link, so silent peers end there and not here.
      m_helloPeers.erase(link);
      link->stateStamp = now;
      m_toConnectPeers.push_back(link);
    } else if (due(link->lastSend, now, kResendMs)) {
      if (link->peer->kind != Peer::kKindCommon)
        QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,CheckHello,in error list(hello)!(%s)", chanName(),
                         link->peer->getAccountIdForLog());
      else if (!commonForbidden())
        sendHello(link);
    }
    link = next;
  }
}

// Takes the answer to our own Hello. Only links in the hello list are looked up, so a late reply
// for a link that has moved on has no effect.
void CPeerConnBase::ProcHelloResponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  if (len < kMinHelloRsp || !m_task || m_task->m_taskType == 4) return;
  uint64_t cid = CP2PMsgHeader::parse_connectid(data);
  PeerConnect* link = find_peer(cid, nullptr, {&m_helloPeers});
  if (!link || !link->peer || !link->peer->find_valid_addrs()) return;
  Peer* peer = link->peer;
  // The connect id alone does not identify a reply; it must also return the code we put in the
  // Hello.
  if (CP2PMsgHeader::parse_cc(data) != peer->ownCertifyCode) return;
  ++m_helloRspRecv;
  // The result is read at its fixed offset before the full parse, so a refusal drops the link even
  // if its later fields would not parse. The reads at 52 and 60 rely on the kMinHelloRsp check
  // above.
  if (qz::load_be32(data + 52) != 0) {
    dropLink(m_helloPeers, link);
    return;
  }
  CP2PMsgHeader::ResponseHello::Fields f;
  if (!CP2PMsgHeader::ResponseHello::parse(data, len, f)) {
    // The sum is made in 64 bits so that a huge length field cannot wrap, then capped for the int
    // in the log. A field of 0xFFFFFFFF gives 4294967359 and is logged as 2147483647.
    uint64_t end = 64ull + qz::load_be32(data + 60);
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv err hello-rsp,offset:%d,len:%d", chanName(),
                     static_cast<int>(end > 0x7fffffff ? 0x7fffffff : end), static_cast<int>(len));
    return;
  }
  // The code assigned by the peer is what sendConnect later puts in its header. A first or changed
  // code restarts the hello wait, while a repeat of the same nonzero code leaves the stamp alone,
  // so duplicates do not prolong it.
  if (peer->remoteCertifyCode == 0 || peer->remoteCertifyCode != f.arrangeCC) {
    peer->remoteCertifyCode = f.arrangeCC;
    link->stateStamp = qz_clock();
  }
  std::string acc = text_of(f.account);
  peer->update_accountId(acc.c_str(), static_cast<uint32_t>(acc.size()));
  peer->playIndex = f.playIdx;
  // This must run before the two tests below, because it credits the source address with a reply
  // and those tests read the counts.
  add_peer_response_addr(link, &from, 1, false);
  if (peer->kind != Peer::kKindCommon) {
    add_seeder(peer->connectId, peer->kind, from);
    if (SeederExt* s = find_seeder(&from, 1)) s->answered = 1;
  }
  // Until one of these holds the link stays in the hello list, collecting replies from other
  // addresses, and the kHelloMs limit in tryCheckHello ends the wait.
  if (!isAllAddrResponse(link) && !isBestAddrReponse(link)) return;
  m_helloPeers.erase(link);
  link->stateStamp = qz_clock();
  m_toConnectPeers.push_back(link);
}

// ---- Connect ----

void CPeerConnBase::trySendConnect(uint64_t now) {
  // Empties the list in one pass: a link that passes the checks goes on to the connecting list,
  // and none is put back to wait for room.
  while (PeerConnect* link = m_toConnectPeers.pop_front()) {
    if (!link->peer || !link->peer->find_valid_addrs()) {
      check_peer_mem(link, "SendConnect", 0);
      continue;
    }
    // The index is negative when no candidate has replied, which is the usual end for a Hello that
    // timed out in silence.
    int best = getBestAddr(link);
    uint32_t maxPeers = s_maxPeers.load();
    // The order of the tests matters. disconnShareLessPeer is called only when an answered address
    // exists and checkNewPeer finds no room, so a link that nobody answered never leads to that
    // call.
    bool refused = best < 0 || (!checkNewPeer(link->peer->connectId, maxPeers) && !disconnShareLessPeer(maxPeers)) ||
                   (link->peer->kind == Peer::kKindCommon && commonForbidden());
    if (refused) {
      // The connect id is read from the peer here, so this call has to come before the link is
      // freed.
      onBreakConnect(link->peer->connectId, false);
      free_peer_mem(link);
      continue;
    }
    // sendConnect takes its destination from the peer's address 0, so the chosen candidate must be
    // stored there first.
    setAddr0(link->peer, link->addrs[best]);
    sendConnect(link);
    link->stateStamp = now;
    m_connectingPeers.push_back(link);
    onCreate(link->peer);
  }
}

// Sends a Connect to the peer's address 0. The header carries the code the peer gave us in its
// hello reply, which ProcConnectMsg on the other side compares with its own.
void CPeerConnBase::sendConnect(PeerConnect* link) {
  Peer* peer = link->peer;
  qz_sock_addr* a = peer->find_valid_addrs();
  if (!a || !m_task) return;
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint16_t accLen = 0;
  unsigned char* acc = m_task->getAccountId(&accLen);
  uint32_t len =
      buf ? CP2PMsgHeader::MsgConnect::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode, peer->nextMsgSeq(),
                                             m_task->m_chanHash, reinterpret_cast<const char*>(acc), acc ? accLen : 0,
                                             a[0], peer->playIndex)
          : 0;
  if (len == 0) return;
  ++m_connectSent;
  // The same datagram goes out twice with one sequence number, so the loss of a single copy does
  // not cost a resend interval. The receiver handles the second copy as a repeated Connect.
  sendOnce(buf, len, CP2PMsgHeader::MsgConnect::TYPE, a[0], false);
  sendOnce(buf, len, CP2PMsgHeader::MsgConnect::TYPE, a[0], false);
}

// Checks the Connects and quick connects still waiting for a reply. Both kinds share this list and
// the kConnectMs limit, and the peer's kind decides which message is repeated.
void CPeerConnBase::tryCheckConnect(uint64_t now) {
  PeerConnect* link = m_connectingPeers.front();
  while (link) {
    PeerConnect* next = m_connectingPeers.next(link);
    if (dropInvalid(m_connectingPeers, link, "CheckConnect")) {
      link = next;
      continue;
    }
    Peer* peer = link->peer;
    bool server = peer->kind != Peer::kKindCommon;
    // Each pass counts a server link here before its time is judged, so one that times out in this
    // pass is still included.
    if (server) ++m_qelLinksPass;
    if (due(link->stateStamp, now, kConnectMs)) {
      // A link that timed out is not freed here; it is handed to the m_activeOutPeers list.
      m_connectingPeers.erase(link);
      m_activeOutPeers.push_back(link);
      if (server) {
        // The counter stops at 5, the same figure the log line prints as its upper bound.
        if (m_qelTimeouts < 5) ++m_qelTimeouts;
        // Status 1 reports the timeout; ProcQuickConnectResponseMsg reports 0 for the same group
        // and hash once a server accepts.
        if (ITracker* t = tracker()) t->updateServerStatus(m_task->getChannelGroupId(), m_task->m_chanHash, 1);
        CSysLogSync::static_syslog_to_server(1, "[%s] PeerConn,UP connect-timeout:%s,idx(%d:%d),cid:%llu",
                                             chanName(), peer->getAccountIdForLog(), m_qelTimeouts, 5,
                                             static_cast<unsigned long long>(peer->connectId));
      }
    } else if (due(link->lastSend, now, kResendMs)) {
      if (server) {
        // A server peer with more than three addresses gets no repeat from here and simply waits
        // for its reply or the time limit.
        if (peer->addrCount <= 3) sendQuickConnectMessage(link);
      } else if (!commonForbidden()) {
        sendConnect(link);
      }
    }
    link = next;
  }
}

// Completes a connection that we opened. The reply must match a link in the connecting list and
// return our code; a nonzero result drops the link.
void CPeerConnBase::ProcConnectReponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  if (len < kMinConnectRsp) return;
  uint64_t cid = CP2PMsgHeader::parse_connectid(data);
  PeerConnect* link = find_peer(cid, nullptr, {&m_connectingPeers});
  if (!link || !link->peer || !link->peer->find_valid_addrs()) return;
  Peer* peer = link->peer;
  if (CP2PMsgHeader::parse_cc(data) != peer->ownCertifyCode) return;
  CP2PMsgHeader::ResponseConnect::Fields f;
  if (!CP2PMsgHeader::ResponseConnect::parse(data, len, f)) return;
  if (f.result != 0) {
    dropLink(m_connectingPeers, link);
    return;
  }
  link->stateStamp = qz_clock();
  peer->protocolVersion = CP2PMsgHeader::parse_protoVer(data);
  takeHandshakeSource(link, from);
  // A link sits in one list at a time, so it leaves the connecting list before it joins the
  // connected one.
  m_connectingPeers.erase(link);
  // connectedSince is kept in seconds, while stateStamp uses the millisecond clock, so the two
  // must not be compared.
  link->connectedSince = static_cast<uint32_t>(qz_time_sec());
  m_connectedPeers.push_back(link);
  ++m_connectionsMade;
  CSysLogSync::static_syslog_to_server(4, "[%s] recv ask connect's rsp from peer,%u,%s", chanName(),
                                       m_connectionsMade, peer->getAccountIdForLog());
  judge_used_addr_type(f.usedIp, f.usedPort);
  onConnected(peer, static_cast<uint32_t>(m_connectedPeers.count));
}

// ---- incoming contact ----

void CPeerConnBase::notify_SDPRequest(uint64_t connectId, const qz_sock_addr* addrs, uint32_t count,
                                      uint32_t remoteCC, const char* account, uint32_t playIndex) {
  if (!addrs || count == 0 || s_refuseNew.load() || commonForbidden()) return;
  uint64_t now = qz_clock();
  PeerList* list = nullptr;
  // Every list is searched, and the list found is kept because the right step depends on where the
  // link stands and erase must act on that same list.
  PeerConnect* link = find_peer(connectId, &list, allLists());
  if (link && dropInvalid(*list, link, "SDPRequest")) link = nullptr;
  if (link) {
    ++m_sdpRecv;
    // The new code is stored before any branch, so the replies sent to this peer from now on carry
    // it, including the one to a linked peer just below.
    link->peer->remoteCertifyCode = remoteCC;
    if (list == &m_connectedPeers) {
      sendHelloRsponseOnce(link, 0, link->peer->find_valid_addrs()[0]);
      return;
    }
    // The link is already being answered, so its start stamp stays and repeated requests cannot
    // extend the kHelloRspMs limit.
    if (list == &m_helloRspPeers) return;
    // When both sides call at once, the larger id keeps calling. With our id 9 and the peer's 5 we
    // return here; on the peer's side 9 is not below 5, so it moves its link over and answers.
    // Exactly one side ends up sending the Connect.
    if (list == &m_helloPeers && connectId < ownConnectId()) return;  // our own Hello goes on
    list->erase(link);
    link->stateStamp = link->lastSend = now;
    m_helloRspPeers.push_back(link);
    // The relayed addresses replace the old candidates and start with zero replies.
    add_peer_response_addr(link, addrs, count, true);
    return;
  }
  // The null argument applies only the total limit; the limit per source address needs a
  // datagram's source, and a relayed request has none.
  if (!roomForHelloRsp(nullptr)) return;
  link = newLink(connectId, &addrs[count - 1], 1, Peer::kKindCommon, account ? account : "", 0);
  if (!link) return;
  link->peer->remoteCertifyCode = remoteCC;
  // No reply is sent from here. tryHelloResponse sends the first one when the resend interval
  // counted from lastSend has passed.
  link->stateStamp = link->lastSend = now;
  link->peer->playIndex = playIndex;
  onCreate(link->peer);
  CSysLogSync::static_syslog_to_server(4, "[%s] recv hello's SDP from newPeer,%u", chanName(), m_sdpRecv);
  m_helloRspPeers.push_back(link);
  add_peer_response_addr(link, addrs, count, true);
}

// Returns 0 for a good token, -1 for an expired one, -2 when the gate refuses the question, and
// HELLO_BAD_PEER when verification fails. The caller drops negative results without its general
// failure log.
int CPeerConnBase::checkHelloToken(const uint8_t* token, uint32_t len, const qz_sock_addr& from) {
  uint64_t nowSec = qz_time_sec();
  uint64_t limit = 0;
  // The gate decides whether the full verification is needed. When it neither refuses nor asks for
  // a check, verification is skipped and the limit it filled in is used below.
  HelloTokenGate::Verdict v = m_tokenGate.ask(from.ip, token, len, qz_clock(), nowSec, limit);
  if (v == HelloTokenGate::REFUSED) return -2;
  if (v == HelloTokenGate::CHECK) {
    Token2Utils::Step step = Token2Utils::verifyWithHost(token, len, &limit);
    if (step == Token2Utils::TOKEN_EXPIRED) {
      QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,expired token!:%d", chanName(), static_cast<int>(limit));
      return -1;
    }
    if (step != Token2Utils::TOKEN_OK) return HELLO_BAD_PEER;
    // The result is stored together with the token's time limit, so a later Hello can be settled
    // by the gate.
    m_tokenGate.verified(from.ip, token, len, limit, qz_clock());
  }
  // Both paths pass through this test, because a token verified earlier may have run out since. A
  // limit equal to the current second still passes: 1000 is good at 1000 and expired at 1001. A
  // limit left at 0 counts as expired.
  if (limit < nowSec) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,expired token!:%d", chanName(), static_cast<int>(limit));
    return -1;
  }
  return 0;
}

// Handles a Hello sent to us directly. Cheap comparisons come first and the token check last, so a
// Hello meant for another id or another channel costs no verification. An accepted one creates a
// link or updates the existing one, then is answered at its source.
void CPeerConnBase::ProcHelloMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  if (len < kMinHello || s_refuseNew.load() || !m_task || m_task->m_taskType == 4) return;
  CP2PMsgHeader::Header h;
  CP2PMsgHeader::parse_header(data, len, h);
  const char* cidText = StringUtils::ul64tostr_unsafe(h.connectid, 16);
  int code = 0;
  CP2PMsgHeader::MsgHello::Fields f;
  // These fixed offsets follow one another: 8 bytes of target id at 52, 20 of hash at 60, 4 of
  // token length at 80. The kMinHello check has to cover all 84 bytes, as the reads come before
  // the parse.
  uint32_t tokenLen = qz::load_be32(data + 80);
  if (qz::load_be64(data + 52) != ownConnectId()) {
    code = HELLO_BAD_PEER;
  } else if (std::memcmp(data + 60, m_task->m_chanHash, 20) != 0) {
    code = HELLO_BAD_HASH;
  } else if (tokenLen < Token2Utils::kMinTokenLen || !CP2PMsgHeader::MsgHello::parse(data, len, f)) {
    // Too short, or a token or account field that runs past the datagram.
    code = HELLO_SHORT_TOKEN;
  } else {
    int r = checkHelloToken(f.token2.data, f.token2.len, from);
    if (r < 0) {
      if (r == -2)
        QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv Hello,token checks over rate from %s", chanName(),
                         P2PUtils::socketAddrToHost_unSafe(&from));
      return;
    }
    code = r;
  }
  if (code != 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv Hello,failed!(%d:%s)", chanName(), code, cidText);
    return;
  }
  ++m_helloAccepted;
  uint64_t now = qz_clock();
  PeerList* list = nullptr;
  PeerConnect* link = find_peer(h.connectid, &list, allLists());
  if (link && dropInvalid(*list, link, "Hello")) link = nullptr;
  if (link) {
    qz_sock_addr* inUse = link->peer->find_valid_addrs();
    if (list == &m_connectedPeers && (link->peer->addrCount == 0 || !qz_same_addr(inUse[0], from))) {
      // A linked peer speaks from its address in use; from elsewhere a Hello names it only by
      // its connect id, which every header carries in clear.
      QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv Hello,failed!(%d:%s)", chanName(), static_cast<int>(HELLO_BAD_PEER),
                       cidText);
      return;
    }
    // The code is taken over only after the address test above, so a Hello refused there cannot
    // change what a linked peer's replies carry.
    link->peer->remoteCertifyCode = h.cc;
    add_peer_response_addr(link, &from, 1, false);
    if (list != &m_helloRspPeers && list != &m_connectedPeers) {
      // This is the same tie rule as for relayed requests. The source was already credited above,
      // so even when our own Hello goes on, the sender's address counts as answered.
      if (list == &m_helloPeers && h.connectid < ownConnectId()) return;  // our own Hello wins
      list->erase(link);
      link->stateStamp = now;
      m_helloRspPeers.push_back(link);
    }
    link->peer->playIndex = h.playIdx;
  } else {
    // An unknown peer must fit the peer limit as well as both limits of the hello-response list;
    // nothing is allocated before that.
    if (!checkNewPeer(h.connectid, s_maxPeers.load()) || !roomForHelloRsp(&from)) {
      QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv Hello,failed!(%d:%s)", chanName(), static_cast<int>(HELLO_NO_ROOM),
                       cidText);
      return;
    }
    std::string acc = text_of(f.account);
    link = newLink(h.connectid, &from, 1, Peer::kKindCommon, acc.c_str(), static_cast<uint32_t>(acc.size()));
    if (!link) return;
    link->stateStamp = link->lastSend = now;
    link->peer->remoteCertifyCode = h.cc;
    link->peer->playIndex = h.playIdx;
    add_peer_response_addr(link, &from, 1, false);  // the node starts zeroed: the source counts once
    m_helloRspPeers.push_back(link);
    onCreate(link->peer);
  }
  CSysLogSync::static_syslog_to_server(3, "[%s] recv hello from newPeer,addr:%s", chanName(),
                                       P2PUtils::socketAddrToHost_unSafe(&from));
  // The peer's own time stamp is kept so that the replies can return it.
  link->peerAskTimeStamp = h.ask_timeStamp;
  // The first answer goes only to the address the Hello came from. While common peers are
  // forbidden there is none, and tryHelloResponse drops the link on its next pass.
  if (!commonForbidden()) sendHelloRsponseOnce(link, 0, from);
}

// Bounds the links waiting for a Connect, in total and per source IP.
bool CPeerConnBase::roomForHelloRsp(const qz_sock_addr* from) {
  if (m_helloRspPeers.count >= static_cast<int32_t>(kMaxHelloRsp)) return false;
  if (!from) return true;
  uint32_t same = 0;
  for (PeerConnect* l = m_helloRspPeers.front(); l; l = m_helloRspPeers.next(l)) {
    qz_sock_addr* a = l->peer ? l->peer->find_valid_addrs() : nullptr;
    // Only the IP is compared, so many ports behind one address share a single allowance. Links
    // with no usable address count towards the total but not here.
    if (a && l->peer->addrCount > 0 && a[0].ip == from->ip) ++same;
  }
  return same < kHelloRspPerIp;
}

// Repeats hello replies until the peer's Connect takes the link out of this list. After
// kHelloRspMs, or as soon as common peers are forbidden, the link is dropped.
void CPeerConnBase::tryHelloResponse(uint64_t now) {
  PeerConnect* link = m_helloRspPeers.front();
  while (link) {
    PeerConnect* next = m_helloRspPeers.next(link);
    if (dropInvalid(m_helloRspPeers, link, "HelloResponse")) {
    } else if (now >= link->stateStamp + kHelloRspMs ||
               (link->peer->kind == Peer::kKindCommon && commonForbidden())) {
      dropLink(m_helloRspPeers, link);
    } else if (due(link->lastSend, now, kResendMs)) {
      sendHelloRsponse(link, 0);
    }
    link = next;
  }
}

// Builds one hello reply for both senders below. Failure is signalled by a length of 0, not by the
// pointer, which may be valid even then.
unsigned char* CPeerConnBase::buildHelloRsponse(PeerConnect* link, uint32_t result, uint32_t seq, uint32_t& len) {
  len = 0;
  Peer* peer = link->peer;
  if (!m_task) return nullptr;
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint16_t accLen = 0;
  unsigned char* acc = m_task->getAccountId(&accLen);
  // The header takes the peer's code, by which it recognises the reply, and the body hands out
  // ours, which its Connect must return.
  if (buf)
    len = CP2PMsgHeader::ResponseHello::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode, seq, result,
                                              peer->ownCertifyCode, reinterpret_cast<const char*>(acc),
                                              acc ? accLen : 0, peer->playIndex, m_task->m_chanId,
                                              link->peerAskTimeStamp);
  // The count rises once per build, however many addresses the datagram is then sent to.
  ++m_helloRspSent;
  return buf;
}

// Sends one reply to all candidates, whether they have answered or not, since the peer may be
// reachable through only some of them.
void CPeerConnBase::sendHelloRsponse(PeerConnect* link, uint32_t result) {
  uint32_t len = 0;
  unsigned char* buf = buildHelloRsponse(link, result, link->peer->nextMsgSeq(), len);
  if (len == 0) return;
  int n = link->candidateCount();
  for (int i = 0; i < n; ++i) sendOnce(buf, len, CP2PMsgHeader::ResponseHello::TYPE, link->addrs[i], false);
}

// Answers a single address at once. It uses sequence 0 and so leaves the peer's running sequence
// untouched.
void CPeerConnBase::sendHelloRsponseOnce(PeerConnect* link, uint32_t result, const qz_sock_addr& to) {
  uint32_t len = 0;
  unsigned char* buf = buildHelloRsponse(link, result, 0, len);
  if (len) sendOnce(buf, len, CP2PMsgHeader::ResponseHello::TYPE, to, false);
}

// Accepts the Connect that follows our hello reply. A peer in neither of the two lists searched,
// so one with no Hello behind it, is ignored without an answer.
void CPeerConnBase::ProcConnectMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  if (len < kMinConnect || s_refuseNew.load() || !m_task) return;
  CP2PMsgHeader::Header h;
  CP2PMsgHeader::MsgConnect::Fields f;
  if (!CP2PMsgHeader::parse_header(data, len, h) || !CP2PMsgHeader::MsgConnect::parse(data, len, f)) return;
  std::string acc = text_of(f.account);
  if (std::memcmp(f.hash.data, m_task->m_chanHash, 20) != 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv err ProcConnect,chan_hash:%s", chanName(), printable(acc).c_str());
    return;
  }
  PeerList* list = nullptr;
  PeerConnect* link = find_peer(h.connectid, &list, {&m_helloRspPeers, &m_connectedPeers});
  if (!link || dropInvalid(*list, link, "Connect")) return;
  Peer* peer = link->peer;
  link->peerAskTimeStamp = h.ask_timeStamp;
  if (h.cc != peer->ownCertifyCode) {
    // The all-ones result is nonzero, so a caller that accepts this reply drops its link in
    // ProcConnectReponseMsg.
    sendConnectResponse(link, 0xFFFFFFFFu, from, h.ask_timeStamp);
    return;
  }
  ++m_connectAccepted;
  const bool wasConnected = list == &m_connectedPeers;
  if (list == &m_helloRspPeers) {
    // The link leaves the hello-response list: its bounds hold back new Hellos, not this.
    if (!checkNewPeer(h.connectid, s_maxPeers.load())) {
      // The limit is tested again because other links may have filled the room since the Hello was
      // accepted. Here the link is dropped without an answer.
      dropLink(m_helloRspPeers, link);
      return;
    }
    m_helloRspPeers.erase(link);
    link->connectedSince = static_cast<uint32_t>(qz_time_sec());
    // A Connect without an account text keeps the name learned from the Hello.
    if (!acc.empty()) peer->update_accountId(acc.c_str(), static_cast<uint32_t>(acc.size()));
    m_connectedPeers.push_back(link);
    ++m_connectionsMade;
    CSysLogSync::static_syslog_to_server(4, "[%s] recv connect's ask from peer,%u,%s", chanName(),
                                         m_connectionsMade, peer->getAccountIdForLog());
  }
  link->stateStamp = qz_clock();
  peer->protocolVersion = h.protoVer;
  // A repeated Connect is answered only where the link's data goes; a first one is, and
  // its source is challenged after the answer, which the peer needs to take the challenge.
  if (wasConnected && !fromAddrInUse(link, from, 0)) return;
  sendConnectResponse(link, 0, from, h.ask_timeStamp);
  if (!wasConnected) takeHandshakeSource(link, from);
  judge_used_addr_type(f.usedIp, f.usedPort);
  onConnected(peer, static_cast<uint32_t>(m_connectedPeers.count));
}

// The destination is also written into the body, which tells the peer the address we see it at.
// The sequence is 0, as for the other one-off replies.
void CPeerConnBase::sendConnectResponse(PeerConnect* link, uint32_t result, const qz_sock_addr& to,
                                        uint32_t askTimeStamp) {
  Peer* peer = link->peer;
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint32_t len = buf ? CP2PMsgHeader::ResponseConnect::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode, 0,
                                                             result, to, peer->playIndex, askTimeStamp)
                     : 0;
  if (len) sendOnce(buf, len, CP2PMsgHeader::ResponseConnect::TYPE, to, false);
}

// Passes on to the tracker the address the other side used for us. A zero IP or port tells
// nothing, so it is only counted.
void CPeerConnBase::judge_used_addr_type(uint32_t usedIp, uint16_t usedPort) {
  if (usedIp == 0 || usedPort == 0) {
    ++m_usedAddrMisses;
    return;
  }
  qz_sock_addr a{2, usedPort, usedIp};
  if (ITracker* t = tracker()) t->judge_used_addr_type(a);
}

// ---- quick connect ----

unsigned char* CPeerConnBase::baseBuildQuickConnectMsg(uint32_t& len, PeerConnect* link, uint8_t flag) {
  // The length is cleared before any exit, so callers can rely on 0 meaning that there is no
  // message.
  len = 0;
  if (!m_task || !link || !link->peer) return nullptr;
  Peer* peer = link->peer;
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  if (!buf) return nullptr;
  uint16_t tokenLen = 0;
  // The token here comes from the task, not from the tracker as in a Hello. If it is missing, the
  // message is still built with a token length of 0.
  unsigned char* token = m_task->get_system_attr(&tokenLen);
  int infoLen = 0;
  const char* info = getEngineCompileInfo(infoLen);
  len = CP2PMsgHeader::MsgQuickConnect::craft(buf, cap, ownConnectId(), peer->ownCertifyCode, peer->nextMsgSeq(),
                                              ownConnectId(), m_task->m_chanHash, token, token ? tokenLen : 0, info,
                                              static_cast<uint32_t>(infoLen), "", 0, flag, peer->seederId,
                                              m_task->m_chanId);
  return buf;
}

// Sends a quick connect to all addresses of a server peer, both when first called and as the
// repeat from tryCheckConnect.
void CPeerConnBase::sendQuickConnectMessage(PeerConnect* link) {
  if (!m_task || ownConnectId() == 0) {
    QZ_LOG_LEVEL_FATERR(0, "[%s] fail to build QuickConnect msg, cid:%llu!", chanName(),
                        static_cast<unsigned long long>(ownConnectId()));
    return;
  }
  uint32_t len = 0;
  unsigned char* msg = buildQuickConnectMsg(len, link);
  if (!msg || len == 0) return;
  uint64_t now = qz_clock();
  if (!m_firstQuickSent) {
    m_firstQuickSent = true;
    // The delay from the task's creation to the first send is recorded once. A clock reading
    // before the creation gives 0, and values are capped to 16 bits, so 70000 is stored as 65535.
    uint64_t d = now > m_task->m_created ? now - m_task->m_created : 0;
    m_firstQuickMs = static_cast<uint16_t>(d > 0xFFFF ? 0xFFFF : d);
  }
  // ProcQuickConnectResponseMsg measures the round trip from this stamp, so after a repeat the
  // time runs from the latest send.
  link->lastSend = now;
  int sent = sendAll(link->peer, msg, len, CP2PMsgHeader::MsgQuickConnect::TYPE, 2, true);
  if (sent < static_cast<int>(len))
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,send QuickConnect,failed!(len:%d,%d,%s)", chanName(), sent,
                     static_cast<int>(len), StringUtils::ul64tostr_unsafe(link->peer->connectId, 16));
}

// Finds the link a server's reply belongs to, checks codes and result, and makes the link
// connected. The search goes from connecting links by id, to connecting servers by address, to
// connected links by id.
void CPeerConnBase::ProcQuickConnectResponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  const char* ch = chanName();
  if (len < kMinQuickRsp) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv err quickconnect rsp,len:%d", ch, static_cast<int>(len));
    return;
  }
  CP2PMsgHeader::Header h;
  CP2PMsgHeader::ResponseQuickConnect::Fields f;
  // A hash or index-file name that runs past the datagram refuses the reply.
  if (!CP2PMsgHeader::parse_header(data, len, h) || !CP2PMsgHeader::ResponseQuickConnect::parse(data, len, f)) return;
  // Only the server the link was opened to may answer it: every branch checks the source.
  PeerList* list = nullptr;
  PeerConnect* link = nullptr;
  // The placeholder id may be shared by several links still waiting for their server's real id, so
  // it cannot pick out one of them.
  if (h.connectid != Peer::kServerPlaceholderId) {
    link = find_peer(h.connectid, nullptr, {&m_connectingPeers});
    if (link && !hasAddr(link->peer, from)) link = nullptr;
    if (link) list = &m_connectingPeers;
  }
  // A server opened under the placeholder answers with its real id, which no connecting link has
  // yet. While such a link exists, the source address decides, and only links to server peers
  // qualify.
  if (!link && find_peer(Peer::kServerPlaceholderId, nullptr, {&m_connectingPeers})) {
    for (PeerConnect* l = m_connectingPeers.front(); l; l = m_connectingPeers.next(l)) {
      if (l->peer && l->peer->kind != Peer::kKindCommon && hasAddr(l->peer, from)) {
        link = l;
        list = &m_connectingPeers;
        break;
      }
    }
    if (!link)
      QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv quickconnect rsp, find connectting peer:%s, but not same addr:%s", ch,
                       StringUtils::ul64tostr_unsafe(h.connectid, 16), P2PUtils::socketAddrToHost_unSafe(&from));
  }
  bool fromConnected = false;
  if (!link) {
    // A connected server may answer again. With the code we already hold it is a repeat and
    // changes nothing; with a new one the link goes through the steps below and is updated. A
    // wrong header code is ignored here, so it cannot break a working link.
    link = find_peer(h.connectid, nullptr, {&m_connectedPeers});
    if (!link || !hasAddr(link->peer, from)) return;
    Peer* p = link->peer;
    if (h.cc != p->ownCertifyCode) {
      QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,recv quickconnect rsp,find in connectedPeers,but error-cc:%s", ch,
                          p->getAccountIdForLog());
      return;
    }
    if (f.arrageCC == p->remoteCertifyCode) return;  // a repeated reply
    list = &m_connectedPeers;
    fromConnected = true;
  }
  if (dropInvalid(*list, link, "QuickConnectRsp")) return;
  Peer* peer = link->peer;
  // For a connecting link a wrong code ends the attempt. Connected links were tested above, where
  // the same mismatch leaves them in place.
  if (!fromConnected && h.cc != peer->ownCertifyCode) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,recv quickconnect rsp,but check cc failed(%s)", ch,
                        peer->getAccountIdForLog());
    dropLink(*list, link);
    return;
  }
  // This comes before the result check, so the id is taken even from a server that refuses.
  set_special_cid(h.connectid);
  if (f.result != 0) {
    QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,recv quickconnect rsp,but response failed(%s:%d)", ch,
                        peer->getAccountIdForLog(), static_cast<int>(f.result));
    dropLink(*list, link);
    return;
  }
  list->erase(link);
  if (ITracker* t = tracker()) t->updateServerStatus(m_task->getChannelGroupId(), m_task->m_chanHash, 0);
  uint64_t now = qz_clock();
  // The smaller value is taken from the larger because unsigned subtraction would wrap if the
  // clock reading were behind the stamp. lastSend must not be overwritten until this is done.
  uint64_t rtt = now > link->lastSend ? now - link->lastSend : link->lastSend - now;
  m_quickRttMs = static_cast<uint16_t>(rtt);
  link->lastSend = now;
  link->stateStamp = now;
  // The real id replaces the placeholder, so later lookups by the id in a header find this link.
  peer->connectId = h.connectid;
  peer->remoteCertifyCode = f.arrageCC;
  const char* hexId = StringUtils::ul64tostr_unsafe(h.connectid, 16);
  peer->update_accountId(hexId, static_cast<uint32_t>(std::strlen(hexId)));
  peer->protocolVersion = h.protoVer;
  peer->msgSeq = h.seq;
  link->connectedSince = static_cast<uint32_t>(qz_time_sec());
  m_connectedPeers.push_back(link);
  clearConnectedQel(true, link);
  // The server's record is found by its address and given the real id, since it may have been
  // added before that id was known.
  if (SeederExt* s = find_seeder(&from, 1)) {
    s->answered = 1;
    s->connectId = h.connectid;
  }
  ++m_qelConnectsMade;
  CSysLogSync::static_syslog_to_server(2, "[%s] success to connect Qel, times:%u,seq:%u", ch, m_qelConnectsMade,
                                       peer->msgSeq);
  onConnected(peer, static_cast<uint32_t>(m_connectedPeers.count));
  m_storageTimer.reset();
  sendNetStorageInfo(peer);
  // If no storage answer has to be awaited, the index named in the reply is requested at once.
  if (!needWaitNetStorageInfoRsp())
    requestIndexContent(f.hash.data, f.hash.len, f.indexFileName.data, f.indexFileName.len, nullptr, 0);
}

// ---- candidate addresses ----

void CPeerConnBase::add_peer_response_addr(PeerConnect* link, const qz_sock_addr* addrs, uint32_t count, bool reset) {
  // Merges addresses into the candidate table. With reset they become a fresh list with no
  // replies; without it each address counts as one reply heard from there.
  if (!link || !addrs) return;
  if (reset) {
    std::memset(link->addrs, 0, sizeof link->addrs);
    std::memset(link->replyCounts, 0, sizeof link->replyCounts);
  }
  uint32_t n = count < 5 ? count : 5;
  for (uint32_t i = 0; i < n; ++i) {
    const qz_sock_addr& a = addrs[i];
    if (a.ip == 0 || a.ip == 0x7F000001u || a.ip == 0xFFFFFFFFu) continue;
    int slot = -1, freeSlot = -1;
    // A match anywhere in the table wins over a free slot, so an address behind a gap is not
    // entered twice. Otherwise the first free slot is taken.
    for (int k = 0; k < PeerConnect::kCandidates; ++k) {
      bool filled = link->addrs[k].port != 0 && link->addrs[k].ip != 0;
      if (filled && qz_same_addr(link->addrs[k], a)) {
        slot = k;
        break;
      }
      if (!filled && freeSlot < 0) freeSlot = k;
    }
    if (slot >= 0) {
      // A second reply from a known address raises its count from 1 to 2, which is what
      // getBestAddr ranks by.
      link->replyCounts[slot] = reset ? 0 : link->replyCounts[slot] + 1;
    } else if (freeSlot >= 0) {
      link->addrs[freeSlot] = a;
      link->addrs[freeSlot].family = 2;
      link->replyCounts[freeSlot] = reset ? 0 : 1;
    } else {
      // With the table full a new address is logged and left out; the existing candidates and
      // their counts stay.
      QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,has exception(too much addr) (%s)", chanName(),
                       link->peer ? link->peer->getAccountIdForLog() : "");
    }
  }
}

// Picks the candidate with the most replies. On a tie the lower index stays, so counts 1, 3, 3
// give index 1; with no replies at all the result is -1.
int CPeerConnBase::getBestAddr(PeerConnect* link) {
  int n = link->candidateCount();
  int best = -1;
  for (int i = 0; i < n; ++i) {
    if (link->replyCounts[i] > 0 && (best < 0 || link->replyCounts[i] > link->replyCounts[best])) best = i;
  }
  return best;
}

// True when no filled candidate is still silent. The scan ends at the first fully empty slot, and
// an entry with only an IP or only a port is passed over. An empty table gives true.
bool CPeerConnBase::isAllAddrResponse(PeerConnect* link) {
  for (int i = 0; i < PeerConnect::kCandidates; ++i) {
    if (link->addrs[i].port == 0 && link->addrs[i].ip == 0) break;
    bool filled = link->addrs[i].port != 0 && link->addrs[i].ip != 0;
    if (filled && link->replyCounts[i] == 0) return false;
  }
  return true;
}

// True when the last filled slot is also the last one with a reply, even if earlier ones are
// silent. Three addresses with counts 0, 0, 1 pass, while 1, 1, 0 do not. A reply from an address
// not yet listed passes at once when it is stored behind all the others.
bool CPeerConnBase::isBestAddrReponse(PeerConnect* link) {
  int lastFilled = -1, lastAnswered = -1;
  for (int i = 0; i < PeerConnect::kCandidates; ++i) {
    if (link->addrs[i].port != 0 && link->addrs[i].ip != 0) lastFilled = i;
    if (link->replyCounts[i] != 0) lastAnswered = i;
  }
  return lastFilled >= 0 && lastFilled == lastAnswered;
}
