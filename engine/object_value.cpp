/*
 * Holds a heap byte buffer with a used length and an allocated capacity, and gives it one owner at
 * a time. Bytes come in by adoption or through setLength, are reached through getValueBuf, and
 * leave through detach or release. A pointer from getValueBuf goes stale once the buffer is
 * reallocated, replaced or freed. Nothing here locks, so threads sharing a value must take turns.
 */
#include "engine/object_value.h"

#include <cstring>
#include <utility>

#include "runtime/alloc.h"

CObjectValue::CObjectValue() : capacity_(0), length_(0), data_(nullptr) {}

CObjectValue::CObjectValue(unsigned char* data, uint32_t length)
    : capacity_(data ? length : 0), length_(data ? length : 0), data_(data) {}

CObjectValue::~CObjectValue() { release(); }

CObjectValue::CObjectValue(CObjectValue&& other) noexcept
    : capacity_(other.capacity_), length_(other.length_), data_(other.data_) {
  other.capacity_ = 0;
  other.length_ = 0;
  other.data_ = nullptr;
}

CObjectValue& CObjectValue::operator=(CObjectValue&& other) noexcept {
  // Without this check a self-move would free the very bytes it is meant to keep.
  if (this != &other) {
    release();
    // This object is empty after release(), so the swaps leave `other` empty too.
    std::swap(capacity_, other.capacity_);
    std::swap(length_, other.length_);
    std::swap(data_, other.data_);
  }
  return *this;
}

void CObjectValue::release() {
  if (data_) free_ex(data_);
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
}

unsigned char* CObjectValue::getValueBuf(uint32_t offset, uint32_t length) {
  if (!data_) return nullptr;
  uint64_t end = static_cast<uint64_t>(offset) + length;  // cannot wrap in 64 bits
  // With length_ 10, offset 8 and length 2 pass, while length 3 gives null.
  if (end > length_) return nullptr;
  return data_ + offset;
}

bool CObjectValue::setLength(uint32_t length, bool zero) {
  if (length == 0) {
    release();
    return true;
  }
  if (data_ && length <= capacity_) {
    // Without `zero` the tail is cleared instead: capacity 8 and length 5 wipe bytes 5 to 7.
    if (zero)
      std::memset(data_, 0, length);
    else if (length < capacity_)
      std::memset(data_ + length, 0, capacity_ - length);
    length_ = length;
    return true;
  }
  auto* fresh = static_cast<unsigned char*>(QZ_MALLOC(length));
  if (!fresh) return false;
  if (zero || !data_ || length_ == 0) {
    std::memset(fresh, 0, length);
  } else {
    uint32_t keep = length_ < length ? length_ : length;
    std::memcpy(fresh, data_, keep);
    std::memset(fresh + keep, 0, length - keep);
  }
  // Freed only after the copy, which reads from it.
  if (data_) free_ex(data_);
  data_ = fresh;
  capacity_ = length;
  length_ = length;
  return true;
}

void CObjectValue::setDataAndBuf(unsigned char* data, uint32_t length) {
  if (data != data_ && data_) free_ex(data_);
  data_ = data;
  capacity_ = data ? length : 0;
  length_ = data ? length : 0;
}

uint32_t CObjectValue::getLength() const { return length_; }

unsigned char* CObjectValue::detach(uint32_t& length) {
  unsigned char* out = data_;
  length = length_;
  data_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  return out;
}
