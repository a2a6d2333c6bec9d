// An encoder of the VOD tracker requests written from the protocol's layout
// tables, apart from the engine's codec, so the datagrams the tracker sends
// can be compared byte for byte: the 36-byte header (word, protocol id,
// version, type, connect id, cc, sequence, body length), big-endian fields.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qztest {

struct VodWireHeader {
  uint32_t type;
  uint64_t cid;
  uint32_t cc;
  uint32_t seq;
};

class VodWire {
 public:
  VodWire& u8(uint32_t v);
  VodWire& u16(uint32_t v);
  VodWire& u32(uint32_t v);
  VodWire& u64(uint64_t v);
  VodWire& raw(const std::string& bytes);
  VodWire& raw(const uint8_t* p, size_t n);
  VodWire& addr(uint32_t ip, uint16_t port) { return u32(ip).u16(port); }
  // The header before the body, with the body's length; masked with `word` (bytes 4..35).
  std::vector<uint8_t> datagram(const VodWireHeader& h, uint32_t word) const;
  const std::vector<uint8_t>& body() const { return body_; }

 private:
  std::vector<uint8_t> body_;
};

// The build-information blob of 1001: word W, then the text masked with it.
std::string vod_build_info_blob(const char* info, uint32_t len, uint32_t word);

}  // namespace qztest
