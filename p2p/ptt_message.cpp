/*
 * Writes and reads the datagrams of the piece protocol: a 48-byte header, then a body whose layout
 * depends on the message code. On the way out, the two head updates fill bytes 4 to 47, a body
 * writer adds its fields, and buildOrd processes the header last because it works on the finished
 * bytes. On the way in, a body parser first runs the shared header check, then reads its fields at
 * absolute offsets. Nothing is kept between calls. Parsed lists, contents and accounts point into
 * the datagram, so they last only as long as its buffer.
 */
#include "p2p/ptt_message.h"

#include <cstring>

#include "runtime/byte_order.h"
#include "runtime/byte_reader.h"
#include "runtime/pkg_writer.h"
#include "runtime/qz_time.h"

namespace {

// Offset where the body starts. The literal offsets from 48 up in the body readers and writers
// depend on it, so the two must change together.
constexpr uint32_t H = PttMessage::HEADER_LEN;

// Header check of every body reader: whole header, expected code and direction,
// and at least `min` bytes.
bool open_body(const uint8_t* d, uint32_t len, uint32_t min, uint16_t codeA, uint16_t codeB, uint32_t id,
               PttMessage::Header& h) {
  // `min` counts from the start of the datagram, header included, and is compared with the
  // received size rather than the header's body length. Readers with a single message code pass it
  // twice.
  if (!PttMessage::parse_header(d, len, h)) return false;
  if (h.code != codeA && h.code != codeB) return false;
  if (h.protocol != id) return false;
  return len >= min;
}

// The optional account after the fixed fields: absent when fewer than four
// bytes follow; a length that runs past the datagram refuses it.
bool optional_account(qz_byte_reader& r, PttMessage::Bytes& b) {
  // Cleared first, so a reused Fields does not keep the account of an earlier message.
  b = PttMessage::Bytes();
  if (!r.has(4)) return true;
  b.data = r.blob32(b.len);
  return b.data != nullptr;
}

}  // namespace

// Writes the header fields that do not depend on the receiver, so a piece image can be headed once
// and sent to several peers. Together with updateHeadVar it covers bytes 4 to 47 exactly once;
// bytes 0 to 3 are left to buildOrd.
bool PttMessage::updateHeadFix(uint8_t* buf, uint32_t cap, uint32_t tsIdx, uint32_t protocolId, uint16_t bodyLen,
                               uint8_t resType) {
  if (!buf || cap < H) return false;
  qz::store_be32(buf + 4, protocolId);
  qz::store_be16(buf + 8, VERSION);
  buf[11] = resType;
  qz::store_be16(buf + 12, 0);
  qz::store_be32(buf + 32, tsIdx);
  qz::store_be16(buf + 44, 0);
  qz::store_be16(buf + 46, bodyLen);
  return true;
}

// Writes the fields that change with each receiver or send: connection, sequence, code, tag and
// try count. They sit between the fixed ones, which stay untouched.
bool PttMessage::updateHeadVar(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t msgSeq,
                               uint16_t code, uint32_t downTag, uint32_t playIdx, uint8_t tryTimes) {
  if (!buf || cap < H) return false;
  buf[10] = tryTimes;
  qz::store_be16(buf + 14, code);
  qz::store_be64(buf + 16, connectId);
  qz::store_be32(buf + 24, cc);
  qz::store_be32(buf + 28, playIdx);
  qz::store_be32(buf + 36, downTag);
  qz::store_be32(buf + 40, msgSeq);
  return true;
}

// Stores a fresh random value in bytes 0 to 3 and passes it with the other header bytes to
// randDatOrd; the body is not included. Both head updates must come before it, because they write
// plain values into the same range.
void PttMessage::buildOrd(uint8_t* buf, uint32_t len) {
  if (!buf || len < H) return;
  uint32_t R = P2PUtils::getProtolRand();
  qz::store_be32(buf, R);
  P2PUtils::randDatOrd(R, buf + 4, H - 4);
}

void PttMessage::cleanOrd(uint8_t* buf, uint32_t len) {
  P2PUtils::cleanHead(buf, len, H);
}

// The getters check neither pointer nor size. The caller must hold a full header, as parse_header
// ensures before using them.
uint32_t PttMessage::getProtocol(const uint8_t* d) { return qz::load_be32(d + 4); }
uint16_t PttMessage::getVer(const uint8_t* d) { return qz::load_be16(d + 8); }
uint8_t PttMessage::getTryTimes(const uint8_t* d) { return d[10]; }
uint8_t PttMessage::getResType(const uint8_t* d) { return d[11]; }
uint16_t PttMessage::getMsgCode(const uint8_t* d) { return qz::load_be16(d + 14); }
uint64_t PttMessage::getConnectId(const uint8_t* d) { return qz::load_be64(d + 16); }
uint32_t PttMessage::getCC(const uint8_t* d) { return qz::load_be32(d + 24); }
uint32_t PttMessage::getPlayIndex(const uint8_t* d) { return qz::load_be32(d + 28); }
uint32_t PttMessage::getTsIdx(const uint8_t* d) { return qz::load_be32(d + 32); }
uint32_t PttMessage::getDownTag(const uint8_t* d) { return qz::load_be32(d + 36); }
uint32_t PttMessage::getMessageSeq(const uint8_t* d) { return qz::load_be32(d + 40); }
uint16_t PttMessage::getMsgLength(const uint8_t* d) { return qz::load_be16(d + 46); }

// Accepts a header only with one of the two protocol ids and a body length that fits the datagram.
// Extra bytes after the body are allowed: 100 received bytes take any length up to 52. The
// subtraction cannot wrap because shorter input was refused at the top.
bool PttMessage::parse_header(const uint8_t* d, uint32_t len, Header& h) {
  if (!d || len < H) return false;
  h.protocol = getProtocol(d);
  if (h.protocol != SERVER_ID && h.protocol != CLIENT_ID) return false;
  h.ver = getVer(d);
  h.tryTimes = getTryTimes(d);
  h.resType = getResType(d);
  h.code = getMsgCode(d);
  h.connectId = getConnectId(d);
  h.cc = getCC(d);
  h.playIdx = getPlayIndex(d);
  h.tsIdx = getTsIdx(d);
  h.downTag = getDownTag(d);
  h.msgSeq = getMessageSeq(d);
  h.length = getMsgLength(d);
  return h.length <= len - H;
}

// ---- 0x6001 / 0x6003 ----
bool PttMessage::PttPieceRsp::updateHeader(uint8_t* buf, uint32_t cap, uint32_t totalLen, uint32_t pieceCount,
                                           uint32_t pieceSeq, uint32_t, uint32_t) {
  // The client's stamp at offset 56 is skipped here, since it belongs to the request being
  // answered; updateHeaderVar fills it per send. The last two parameters are ignored.
  if (!buf || cap < H + BODY_FIXED) return false;
  qz::store_be32(buf + 48, totalLen);
  qz::store_be32(buf + 52, pieceCount);
  qz::store_be32(buf + 60, pieceSeq);
  std::memset(buf + 64, 0, 8);
  return true;
}

// Has no capacity check, so the buffer must already reach byte 60.
void PttMessage::PttPieceRsp::updateHeaderVar(uint8_t* buf, uint32_t timeStamp) {
  if (buf) qz::store_be32(buf + 56, timeStamp);
}

bool PttMessage::PttPieceRsp::parse(const uint8_t* d, uint32_t len, Fields& f) {
  Header h;
  if (!open_body(d, len, H + BODY_FIXED, CODE_PIECE, CODE_PIECE_AGAIN, SERVER_ID, h)) return false;
  // open_body tests the received size, not this field. Without the check, a small length would
  // wrap the subtraction below into a huge content length. A full 1400-byte image has length 1352,
  // which leaves 1328 bytes of content.
  if (h.length < BODY_FIXED) return false;
  f.totalLen = qz::load_be32(d + 48);
  f.pieceCount = qz::load_be32(d + 52);
  f.clientTimeStamp = qz::load_be32(d + 56);
  f.pieceSeq = qz::load_be32(d + 60);
  f.resUUID = qz::load_be64(d + 64);
  f.psCRC32 = qz::load_be32(d + 68);
  f.content.data = d + 72;
  f.content.len = h.length - BODY_FIXED;  // fits: the header check held the body to the datagram
  return true;
}

// ---- 0x6002 ----
uint32_t PttMessage::PieceRetry::craft(uint8_t* buf, uint32_t cap, uint64_t, vs_stack<unsigned int>& pieces,
                                       uint16_t normlStop, uint16_t sendMs, uint16_t commPeers, uint8_t flag,
                                       bool accountFlag, const char* account, uint32_t accountLen) {
  // Twelve bytes stand before the list and six after it. Three pieces make 18 + 12 = 30 bytes, and
  // a 5-byte account adds 9 for 39. The sum is 64-bit so that a long list cannot wrap it.
  uint64_t n = pieces.unread();
  uint64_t body = 18 + 4 * n + (accountFlag ? 4ull + accountLen : 0);
  // The header's length field has 16 bits, hence the 0xFFFF limit. A refusal here leaves `pieces`
  // unread; past this point the list is consumed, even when 0 is returned at the end.
  if (!buf || body > 0xFFFF || cap < H || body > cap - H) return 0;
  qz_pkg_writer w(buf + H, static_cast<uint32_t>(body));
  w.put_u32(qz_get_time_stamp()).put_u8(flag).put_u8(0).put_u16(0).put_u32(static_cast<uint32_t>(n));
  unsigned int v;
  while (pieces.pop(v)) w.put_u32(v);
  pieces.reset(pieces.capacity());
  w.put_u16(normlStop).put_u16(sendMs).put_u16(commPeers);
  if (accountFlag) w << bytestream(4, accountLen, account);
  return w.ok() && w.length == body ? static_cast<uint32_t>(body) : 0;
}

// The minimum of 60 covers the header and the twelve bytes up to the list count, which must be
// present before the count can be used.
bool PttMessage::PieceRetry::parse(const uint8_t* d, uint32_t len, Fields& f) {
  Header h;
  if (!open_body(d, len, 60, CODE_RETRY, CODE_RETRY, CLIENT_ID, h)) return false;
  qz_byte_reader r(d, len);
  r.seek(48);
  f.timeStamp = r.u32();
  f.flag = r.u8();
  r.skip(3);
  f.total = r.u32();
  // The whole list and the three fields after it must be there.
  if (!r.has(4ull * f.total + 6)) return false;
  // The product is 64-bit here and in the check above: a count of 0x40000000 would give 0 in 32
  // bits and pass as an empty list.
  f.list = r.view(4ull * f.total);
  f.normlStop = r.u16();
  f.sendMs = r.u16();
  f.commPeers = r.u16();
  return optional_account(r, f.account) && r.ok();
}

// Decodes the list that parse left in the datagram, so that buffer must still be there. Returns
// the offset just past the list, where the three trailing fields start: 72 for three pieces.
uint32_t PttMessage::PieceRetry::getPieces(const Fields& f, vs_stack<unsigned int>& out) {
  for (uint32_t i = 0; f.list && i < f.total; ++i) out.push(qz::load_be32(f.list + 4ull * i));
  return 60 + 4 * f.total;
}

// ---- 0x6005 ----
uint32_t PttMessage::PieceRetryEx::craft(uint8_t* buf, uint32_t cap, uint16_t codedLen, uint8_t normlStop,
                                         uint8_t commPeers, uint16_t sendMs, uint8_t flag, bool accountFlag,
                                         const char* account, uint32_t accountLen) {
  // 100 coded bytes with a 6-byte account give 18 + 100 + 10 = 128.
  uint64_t body = 18ull + codedLen + (accountFlag ? 4ull + accountLen : 0);
  if (!buf || body > 0xFFFF || cap < H || body > cap - H) return 0;
  // This writer covers only the 18 fixed bytes. The coded list is not written here: the caller
  // puts its codedLen bytes at CODE_OFFSET.
  qz_pkg_writer w(buf + H, 18);
  w.put_u32(qz_get_time_stamp()).put_u16(codedLen).put_u8(normlStop).put_u8(commPeers).put_u16(sendMs);
  w.put_u8(flag).put_bytes(nullptr, 7);
  if (accountFlag) {
    // The account follows the coded bytes directly, so its place depends on codedLen and it needs
    // a writer of its own.
    qz_pkg_writer tail(buf + CODE_OFFSET + codedLen, 4 + accountLen);
    tail << bytestream(4, accountLen, account);
    if (!tail.ok()) return 0;
  }
  return w.ok() ? static_cast<uint32_t>(body) : 0;
}

bool PttMessage::PieceRetryEx::parse(const uint8_t* d, uint32_t len, Fields& f) {
  Header h;
  if (!open_body(d, len, CODE_OFFSET, CODE_RETRY_EX, CODE_RETRY_EX, CLIENT_ID, h)) return false;
  qz_byte_reader r(d, len);
  r.seek(48);
  f.timeStamp = r.u32();
  f.codedLen = r.u16();
  f.normlStop = r.u8();
  f.commPeers = r.u8();
  f.sendMs = r.u16();
  f.flag = r.u8();
  r.skip(7);
  f.coded = r.view(f.codedLen);
  // No view means the datagram ends before codedLen bytes, so the message is refused.
  if (!f.coded) return false;
  return optional_account(r, f.account) && r.ok();
}

// ---- 0x6004 ----
bool PttMessage::PieceSimpleFec::updateHeader(uint8_t* buf, uint32_t cap, uint16_t dataLen, uint16_t count,
                                              uint16_t seq, uint8_t groupSideX, uint8_t groupSideY,
                                              uint8_t groupTotal, uint8_t groupIdx, uint8_t lastGroupSideX,
                                              uint32_t startPieceSeq, uint8_t pieceNums, uint32_t pieceHeadV) {
  // 72 is the header plus 24 fixed bytes; the content begins right after. Note that lastGroupSideX
  // goes to byte 56, ahead of groupTotal and groupIdx, unlike the parameter order. parse relies on
  // the same layout.
  if (!buf || cap < 72) return false;
  qz::store_be16(buf + 48, dataLen);
  qz::store_be16(buf + 50, count);
  qz::store_be16(buf + 52, seq);
  buf[54] = groupSideX;
  buf[55] = groupSideY;
  buf[56] = lastGroupSideX;
  buf[57] = groupTotal;
  buf[58] = groupIdx;
  buf[59] = pieceNums;
  qz::store_be32(buf + 60, startPieceSeq);
  qz::store_be32(buf + 64, pieceHeadV);
  qz::store_be32(buf + 68, 0);
  return true;
}

bool PttMessage::PieceSimpleFec::parse(const uint8_t* d, uint32_t len, Fields& f) {
  Header h;
  if (!open_body(d, len, 72, CODE_FEC, CODE_FEC, SERVER_ID, h)) return false;
  f.dataLen = qz::load_be16(d + 48);
  // Checked before the content pointer is handed out: a dataLen of 1000 needs at least 1072
  // received bytes.
  if (72ull + f.dataLen > len) return false;
  f.count = qz::load_be16(d + 50);
  f.seq = qz::load_be16(d + 52);
  f.groupSideX = d[54];
  f.groupSideY = d[55];
  f.lastGroupSideX = d[56];
  f.groupTotal = d[57];
  f.groupIdx = d[58];
  f.pieceNums = d[59];
  f.startPieceSeq = qz::load_be32(d + 60);
  f.pieceHeadUintV = qz::load_be32(d + 64);
  f.content = d + 72;
  return true;
}

// ---- 0x6006 ----
uint32_t PttMessage::PieceSyncSubsAcive::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                               uint32_t msgSeq, uint32_t tsIdx, uint32_t downTag, uint32_t playIdx,
                                               uint32_t waitPs, uint32_t totalPs, uint8_t tryTimes, uint8_t rtt,
                                               uint8_t times, uint32_t timestamp, uint32_t taskIdx,
                                               uint8_t resType) {
  // 66 is the header plus the 18-byte body. Unlike the two retry writers, this one also fills the
  // header, so its result is the whole datagram size.
  if (!buf || cap < 66) return 0;
  // The head updates start at byte 4, so the first four bytes are zeroed here and hold no
  // leftovers until buildOrd sets them.
  qz::store_be32(buf, 0);
  updateHeadFix(buf, cap, tsIdx, SERVER_ID, 18, resType);
  updateHeadVar(buf, cap, connectId, cc, msgSeq, CODE_SUBS_ACTIVE, downTag, playIdx, tryTimes);
  qz::store_be32(buf + 48, waitPs);
  qz::store_be32(buf + 52, totalPs);
  buf[56] = rtt;
  buf[57] = times;
  qz::store_be32(buf + 58, timestamp);
  qz::store_be32(buf + 62, taskIdx);
  return 66;
}

bool PttMessage::PieceSyncSubsAcive::parse(const uint8_t* d, uint32_t len, Fields& f) {
  Header h;
  // Only the fields up to rtt are required. Later ones are read when the datagram reaches them and
  // are 0 otherwise: 60 bytes give `times` but neither timestamp nor taskIdx.
  if (!open_body(d, len, 57, CODE_SUBS_ACTIVE, CODE_SUBS_ACTIVE, SERVER_ID, h)) return false;
  f.waitPs = qz::load_be32(d + 48);
  f.totalPs = qz::load_be32(d + 52);
  f.rtt = d[56];
  f.times = len >= 58 ? d[57] : 0;
  f.timestamp = len >= 62 ? qz::load_be32(d + 58) : 0;
  f.taskIdx = len >= 66 ? qz::load_be32(d + 62) : 0;
  return true;
}

// ---- 0x6007 ----
uint32_t PttMessage::PieceSyncSubsAciveAck::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                  uint32_t msgSeq, uint32_t tsIdx, uint32_t downTag,
                                                  uint32_t playIdx, uint32_t result, uint32_t clientTag,
                                                  uint8_t tryTimes, uint8_t resType) {
  if (!buf || cap < 60) return 0;
  qz::store_be32(buf, 0);
  // The reply travels the other way from the message it answers, so it carries CLIENT_ID; parse
  // refuses it under the other id.
  updateHeadFix(buf, cap, tsIdx, CLIENT_ID, 12, resType);
  updateHeadVar(buf, cap, connectId, cc, msgSeq, CODE_SUBS_ACTIVE_ACK, downTag, playIdx, tryTimes);
  qz::store_be32(buf + 48, result);
  qz::store_be32(buf + 52, clientTag);
  // The stamp is taken from the local clock at crafting, not copied from the message being
  // answered.
  qz::store_be32(buf + 56, qz_get_time_stamp());
  return 60;
}

bool PttMessage::PieceSyncSubsAciveAck::parse(const uint8_t* d, uint32_t len, Fields& f) {
  Header h;
  // All three body fields are required here, with no shorter form accepted.
  if (!open_body(d, len, 60, CODE_SUBS_ACTIVE_ACK, CODE_SUBS_ACTIVE_ACK, CLIENT_ID, h)) return false;
  f.result = qz::load_be32(d + 48);
  f.clientTag = qz::load_be32(d + 52);
  f.timestamp = qz::load_be32(d + 56);
  return true;
}
