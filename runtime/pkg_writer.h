// Big-endian length-prefixed field writer with a sticky error flag. Every
// datagram builder appends all its fields unconditionally and tests the flag
// once at the end: the first field that does not fit stops all later writes.
#pragma once

#include <cstddef>
#include <cstdint>

// One field: an optional big-endian length prefix (width 0, 1, 2 or 4 bytes)
// followed by n bytes of data, or n zero bytes when data is null.
struct bytestream {
  uint32_t width;
  uint32_t n;
  const void* data;

  bytestream(uint32_t w, uint32_t len, const void* d) : width(w), n(len), data(d) {}
};

struct qz_pkg_writer {
  uint8_t* buffer;    // caller's bytes, not owned
  uint32_t capacity;  // bytes available
  uint32_t length;    // bytes written so far
  int32_t error;      // 0 until an append fails, then 1 for good

  qz_pkg_writer(void* buf, uint32_t cap) : buffer(static_cast<uint8_t*>(buf)), capacity(cap), length(0), error(0) {}

  // Appends one field. A field that does not fit, a width other than 0/1/2/4,
  // or a length the prefix cannot express sets the error flag and writes nothing.
  qz_pkg_writer& operator<<(const bytestream& field);

  // Fixed-width header integers at the current length, under the same rule.
  qz_pkg_writer& put_u8(uint8_t v);
  qz_pkg_writer& put_u16(uint16_t v);
  qz_pkg_writer& put_u32(uint32_t v);
  qz_pkg_writer& put_u64(uint64_t v);
  // Raw bytes (zero bytes when data is null), no prefix.
  qz_pkg_writer& put_bytes(const void* data, uint32_t n);

  bool ok() const { return error == 0; }
  // The datagram length, or 0 when anything failed: what a builder returns.
  uint32_t result() const { return error ? 0 : length; }

 private:
  bool reserve(uint32_t n);  // false (and error set) when n more bytes do not fit
};

// Readers of one prefix, kept for completeness.
struct qz_pkg_reader {
  // width 1/2/4: *value := the number at data, result data + width;
  // width 0: *value := strlen(data) + 1, result data; other widths: null.
  static const uint8_t* read_strs(const uint8_t* data, uint32_t width, uint32_t* value);
  // width 1/2/4 as above; any other width gives null and leaves value untouched.
  static const uint8_t* read_bytes(const uint8_t* data, uint32_t width, uint32_t& value);
};
