// Resource notices and subscription messages of the peer-control protocol.
#include "p2p/p2p_msg_body.h"
#include "runtime/byte_order.h"

using qz_wire::CraftWriter;
using namespace p2p_msg_body;

// ---- 4030 ----
uint32_t CP2PMsgHeader::MsgHave::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                                       uint32_t resType, uint32_t tsIdx, const uint8_t* hash,
                                       const uint8_t* chanHash, uint32_t streamID, uint32_t playIdx) {
  // The 104 bytes are a 52-byte head plus 4 + 4 + 20 + 20 + 4 for the fields below. The same
  // figure goes to the writer and to head(), so a field added here must raise both.
  CraftWriter w(buf, cap, 104);
  head(w, TYPE, connectId, cc, seq, 104, playIdx, 0);
  w.put_u32(resType).put_u32(tsIdx);
  w.hash20(hash).hash20(chanHash).put_u32(streamID);
  return w.finish();
}

// Three lengths matter: 80 ends after the resource hash, 100 after the channel hash and 104 after
// streamID. A 102-byte message therefore yields chanHash but streamID 0, and one of 90 bytes
// yields neither. f is untouched when open_body() refuses the message.
bool CP2PMsgHeader::MsgHave::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 80, TYPE, r)) return false;
  f.resType = r.u32();
  f.tsIdx = r.u32();
  f.hash = take(r, 20);
  // Older senders stop after the resource hash.
  f.chanHash = len >= 100 ? take(r, 20) : Bytes();
  f.streamID = len >= 104 ? r.u32() : 0;
  return r.ok();
}

// ---- 4036 ----
uint32_t CP2PMsgHeader::HaveAck::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc, uint32_t seq,
                                       uint32_t tsIdx, const uint8_t* hash, uint32_t playIdx, uint32_t timeStamp) {
  // 76 is the 52-byte head plus tsIdx and the hash. Unlike MsgHave, this message carries the
  // caller's timeStamp in its head instead of 0.
  CraftWriter w(buf, cap, 76);
  head(w, TYPE, connectId, cc, seq, 76, playIdx, timeStamp);
  w.put_u32(tsIdx);
  w.hash20(hash);
  return w.finish();
}

// Both fields are mandatory, so the minimum equals the crafted size. The value craft() takes as
// tsIdx comes back as f.ts.
bool CP2PMsgHeader::HaveAck::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 76, TYPE, r)) return false;
  f.ts = r.u32();
  f.hash = take(r, 20);
  return r.ok();
}

// ---- 4034 / 4160 ----
uint32_t CP2PMsgHeader::MsgHaveContent::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                              uint32_t seq, uint32_t resType, uint32_t tsIdx, const uint8_t* hash,
                                              const uint8_t* content, uint32_t contentLen, const uint32_t* readyTs,
                                              uint32_t readyCount, uint32_t streamId, uint32_t srvtimestamp,
                                              uint32_t playIdx, uint8_t trans_ttl, uint64_t peer_connect_id) {
  // Refused before the writer exists, so buf stays untouched. A count of 0 may come with a null
  // readyTs.
  if (readyCount && !readyTs) return 0;
  // 105 is the size with an empty list and no content: 52 of head, 8 + 20 + 4 of fixed fields, 4
  // for the content length and 17 of trailing fields. Two entries and 10 content bytes give 123.
  // The sum is 64-bit because 4 * readyCount wraps in 32 bits: 0x40000000 entries would add 0.
  uint64_t total = 105ull + 4ull * readyCount + contentLen;
  CraftWriter w(buf, cap, total);
  // Only TYPE is written here, while parse() is also given TYPE_CONTENT.
  head(w, TYPE, connectId, cc, seq, total, playIdx, 0);
  w.put_u32(resType).put_u32(tsIdx);
  w.hash20(hash).put_u32(readyCount);
  // The w.ok() test ends the loop once the writer has failed, so a huge count does not run on for
  // nothing.
  for (uint32_t i = 0; i < readyCount && w.ok(); ++i) w.put_u32(readyTs[i]);
  w.blob32(content, contentLen);
  w.put_u32(streamId).put_u32(srvtimestamp).put_u8(trans_ttl).put_u64(peer_connect_id);
  return w.finish();
}

// Fields are stored as they are read, so a false return can leave f partly filled.
bool CP2PMsgHeader::MsgHaveContent::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // The minimum only covers an empty list and empty content. With 105 bytes and readyCount 2 the
  // list takes 8 of them and leaves 9 for a tail of 17, so the length has to be checked again on
  // the way.
  if (!open_body(d, len, 105, TYPE, TYPE_CONTENT, r)) return false;
  f.resType = r.u32();
  f.tsIdx = r.u32();
  f.hash = take(r, 20);
  f.readyCount = r.u32();
  // The list must be there: 4n may not run past the datagram.
  f.readyTs = r.has(4ull * f.readyCount) ? r.view(4ull * f.readyCount) : nullptr;
  if (!f.readyTs) return false;
  f.content = take_blob32(r);
  // The tail begins where the content ends, and that position comes from a length inside the
  // message. It must be known to be good before the tail is read.
  if (!r.ok()) return false;
  qz_wire::TailReader tail(r);
  f.streamId = tail.u32(0xFFFFFFFFu);
  f.srvtimestamp = tail.u32();
  f.trans_ttl = tail.u8();
  f.peer_connect_id = tail.u64();
  return r.ok();
}

// ---- 4035 / 4161 ----
uint32_t CP2PMsgHeader::HaveContentAck::craft(uint8_t* buf, uint32_t cap, uint32_t type, uint64_t connectId,
                                              uint32_t cc, uint32_t seq, uint32_t tsIdx, const uint8_t* hash,
                                              uint32_t playIdx, uint32_t timeStamp) {
  // The caller picks which of the two types to send; another value gives 0 with buf untouched. The
  // body is the same for both and laid out like HaveAck.
  if (type != TYPE && type != TYPE_CONTENT) return 0;
  CraftWriter w(buf, cap, 76);
  head(w, type, connectId, cc, seq, 76, playIdx, timeStamp);
  w.put_u32(tsIdx);
  w.hash20(hash);
  return w.finish();
}

bool CP2PMsgHeader::HaveContentAck::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // Nothing below stores which of the two types arrived, so a caller that needs to know must take
  // it from the header.
  if (!open_body(d, len, 76, TYPE, TYPE_CONTENT, r)) return false;
  f.ts = r.u32();
  f.hash = take(r, 20);
  return r.ok();
}

// ---- 4033 ----
uint32_t CP2PMsgHeader::MsgPDFSNotify::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                             uint32_t seq, uint32_t resType, uint32_t tsIdx, const uint8_t* hash,
                                             uint32_t DFSTsIdx, uint32_t DFSUsedMs, uint32_t playIdx, uint8_t rtt,
                                             uint8_t fromType, uint64_t child) {
  // The head, the two words and the hash end at 80, and the two DFS words at 88. The rtt and
  // fromType bytes and the 8-byte child bring the size to 98.
  CraftWriter w(buf, cap, 98);
  head(w, TYPE, connectId, cc, seq, 98, playIdx, 0);
  w.put_u32(resType).put_u32(tsIdx);
  w.hash20(hash).put_u32(DFSTsIdx).put_u32(DFSUsedMs).put_u8(rtt).put_u8(fromType).put_u64(child);
  return w.finish();
}

bool CP2PMsgHeader::MsgPDFSNotify::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // DFSUsedMs ends at 88: that is the least this reader can take.
  if (!open_body(d, len, 88, TYPE, r)) return false;
  f.resType = r.u32();
  f.tsIdx = r.u32();
  f.hash = take(r, 20);
  f.DFSTsIdx = r.u32();
  f.DFSUsedMs = r.u32();
  // The last three fields are optional and sit at fixed offsets, so each is read straight from d
  // under its own length test. A 95-byte message gives rtt and fromType but child 0, since child
  // needs bytes 90 to 97. The reader stays at 88, and r.ok() speaks only for the part before it.
  f.rtt = len >= 89 ? d[88] : 0;
  f.fromType = len >= 90 ? d[89] : 0;
  f.child = len >= 98 ? qz::load_be64(d + 90) : 0;
  return r.ok();
}

// ---- 4031 ----
uint32_t CP2PMsgHeader::MsgPDFSNotifyAck::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                uint32_t seq, uint32_t tsIdx, uint32_t result, uint32_t playIdx,
                                                uint32_t timeStamp) {
  // tsIdx goes before result here. CPsSyncSubsSureAck has the same 60 bytes with the two swapped,
  // so the length cannot tell the layouts apart.
  CraftWriter w(buf, cap, 60);
  head(w, TYPE, connectId, cc, seq, 60, playIdx, timeStamp);
  w.put_u32(tsIdx).put_u32(result);
  return w.finish();
}

bool CP2PMsgHeader::MsgPDFSNotifyAck::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 60, TYPE, r)) return false;
  f.tsIdx = r.u32();
  f.result = r.u32();
  return r.ok();
}

// ---- 4032 ----
uint32_t CP2PMsgHeader::MsgPieceList::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                            uint32_t seq, const uint8_t* hash, const uint32_t* indexes,
                                            const uint8_t* const* hashes, uint32_t count, uint32_t playIdx) {
  // An empty list may come with null arrays. Otherwise both are needed, as each entry takes one
  // index and one hash.
  if (count && (!indexes || !hashes)) return 0;
  // An entry is a 4-byte index and a 20-byte hash, so 3 entries make 148 bytes. In 32 bits the
  // product for 178956971 entries would wrap to 8, hence the 64-bit sum.
  uint64_t total = 76ull + 24ull * count;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, 0);
  w.hash20(hash).put_u32(count);
  for (uint32_t i = 0; i < count && w.ok(); ++i) {
    w.put_u32(indexes[i]);
    w.hash20(hashes[i]);
  }
  return w.finish();
}

bool CP2PMsgHeader::MsgPieceList::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 76, TYPE, r)) return false;
  f.hash = take(r, 20);
  f.count = r.u32();
  // The count is the sender's claim, so it is tested against the bytes left before view() takes
  // them. A 100-byte message claiming 2 entries needs 48 bytes but has 24, and is refused through
  // the null list. f.count still holds the claimed number then.
  f.list = r.has(24ull * f.count) ? r.view(24ull * f.count) : nullptr;
  return r.ok() && f.list;
}

// ---- 4037 ----
uint32_t CP2PMsgHeader::QueryBkList::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                           uint32_t seq, const uint8_t* chanHash, uint32_t playTs,
                                           const uint32_t* indexes, uint32_t count, uint32_t playIdx) {
  if (count && !indexes) return 0;
  // 80 is the 52-byte head, the 20-byte hash, playTs and the count; five indexes make 100.
  uint64_t total = 80ull + 4ull * count;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, 0);
  w.hash20(chanHash).put_u32(playTs).put_u32(count);
  for (uint32_t i = 0; i < count && w.ok(); ++i) w.put_u32(indexes[i]);
  return w.finish();
}

bool CP2PMsgHeader::QueryBkList::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 80, TYPE, r)) return false;
  f.chanHash = take(r, 20);
  f.playTs = r.u32();
  f.count = r.u32();
  // The entries stay raw big-endian words until parse_tsList() converts them, so the memory behind
  // f.list must still be there when that runs.
  f.list = r.has(4ull * f.count) ? r.view(4ull * f.count) : nullptr;
  return r.ok() && f.list;
}

// Writes at most capacity entries and returns how many: with 8 in the message and room for 5, the
// last 3 are dropped without a sign. A null list gives 0 whatever f.count says.
uint32_t CP2PMsgHeader::QueryBkList::parse_tsList(const Fields& f, uint32_t* out, uint32_t capacity) {
  uint32_t n = f.list ? (f.count < capacity ? f.count : capacity) : 0;
  for (uint32_t i = 0; i < n; ++i) out[i] = qz::load_be32(f.list + 4 * i);
  return n;
}

// ---- 4038 ----
uint32_t CP2PMsgHeader::QueryBkListRsp::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                              uint32_t seq, const uint8_t* chanHash, uint32_t playTs,
                                              const uint32_t* indexes, uint32_t count, uint32_t playIdx,
                                              uint8_t playState, uint32_t timeStamp) {
  if (count && !indexes) return 0;
  // One byte more than QueryBkList, because playState sits between the hash and playTs. It moves
  // playTs to offset 73, the count to 77 and the list to 81.
  uint64_t total = 81ull + 4ull * count;
  CraftWriter w(buf, cap, total);
  head(w, TYPE, connectId, cc, seq, total, playIdx, timeStamp);
  w.hash20(chanHash).put_u8(playState).put_u32(playTs).put_u32(count);
  for (uint32_t i = 0; i < count && w.ok(); ++i) w.put_u32(indexes[i]);
  return w.finish();
}

bool CP2PMsgHeader::QueryBkListRsp::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 81, TYPE, r)) return false;
  f.chanHash = take(r, 20);
  f.playState = r.u8();
  f.playTs = r.u32();
  f.count = r.u32();
  f.list = r.has(4ull * f.count) ? r.view(4ull * f.count) : nullptr;
  return r.ok() && f.list;
}

// ---- 4081 .. 4084 ----
uint32_t CP2PMsgHeader::CPsSyncSubsReq::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                              uint32_t seq, const uint8_t* chanHash, uint32_t tsIdx,
                                              uint32_t playIdx) {
  // The same 76 bytes as HaveAck, but here the hash comes before tsIdx.
  CraftWriter w(buf, cap, 76);
  head(w, TYPE, connectId, cc, seq, 76, playIdx, 0);
  w.hash20(chanHash).put_u32(tsIdx);
  return w.finish();
}

bool CP2PMsgHeader::CPsSyncSubsReq::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 76, TYPE, r)) return false;
  f.chanHash = take(r, 20);
  f.tsIdx = r.u32();
  return r.ok();
}

uint32_t CP2PMsgHeader::CPsSyncSubsReqAck::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                 uint32_t seq, uint32_t tsIdx, uint32_t playIdx, uint32_t result,
                                                 uint8_t rtt, uint8_t type, uint32_t timeStamp) {
  // The wire order is result, tsIdx, rtt, type, which is not the argument order. 52 + 4 + 4 + 1 +
  // 1 gives 62.
  CraftWriter w(buf, cap, 62);
  head(w, TYPE, connectId, cc, seq, 62, playIdx, timeStamp);
  w.put_u32(result).put_u32(tsIdx).put_u8(rtt).put_u8(type);
  return w.finish();
}

bool CP2PMsgHeader::CPsSyncSubsReqAck::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  // All four fields are mandatory; unlike MsgPDFSNotify, no shorter form is accepted.
  if (!open_body(d, len, 62, TYPE, r)) return false;
  f.result = r.u32();
  f.tsIdx = r.u32();
  f.rtt = r.u8();
  f.type = r.u8();
  return r.ok();
}

uint32_t CP2PMsgHeader::CPsSyncSubsSure::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                               uint32_t seq, uint32_t tsIdx, uint32_t downTag, uint32_t downMsgSeq,
                                               uint32_t playIdx, uint32_t result) {
  // Four words after the head make 68. Of the four subscription messages only CPsSyncSubsReqAck
  // puts a time stamp in its head; this one passes 0.
  CraftWriter w(buf, cap, 68);
  head(w, TYPE, connectId, cc, seq, 68, playIdx, 0);
  w.put_u32(result).put_u32(tsIdx).put_u32(downTag).put_u32(downMsgSeq);
  return w.finish();
}

bool CP2PMsgHeader::CPsSyncSubsSure::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 68, TYPE, r)) return false;
  f.result = r.u32();
  f.tsIdx = r.u32();
  f.downTag = r.u32();
  f.downMsgSeq = r.u32();
  return r.ok();
}

uint32_t CP2PMsgHeader::CPsSyncSubsSureAck::craft(uint8_t* buf, uint32_t cap, uint64_t connectId, uint32_t cc,
                                                  uint32_t seq, uint32_t tsIdx, uint32_t playIdx, uint32_t result) {
  // Takes no timeStamp and passes 0, although the other acknowledgements above hand one to head().
  CraftWriter w(buf, cap, 60);
  head(w, TYPE, connectId, cc, seq, 60, playIdx, 0);
  w.put_u32(result).put_u32(tsIdx);
  return w.finish();
}

bool CP2PMsgHeader::CPsSyncSubsSureAck::parse(const uint8_t* d, uint32_t len, Fields& f) {
  qz_byte_reader r(d, len);
  if (!open_body(d, len, 60, TYPE, r)) return false;
  // result must be read before tsIdx, as craft() writes them. Swapped reads would still succeed,
  // because both are plain 32-bit words.
  f.result = r.u32();
  f.tsIdx = r.u32();
  return r.ok();
}
