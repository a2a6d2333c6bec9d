// CPeerConnBase, keeping links: the keep-alive pass and its time-outs, the
// keep-alive messages both ways, loss through the active-out list, quit,
// change of address, media commands from the server peer and QoS reports.
#include <cstring>

#include "engine/client_context.h"
#include "engine/i_chan_task.h"
#include "engine/i_comm_base.h"
#include "engine/i_down_engine.h"
#include "engine/i_tracker.h"
#include "p2p/p2p_msg_header.h"
#include "p2p/peer_conn_base.h"
#include "runtime/log.h"
#include "runtime/p2p_utils.h"
#include "runtime/qz_random.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"
#include "runtime/sys_log_sync.h"

// ---- the keep-alive pass ----

void CPeerConnBase::tryCheckActive(uint64_t now) {
  // Counts the common links that survive this pass. It reaches m_connCommPeers only after the
  // loop, so keep-alives sent during the pass still report the count of the pass before.
  uint16_t common = 0;
  PeerConnect* link = m_connectedPeers.front();
  while (link) {
    // The successor is taken first, because the branches below may move this link to another list
    // or free it, and then its place in this list is gone.
    PeerConnect* next = m_connectedPeers.next(link);
    // From here on link->peer is used without a null check, so the pass relies on dropInvalid to
    // take out unusable links first.
    if (dropInvalid(m_connectedPeers, link, "CheckActive")) {
      link = next;
      continue;
    }
    Peer* peer = link->peer;
    bool server = peer->kind != Peer::kKindCommon;
    uint64_t limit;
    if (server) {
      // Once the task no longer runs, a server link gets its quit message and goes to the
      // active-out list, where notifyActiveTimeout reports the break and frees it. The erase comes
      // first so that a link is in one list at a time.
      if (!running()) {
        m_connectedPeers.erase(link);
        sendQuitMsg(link);
        m_activeOutPeers.push_back(link);
        link = next;
        continue;
      }
      // Zero means no deadline. Otherwise setConnectedQelExpireTimestamp gave the link a last
      // period to live. When that is over the link is freed on the spot and never reaches
      // notifyActiveTimeout, so the break has to be reported here, before the free.
      if (link->serverExpiry != 0 && now >= link->serverExpiry) {
        m_connectedPeers.erase(link);
        sendQuitMsg(link);
        onBreakConnect(peer->connectId, true);
        free_peer_mem(link);
        link = next;
        continue;
      }
      // The storage information is repeated while its answer is outstanding. The timer is reset
      // before the send, which keeps the repeats of this pass kStorageInfoMs apart.
      if (needWaitNetStorageInfoRsp() && now >= static_cast<uint64_t>(m_storageTimer.start) + kStorageInfoMs) {
        m_storageTimer.reset();
        sendNetStorageInfo(peer);
      }
      ++m_qelLinksPass;
      limit = kServerSilentMs;
    } else {
      // A flagged common link takes the same path as a server link of a stopped task.
      // m_droppedCommon goes into the metric record as peersAutoClose.
      if (link->dropFlag) {
        m_connectedPeers.erase(link);
        sendQuitMsg(link);
        m_activeOutPeers.push_back(link);
        ++m_droppedCommon;
        link = next;
        continue;
      }
      ++common;
      limit = kCommonSilentMs;
    }
    // The limit is added to the stamp rather than the stamp subtracted from now, because a message
    // may have arrived after now was read: stamp 1005 and now 1000 would give a huge unsigned
    // difference. With stamp 1000 and limit 500, a link is alive at 1499 and has timed out at
    // 1500.
    if (now < link->stateStamp + limit) {
      // The interval runs from lastSend, which the reply handlers set as well, so a fresh reply
      // puts off the next keep-alive.
      if (due(link->lastSend, now, kKeepAliveMs)) {
        if (server) {
          // The check goes before the send, so the m_qelMissed that sendActive writes into the
          // message already covers this round.
          PreCheckQelActive(link);
          sendActive(link);
          // Its reply re-arranges the code and brings the link back long before the time-out.
          if (now >= link->stateStamp + kServerReloginMs) sendQuickConnectMessage(link);
        } else if (!commonForbidden()) {
          // While common peers are forbidden nothing is sent to them, yet their links still age
          // and time out below. A peer at exactly kPeerActiveVersion still gets the plain
          // keep-alive; only higher versions get the peer-active message.
          if (peer->protocolVersion > Peer::kPeerActiveVersion)
            sendPeerActive(link);
          else
            sendActive(link);
        }
      }
    } else {
      due(link->stateStamp, now, limit);
      // A silent link is moved without a quit message. It stays allocated until
      // notifyActiveTimeout drains the active-out list.
      m_connectedPeers.erase(link);
      m_activeOutPeers.push_back(link);
      if (server) {
        CSysLogSync::static_syslog_to_server(2, "[%s] PeerConn,active-timeout,remove to active-out:%s", chanName(),
                                             peer->getAccountIdForLog());
        if (ITracker* t = tracker()) t->updateServerStatus(m_task->getChannelGroupId(), m_task->m_chanHash, 1);
      }
    }
    link = next;
  }
  m_connCommPeers = common;
}

// Empties the active-out list that tryCheckActive fills. The break is reported before the free
// because it needs the peer's connect id, and only for a peer that has a valid address.
void CPeerConnBase::notifyActiveTimeout(uint64_t) {
  while (PeerConnect* link = m_activeOutPeers.pop_front()) {
    if (link->peer && link->peer->find_valid_addrs()) onBreakConnect(link->peer->connectId, false);
    free_peer_mem(link);
  }
  m_activeOutPeers.count = 0;
}

// Judges the server link by the pieces that came since the last check. Pieces put m_qelMissed back
// to 1, not to 0; it becomes 0 when ProcActiveResponseMsg sees a reply or startRandSeeder begins a
// new login.
void CPeerConnBase::PreCheckQelActive(PeerConnect* link) {
  uint32_t pieces = link->peer->piecesSinceCheck;
  link->peer->piecesSinceCheck = 0;
  if (pieces != 0) {
    m_qelMissed = 1;
    return;
  }
  ++m_qelMissed;
  uint16_t test = m_qelMissed;
  // Up to 3 misses, test equals the count, is not 0, and nothing more happens. Above that the
  // remainder decides: 4 gives 4, 7 gives 7, 8 gives 0 and goes on to the port change, 9 gives 1,
  // 16 gives 0 again.
  if (m_qelMissed > 3) {
    m_qelReplies = 0;
    test = m_qelMissed % 8;
  }
  if (test != 0) return;
  // Every eighth silent check: perhaps the path to the server closed; try a new local port.
  if (ICommBase* c = comm()) c->change_qel_port();
  ++m_portChanges;
  // The order matters: a notice sent before the port change would leave by the old port.
  notifyQelIPChange(link);
  QZ_LOG_LEVEL_RECORD(3, "[%s] send active to qel,and change port!(%d)", chanName(), static_cast<int>(m_qelMissed));
}

// Sends the plain keep-alive. For a server it also carries the failed index count, the missed
// count and, while m_logCountdown is not zero, the diagnostic text. A common peer gets zeros and
// no text.
void CPeerConnBase::sendActive(PeerConnect* link) {
  Peer* peer = link->peer;
  if (!m_task || !m_engine) return;
  uint32_t seq = peer->nextMsgSeq();
  bool server = peer->kind != Peer::kKindCommon;
  uint32_t idxFail = 0, missed = 0;
  const char* text = nullptr;
  uint32_t textLen = 0;
  if (server) {
    IDownEngine* de = m_task->getDownEngine();
    idxFail = de ? de->getIndexFailedTimes() : 0;
    missed = m_qelMissed;
    if (m_logCountdown != 0) {
      // The text is built once and kept. While m_logLen stays non-zero, later keep-alives repeat
      // the same text instead of building a new one.
      if (m_logLen == 0) {
        genQelLog("act");
        QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,active-info:%u", chanName(), m_logLen);
        QZ_LOG_LEVEL_RECORD(3, "%s", logText());
      }
      // Both locals go to sendLogToServer by reference. If the text is taken there they come back
      // as null and 0, and the size check and craft below work without it.
      text = m_logBuf;
      textLen = m_logLen;
      // The text rides in the keep-alive only when the log server did not take it.
      sendLogToServer(text, textLen);
    }
  }
  uint16_t sendTimes = 0;
  uint16_t sendRt = m_engine->getSendMetricOneMin(sendTimes);
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  // Asks for 76 bytes beside the text, so a text of 500 needs 576. The 64-bit constant makes the
  // whole sum 64-bit; a very large textLen cannot wrap round and pass the check.
  uint64_t need = 76ull + textLen;
  if (!buf || need > cap) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,send active-msg,error-len:%u,%u", chanName(), static_cast<unsigned>(need), cap);
    // Forgetting the text makes the next keep-alive build a new one. If it were kept, the next
    // attempt would fail on the very same length.
    m_logLen = 0;
    if (m_logBuf) m_logBuf[0] = 0;
    return;
  }
  uint32_t len = CP2PMsgHeader::MsgKeepAlive::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode, seq,
                                                    m_engine->getQelMs(), idxFail, missed, text, textLen,
                                                    peer->playIndex, m_runSec, m_connCommPeers, sendTimes, sendRt);
  int sent = sendAll(peer, buf, len, CP2PMsgHeader::MsgKeepAlive::TYPE, 1, server);
  if (sent < static_cast<int>(len))
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,sendActive,failed!(len:%d,%d,%s)", chanName(), sent, static_cast<int>(len),
                     peer->getAccountIdForLog());
  if (server && (idxFail != 0 || missed > 3))
    QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,active-msg!notify failed infomation!(%d,%d)", chanName(),
                        static_cast<int>(idxFail), static_cast<int>(missed));
}

// The pass in tryCheckActive gives no address, so the message goes to the first valid one, or
// nowhere if there is none. sendChallenge gives the address under test and a random word, which
// travels as the ask value.
void CPeerConnBase::sendPeerActive(PeerConnect* link, const qz_sock_addr* to, uint32_t challenge) {
  Peer* peer = link->peer;
  if (!m_engine) return;
  uint16_t sendTimes = 0;
  uint16_t sendRt = m_engine->getSendMetricOneMin(sendTimes);
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint32_t len = buf ? CP2PMsgHeader::CMsgPeerActive::craft(
                           CP2PMsgHeader::CMsgPeerActive::TYPE_REQ, buf, cap, ownConnectId(), peer->remoteCertifyCode,
                           peer->nextMsgSeq(), peer->playIndex, challenge, m_runSec, m_connCommPeers, sendTimes, sendRt,
                           0, 0, peer->ownRate)
                     : 0;
  // Zero stands for both cases, no send buffer and a failed craft.
  if (len == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,send peerActive-msg,error-len:%u,%u", chanName(), 65u, cap);
    return;
  }
  const qz_sock_addr* a = to != nullptr ? to : peer->find_valid_addrs();
  if (a && !sendOnce(buf, len, CP2PMsgHeader::CMsgPeerActive::TYPE_REQ, a[0], false))
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,sendPeerActive,failed!(len:%d,%d,%s)", chanName(), 0, static_cast<int>(len),
                     peer->getAccountIdForLog());
}

// Answers at the address the request came from and not at the stored one. The asker's value goes
// back unchanged in the ask field, which is how the asker's fromAddrInUse can recognise its own
// challenge.
void CPeerConnBase::sendPeerActiveResponse(PeerConnect* link, const qz_sock_addr& to, uint32_t askTimeStamp) {
  Peer* peer = link->peer;
  if (!m_engine) return;
  uint16_t sendTimes = 0;
  uint16_t sendRt = m_engine->getSendMetricOneMin(sendTimes);
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint32_t len = buf ? CP2PMsgHeader::CMsgPeerActive::craft(
                           CP2PMsgHeader::CMsgPeerActive::TYPE_RSP, buf, cap, ownConnectId(), peer->remoteCertifyCode,
                           peer->nextMsgSeq(), peer->playIndex, askTimeStamp, m_runSec, m_connCommPeers, sendTimes,
                           sendRt, 0, 0, peer->ownRate)
                     : 0;
  if (len == 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,send peerActive-rsp,error-len:%u,%u", chanName(), 65u, cap);
    return;
  }
  if (!sendOnce(buf, len, CP2PMsgHeader::CMsgPeerActive::TYPE_RSP, to, false))
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,sendPeerActiveRsp,failed!(len:%d,%d,%s)", chanName(), 0, static_cast<int>(len),
                     peer->getAccountIdForLog());
}

// ---- received keep-alive traffic ----

void CPeerConnBase::ProcActiveMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  // The length is tested before anything reads the header. A short or malformed message is dropped
  // without a log line and without touching a link.
  if (len < kMinKeepAlive || !m_engine) return;
  CP2PMsgHeader::Header h;
  CP2PMsgHeader::MsgKeepAlive::Fields f;
  if (!CP2PMsgHeader::parse_header(data, len, h) || !CP2PMsgHeader::MsgKeepAlive::parse(data, len, f)) return;
  PeerConnect* link = connectedSender(h.connectid, h.cc, "Active");
  if (!link) return;
  Peer* peer = link->peer;
  if (peer->kind == Peer::kKindCommon) {
    // Zero counts as nothing reported, here and for peerNums below, so the last known figures stay
    // in place.
    if (f.tsMs != 0) peer->speedFigure = f.tsMs;
    link->peerAskTimeStamp = h.ask_timeStamp;
    if (f.peerNums != 0) {
      peer->peerCount = f.peerNums;
      peer->connectedSec = f.connSec;
      peer->sendTimes = f.sendTimes;
      peer->sendRate = f.sendRt;
    }
  }
  // The link counts as alive even when the source address is new; only the answer depends on the
  // address.
  link->stateStamp = qz_clock();
  // A keep-alive from a new source is answered by the challenge alone.
  if (!fromAddrInUse(link, from, 0)) return;
  m_engine->onPeerActived(peer);
  uint16_t sendTimes = 0;
  uint16_t sendRt = m_engine->getSendMetricOneMin(sendTimes);
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  // The asker's time stamp is sent back, because the other side reads it as round-trip time or as
  // the echo of a challenge.
  uint32_t n = buf ? CP2PMsgHeader::ResponseActive::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode, 0, 0,
                                                          m_engine->getQelMs(), peer->playIndex, h.ask_timeStamp,
                                                          m_runSec, m_connCommPeers, sendTimes, sendRt, 0,
                                                          peer->ownRate)
                   : 0;
  if (n) sendOnce(buf, n, CP2PMsgHeader::ResponseActive::TYPE, from, false);
}

// Takes the reply to a keep-alive. Both kinds of peer get their time-out and send interval
// restarted; then a common peer yields figures and perhaps a new address, a server ends the run of
// misses and reports its stream status.
void CPeerConnBase::ProcActiveResponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  const char* ch = chanName();
  CP2PMsgHeader::Header h;
  CP2PMsgHeader::ResponseActive::Fields f;
  if (len < kMinActiveRsp || !CP2PMsgHeader::parse_header(data, len, h) ||
      !CP2PMsgHeader::ResponseActive::parse(data, len, f)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv err Active rsp,len:%d", ch, static_cast<int>(len));
    return;
  }
  PeerConnect* link = connectedSender(h.connectid, h.cc, "ActiveRsp",
                                      {"[%s] QelConn,recv active rsp,but find null peer:%s",
                                       "[%s] QelConn,recv active rsp,object is null!%s",
                                       "[%s] QelConn,recv active rsp,but check cc failed(%s)"});
  if (!link) return;
  Peer* peer = link->peer;
  uint64_t now = qz_clock();
  link->stateStamp = now;
  link->lastSend = now;
  if (peer->kind == Peer::kKindCommon) {
    // The ask field holds an ordinary time stamp or the word of a challenge, and fromAddrInUse
    // tells them apart. Its result is ignored because a reply is not answered in turn.
    fromAddrInUse(link, from, h.ask_timeStamp);
    if (f.tsMs != 0) peer->speedFigure = f.tsMs;
    if (f.peerNums != 0) {
      peer->peerCount = f.peerNums;
      peer->connectedSec = f.connSec;
      peer->sendTimes = f.sendTimes;
      peer->sendRate = f.sendRt;
      peer->averagePeerRate(f.figure);
    }
  } else {
    // Each server reply uses up one step. With the countdown at 3, the third reply clears the
    // text, and sendActive stops adding it to keep-alives.
    if (m_logCountdown != 0 && --m_logCountdown == 0) {
      m_logLen = 0;
      if (m_logBuf) m_logBuf[0] = 0;
    }
    m_qelMissed = 0;
    // Stops at 100, so the counter cannot overflow on a link that lives long.
    if (m_qelReplies < 100) ++m_qelReplies;
    if (m_engine) m_engine->setStreamStatus(f.stream_status);
    // A non-zero status triggers the storage information at once, apart from the timed repeat in
    // tryCheckActive.
    if (f.stream_status != 0) sendNetStorageInfo(peer);
  }
  // Only the first non-zero number is adopted. Once msgSeq has a value, a later reply cannot set
  // it back.
  if (h.seq != 0 && peer->msgSeq == 0) peer->msgSeq = h.seq;
  if (peer->kind != Peer::kKindCommon) {
    qz_sock_addr* a = peer->find_valid_addrs();
    QZ_LOG_LEVEL_RECORD(3, "[%s] QelConn,recv active rsp,ok!%s,addr:%s,%ums,msgSeq:%u,time:%ums", ch,
                        peer->getAccountIdForLog(), P2PUtils::socketAddrToHost_unSafe(a), 0u, peer->msgSeq,
                        qz_get_time_stamp_rtt(h.ask_timeStamp));
  }
}

// Differs from ProcActiveMsg in that the figures are stored even when they are zero and the kind
// of the peer is not looked at. The response is again held back until the source is the address in
// use.
void CPeerConnBase::ProcPeerActiveMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  CP2PMsgHeader::Header h;
  CP2PMsgHeader::CMsgPeerActive::Fields f;
  if (len < kMinPeerActive || !CP2PMsgHeader::parse_header(data, len, h) ||
      !CP2PMsgHeader::CMsgPeerActive::parse(data, len, f)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv err PeerActiveMsg,len:%d", chanName(), static_cast<int>(len));
    return;
  }
  PeerConnect* link = connectedSender(h.connectid, h.cc, "PeerActive");
  if (!link) return;
  Peer* peer = link->peer;
  link->peerAskTimeStamp = h.ask_timeStamp;
  peer->connectedSec = f.connSec;
  peer->peerCount = f.peerNums;
  peer->sendTimes = f.sendTimes;
  peer->sendRate = f.sendRt;
  peer->averagePeerRate(f.figure);
  link->stateStamp = qz_clock();
  if (!fromAddrInUse(link, from, 0)) return;
  if (m_engine) m_engine->onPeerActived(peer);
  sendPeerActiveResponse(link, from, h.ask_timeStamp);
}

// Takes the answer to sendPeerActive, whether that was a regular keep-alive or a challenge. Both
// use the same message, and only the echoed value shows which it was.
void CPeerConnBase::ProcPeerActiveReponseMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  const char* ch = chanName();
  CP2PMsgHeader::Header h;
  CP2PMsgHeader::CMsgPeerActive::Fields f;
  if (len < kMinPeerActive || !CP2PMsgHeader::parse_header(data, len, h) ||
      !CP2PMsgHeader::CMsgPeerActive::parse(data, len, f)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] QelConn,recv err PeerActiveRsp,len:%d", ch, static_cast<int>(len));
    return;
  }
  PeerConnect* link = connectedSender(h.connectid, h.cc, "PeerActiveRsp",
                                      {"[%s] QelConn,recv PeerActiveRsp,but find null peer:%s",
                                       "[%s] QelConn,recv PeerActiveRsp,object is null!%s",
                                       "[%s] QelConn,recv PeerActiveRsp,but check cc failed(%s)"});
  if (!link) return;
  Peer* peer = link->peer;
  uint64_t now = qz_clock();
  link->stateStamp = now;
  link->lastSend = now;
  if (peer->kind == Peer::kKindCommon) fromAddrInUse(link, from, h.ask_timeStamp);
  peer->connectedSec = f.connSec;
  peer->peerCount = f.peerNums;
  peer->sendTimes = f.sendTimes;
  peer->sendRate = f.sendRt;
  peer->averagePeerRate(f.figure);
  if (h.seq != 0 && peer->msgSeq == 0) peer->msgSeq = h.seq;
}

// ---- moving the address in use ----

bool CPeerConnBase::fromAddrInUse(PeerConnect* link, const qz_sock_addr& from, uint32_t echoed) {
  // True means the sender is at the address in use or has just proved a new one. Say A is in use
  // and a request comes from B: a random word is sent to B and the result is false. If B then
  // replies with that word in time, B becomes the address and the result is true.
  Peer* peer = link->peer;
  qz_sock_addr* a = peer ? peer->find_valid_addrs() : nullptr;
  if (!a) return false;
  if (qz_same_addr(a[0], from)) return true;
  const uint64_t now = qz_clock();
  // The request handlers pass 0 as the echo, which never equals a challenge, so a request can
  // start a test but not pass one. The right word from a third address fails on movingTo.
  if (link->challenge != 0 && echoed == link->challenge && qz_same_addr(link->movingTo, from) &&
      now < link->challengeMs + kChallengeAnswerMs) {
    char was[24];
    // The old address is written out now because setAddr0 replaces it.
    P2PUtils::socketAddrToHost(&a[0], was);
    QZ_LOG_LEVEL_RECORD(3, "[%s] PeerConn,address in use moved:%s->%s,%s", chanName(), was,
                        P2PUtils::socketAddrToHost_unSafe(&from), peer->getAccountIdForLog());
    setAddr0(peer, from);
    // Ends the test, so each word works only once.
    link->challenge = 0;
    return true;
  }
  // One test runs at a time. Until kChallengeMs has passed, further new sources get no message and
  // cannot replace movingTo. After that a new word takes over, and an answer to the old one no
  // longer matches.
  if (link->challenge == 0 || now >= link->challengeMs + kChallengeMs) {
    uint32_t word = 0;
    // Zero is drawn again because it means that no challenge is open. If the random source fails,
    // the stored state stays as it was and nothing is sent.
    while (word == 0) {
      if (!qz_secure_random(&word, sizeof word)) return false;
    }
    link->movingTo = from;
    link->challenge = word;
    link->challengeMs = now;
    sendChallenge(link, from, word);
  }
  return false;
}

// An address already among the link's candidates is taken at once. Another one has to pass the
// echo test first.
void CPeerConnBase::takeHandshakeSource(PeerConnect* link, const qz_sock_addr& from) {
  if (link->findCandidate(from) >= 0)
    setAddr0(link->peer, from);
  else
    fromAddrInUse(link, from, 0);
}

// Follows the version rule of tryCheckActive, but the message goes to the address under test
// alone. The failed index and missed counts go out as 0 here, even to a server.
void CPeerConnBase::sendChallenge(PeerConnect* link, const qz_sock_addr& to, uint32_t challenge) {
  Peer* peer = link->peer;
  const bool server = peer->kind != Peer::kKindCommon;
  // The keep-alive the peer answers with the ask value echoed; never a log text.
  if (!server && peer->protocolVersion > Peer::kPeerActiveVersion) {
    sendPeerActive(link, &to, challenge);
    return;
  }
  if (!m_engine) return;
  uint16_t sendTimes = 0;
  uint16_t sendRt = m_engine->getSendMetricOneMin(sendTimes);
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint32_t len = buf ? CP2PMsgHeader::MsgKeepAlive::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode,
                                                          peer->nextMsgSeq(), m_engine->getQelMs(), 0, 0, nullptr, 0,
                                                          peer->playIndex, m_runSec, m_connCommPeers, sendTimes,
                                                          sendRt, challenge)
                     : 0;
  if (len) sendOnce(buf, len, CP2PMsgHeader::MsgKeepAlive::TYPE, to, server);
}

// ---- quit ----

void CPeerConnBase::sendQuitMsg(PeerConnect* link) {
  // Only sends; moving or freeing the link is the caller's job. It must run while the peer still
  // exists, since the peer supplies the codes and addresses.
  Peer* peer = link->peer;
  if (!m_task || !peer) return;
  bool server = peer->kind != Peer::kKindCommon;
  // For this reason code the diagnostic text goes to the log server and not into the quit message.
  if (m_task->m_quitReason == 2 && server) {
    genQelLog("quit");
    CSysLogSync::static_syslog_to_server(1, "[%s] %s", chanName(), logText());
  }
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint32_t len = buf ? CP2PMsgHeader::MsgQuit::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode,
                                                     peer->nextMsgSeq(), m_task->m_quitReason, nullptr, 0,
                                                     peer->playIndex)
                     : 0;
  if (len) sendAll(peer, buf, len, CP2PMsgHeader::MsgQuit::TYPE, 2, server);
}

// Looks among the connected links only, and sends no quit back.
void CPeerConnBase::ProcQuitMsg(const uint8_t* data, uint32_t len, qz_sock_addr&) {
  if (len < kMinQuit) return;
  uint64_t cid = CP2PMsgHeader::parse_connectid(data);
  PeerConnect* link = find_peer(cid, nullptr, {&m_connectedPeers});
  if (!link) return;
  // The code in the message must be the one this side uses for the link. A link without a peer has
  // none to compare and is dropped.
  if (link->peer && CP2PMsgHeader::parse_cc(data) != link->peer->ownCertifyCode) return;
  dropLink(m_connectedPeers, link);
}

// ---- change of address ----

void CPeerConnBase::sendChangeIP(PeerConnect* link, const qz_sock_addr& inner, const qz_sock_addr& external) {
  // This method takes the inner address first, while craft is given the external one first. Both
  // have the same type, so the compiler does not notice a swap.
  Peer* peer = link->peer;
  if (!peer) return;
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint32_t len = buf ? CP2PMsgHeader::MsgChangeIP::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode,
                                                         peer->nextMsgSeq(), external, inner, peer->playIndex)
                     : 0;
  if (len) sendAll(peer, buf, len, CP2PMsgHeader::MsgChangeIP::TYPE, 2, peer->kind != Peer::kKindCommon);
}

// Reports the task's own address. The external one is sent with zeros in its last two fields, as
// it is not known here.
void CPeerConnBase::notifyQelIPChange(PeerConnect* link) {
  if (!m_task) return;
  qz_sock_addr own = m_task->getSelfAddr();
  sendChangeIP(link, own, qz_sock_addr{2, 0, 0});
}

// The two addresses reach common peers only. Servers get the task's own address through
// notifyQelIPChange, or nothing when withServers is false.
void CPeerConnBase::notifyPeersIPChange(PeerList& list, const qz_sock_addr& inner, const qz_sock_addr& external,
                                        bool withServers) {
  for (PeerConnect* l = list.front(); l; l = list.next(l)) {
    if (!l->peer || !l->peer->find_valid_addrs()) continue;
    if (l->peer->kind != Peer::kKindCommon) {
      if (withServers) notifyQelIPChange(l);
    } else {
      sendChangeIP(l, inner, external);
    }
  }
}

void CPeerConnBase::onExternIPChange(qz_sock_addr& external) {
  if (!m_task) return;
  notifyPeersIPChange(m_connectedPeers, m_task->getSelfAddr(), external, false);
}

void CPeerConnBase::onUpdateLocalIP() {
  if (!m_task) return;
  // Goes first so that a server link stuck outside the connecting and connected lists is replaced.
  // The new link waits in the connecting list, which the notices below do not cover.
  makeSureQelOnline();
  notifyPeersIPChange(m_connectedPeers, m_task->getSelfAddr(), qz_sock_addr{2, 0, 0}, true);
}

void CPeerConnBase::ProcChangeIPMsg(const uint8_t* data, uint32_t len, qz_sock_addr& from) {
  if (len < kMinChangeIp) return;
  PeerConnect* link = connectedSender(CP2PMsgHeader::parse_connectid(data), CP2PMsgHeader::parse_cc(data), "ChangeIP");
  // The addresses inside the message are not used. The packet's source counts, and with 0 as the
  // echo a new one has to answer a challenge before it is taken.
  if (link) fromAddrInUse(link, from, 0);
}

// ---- media commands from the server peer ----

void CPeerConnBase::ProcMediaCtrlMsg(const uint8_t* data, uint32_t len, qz_sock_addr&) {
  CP2PMsgHeader::MsgMediaCtrl::Fields f;
  if (len < kMinMediaCtrl || !m_task || !CP2PMsgHeader::MsgMediaCtrl::parse(data, len, f)) {
    QZ_LOG_LEVEL_ERR(1, "QelConn,recv err ctrl msg,len:%d", static_cast<int>(len));
    return;
  }
  // Codes from 8192 to 24576 pass, both ends included. Others are dropped without a log line or an
  // acknowledgement.
  if (f.cmd_code < 8192 || f.cmd_code > 24576) return;
  PeerConnect* link = connectedSender(CP2PMsgHeader::parse_connectid(data), CP2PMsgHeader::parse_cc(data), "MediaCtrl");
  if (!link || link->peer->kind == Peer::kKindCommon) return;
  Peer* peer = link->peer;
  // A command with the same index as the last one is a repeat. The task does not get it a second
  // time, but it is acknowledged again below, as the first acknowledgement may have been lost.
  if (f.cmd_index != m_lastMediaCmdIdx) {
    m_lastMediaCmdIdx = f.cmd_index;
    m_task->notifyReceverEvent(f.cmd_code, reinterpret_cast<const char*>(f.cmd_params.data),
                               reinterpret_cast<const char*>(f.cmd_desc.data), f.error_code);
  }
  // Zero means that no acknowledgement is wanted; the event above has been delivered all the same.
  if (f.cmd_ctrl == 0) return;
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint32_t n = buf ? CP2PMsgHeader::MediaCtrlAck::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode,
                                                        peer->nextMsgSeq(), f.cmd_code, f.cmd_index)
                   : 0;
  if (n) sendAll(peer, buf, n, CP2PMsgHeader::MediaCtrlAck::TYPE, 2, true);
  ++m_helloRspSent;
}

// ---- QoS ----

void CPeerConnBase::sendQoS() {
  // Only servers with a valid address get the report.
  for (PeerConnect* l = m_connectedPeers.front(); l; l = m_connectedPeers.next(l)) {
    if (l->peer && l->peer->kind != Peer::kKindCommon && l->peer->find_valid_addrs()) sendQoSMessage(l);
  }
}

void CPeerConnBase::sendQoSMessage(PeerConnect* link) {
  if (!m_engine) return;
  uint8_t flag = 0;
  uint32_t value = 0;
  // A zero result means there is nothing to report, and no message goes out.
  if (m_engine->getQosOneMin(flag, value) == 0) return;
  Peer* peer = link->peer;
  uint32_t cap = 0;
  unsigned char* buf = sendBuf(cap);
  uint32_t n = buf ? CP2PMsgHeader::QoSRpt::craft(buf, cap, ownConnectId(), peer->remoteCertifyCode,
                                                  peer->nextMsgSeq(), flag, value, peer->playIndex)
                   : 0;
  if (n) sendAll(peer, buf, n, CP2PMsgHeader::QoSRpt::TYPE, 2, true);
}
