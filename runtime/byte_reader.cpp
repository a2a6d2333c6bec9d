/*
 * Reads integers, raw bytes and length-prefixed fields from a byte range, with every sized read
 * going through one bounds-checked step that advances the cursor. A refusal sets a sticky flag,
 * and outputs are zeroed so that callers may check once at the end. Pointers handed out refer to
 * the caller's buffer, which must outlive them.
 */
#include "runtime/byte_reader.h"

#include <cstring>

#include "runtime/byte_order.h"

const uint8_t* qz_byte_reader::take(size_t n) {
  // The cursor never passes the size, so the subtraction cannot wrap, whereas pos_ + n could
  // overflow for a huge n.
  if (failed_ || n > size_ - pos_) {
    failed_ = true;
    return nullptr;
  }
  const uint8_t* p = data_ + pos_;
  pos_ += n;
  return p;
}

bool qz_byte_reader::u8(uint8_t& v) {
  const uint8_t* p = take(1);
  v = p ? p[0] : 0;
  return p != nullptr;
}

bool qz_byte_reader::u16(uint16_t& v) {
  const uint8_t* p = take(2);
  v = p ? qz::load_be16(p) : 0;
  return p != nullptr;
}

bool qz_byte_reader::u32(uint32_t& v) {
  const uint8_t* p = take(4);
  v = p ? qz::load_be32(p) : 0;
  return p != nullptr;
}

bool qz_byte_reader::u64(uint64_t& v) {
  const uint8_t* p = take(8);
  v = p ? qz::load_be64(p) : 0;
  return p != nullptr;
}

uint8_t qz_byte_reader::u8() {
  uint8_t v;
  u8(v);
  return v;
}

uint16_t qz_byte_reader::u16() {
  uint16_t v;
  u16(v);
  return v;
}

uint32_t qz_byte_reader::u32() {
  uint32_t v;
  u32(v);
  return v;
}

uint64_t qz_byte_reader::u64() {
  uint64_t v;
  u64(v);
  return v;
}

bool qz_byte_reader::bytes(void* out, size_t n) {
  const uint8_t* p = take(n);
  // Leaves before touching out, which may be null when nothing is to be copied.
  if (n == 0) return p != nullptr;
  if (p)
    std::memcpy(out, p, n);
  else if (out)
    std::memset(out, 0, n);
  return p != nullptr;
}

const uint8_t* qz_byte_reader::view(size_t n) { return take(n); }

bool qz_byte_reader::skip(size_t n) { return take(n) != nullptr; }

bool qz_byte_reader::seek(size_t offset) {
  if (failed_ || offset > size_) {
    failed_ = true;
    return false;
  }
  pos_ = offset;
  return true;
}

// A zero-length field is present but holds no bytes; take(0) still hands back
// a valid pointer, so only a failure gives null.
template <typename N>
const uint8_t* qz_byte_reader::blob(uint32_t& len) {
  // Taken before the prefix is read. With a 16-bit prefix of 5 and only 3 bytes behind it, the
  // cursor returns here, len is 0 and the reader has failed.
  size_t start = pos_;
  N n = 0;
  if constexpr (sizeof(N) == 1)
    u8(n);
  else if constexpr (sizeof(N) == 2)
    u16(n);
  else
    u32(n);
  const uint8_t* p = take(n);
  len = p ? n : 0;
  if (!p) pos_ = start;  // a refused field leaves the cursor where it was
  return p;
}

const uint8_t* qz_byte_reader::blob8(uint32_t& len) { return blob<uint8_t>(len); }
const uint8_t* qz_byte_reader::blob16(uint32_t& len) { return blob<uint16_t>(len); }
const uint8_t* qz_byte_reader::blob32(uint32_t& len) { return blob<uint32_t>(len); }
