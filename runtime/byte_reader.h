// Bounded big-endian reader: a cursor over a byte range that refuses to read
// past its end. The first refused read marks the reader failed for good; every
// later read fails too and yields zero, so a decoder may read a whole layout
// and test failed() once.
#pragma once

#include <cstddef>
#include <cstdint>

class qz_byte_reader {
 public:
  // A null range reads as empty.
  qz_byte_reader(const void* data, size_t size)
      : data_(data ? static_cast<const uint8_t*>(data) : &kEmpty), size_(data ? size : 0), pos_(0), failed_(false) {}

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }
  bool failed() const { return failed_; }
  bool ok() const { return !failed_; }
  bool at_end() const { return pos_ == size_; }
  // Whether n more bytes are present (never marks the reader failed).
  bool has(size_t n) const { return !failed_ && n <= size_ - pos_; }
  const uint8_t* data() const { return data_; }

  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  // Convenience forms: the value, or 0 once the reader has failed.
  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();

  // Copies n bytes (zero-fills out on failure).
  bool bytes(void* out, size_t n);
  // Points at n bytes inside the range without copying (null on failure).
  const uint8_t* view(size_t n);
  bool skip(size_t n);
  // Moves to an absolute offset within the range (the end included).
  bool seek(size_t offset);
  // A length-prefixed field: the 8/16/32-bit length, then that many bytes.
  // The length is checked against what remains; a longer one fails the reader
  // and leaves the cursor at the prefix.
  const uint8_t* blob8(uint32_t& len);
  const uint8_t* blob16(uint32_t& len);
  const uint8_t* blob32(uint32_t& len);

  // Marks the reader failed (a decoder's own consistency check).
  void fail() { failed_ = true; }

 private:
  const uint8_t* take(size_t n);
  // The length prefix of type N, then that many bytes.
  template <typename N>
  const uint8_t* blob(uint32_t& len);

  static constexpr uint8_t kEmpty = 0;
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
  bool failed_;
};
