/*
 * Appends big-endian fields to a caller's buffer and reads length prefixes back. An append checks
 * its room through reserve before it writes, so a failed field leaves buffer and length unchanged,
 * and the sticky error makes later appends do nothing. The readers get no buffer length, so the
 * caller must know that the prefix bytes are there.
 */
#include "runtime/pkg_writer.h"

#include <cstring>

#include "runtime/byte_order.h"

bool qz_pkg_writer::reserve(uint32_t n) {
  // Refusing everything after an error keeps a short field from landing where a longer one was
  // dropped.
  if (error) return false;
  // Written as a subtraction so that a huge n cannot wrap past the check.
  if (length > capacity || n > capacity - length) {
    error = 1;
    return false;
  }
  return true;
}

qz_pkg_writer& qz_pkg_writer::operator<<(const bytestream& field) {
  if (error) return *this;
  uint32_t w = field.width;
  if (w != 0 && w != 1 && w != 2 && w != 4) {
    error = 1;
    return *this;
  }
  // A prefix that cannot hold n would make the receiver misread every later field.
  if ((w == 1 && field.n > 0xFFu) || (w == 2 && field.n > 0xFFFFu)) {
    error = 1;
    return *this;
  }
  // The first test keeps w + field.n from wrapping: with w = 4 and n = 0xFFFFFFFE the sum would be
  // 2 and pass reserve.
  if (field.n > UINT32_MAX - w || !reserve(w + field.n)) {
    error = 1;
    return *this;
  }
  uint8_t* p = buffer + length;
  if (w == 1) p[0] = static_cast<uint8_t>(field.n);
  if (w == 2) qz::store_be16(p, static_cast<uint16_t>(field.n));
  if (w == 4) qz::store_be32(p, field.n);
  length += w;
  if (field.n != 0) {
    if (field.data)
      std::memcpy(buffer + length, field.data, field.n);
    else
      std::memset(buffer + length, 0, field.n);
    length += field.n;
  }
  return *this;
}

qz_pkg_writer& qz_pkg_writer::put_u8(uint8_t v) {
  if (reserve(1)) buffer[length++] = v;
  return *this;
}

qz_pkg_writer& qz_pkg_writer::put_u16(uint16_t v) {
  if (reserve(2)) {
    qz::store_be16(buffer + length, v);
    length += 2;
  }
  return *this;
}

qz_pkg_writer& qz_pkg_writer::put_u32(uint32_t v) {
  if (reserve(4)) {
    qz::store_be32(buffer + length, v);
    length += 4;
  }
  return *this;
}

qz_pkg_writer& qz_pkg_writer::put_u64(uint64_t v) {
  if (reserve(8)) {
    qz::store_be64(buffer + length, v);
    length += 8;
  }
  return *this;
}

qz_pkg_writer& qz_pkg_writer::put_bytes(const void* data, uint32_t n) {
  return *this << bytestream(0, n, data);
}

// Any width other than 1 or 2 reads four bytes, so callers check the width first.
static uint32_t read_width(const uint8_t* data, uint32_t width) {
  if (width == 1) return data[0];
  if (width == 2) return qz::load_be16(data);
  return qz::load_be32(data);
}

const uint8_t* qz_pkg_reader::read_strs(const uint8_t* data, uint32_t width, uint32_t* value) {
  if (!data) return nullptr;
  if (width == 1 || width == 2 || width == 4) {
    if (value) *value = read_width(data, width);
    return data + width;
  }
  // No prefix is consumed here: for "abc" the value is 4, NUL included, and the result still
  // points at the text.
  if (width == 0) {
    if (value) *value = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(data)) + 1);
    return data;
  }
  return nullptr;
}

const uint8_t* qz_pkg_reader::read_bytes(const uint8_t* data, uint32_t width, uint32_t& value) {
  if (!data) return nullptr;
  if (width == 1 || width == 2 || width == 4) {
    value = read_width(data, width);
    return data + width;
  }
  return nullptr;
}
