/*
 * Builds and reads peer-control datagrams: a 52-byte big-endian header, then a body whose layout
 * depends on the type. A builder adds up the exact size, opens a CraftWriter over it, writes the
 * header through head() and then the fields in wire order. On receipt cleanOrd has to restore the
 * header before the parse functions can read it; each reader then checks type and length through
 * open_body and takes the fields in the same order. Byte fields are views into the datagram, so
 * they last only as long as its buffer. Field values count only when a reader returns true.
 */
#include "p2p/p2p_msg_header.h"

#include "p2p/p2p_msg_body.h"
#include "runtime/byte_order.h"
#include "runtime/qz_time.h"

using qz_wire::CraftWriter;
using namespace p2p_msg_body;


// Writes the header at the writer's current position and returns the writer's total length, not
// just the header's. total is the size of the whole message, header included.
uint32_t CP2PMsgHeader::craft(qz_pkg_writer& w, uint32_t type, uint64_t connectId, uint32_t cc, uint32_t seq,
                              uint32_t total, uint32_t playIdx, uint32_t timeStamp) {
  // This value travels unscrambled as the first word and also drives the scrambling below, so the
  // receiver has what it needs to undo it.
  uint32_t R = P2PUtils::getProtolRand();
  // Zero asks for the current time. Replies can pass a stamp of their own instead.
  if (timeStamp == 0) timeStamp = qz_get_time_stamp();
  uint32_t start = w.length;
  w.put_u32(R).put_u32(PROTOCOL_ID).put_u32(PROTOCOL_VER).put_u32(type).put_u64(connectId);
  w.put_u32(cc).put_u32(seq).put_u32(0).put_u32(playIdx).put_u32(timeStamp).put_u32(0);
  // The length field counts body bytes only: a Hello with a 16-byte token and a 10-byte account
  // totals 114 and declares 62. A total below 52 gives 0 instead of wrapping.
  w.put_u32(total >= H ? total - H : 0);
  // Has to follow the last header field, as it reworks the finished bytes 4 to 51 in place. It is
  // skipped when the header did not fit, since those bytes would then not all be there.
  if (w.ok() && w.length - start == H) P2PUtils::randDatOrd(R, w.buffer + start + 4, H - 4);
  return w.length;
}

// Works in place and must come before any of the parse functions, which expect plain header
// fields.
void CP2PMsgHeader::cleanOrd(uint8_t* data, uint32_t len) {
  P2PUtils::cleanHead(data, len, H);
}

// These single-field readers check nothing: the caller must have 52 restored bytes. Offset 44 has
// no reader because craft writes a constant 0 there, which is why the length sits at 48.
uint32_t CP2PMsgHeader::parse_protoVer(const uint8_t* d) { return qz::load_be32(d + 8); }
uint32_t CP2PMsgHeader::parse_msgType(const uint8_t* d) { return qz::load_be32(d + 12); }
uint64_t CP2PMsgHeader::parse_connectid(const uint8_t* d) { return qz::load_be64(d + 16); }
uint32_t CP2PMsgHeader::parse_cc(const uint8_t* d) { return qz::load_be32(d + 24); }
uint32_t CP2PMsgHeader::parse_seq(const uint8_t* d) { return qz::load_be32(d + 28); }
uint32_t CP2PMsgHeader::parse_encryptType(const uint8_t* d) { return qz::load_be32(d + 32); }
uint32_t CP2PMsgHeader::parse_playIdx(const uint8_t* d) { return qz::load_be32(d + 36); }
uint32_t CP2PMsgHeader::parse_ask_timeStamp(const uint8_t* d) { return qz::load_be32(d + 40); }
uint32_t CP2PMsgHeader::parse_length(const uint8_t* d) { return qz::load_be32(d + 48); }

// Fills h as it goes, so after a false return it may be partly written. A wrong protocol id is
// refused before any field is stored.
bool CP2PMsgHeader::parse_header(const uint8_t* d, uint32_t len, Header& h) {
  if (!d || len < H) return false;
  qz_byte_reader r(d, len);
  r.skip(4);
  if (r.u32() != PROTOCOL_ID) return false;
  h.protoVer = r.u32();
  h.msgType = r.u32();
  h.connectid = r.u64();
  h.cc = r.u32();
  h.seq = r.u32();
  h.encryptType = r.u32();
  h.playIdx = r.u32();
  h.ask_timeStamp = r.u32();
  // Steps over the constant word at offset 44; without this read the length would be taken from
  // the wrong place.
  r.u32();
  h.length = r.u32();
  // 4060 declares 24 body bytes while sending 4; every other kind must fit.
  uint32_t body = len - H;
  // Only a declared length above the received one is refused. A smaller one passes, so extra bytes
  // at the end do not invalidate a message.
  if (h.length > body && !(h.msgType == MediaCtrlAck::TYPE && h.length == 24)) return false;
  return r.ok();
}

// ---- 4000 ----
uint32_t CP2PMsgHeader::MsgHello::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                                        uint64_t peerId, const uint8_t* chanHash, const uint8_t* token,
                                        uint32_t tokenLen, const char* account, uint32_t accountLen,
                                        uint32_t playIdx) {
  // 88 is 52 for the header, 8 for the peer id, 20 for the hash and 4 for each of the two length
  // words. The ull suffix makes the sum 64-bit, so large text lengths cannot wrap it to a small
  // total.
  uint64_t total = 88ull + tokenLen + accountLen;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, 0);
  w.put_u64(peerId);
  w.hash20(chanHash).blob32(token, tokenLen).blob32(account, accountLen);
  return w.finish();
}

bool CP2PMsgHeader::MsgHello::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 88, TYPE, r)) return false;
  f.peerid = r.u64();
  f.hash = take(r, 20);
  f.token2 = take_blob32(r);
  f.account = take_blob32(r);
  // The minimum of 88 only covers empty texts. The lengths inside come from the sender, and this
  // final test catches one that runs past the end.
  return r.ok();
}

// ---- 4001 ----
uint32_t CP2PMsgHeader::ResponseHello::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                             uint32_t seq, uint32_t result, uint32_t arrangeCC, const char* account,
                                             uint32_t accountLen, uint32_t headerPlayIdx, uint32_t bodyPlayIdx,
                                             uint32_t timeStamp) {
  // 68 is the header plus four words: result, arrangeCC, the account length and the play index.
  // The header carries a play index of its own, which may differ from the one in the body.
  uint64_t total = 68ull + accountLen;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, headerPlayIdx, timeStamp);
  w.put_u32(result).put_u32(arrangeCC);
  w.blob32(account, accountLen);
  w.put_u32(bodyPlayIdx);
  return w.finish();
}

bool CP2PMsgHeader::ResponseHello::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 68, TYPE, r)) return false;
  f.result = r.u32();
  f.arrangeCC = r.u32();
  f.account = take_blob32(r);
  f.playIdx = r.u32();  // required: an account that eats it refuses the response
  return r.ok();
}

// ---- 4010 ----
uint32_t CP2PMsgHeader::MsgConnect::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                                          const uint8_t* chanHash, const char* account, uint32_t accountLen,
                                          const qz_sock_addr& usedAddr, uint32_t playIdx) {
  // 82 is 52 plus the 20-byte hash, a 4-byte account length and 6 bytes for the address and port.
  uint64_t total = 82ull + accountLen;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, 0);
  w.hash20(chanHash).blob32(account, accountLen).addr6(usedAddr);
  return w.finish();
}

bool CP2PMsgHeader::MsgConnect::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 82, TYPE, r)) return false;
  f.hash = take(r, 20);
  f.account = take_blob32(r);
  if (!r.ok()) return false;
  // The address is optional even though 82 bytes include room for it, because the account may use
  // that room: in an 82-byte message with a 6-byte account the text ends at 82, nothing remains,
  // and address and port become 0.
  f.hasUsedAddr = r.has(6);
  f.usedIp = f.hasUsedAddr ? r.u32() : 0;
  f.usedPort = f.hasUsedAddr ? r.u16() : 0;
  return r.ok();
}

// ---- 4011 ----
uint32_t CP2PMsgHeader::ResponseConnect::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                               uint32_t seq, uint32_t result, const qz_sock_addr& usedAddr,
                                               uint32_t playIdx, uint32_t timeStamp) {
  CraftWriter w(buf, cap, 62);
  head(w, TYPE, connectId, cc, seq, 62, playIdx, timeStamp);
  w.put_u32(result);
  w.addr6(usedAddr);
  return w.finish();
}

bool CP2PMsgHeader::ResponseConnect::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 56, TYPE, r)) return false;
  f.result = r.u32();
  // The short 56-byte form carries only the result. A length from 57 to 61 is treated the same
  // way, as the address is read whole or not at all.
  bool has = len >= 62;
  f.usedIp = has ? r.u32() : 0;
  f.usedPort = has ? r.u16() : 0;
  return r.ok();
}

// ---- 4012 ----
uint32_t CP2PMsgHeader::MsgQuickConnect::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                               uint32_t seq, uint64_t peerId, const uint8_t* chanHash,
                                               const uint8_t* token, uint32_t tokenLen, const char* buildInfo,
                                               uint32_t buildInfoLen, const char* account, uint32_t accountLen,
                                               uint8_t flag, uint64_t extraId, uint32_t playIdx) {
  if (!qz_wire::build_info_fits(buildInfo, buildInfoLen)) return 0;
  // 101 is 52 for the header, 8 and 20 for the peer id and hash, three 4-byte lengths, then 1 for
  // the flag and 8 for extraId. The build info takes 4 bytes more than its text.
  uint64_t total = 101ull + tokenLen + (buildInfoLen + 4) + accountLen;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, 0);
  w.put_u64(peerId);
  w.hash20(chanHash).blob32(token, tokenLen);
  qz_wire::write_build_info(w, buildInfo, buildInfoLen);
  w.blob32(account, accountLen);
  w.put_u8(flag).put_u64(extraId);
  return w.finish();
}

bool CP2PMsgHeader::MsgQuickConnect::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 101, TYPE, r)) return false;
  f.peerid = r.u64();
  f.hash = take(r, 20);
  f.token2 = take_blob32(r);
  f.buildInfo = take_blob32(r);
  f.account = take_blob32(r);
  f.flag = r.u8();
  f.extraId = r.u64();
  // The build info blob contains four bytes of its own besides the text, so a shorter one cannot
  // be valid even when the message is otherwise whole.
  return r.ok() && f.buildInfo.len >= 4;
}

// ---- 4013 ----
bool CP2PMsgHeader::ResponseQuickConnect::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 60, TYPE, r)) return false;
  // arrageCC comes before the result here, the reverse of the order in 4001.
  f.arrageCC = r.u32();
  f.result = r.u32();
  // Cleared first, so a 60-byte reply does not leave views from an earlier use of f. Anything
  // longer must hold both blobs: at 64 bytes there is room for one length word only, and the reply
  // is refused.
  f.hash = Bytes();
  f.indexFileName = Bytes();
  if (len > 60) {  // the hash and the index file name travel together
    f.hash = take_blob32(r);
    f.indexFileName = take_blob32(r);
  }
  return r.ok();
}

// ---- 4014 ----
uint32_t CP2PMsgHeader::MsgNetStorageInfo::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                 uint32_t seq, const uint8_t* info, uint32_t infoLen,
                                                 uint32_t playIdx) {
  // 56 is the header plus the 4-byte length of the info blob.
  uint64_t total = 56ull + infoLen;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, 0);
  w.blob32(info, infoLen);
  return w.finish();
}

bool CP2PMsgHeader::MsgNetStorageInfo::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 56, TYPE, r)) return false;
  f.info = take_blob32(r);
  return r.ok();
}

// ---- 4015 ----
bool CP2PMsgHeader::MsgMediaCtrl::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 56, TYPE, r)) return false;
  // Resets all fields because the short forms below return early: under 64 bytes only the error
  // code is read, and under 66 there are no texts.
  f = Fields();
  f.error_code = r.u32();
  if (len < 64) return r.ok();
  f.cmd_code = r.u16();
  f.cmd_index = r.u16();
  f.cmd_ctrl = r.u16();
  uint32_t P = r.u16();
  uint32_t Q = len >= 66 ? r.u16() : 0;
  if (len < 66) return r.ok();
  // Each text counts only when it is whole and ends with its NUL.
  uint64_t endP = 66ull + P, endQ = endP + Q;
  // P and Q are the text lengths, NUL included, and the texts start at 66. With 74 bytes, P = 5
  // and Q = 3 the texts end at 71 and 74, so both fit. With P = 6 the second would end at 75 and
  // stays empty. A bad text is left out without refusing the command.
  if (P != 0 && len >= endP && d[endP - 1] == 0) f.cmd_params = Bytes{d + 66, P};
  if (Q != 0 && len >= endQ && d[endQ - 1] == 0) f.cmd_desc = Bytes{d + endP, Q};
  return r.ok();
}

// ---- 4060 ----
uint32_t CP2PMsgHeader::MediaCtrlAck::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                            uint32_t seq, uint16_t cmdCode, uint16_t cmdIndex) {
  CraftWriter w(buf, cap, 56);
  // The header declares a 76-byte message (body length 24); peers expect that.
  head(w, TYPE, connectId, cc, seq, 76, 0, 0);
  w.put_u16(cmdCode).put_u16(cmdIndex);
  return w.finish();
}

bool CP2PMsgHeader::MediaCtrlAck::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // Passes for a 56-byte datagram only because parse_header exempts this type from the length
  // check.
  if (!open_body(d, len, 56, TYPE, r)) return false;
  f.cmd_code = r.u16();
  f.cmd_index = r.u16();
  return r.ok();
}

// ---- 4016 ----
uint32_t CP2PMsgHeader::MsgChangeIP::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                           uint32_t seq, const qz_sock_addr& externAddr,
                                           const qz_sock_addr& innerAddr, uint32_t playIdx) {
  // 64 is the header plus two addresses of 6 bytes, the external one first.
  CraftWriter w(buf, cap, 64);
  head(w, TYPE, connectId, cc, seq, 64, playIdx, 0);
  w.addr6(externAddr).addr6(innerAddr);
  return w.finish();
}

bool CP2PMsgHeader::MsgChangeIP::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 64, TYPE, r)) return false;
  // Address and port are read in separate statements because C++ does not fix the order in which
  // call arguments are evaluated; as arguments the two reads could swap and mix up the bytes.
  uint32_t ip = r.u32();
  uint16_t port = r.u16();
  f.externIPPort = qz_wire::pack_ip_port(ip, port);
  ip = r.u32();
  port = r.u16();
  f.innerIPPort = qz_wire::pack_ip_port(ip, port);
  return r.ok();
}

// ---- 4017 ----
uint32_t CP2PMsgHeader::MsgKeepAlive::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                            uint32_t seq, uint32_t tsMs, uint32_t fail1, uint32_t fail2,
                                            const char* text, uint32_t textLen, uint32_t playIdx, uint32_t connSec,
                                            uint16_t peerNums, uint16_t sendTimes, uint16_t sendRt,
                                            uint32_t timeStamp) {
  // 76 is 52, three words (12), a 2-byte text length and the 10 bytes of figures after the text.
  uint64_t total = 76ull + textLen;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, timeStamp);
  w.put_u32(tsMs).put_u32(fail1).put_u32(fail2);
  w.blob16(text, textLen);
  w.put_u16(peerNums).put_u32(connSec).put_u16(sendTimes).put_u16(sendRt);
  return w.finish();
}

bool CP2PMsgHeader::MsgKeepAlive::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 66, TYPE, r)) return false;
  f.tsMs = r.u32();
  f.fail1 = r.u32();
  f.fail2 = r.u32();
  f.text = take_blob16(r);
  // The figures start where the text ends, so a broken text length has to stop the parse before
  // the tail is read. The minimum of 66 leaves that tail out.
  if (!r.ok()) return false;
  qz_wire::TailReader tail(r);
  f.peerNums = tail.u16();
  f.connSec = tail.u32();
  f.sendTimes = tail.u16();
  f.sendRt = tail.u16();
  return r.ok();
}

// ---- 4018 ----
uint32_t CP2PMsgHeader::ResponseActive::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                              uint32_t seq, uint32_t result, uint32_t tsMs, uint32_t playIdx,
                                              uint32_t timeStamp, uint32_t connSec, uint16_t peerNums,
                                              uint16_t sendTimes, uint16_t sendRt, uint8_t a, uint8_t figure) {
  CraftWriter w(buf, cap, 76);
  head(w, TYPE, connectId, cc, seq, 76, playIdx, timeStamp);
  // The constant 0 fills the word at offset 60, which parse reads as stream_status, so replies
  // built here always carry status 0.
  w.put_u32(result).put_u32(tsMs).put_u32(0).put_u16(peerNums).put_u32(connSec);
  w.put_u16(sendTimes).put_u16(sendRt).put_u8(a).put_u8(figure);
  return w.finish();
}

bool CP2PMsgHeader::ResponseActive::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 56, TYPE, r)) return false;
  f.result = r.u32();
  // Each later field is read only when the datagram reaches its last byte, so shorter replies are
  // accepted. At 70 bytes connSec, at 66 to 69, is still read, while sendTimes and sendRt become
  // 0. A missing figure becomes 255, which keeps it apart from a sent 0.
  f.tsMs = len >= 60 ? qz::load_be32(d + 56) : 0;
  f.stream_status = len >= 64 ? qz::load_be32(d + 60) : 0;
  f.peerNums = len >= 66 ? qz::load_be16(d + 64) : 0;
  f.connSec = len >= 70 ? qz::load_be32(d + 66) : 0;
  f.sendTimes = len >= 72 ? qz::load_be16(d + 70) : 0;
  f.sendRt = len >= 74 ? qz::load_be16(d + 72) : 0;
  f.a = len >= 75 ? d[74] : 0;
  f.figure = len >= 76 ? d[75] : 255;
  return r.ok();
}

// ---- 4019 ----
uint32_t CP2PMsgHeader::MsgQuit::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                                       uint32_t reason, const char* text, uint32_t textLen, uint32_t playIdx) {
  // 60 is the header, the reason and the 4-byte text length.
  uint64_t total = 60ull + textLen;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, 0);
  w.put_u32(reason);
  w.blob32(text, textLen);
  return w.finish();
}

bool CP2PMsgHeader::MsgQuit::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 60, TYPE, r)) return false;
  f.reason = r.u32();
  f.text = take_blob32(r);
  return r.ok();
}

// ---- 4061 / 4062 ----
uint32_t CP2PMsgHeader::CMsgPeerActive::craft(uint32_t type, uint8_t* buf, uint32_t cap, uint64_t connectId,
                                              uint32_t cc, uint32_t seq, uint32_t playIdx, uint32_t timeStamp,
                                              uint32_t connSec, uint16_t peerNums, uint16_t sendTimes,
                                              uint16_t sendRt, uint8_t a, uint8_t b, uint8_t figure) {
  // Request and reply share one layout, so the caller names the type; any other yields 0 and
  // leaves the buffer untouched.
  if (type != TYPE_REQ && type != TYPE_RSP) return 0;
  CraftWriter w(buf, cap, 65);
  head(w, type, connectId, cc, seq, 65, playIdx, timeStamp);
  // connSec follows the three 16-bit figures here, whereas 4018 places it right after peerNums;
  // the two layouts are not interchangeable.
  w.put_u16(peerNums).put_u16(sendTimes).put_u16(sendRt).put_u32(connSec);
  w.put_u8(a).put_u8(b).put_u8(figure);
  return w.finish();
}

bool CP2PMsgHeader::CMsgPeerActive::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // Accepts both types and does not say which one came; a caller that needs to know reads the type
  // from the header. The last three bytes are optional one by one: at 63 bytes a is read, b is 0
  // and figure is 255.
  if (!open_body(d, len, 62, TYPE_REQ, TYPE_RSP, r)) return false;
  f.peerNums = r.u16();
  f.sendTimes = r.u16();
  f.sendRt = r.u16();
  f.connSec = r.u32();
  f.a = len >= 63 ? d[62] : 0;
  f.b = len >= 64 ? d[63] : 0;
  f.figure = len >= 65 ? d[64] : 255;
  return r.ok();
}

// ---- 4063 ----
bool CP2PMsgHeader::ResponseMeidaFileInfo::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // 60 bytes cover the two length words with both blobs empty, so a reply without hash or key
  // still parses.
  if (!open_body(d, len, 60, TYPE, r)) return false;
  f.hash = take_blob32(r);
  f.fileKey = take_blob32(r);
  return r.ok();
}

// ---- 4110 ----
uint32_t CP2PMsgHeader::QoSRpt::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                                      uint8_t flag, uint32_t figure, uint32_t playIdx) {
  // 57 is the header, one flag byte and a 4-byte figure.
  CraftWriter w(buf, cap, 57);
  head(w, TYPE, connectId, cc, seq, 57, playIdx, 0);
  w.put_u8(flag).put_u32(figure);
  return w.finish();
}

bool CP2PMsgHeader::QoSRpt::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // The type lies outside the ranges of CP2PEngnieBase::dispatchTarget, so the engine's receive
  // path does not lead here.
  if (!open_body(d, len, 57, TYPE, r)) return false;
  f.flag = r.u8();
  f.figure = r.u32();
  return r.ok();
}
