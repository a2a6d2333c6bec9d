// Steps shared by the peer-control message readers and builders.
#pragma once

#include "p2p/p2p_msg_header.h"
#include "p2p/wire_craft.h"

namespace p2p_msg_body {

using qz_wire::CraftWriter;

constexpr uint32_t H = CP2PMsgHeader::HEADER_LEN;

// Header check shared by every reader: a whole header of the expected type,
// a body length that fits, and at least `min` bytes. Leaves the reader at 52.
inline bool open_body(const uint8_t* d, uint32_t len, uint32_t min, uint32_t typeA, uint32_t typeB, qz_byte_reader& r) {
  CP2PMsgHeader::Header h;
  if (!CP2PMsgHeader::parse_header(d, len, h)) return false;
  if (h.msgType != typeA && h.msgType != typeB) return false;
  if (len < min) return false;
  return r.seek(H);
}

inline bool open_body(const uint8_t* d, uint32_t len, uint32_t min, uint32_t type, qz_byte_reader& r) {
  return open_body(d, len, min, type, type, r);
}

inline CP2PMsgHeader::Bytes take(qz_byte_reader& r, uint32_t n) {
  CP2PMsgHeader::Bytes b;
  b.data = r.view(n);
  b.len = b.data ? n : 0;
  return b;
}

inline CP2PMsgHeader::Bytes take_blob32(qz_byte_reader& r) {
  CP2PMsgHeader::Bytes b;
  b.data = r.blob32(b.len);
  return b;
}

inline CP2PMsgHeader::Bytes take_blob16(qz_byte_reader& r) {
  CP2PMsgHeader::Bytes b;
  b.data = r.blob16(b.len);
  return b;
}

// Starts a message: the writer over the exact total and the header.
inline void head(CraftWriter& w, uint32_t type, uint64_t connectId, uint32_t cc, uint32_t seq, uint64_t total,
          uint32_t playIdx, uint32_t timeStamp) {
  if (!w.ok()) return;
  CP2PMsgHeader::craft(w, type, connectId, cc, seq, static_cast<uint32_t>(total), playIdx, timeStamp);
}

}  // namespace p2p_msg_body
