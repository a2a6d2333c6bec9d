/*
 * Builds and reads the tracker messages: a 36-byte big-endian header followed by a body whose
 * layout depends on the type. The message builders refuse bad arguments with 0, compute the full
 * size first, then write header and body through one CraftWriter and return what its finish gives.
 * The body parsers check header, type and minimum size in open_body, read forward with a
 * bounds-checked reader and report success as a bool. Byte blocks they return are views into the
 * datagram, so it must outlive them. After a false result the output fields may be partly filled.
 */
#include "p2p/tracker_msg_head.h"

#include <cstring>

#include "p2p/wire_craft.h"
#include "runtime/byte_order.h"
#include "runtime/byte_reader.h"
#include "runtime/log.h"

using qz_wire::CraftWriter;

namespace {

constexpr uint32_t H = CTrackerMsgHead::HEADER_LEN;

// Sizes are summed in 64 bits so that a large count cannot wrap. The total is narrowed only after
// the writer has accepted it; if it has not, no header is written.
void head(CraftWriter& w, uint32_t type, uint64_t connectId, uint32_t cc, uint32_t seq, uint64_t total) {
  if (!w.ok()) return;
  CTrackerMsgHead::craft(w, type, connectId, cc, seq, static_cast<uint32_t>(total));
}

// One entry is 8 + 16 + 4 + 2 = 30 bytes, the factor used in the size sums. The loop also stops
// when the writer fails, so a large count does not keep it running.
void entries30(CraftWriter& w, uint32_t count, const CTrackerMsgHead::ServerEntry* e) {
  for (uint32_t i = 0; i < count && w.ok(); ++i) {
    w.put_u64(e[i].groupId);
    w.put_bytes(e[i].groupBytes, 16);
    w.put_u32(e[i].groupValue).put_u16(e[i].groupFigure);
  }
}

// The minimum is the size of the whole datagram, header included. On success the reader stands at
// the first body byte; it must have been made over the same data and length.
bool open_body(const uint8_t* d, uint32_t len, uint32_t min, uint32_t type, qz_byte_reader& r) {
  CTrackerMsgHead::Header h;
  if (!CTrackerMsgHead::parse_header(d, len, h) || h.msgType != type || len < min) return false;
  return r.seek(H);
}

// When the bytes are not all there the length is set to 0, so it never promises data that is
// missing.
CTrackerMsgHead::Bytes take(qz_byte_reader& r, uint32_t n) {
  CTrackerMsgHead::Bytes b;
  b.data = r.view(n);
  b.len = b.data ? n : 0;
  return b;
}

CTrackerMsgHead::Bytes take_blob32(qz_byte_reader& r) {
  CTrackerMsgHead::Bytes b;
  b.data = r.blob32(b.len);
  return b;
}

// Makes no check of its own; the caller has to test the reader before using the result.
qz_sock_addr read_addr6(qz_byte_reader& r) {
  qz_sock_addr a;
  a.family = 2;
  a.ip = r.u32();
  a.port = r.u16();
  return a;
}

// The announce reply up to and including the external address.
bool parse_announce(const uint8_t* d, uint32_t len, uint32_t min, const char* who, uint32_t& peernums,
                    uint32_t& seedernums, std::vector<CTrackerMsgHead::AddrChunk>& chunks, uint32_t& extIp,
                    uint16_t& extPort, qz_byte_reader& r) {
  // The minimum counts the header, two 4-byte numbers and the 6-byte external address; groups come
  // on top of it.
  if (!open_body(d, len, min, 1004, r)) return false;
  peernums = r.u32();
  seedernums = r.u32();
  // A valid end is at least 44, so 0 can serve as the error value. The groups are read with a
  // separate reader, which is why this one has to be moved to their end.
  uint32_t end = CTrackerMsgHead::CAnnounceResponse::parse_ipgroups(d, len, peernums, chunks, who);
  if (end == 0 || !r.seek(end) || !r.has(6)) return false;
  extIp = r.u32();
  extPort = r.u16();
  return r.ok();
}

}  // namespace

uint32_t CTrackerMsgHead::craft(qz_pkg_writer& w, uint32_t type, uint64_t connectId, uint32_t cc, uint32_t seq,
                                uint32_t total) {
  uint32_t R = P2PUtils::getProtolRand();
  // The writer may already hold data, so the header's place is taken from here and not from the
  // start of the buffer.
  uint32_t start = w.length;
  w.put_u32(R).put_u32(PROTOCOL_ID).put_u32(PROTOCOL_VER).put_u32(type).put_u64(connectId);
  // The header carries the body size alone: a 42-byte message states 6. A total below the header
  // size gives 0 instead of wrapping.
  w.put_u32(cc).put_u32(seq).put_u32(total >= H ? total - H : 0);
  // The first word, R, stays as written; the other 32 header bytes go through randDatOrd together
  // with it. This is skipped if a write failed, as the header is then not whole.
  if (w.ok() && w.length - start == H) P2PUtils::randDatOrd(R, w.buffer + start + 4, H - 4);
  return w.length;
}

void CTrackerMsgHead::cleanOrd(uint8_t* data, uint32_t len) {
  P2PUtils::cleanHead(data, len, H);
}

// The offsets follow the write order in craft: R at 0, protocol id at 4, version at 8, type at 12,
// connect id at 16, cc at 24, seq at 28, body size at 32. None of these readers checks a length,
// so 36 bytes must be present.
uint32_t CTrackerMsgHead::parse_protoVer(const uint8_t* d) { return qz::load_be32(d + 8); }
uint32_t CTrackerMsgHead::parse_msgType(const uint8_t* d) { return qz::load_be32(d + 12); }
uint64_t CTrackerMsgHead::parse_connectid(const uint8_t* d) { return qz::load_be64(d + 16); }
uint32_t CTrackerMsgHead::parse_cc(const uint8_t* d) { return qz::load_be32(d + 24); }
uint32_t CTrackerMsgHead::parse_seq(const uint8_t* d) { return qz::load_be32(d + 28); }
uint32_t CTrackerMsgHead::parse_length(const uint8_t* d) { return qz::load_be32(d + 32); }

bool CTrackerMsgHead::parse_header(const uint8_t* d, uint32_t len, Header& h) {
  if (!d || len < H || qz::load_be32(d + 4) != PROTOCOL_ID) return false;
  h.protoVer = parse_protoVer(d);
  h.msgType = parse_msgType(d);
  h.connectid = parse_connectid(d);
  h.cc = parse_cc(d);
  h.seq = parse_seq(d);
  h.length = parse_length(d);
  // The stated body may be shorter than what arrived but not longer: with 50 bytes received, 14
  // passes and 15 fails. The subtraction cannot wrap because shorter input was refused above.
  return h.length <= len - H;
}

// ---- 1001 ----
uint32_t CTrackerMsgHead::CProtoTrackerMsgConnect::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                         uint32_t seq, const char* attrText, uint16_t connectKind,
                                                         uint32_t entryCount, const ServerEntry* entries,
                                                         uint8_t connectFlag, const char* buildInfo,
                                                         uint32_t buildInfoLen) {
  if (!qz_wire::build_info_fits(buildInfo, buildInfoLen) || (entryCount && !entries)) return 0;
  const char* attr = attrText ? attrText : "";
  // The terminator is counted and sent, so a null or empty text travels as one NUL byte with
  // length 1.
  uint64_t attrLen = std::strlen(attr) + 1;
  // A text of 2 characters, build info of 10 bytes and 2 entries give 51 + 3 + 14 + 60 = 128. Any
  // change to the fields written below has to be matched here.
  uint64_t total = 51 + attrLen + (buildInfoLen + 4) + 30ull * entryCount;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total);
  w.blob32(attr, static_cast<uint32_t>(attrLen));
  qz_wire::write_build_info(w, buildInfo, buildInfoLen);
  w.put_u8(connectFlag).put_u16(connectKind).put_u32(entryCount);
  entries30(w, entryCount, entries);
  return w.finish();
}

uint32_t CTrackerMsgHead::CProtoTrackerMsgVodConnect::craft(uint8_t* buf, uint32_t cap, uint64_t connectId,
                                                            uint32_t cc, uint32_t seq, const char* attrText,
                                                            uint8_t connectFlag, const char* buildInfo,
                                                            uint32_t buildInfoLen) {
  if (!qz_wire::build_info_fits(buildInfo, buildInfoLen)) return 0;
  const char* attr = attrText ? attrText : "";
  uint64_t attrLen = std::strlen(attr) + 1;
  // The fixed part is 6 bytes smaller than in the connect message above, which also has the 2-byte
  // kind and the 4-byte entry count.
  uint64_t total = 45 + attrLen + (buildInfoLen + 4);
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total);
  w.blob32(attr, static_cast<uint32_t>(attrLen));
  qz_wire::write_build_info(w, buildInfo, buildInfoLen);
  w.put_u8(connectFlag);
  return w.finish();
}

// ---- 1003 ----
uint32_t CTrackerMsgHead::CMsgAnnounce::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                              uint32_t seq, const uint8_t* chanHash, const uint8_t* clientId,
                                              uint32_t announceKind, uint32_t chanMode, uint32_t peersWanted,
                                              uint8_t reserved, const uint32_t stats[4], const qz_sock_addr* addrs,
                                              uint32_t addrCount, uint32_t skip, uint16_t entryKind,
                                              uint32_t entryCount, const ServerEntry* entries) {
  // The first skip addresses are left out: 5 addresses with skip 2 send 3, starting at index 2. A
  // skip at or beyond the count sends none, and then a null address list is allowed.
  uint32_t a = addrCount > skip ? addrCount - skip : 0;
  if ((a && !addrs) || (entryCount && !entries)) return 0;
  // The fixed 115 bytes are header 36, mode 4, two hashes 40, three numbers 12, one byte, four
  // statistics 16, and the entry kind and count 6.
  uint64_t total = 115 + 6ull * a + 30ull * entryCount;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total);
  w.put_u32(chanMode);
  w.hash20(chanHash).hash20(clientId);
  w.put_u32(announceKind).put_u32(peersWanted).put_u32(a);
  for (uint32_t i = 0; i < a && w.ok(); ++i) w.addr6(addrs[skip + i]);
  w.put_u8(reserved);
  // Without statistics four zeros are sent, so the fields after them stay in place.
  for (int i = 0; i < 4; ++i) w.put_u32(stats ? stats[i] : 0);
  w.put_u16(entryKind).put_u32(entryCount);
  entries30(w, entryCount, entries);
  return w.finish();
}

uint32_t CTrackerMsgHead::CMsgVodAnnounce::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                 uint32_t seq, uint8_t peersWanted, const qz_sock_addr* addrs,
                                                 const VodResEntry* res, uint32_t addrCount, uint32_t resCount,
                                                 uint8_t shareFlag, uint32_t lockedCount, const uint64_t* lockedIds,
                                                 uint32_t entryCount, const ServerEntry* entries) {
  // These counts each travel in one byte, so a larger address or entry count would be cut and no
  // longer match the items that follow.
  if (resCount > MAX_RES || lockedCount > MAX_LOCKED || addrCount > 255 || entryCount > 255) return 0;
  if ((addrCount && !addrs) || (resCount && !res) || (lockedCount && !lockedIds) || (entryCount && !entries))
    return 0;
  // The fixed 43 bytes are the header and seven single bytes. A resource takes 20 + 1 + 1 + 2 + 2
  // = 26.
  uint64_t total = 43 + 6ull * addrCount + 26ull * resCount + 8ull * lockedCount + 30ull * entryCount;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total);
  w.put_u8(255).put_u8(peersWanted).put_u8(static_cast<uint8_t>(addrCount));
  for (uint32_t i = 0; i < addrCount && w.ok(); ++i) w.addr6(addrs[i]);
  w.put_u8(static_cast<uint8_t>(resCount));
  for (uint32_t i = 0; i < resCount && w.ok(); ++i) {
    w.hash20(res[i].hash);
    w.put_u8(res[i].flag).put_u8(res[i].playing).put_u16(res[i].figure1).put_u16(res[i].figure2);
  }
  w.put_u8(shareFlag).put_u8(static_cast<uint8_t>(lockedCount));
  for (uint32_t i = 0; i < lockedCount && w.ok(); ++i) w.put_u64(lockedIds[i]);
  w.put_u8(static_cast<uint8_t>(entryCount));
  entries30(w, entryCount, entries);
  return w.finish();
}

// ---- 1005 ----
uint32_t CTrackerMsgHead::CMsgExchangeSDPFromA::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                      uint32_t seq, uint64_t peerConnectId,
                                                      const qz_sock_addr* addrs, uint32_t addrCount,
                                                      uint32_t rangeCC, const char* account,
                                                      const uint8_t* chanHash, uint32_t playIdx) {
  if (addrCount && !addrs) return 0;
  const char* acc = account ? account : "";
  uint64_t accLen = std::strlen(acc);
  // The 81 already includes the account's NUL, so only its visible length is added: 2 addresses
  // and the account abc give 81 + 12 + 3 = 96.
  uint64_t total = 81 + 6ull * addrCount + accLen;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total);
  w.put_u64(peerConnectId).put_u32(addrCount);
  for (uint32_t i = 0; i < addrCount && w.ok(); ++i) w.addr6(addrs[i]);
  w.put_u32(rangeCC);
  w.blob32(acc, static_cast<uint32_t>(accLen + 1));  // the NUL travels too
  w.hash20(chanHash).put_u32(playIdx);
  return w.finish();
}

// ---- 1007, 1009, 1012 ----
uint32_t CTrackerMsgHead::CMsgChangeIP::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                              uint32_t seq, const qz_sock_addr& addr) {
  // The header plus one 6-byte address.
  CraftWriter w(buf, cap, 42);
  head(w, TYPE, connectId, cc, seq, 42);
  w.addr6(addr);
  return w.finish();
}

uint32_t CTrackerMsgHead::CMsgLogout::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                            uint32_t seq) {
  // Header only, so the body size it states is 0.
  CraftWriter w(buf, cap, H);
  head(w, TYPE, connectId, cc, seq, H);
  return w.finish();
}

uint32_t CTrackerMsgHead::CAddrNotifyResponse::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                     uint32_t seq) {
  CraftWriter w(buf, cap, H);
  head(w, TYPE, connectId, cc, seq, H);
  return w.finish();
}

// ---- 1013 ----
uint32_t CTrackerMsgHead::CMsgResReport::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                               uint32_t seq, uint64_t cacheRoom, uint64_t available,
                                               uint32_t resCount, const ResReportEntry* res, uint64_t totalSize) {
  if (resCount > MAX_RES || (resCount && !res)) return 0;
  // The fixed 61 bytes are header 36, two 8-byte values, the count byte and the closing 8-byte
  // total size. Each entry is 20 + 1 + 8 + 4 + 4 + 8 + 8 = 53.
  uint64_t total = 61 + 53ull * resCount;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total);
  w.put_u64(cacheRoom).put_u64(available).put_u8(static_cast<uint8_t>(resCount));
  for (uint32_t i = 0; i < resCount && w.ok(); ++i) {
    w.hash20(res[i].hash);
    w.put_u8(res[i].state).put_u64(res[i].v1).put_u32(res[i].v2).put_u32(res[i].v3).put_u64(res[i].v4);
    w.put_u64(res[i].v5);
  }
  w.put_u64(totalSize);
  return w.finish();
}

// ---- 1015 ----
uint32_t CTrackerMsgHead::CRequestCatchUpInfoToPlay::craft(uint8_t* buf, uint32_t cap, uint64_t connectId,
                                                           uint32_t cc, uint32_t seq, const uint8_t* chanHash,
                                                           uint32_t textLen, const char* text, uint64_t start,
                                                           uint64_t duration, uint32_t taskValue) {
  if (textLen && !text) return 0;
  // The fixed 80 bytes are header 36, hash 20, text length 4, two 8-byte times and the 4-byte task
  // value.
  uint64_t total = 80ull + textLen;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total);
  w.hash20(chanHash).blob32(text, textLen);
  w.put_u64(start).put_u64(duration).put_u32(taskValue);
  return w.finish();
}

// ---- 1017 ----
uint32_t CTrackerMsgHead::CRequestInfoToPlay::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                    uint32_t seq, const uint8_t* itemHash, uint64_t fileSize,
                                                    const uint16_t lens[TEXTS], const char* const texts[TEXTS],
                                                    uint32_t taskValue) {
  // Header 36, hash 20, size 8 and task value 4 make 68; the other 16 are the 2-byte length fields
  // of the texts. This number therefore depends on TEXTS and must change with it.
  uint64_t total = 84;
  for (uint32_t i = 0; i < TEXTS; ++i) {
    // A null text is accepted when its length is 0; its length field is still written, because the
    // texts are told apart by position alone.
    if (lens[i] && !texts[i]) return 0;
    total += lens[i];
  }
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total);
  w.hash20(itemHash).put_u64(fileSize);
  for (uint32_t i = 0; i < TEXTS; ++i) w.blob16(texts[i], lens[i]);
  w.put_u32(taskValue);
  return w.finish();
}

// ---- 1002 ----
bool CTrackerMsgHead::CMsgConnectResponse::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // Both length fields must be there, and both fields whole.
  if (!open_body(d, len, 50, TYPE, r)) return false;
  f.extIp = r.u32();
  f.extPort = r.u16();
  f.pubkey = take_blob32(r);
  f.token2 = take_blob32(r);
  return r.ok();
}

// ---- 1004 ----
uint32_t CTrackerMsgHead::CAnnounceResponse::parse_ipgroups(const uint8_t* d, uint32_t len, uint32_t groupCount,
                                                            std::vector<AddrChunk>& chunks, const char* who) {
  // Without groups the list ends where it would begin: after the header and the two 4-byte counts.
  if (groupCount == 0) return 44;
  qz_byte_reader r(d, len);
  if (!r.seek(44)) return 0;
  for (uint32_t g = 0; g < groupCount; ++g) {
    // A group head is an 8-byte id, a kind byte and a 4-byte address count. This test also ends
    // the loop early when the group count claims more than the datagram holds.
    if (!r.has(13)) {
      QZ_LOG_LEVEL_ERR(1, "%s,error ipnums(%d) in comm-peer!(%d),curOffset:%d", who, -1, g, (int)r.pos());
      return 0;
    }
    uint64_t id = r.u64();
    uint8_t kind = r.u8();
    uint32_t n = r.u32();
    // The addresses and the external address after the last group must fit.
    if (!r.has(6ull * n + 6)) {
      QZ_LOG_LEVEL_ERR(1, "%s,error ipnums(%d) in comm-peer!(%d),curOffset:%d", who, (int)n, g, (int)r.pos());
      return 0;
    }
    // The limit depends on the kind: at most 100 addresses for a non-zero kind, at most 5 for kind
    // 0. One group over its limit fails the whole reply.
    if (kind != 0 && n > 100) {
      QZ_LOG_LEVEL_ERR(1, "%s,error ipnums(%d) in non-comm-peer!(%d)", who, (int)n, g);
      return 0;
    }
    if (kind == 0 && n > 5) {
      QZ_LOG_LEVEL_ERR(1, "%s,error ipnums(%d) in comm-peer!(%d)", who, (int)n, g);
      return 0;
    }
    // Addresses are split into chunks of 5 that repeat the group's id and kind: 12 become chunks
    // of 5, 5 and 2. A group with no addresses leaves no chunk.
    for (uint32_t i = 0; i < n; i += 5) {
      AddrChunk c;
      // Unused address slots in a short chunk stay zero.
      std::memset(&c, 0, sizeof c);
      c.groupId = id;
      c.peerKind = kind;
      c.count = n - i < 5 ? n - i : 5;
      for (uint32_t k = 0; k < c.count; ++k) c.addrs[k] = read_addr6(r);
      chunks.push_back(c);
    }
  }
  return r.ok() ? static_cast<uint32_t>(r.pos()) : 0;
}

bool CTrackerMsgHead::CAnnounceResponse::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // parse_ipgroups only appends, so a reused Fields would otherwise keep the chunks of an earlier
  // reply.
  f.chunks.clear();
  return parse_announce(d, len, 50, "AnnounceResp", f.peernums, f.seedernums, f.chunks, f.extIp, f.extPort, r);
}

bool CTrackerMsgHead::CVodAnnounceResponse::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  f.chunks.clear();
  // 78 is the 50 of a reply without groups plus a 20-byte id and an 8-byte time. Groups use up
  // this room too: one with 3 addresses takes 31 bytes, so an 85-byte reply passes the minimum
  // with only 4 bytes left for the tail. Hence the separate tail checks below.
  if (!parse_announce(d, len, 78, "VodAnnounceResp", f.peernums, f.seedernums, f.chunks, f.extIp, f.extPort, r))
    return false;
  qz_wire::TailReader tail(r);
  f.chanId = Bytes();
  if (tail.whole(20)) f.chanId = take(r, 20);
  if (tail.whole(8)) {
    f.serverTime = r.u64();
  } else {
    QZ_LOG_LEVEL_ERR(1, "VodAnnounceResp, parse server time wrong len, offset:%u,%u", (unsigned)r.pos(), len);
    // A missing time is logged but does not in itself fail the parse; the addresses read so far
    // remain usable.
    f.serverTime = 0;
  }
  return r.ok();
}

// ---- 1006 ----
bool CTrackerMsgHead::CMsgExchangeSDPToB::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // 80 is the size with no addresses and an empty account, the 20-byte hash and the 4-byte play
  // index included.
  if (!open_body(d, len, 80, TYPE, r)) return false;
  f.remoteConnectId = r.u64();
  f.count = r.u32();
  // The addresses go into an array inside Fields, so the count must be checked before the loop.
  if (f.count > MAX_ADDRS) return false;
  for (uint32_t i = 0; i < f.count; ++i) f.addrs[i] = read_addr6(r);
  f.rangeCC = r.u32();
  f.account = take_blob32(r);
  // Everything up to the account is required. The hash and the play index after it are read
  // through the tail reader, after this check.
  if (!r.ok()) return false;
  qz_wire::TailReader tail(r);
  f.chan = Bytes();
  if (tail.whole(20)) f.chan = take(r, 20);
  f.playIdx = tail.u32();
  return r.ok();
}

// ---- 1008 ----
bool CTrackerMsgHead::CMsgChangeIPRsp::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 42, TYPE, r)) return false;
  uint32_t ip = r.u32();
  uint16_t port = r.u16();
  // ProcResponse_ChangeIP takes this packed value apart again with shifts of 32 and 16, so both
  // sides must agree on the layout.
  f.address = qz_wire::pack_ip_port(ip, port);
  return r.ok();
}

// ---- 1014 ----
bool CTrackerMsgHead::CMsgResReportResponse::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 37, TYPE, r)) return false;
  f.channums = r.u8();
  // The ids stay in the datagram as one block of 20 bytes each: 3 channels need 60 bytes after the
  // count byte.
  f.ids = r.view(20ull * f.channums);
  return r.ok();
}
