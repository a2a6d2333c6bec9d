// Segment request messages of the peer-control protocol.
#include "p2p/p2p_msg_body.h"

using qz_wire::CraftWriter;
using namespace p2p_msg_body;

// ---- 4041 ----
uint32_t CP2PMsgHeader::MsgRequest::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                                          uint8_t flag, uint8_t resType, const uint8_t* hash, uint32_t tsIdx,
                                          uint32_t wantFinishMs, uint32_t downTag, uint32_t preFinishTs,
                                          uint32_t devoteTsNums, uint32_t commPeerNums, uint16_t fecVer,
                                          uint16_t netLost, uint32_t playIdx, const uint8_t* text1,
                                          uint32_t text1Len, const uint8_t* text2, uint32_t text2Len) {
  // 120 is the size with both texts empty, including their two 4-byte lengths; texts of 6 and 10
  // bytes give 136. Starting the sum with a 64-bit constant keeps both additions 64-bit, so two
  // large lengths cannot wrap.
  uint64_t total = 120ull + text1Len + text2Len;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, 0);
  // The 2 written after the two zero bytes is what parse() returns as format. resType is one byte
  // as an argument but takes four on the wire.
  w.put_u8(flag).put_u16(0).put_u8(2).put_u32(resType);
  // The closing zero word has no argument behind it, yet it must stay: parse() skips four bytes
  // there, and wantFinishMs follows at offset 92.
  w.hash20(hash).put_u32(tsIdx).put_u16(fecVer).put_u16(netLost).put_u32(0);
  w.put_u32(wantFinishMs).put_u32(downTag).put_u32(preFinishTs).put_u32(devoteTsNums).put_u32(commPeerNums);
  w.blob32(text1, text1Len).blob32(text2, text2Len);
  return w.finish();
}

bool CP2PMsgHeader::MsgRequest::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 120, TYPE, r)) return false;
  f.flag = r.u8();
  // These two bytes and the four skipped after netLost are the ones craft() fills with zeros.
  // Their content is not checked.
  r.skip(2);
  f.format = r.u8();
  f.resType = r.u32();
  f.hash = take(r, 20);
  f.tsIdx = r.u32();
  f.fecVer = r.u16();
  f.netLost = r.u16();
  r.skip(4);
  f.wantFinishMs = r.u32();
  f.downTag = r.u32();
  f.preFinishTs = r.u32();
  f.devoteTsNums = r.u32();
  f.commPeerNums = r.u32();
  // The 120-byte minimum says nothing about the text lengths, so a length running past the end can
  // only show up in the final r.ok(). text2 starts where text1 ends, so the order matters.
  f.text1 = take_blob32(r);
  f.text2 = take_blob32(r);
  return r.ok();
}

// ---- 4045 ----
uint32_t CP2PMsgHeader::MsgRequestEx::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                            uint32_t seq, uint32_t resType, const uint8_t* hash, uint32_t tsIdx,
                                            uint32_t downTag, uint32_t taskMs, uint32_t sendMs, uint16_t maxPs,
                                            uint8_t sefoStart, uint8_t sefoEnd, uint8_t tryIdx, uint32_t playIdx) {
  // 52 of head, 8 for the zero word and resType, 20 of hash, 16 for four words, 2 for maxPs and 3
  // single bytes make 101.
  CraftWriter w(buf, cap, 101);
  head(w, TYPE, connectId, cc, seq, 101, playIdx, 0);
  w.put_u32(0).put_u32(resType);
  w.hash20(hash).put_u32(tsIdx).put_u32(downTag).put_u32(taskMs).put_u32(sendMs);
  w.put_u16(maxPs).put_u8(sefoStart).put_u8(sefoEnd).put_u8(tryIdx);
  return w.finish();
}

bool CP2PMsgHeader::MsgRequestEx::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // One less than craft() writes, because tryIdx at offset 100 is optional.
  if (!open_body(d, len, 100, TYPE, r)) return false;
  r.skip(4);
  f.resType = r.u32();
  f.hash = take(r, 20);
  f.tsIdx = r.u32();
  f.downTag = r.u32();
  f.taskMs = r.u32();
  f.sendMs = r.u32();
  f.maxPs = r.u16();
  f.sefoStart = r.u8();
  f.sefoEnd = r.u8();
  f.tryIdx = r.has(1) ? r.u8() : 0;  // older senders stop at 100 bytes
  return r.ok();
}

// ---- 4044 ----
uint32_t CP2PMsgHeader::RequestAck::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                                          uint32_t tsIdx, uint32_t downTag, uint32_t ErrorCode, const uint8_t* hash,
                                          uint32_t playIdx, uint32_t timeStamp) {
  // 52 + 12 + 20 gives 84. The hash comes last here, whereas the two requests carry it ahead of
  // tsIdx and downTag.
  CraftWriter w(buf, cap, 84);
  head(w, TYPE, connectId, cc, seq, 84, playIdx, timeStamp);
  w.put_u32(tsIdx).put_u32(downTag).put_u32(ErrorCode);
  w.hash20(hash);
  return w.finish();
}

bool CP2PMsgHeader::RequestAck::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 84, TYPE, r)) return false;
  // This is the tsIdx that craft() was given, stored under the name ts as in HaveAck.
  f.ts = r.u32();
  f.downTag = r.u32();
  f.ErrorCode = r.u32();
  f.hash = take(r, 20);
  return r.ok();
}

// ---- 4043 ----
uint32_t CP2PMsgHeader::MsgCancel::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                                         uint32_t tsIdx, uint32_t downTag, uint32_t result, uint32_t validRt,
                                         uint32_t playIdx) {
  // Four words after the head make 68, the same size as CPsSyncSubsSure, so only the message type
  // separates the two.
  CraftWriter w(buf, cap, 68);
  head(w, TYPE, connectId, cc, seq, 68, playIdx, 0);
  w.put_u32(tsIdx).put_u32(downTag).put_u32(result).put_u32(validRt);
  return w.finish();
}

bool CP2PMsgHeader::MsgCancel::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 68, TYPE, r)) return false;
  // The reads must follow craft()'s order; a swap would go unnoticed, since the fields are all
  // 32-bit words.
  f.tsIdx = r.u32();
  f.downTag = r.u32();
  f.result = r.u32();
  f.validRt = r.u32();
  return r.ok();
}
