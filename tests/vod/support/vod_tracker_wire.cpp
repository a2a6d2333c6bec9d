/*
 * Collects big-endian fields in a body, then puts a masked header in front of it. The body itself
 * stays unmasked, and its length is taken when datagram is called, so all fields must be added
 * before.
 */
#include "tests/vod/support/vod_tracker_wire.h"

namespace qztest {

namespace {

constexpr uint32_t kProtocol = 0x599D7A25;
constexpr uint32_t kVersion = 0x00010003;
constexpr size_t kHeader = 36;

void put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  // Highest byte first: 0x0102 in 2 bytes gives 01 02. Bits above the field's width are dropped.
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

VodWire& VodWire::u8(uint32_t v) {
  put(body_, v, 1);
  return *this;
}
VodWire& VodWire::u16(uint32_t v) {
  put(body_, v, 2);
  return *this;
}
VodWire& VodWire::u32(uint32_t v) {
  put(body_, v, 4);
  return *this;
}
VodWire& VodWire::u64(uint64_t v) {
  put(body_, v, 8);
  return *this;
}
VodWire& VodWire::raw(const std::string& bytes) {
  return raw(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}
VodWire& VodWire::raw(const uint8_t* p, size_t n) {
  body_.insert(body_.end(), p, p + n);
  return *this;
}

std::vector<uint8_t> VodWire::datagram(const VodWireHeader& h, uint32_t word) const {
  std::vector<uint8_t> out;
  put(out, word, 4);
  put(out, kProtocol, 4);
  put(out, kVersion, 4);
  put(out, h.type, 4);
  put(out, h.cid, 8);
  put(out, h.cc, 4);
  put(out, h.seq, 4);
  put(out, body_.size(), 4);
  // Starts after the word, which stays readable. With word 0xA1B2C3D4, byte 4 is masked with A1
  // and byte 7 with D4.
  for (size_t i = 4; i < kHeader; ++i) out[i] ^= static_cast<uint8_t>(word >> (8 * (3 - i % 4)));
  out.insert(out.end(), body_.begin(), body_.end());
  return out;
}

std::string vod_build_info_blob(const char* info, uint32_t len, uint32_t word) {
  std::string out;
  for (int i = 3; i >= 0; --i) out += static_cast<char>(word >> (8 * i));
  // The mask counts from the text's first byte, not the blob's.
  for (uint32_t i = 0; i < len; ++i) out += static_cast<char>(info[i] ^ static_cast<char>(word >> (8 * (3 - i % 4))));
  return out;
}

}  // namespace qztest
