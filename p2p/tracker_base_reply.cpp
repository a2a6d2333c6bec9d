// TrackerBase, the receiving half: header checks and dispatch by type, the
// connect reply with the token check, the relay of another peer's addresses
// and this client's own relay request, and the change-IP reply.
#include <cstring>
#include <string>

#include "engine/client_context.h"
#include "p2p/token2_utils.h"
#include "p2p/tracker_base.h"
#include "p2p/tracker_msg_head.h"
#include "runtime/byte_order.h"
#include "runtime/log.h"
#include "runtime/qz_singleton.h"
#include "runtime/qz_time.h"
#include "runtime/string_utils.h"

namespace {

// The text is written into the caller's array and that same array is returned. Its 24 bytes are
// enough for any 64-bit value: at most 16 hex digits and the terminator.
const char* hex_cid(uint64_t cid, char (&buf)[24]) {
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(cid));
  return buf;
}

}  // namespace

// Static entry that turns the opaque context back into the tracker. A negative length is refused
// before the cast, since as an unsigned value it would become a huge length that passes every
// minimum check further down.
int TrackerBase::msg_callback_tracker(unsigned char* data, int length, qz_sock_addr& from, void* context) {
  TrackerBase* self = static_cast<TrackerBase*>(context);
  if (!self || self->m_stopped || length < 0) return -1;
  self->proc_msg(data, static_cast<uint32_t>(length), from);
  return 0;
}

// Both the login id and the cc must match. The two reads use fixed header offsets and check no
// length, so a caller has to know that the whole header is there before asking.
bool TrackerBase::isReplyForMe(const uint8_t* data) {
  return CTrackerMsgHead::parse_connectid(data) == getConnectId() && CTrackerMsgHead::parse_cc(data) == m_cc;
}

void TrackerBase::proc_msg(const uint8_t* data, uint32_t length, qz_sock_addr& from) {
  CTrackerMsgHead::Header h;
  // The header takes 36 bytes, so 35 or fewer are dropped at once. Exactly 36 passes, because a
  // message may have no body.
  if (!data || length <= 35 || !CTrackerMsgHead::parse_header(data, length, h)) return;
  // Bits 16 to 30 of the version must be 1; the top bit and the low 16 bits are ignored. So
  // 0x00010005 and 0x80010000 pass, while 0x00020000 is dropped without a log line.
  if (((h.protoVer >> 16) & 0x7fff) != 1) return;
  // Only the trackers this client talks to may answer it.
  if (!isCurrentGroupAddr(from)) {
    if (h.msgType == CTrackerMsgHead::CMsgConnectResponse::TYPE)
      QZ_LOG_LEVEL_ERR(1, "[%s] recv connect response, not for current addr group", getChannel());
    else
      QZ_LOG_LEVEL_ERR(1, "[%s] recv tracker msg:%u, not for current addr group", getChannel(), h.msgType);
    return;
  }
  switch (h.msgType) {
    case CTrackerMsgHead::CMsgConnectResponse::TYPE:
      ProcResponse_Connect(data, length, from);
      break;
    case CTrackerMsgHead::CAnnounceResponse::TYPE:
      ProcResponse_Announce(data, length, from);
      break;
    case CTrackerMsgHead::CMsgExchangeSDPToB::TYPE:
      ProcResponse_ExchangeSDPToB(data, length, from);
      break;
    case CTrackerMsgHead::CMsgChangeIPRsp::TYPE:
      ProcResponse_ChangeIP(data, length, from);
      break;
    case CTrackerMsgHead::CAddrNotify::TYPE:
      Proc_AddrNotify(data, length, from);
      break;
    case CTrackerMsgHead::CMsgResReportResponse::TYPE:
      ProcResponse_ResReport(data, length, from);
      break;
    case CTrackerMsgHead::CAddrNotifyWithExtraHeader::TYPE:
      Proc_AddrNotifyWithExtraHeader(data, length, from);
      break;
    // Unknown types are ignored without a log line.
    default:
      break;
  }
}

// ---- 1002 ----

void TrackerBase::ProcResponse_Connect(const uint8_t* data, uint32_t length, qz_sock_addr& from) {
  const char* ch = getChannel();
  // The length comes first because the header fields and the address at offset 36 are read below
  // without a bounds check of their own.
  if (length < kMinConnectReply) {
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker recv error connect response(len:%d)", ch, static_cast<int>(length));
    return;
  }
  // proc_msg has already made this test; here it also covers a call that does not come through
  // proc_msg.
  if (!isCurrentGroupAddr(from)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv connect response, not for current addr group", ch);
    return;
  }
  uint32_t cc = CTrackerMsgHead::parse_cc(data);
  uint64_t cid = CTrackerMsgHead::parse_connectid(data);
  // The reply must name this client's login in every state; in the
  // connecting state it brings the cc, later it must repeat it.
  bool accepted = cid == getConnectId() && (m_state == STATE_CONNECTING || cc == m_cc);
  if (!accepted) {
    // A second cc for the same login, soon after the first was taken, means that two connect
    // replies disagree. Neither is kept as settled: the state goes back to connecting and a new
    // connect message goes out, so the next reply may bring its own cc. Once the
    // kConnectConflictMs window is over, such a reply is just logged and dropped.
    if (cid == getConnectId() && m_state == STATE_CONNECTED && qz_clock() < m_ccSinceMs + kConnectConflictMs) {
      QZ_LOG_LEVEL_ERR(1, "[%s] recv tracker's Connect's reponse of another code, connect again", ch);
      m_state = STATE_CONNECTING;
      sendConnectMsg();
      return;
    }
    QZ_LOG_LEVEL_ERR(1, "[%s] recv tracker's invalid Connect's reponse!0x%x", ch, static_cast<unsigned>(cid));
    return;
  }
  // The window above starts when a cc is adopted. A later reply that repeats the same cc does not
  // restart it.
  if (m_state == STATE_CONNECTING) {
    m_cc = cc;
    m_ccSinceMs = qz_clock();
  }

  // Copied by value because the slot is overwritten next; the copy is what the address comparison
  // at the end needs.
  qz_sock_addr previous = m_selfAddrs[SELF_EXTERNAL];
  m_selfAddrs[SELF_EXTERNAL].family = 2;
  // The address is the first thing in the body: four bytes of ip at offset 36, then two bytes of
  // port at offset 40, both big-endian.
  m_selfAddrs[SELF_EXTERNAL].ip = qz::load_be32(data + 36);
  m_selfAddrs[SELF_EXTERNAL].port = qz::load_be16(data + 40);

  CTrackerMsgHead::CMsgConnectResponse::Fields f;
  if (!CTrackerMsgHead::CMsgConnectResponse::parse(data, length, f)) return;  // key or token runs past the end
  if (f.token2.len < Token2Utils::kMinTokenLen) return;
  // installToken2 copies the token without a size check, so this upper limit is what bounds that
  // copy. When the key or the token is refused, the function returns before the state becomes
  // connected.
  if (f.token2.len <= static_cast<uint32_t>(kMaxToken) && f.pubkey.len != 0) {
    if (!installToken2(f.pubkey.data, f.pubkey.len, f.token2.data, f.token2.len)) return;
  }
  // A longer token, or a reply without a key, is accepted without a check:
  // the token held before (if any) stays.

  uint8_t prevState = m_state;
  m_state = STATE_CONNECTED;
  m_pkgSeq = CTrackerMsgHead::parse_seq(data);
  save_connected_tracker_addr();
  uint32_t since = msSinceChanStart();
  // The time is clamped before it is narrowed: 40000 ms is stored as 32767 here, where a plain
  // cast would give -25536. Zero means not measured yet, so later replies leave a recorded time
  // alone.
  if (m_firstConnectMs == 0) m_firstConnectMs = static_cast<int16_t>(since > 32767 ? 32767 : since);
  if (m_lastConnectMs == 0) m_lastConnectMs = static_cast<uint16_t>(since > 65535 ? 65535 : since);
  // These sends come after the cc and the connected state are in place.
  sendAnnouceMsg(0);
  sendResReportMsg();
  m_heartStamp.reset();
  m_groupStamp.reset();
  m_aliveStamp.reset();
  m_reportStamp.reset();
  // A repeated connect reply while already connected refreshes the state above but must not
  // trigger this notification again.
  if (prevState != STATE_CONNECTED) notifyRequestInfoToPlay();
  qz_sock_addr& ext = m_selfAddrs[SELF_EXTERNAL];
  // Compared with the copy taken before the overwrite, so a reply that repeats the known ip and
  // port causes no change event.
  if (ext.ip != previous.ip || ext.port != previous.port) onExternIPChange(ext);
}

// Sets the public key, then verifies the token, and stores token, length and limit only when every
// step has passed. After a failure the token held before stays, and an event whose text names the
// failing step is raised.
bool TrackerBase::installToken2(const uint8_t* pubkey, uint32_t pubLen, const uint8_t* token, uint32_t tokenLen) {
  const char* ch = getChannel();
  char cidText[24];
  hex_cid(getConnectId(), cidText);
  int res = qz_singleton<CClientContext>::instance()->set_pubkey(pubkey, pubLen);
  if (res != 0) {
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker set pubkey failed(%s), ret:%u,publen:%u,token2:%u,tokenLen:%u,deLen:%u", ch,
                     cidText, static_cast<unsigned>(res), pubLen, tokenLen, tokenLen - 4, 128u);
    notifyReceverEvent(kTokenFailEvent, "pubKey", nullptr);
    return false;
  }
  int hostResult = 0;
  Token2Utils::Check check;
  uint64_t limit = 0;
  Token2Utils::Step step = Token2Utils::verifyWithHost(token, tokenLen, &limit, &check, &hostResult);
  switch (step) {
    case Token2Utils::TOKEN_OK:
      break;
    // These three steps share one event. The log line carries the host result, the plain length
    // and both check words, which tell them apart.
    case Token2Utils::TOKEN_SHORT:
    case Token2Utils::TOKEN_DECIPHER:
    case Token2Utils::TOKEN_CHECKWORD:
      QZ_LOG_LEVEL_ERR(1, "[%s] Tracker recv error-token-1(%s),res:%u,len:[%d,%d],sHash:%u,calHash:%u,publen:%u,token2:%u",
                       ch, cidText, static_cast<unsigned>(hostResult), check.plainLen, 20, check.checkWord,
                       check.calWord, pubLen, tokenLen);
      notifyReceverEvent(kTokenFailEvent, "hashV", nullptr);
      return false;
    case Token2Utils::TOKEN_GETV:
      QZ_LOG_LEVEL_ERR(1, "[%s] Tracker recv error-token-2(%s)", ch, cidText);
      notifyReceverEvent(kTokenFailEvent, "getV", nullptr);
      return false;
    case Token2Utils::TOKEN_CAUSE:
      QZ_LOG_LEVEL_ERR(1, "[%s] Tracker recv error-token-3(%d:%s)", ch, check.cause, cidText);
      notifyReceverEvent(kTokenFailEvent, "checkV", nullptr);
      return false;
    case Token2Utils::TOKEN_EXPIRED:
      QZ_LOG_LEVEL_ERR(1, "[%s] Tracker get expired token and pubKey!:%d", ch, static_cast<int>(limit));
      notifyReceverEvent(kTokenFailEvent, "limit", nullptr);
      return false;
  }
  m_tokenLimit = static_cast<uint32_t>(limit);
  // The length has no check here; it relies on the caller having compared it with kMaxToken.
  std::memcpy(m_token, token, tokenLen);
  m_tokenLen = static_cast<uint16_t>(tokenLen);
  m_tokenStamp.reset();
  return true;
}

// ---- 1006 ----

void TrackerBase::ProcResponse_ExchangeSDPToB(const uint8_t* data, uint32_t length, qz_sock_addr&) {
  const char* ch = getChannel();
  // This must precede isReplyForMe and the count read below, as both use fixed offsets.
  if (length < kMinRelay) {
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker recv error ExchangeSDPToB response(len:%d)", ch, static_cast<int>(length));
    return;
  }
  if (m_state != STATE_CONNECTED || !isReplyForMe(data)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv tracker's invalid ExchangeSDPToB's reponse!0x%x", ch,
                     static_cast<unsigned>(CTrackerMsgHead::parse_connectid(data)));
    return;
  }
  // The count sits behind the 36-byte header and the 8-byte remote connect id. Checking it here
  // also keeps the size sum in the error branch small.
  uint32_t n = qz::load_be32(data + 44);
  if (n > kRelayAddrs) return;  // more addresses than a relay may carry
  CTrackerMsgHead::CMsgExchangeSDPToB::Fields f;
  if (!CTrackerMsgHead::CMsgExchangeSDPToB::parse(data, length, f)) {
    // Whatever did not fit (range cc or account) lies past the datagram.
    uint64_t end = 52ull + 6ull * n;
    // The fixed 52 bytes are header 36, remote id 8, count 4 and range cc 4. With 3 addresses the
    // account length is at 52 + 18 = 70; an account of 10 bytes then gives a needed size of 84 for
    // the log. The length field is read only if it lies inside the datagram.
    if (end + 4 <= length) end += 4ull + qz::load_be32(data + end);
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker recv error ExchangeSDPToB response(len:%d,%d)", ch, static_cast<int>(length),
                     static_cast<int>(end > 0x7fffffff ? 0x7fffffff : end));
    return;
  }
  // The account travels as raw bytes; the handlers get a terminated copy.
  std::string account(reinterpret_cast<const char*>(f.account.data), f.account.len);
  // Cuts at the first NUL: six bytes holding abc, a NUL and two more bytes become abc.
  account.resize(std::strlen(account.c_str()));
  // The hash is not copied: it points into the received datagram, so a handler that needs it after
  // this call must copy it.
  unsigned char* chan = const_cast<unsigned char*>(f.chan.data);
  notify_SDPRequest(chan, f.remoteConnectId, f.addrs, f.count, f.rangeCC, account.c_str(), f.playIdx);
}

// Returns the size of the crafted message, or -1 when stopped, without a buffer or when crafting
// gives 0. The result of the send itself is not reported.
int TrackerBase::apply_sdp(uint32_t rangeCC, uint64_t remoteConnectId, unsigned char* chanHash, uint32_t playIdx) {
  if (m_stopped) return -1;
  uint32_t size = 0;
  uint8_t* buf = getMsgSendBuf(size);
  if (!buf) return -1;
  uint32_t len = buildSDPAmsg(buf, size, rangeCC, remoteConnectId, m_selfAddrs, kSelfAddrs, chanHash, playIdx);
  if (len == 0) return -1;
  sendMessage(buf, len, CTrackerMsgHead::CMsgExchangeSDPFromA::TYPE);
  return static_cast<int>(len);
}

uint32_t TrackerBase::buildSDPAmsg(uint8_t* buffer, uint32_t capacity, uint32_t rangeCC, uint64_t remoteConnectId,
                                   const qz_sock_addr* addrs, uint32_t addrCount, const uint8_t* chanHash,
                                   uint32_t playIdx) {
  // Stands in for a null channel hash, so the 20-byte field is always present and the play index
  // after it keeps its place.
  static const uint8_t kNoHash[20] = {0};
  uint16_t accLen = 0;
  unsigned char* account = getAccountId(&accLen);
  // The account goes out as a terminated text of its stated length.
  std::string acc = account ? std::string(reinterpret_cast<const char*>(account), accLen) : std::string();
  acc.resize(std::strlen(acc.c_str()));
  return CTrackerMsgHead::CMsgExchangeSDPFromA::craft(buffer, capacity, getConnectId(), m_cc, getPkgSeq(),
                                                      remoteConnectId, addrs, addrCount, rangeCC, acc.c_str(),
                                                      chanHash ? chanHash : kNoHash, playIdx);
}

// ---- 1008 ----

void TrackerBase::ProcResponse_ChangeIP(const uint8_t* data, uint32_t length, qz_sock_addr&) {
  const char* ch = getChannel();
  if (length < kMinChangeIpReply) {
    QZ_LOG_LEVEL_ERR(1, "[%s] Tracker recv error ChangeIP response(len:%d)", ch, static_cast<int>(length));
    return;
  }
  if (m_state != STATE_CONNECTED || !isReplyForMe(data)) {
    QZ_LOG_LEVEL_ERR(1, "[%s] recv tracker's invalid ChangeIP's reponse!0x%x", ch,
                     static_cast<unsigned>(CTrackerMsgHead::parse_connectid(data)));
    return;
  }
  CTrackerMsgHead::CMsgChangeIPRsp::Fields f;
  if (!CTrackerMsgHead::CMsgChangeIPRsp::parse(data, length, f)) return;
  qz_sock_addr& ext = m_selfAddrs[SELF_EXTERNAL];
  // The ip is in the upper 32 bits and the port in bits 16 to 31. For 0x010203040FA00000 the ip is
  // 0x01020304 and the port 0x0FA0, which is 4000.
  uint32_t ip = static_cast<uint32_t>(f.address >> 32);
  uint16_t port = static_cast<uint16_t>(f.address >> 16);
  // An unchanged address ends here, so onExternIPChange runs for real changes only.
  if (ext.ip == ip && ext.port == port) return;
  ext.family = 2;
  ext.ip = ip;
  ext.port = port;
  onExternIPChange(ext);
}

// ---- handler table ----

void TrackerBase::register_handler(uint32_t typeMask, tracker_msg_fn callback, void* context) {
  HandlerEntry e{typeMask, callback, context};
  m_handlers.append(&e);
}

// Offers the message to the handlers in table order. A callback keeps its entry by returning 0;
// any other result removes it, and so does a null callback, whatever the type.
void TrackerBase::dispach_msg(const uint8_t* data, uint32_t length, uint32_t type, qz_sock_addr& from) {
  if (m_stopped) return;
  uint32_t i = 0;
  while (i < m_handlers.count) {
    HandlerEntry* e = static_cast<HandlerEntry*>(m_handlers.at(i));
    bool remove = !e->callback;
    if (!remove && (e->typeMask & type) != 0)
      remove = e->callback(data, static_cast<int>(length), type, from, e->context) != 0;
    if (!remove) {
      ++i;
      continue;
    }
    // Close the gap; the entry now at i has not been visited yet.
    HandlerEntry* items = reinterpret_cast<HandlerEntry*>(m_handlers.items);
    // With entries A, B, C and B removed at i = 1, one entry moves down and C is visited next at i
    // = 1. The ranges can overlap, hence memmove; for the last entry it moves nothing.
    std::memmove(items + i, items + i + 1, (m_handlers.count - i - 1) * sizeof(HandlerEntry));
    --m_handlers.count;
  }
}
