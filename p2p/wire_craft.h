// Shared steps of the datagram builders and readers of the three protocols.
#pragma once

#include <cstdint>

#include "runtime/byte_reader.h"
#include "runtime/pkg_writer.h"
#include "runtime/qz_os.h"

namespace qz_wire {

// A writer over exactly `total` bytes, or a failed one when the total does not
// fit the caller's capacity (totals are computed in 64 bits so they cannot wrap).
class CraftWriter : public qz_pkg_writer {
 public:
  CraftWriter(uint8_t* buf, uint32_t cap, uint64_t total)
      : qz_pkg_writer(buf, total <= cap && buf ? static_cast<uint32_t>(total) : 0), total_(total) {
    if (total > cap || !buf || total > UINT32_MAX) error = 1;
  }
  // The datagram length, or 0 when anything failed or fell short.
  uint32_t finish() const { return ok() && length == total_ ? length : 0; }

  CraftWriter& addr6(const qz_sock_addr& a) {
    put_u32(a.ip);
    put_u16(a.port);
    return *this;
  }
  CraftWriter& hash20(const uint8_t* h) {
    put_bytes(h, 20);  // a null hash is written as 20 zero bytes
    return *this;
  }
  CraftWriter& blob32(const void* data, uint32_t n) {
    *this << bytestream(4, n, data);
    return *this;
  }
  CraftWriter& blob16(const void* data, uint32_t n) {
    *this << bytestream(2, n, data);
    return *this;
  }

 private:
  uint64_t total_;
};

// Reads an optional tail: a field counts only when it is all there, and once
// one is cut it and every field after it read as absent.
class TailReader {
 public:
  explicit TailReader(qz_byte_reader& r) : r_(r) {}
  uint8_t u8(uint8_t absent = 0) { return whole(1) ? r_.u8() : absent; }
  uint16_t u16(uint16_t absent = 0) { return whole(2) ? r_.u16() : absent; }
  uint32_t u32(uint32_t absent = 0) { return whole(4) ? r_.u32() : absent; }
  uint64_t u64(uint64_t absent = 0) { return whole(8) ? r_.u64() : absent; }
  // Whether the next n bytes are all there (and every field before them was).
  bool whole(size_t n) {
    if (!cut_ && !r_.has(n)) cut_ = true;
    return !cut_;
  }

 private:
  qz_byte_reader& r_;
  bool cut_ = false;
};

// Longest build-info text: with its 4-byte word the blob stays below 128 bytes.
constexpr uint32_t kBuildInfoMax = 123;
// A build-info text of 1..kBuildInfoMax bytes. Compared without adding to the
// length, so a length near 2^32 cannot wrap past the check.
inline bool build_info_fits(const char* text, uint32_t n) { return text && n != 0 && n <= kBuildInfoMax; }

// Writes a build-info blob (word W, then the text masked with W) as a blob32.
// Refused (error set) unless build_info_fits.
void write_build_info(qz_pkg_writer& w, const char* text, uint32_t n);

inline uint64_t pack_ip_port(uint32_t ip, uint16_t port) {
  return (static_cast<uint64_t>(ip) << 32) | (static_cast<uint64_t>(port) << 16);
}

}  // namespace qz_wire
