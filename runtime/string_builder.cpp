/*
 * Builds a string in an inline buffer and moves to a heap block once the text outgrows it. The
 * appending calls end in writeIn, which grows the storage and restores the terminator; length_
 * leaves the terminator out, capacity_ counts it. When an allocation fails the append is dropped
 * and the earlier text stays.
 */
#include "runtime/string_builder.h"

#include <cstring>

#include "runtime/alloc.h"
#include "runtime/string_utils.h"

namespace {
constexpr int64_t kLargeStep = 102400;
}  // namespace

int32_t StringBuilder::cal_new_size(int32_t n) {
  if (n <= 512) return 512;
  if (n <= 1024) return 1024;
  if (n <= 2048) return 2048;
  if (n <= 4096) return 4096;
  if (n <= kLargeStep) return static_cast<int32_t>(kLargeStep);
  // Always goes to the next multiple above n, even from an exact one: 102401 gives 204800, and
  // 204800 gives 307200.
  int64_t size = (n / kLargeStep) * kLargeStep + kLargeStep;
  return size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
}

StringBuilder::StringBuilder() : capacity_(kInlineSize), length_(0), data_(inline_) { inline_[0] = '\0'; }

StringBuilder::StringBuilder(int32_t n) : StringBuilder() {
  if (n <= kInlineSize) return;
  int32_t size = cal_new_size(n);
  auto* block = static_cast<char*>(QZ_ZALLOC(static_cast<uint64_t>(size)));
  if (block == nullptr) return;
  data_ = block;
  capacity_ = size;
}

// The list ends at the first null entry. Lengths are added up first so that one allocation serves
// all texts. The new block replaces data_ without freeing it, so the builder must still be empty
// and on its inline buffer.
void StringBuilder::concat(const char* const* texts, size_t n) {
  int64_t total = 0;
  size_t count = 0;
  for (; count < n && texts[count] != nullptr; ++count) total += static_cast<int64_t>(std::strlen(texts[count]));
  if (total + 1 > kInlineSize && total < INT32_MAX) {
    int32_t size = cal_new_size(static_cast<int32_t>(total + 1));
    auto* block = static_cast<char*>(QZ_MALLOC(static_cast<uint64_t>(size)));
    if (block != nullptr) {
      block[0] = '\0';
      data_ = block;
      capacity_ = size;
    }
  }
  for (size_t i = 0; i < count; ++i) writeIn(texts[i], 0);
}

StringBuilder::~StringBuilder() {
  if (on_heap()) free_ex(data_);
}

StringBuilder& StringBuilder::operator<<(const char* text) {
  if (text) writeIn(text, 0);
  return *this;
}

// Appends to this object and returns it, rather than making a new string.
StringBuilder& StringBuilder::operator+(const char* text) { return *this << text; }

StringBuilder& StringBuilder::operator<<(uint8_t v) { return *this << static_cast<uint64_t>(v); }
StringBuilder& StringBuilder::operator<<(uint16_t v) { return *this << static_cast<uint64_t>(v); }
StringBuilder& StringBuilder::operator<<(uint32_t v) { return *this << static_cast<uint64_t>(v); }

StringBuilder& StringBuilder::operator<<(uint64_t v) {
  char digits[24];
  writeIn(StringUtils::ul64tostr(v, digits, 10, false), 0);
  return *this;
}

StringBuilder& StringBuilder::append(const char* text, int32_t n) {
  if (text != nullptr && n > 0) writeIn(text, n);
  return *this;
}

// An n of 0 or less means text is terminated and gets measured. Returns the offset where the text
// was placed; 0 can also mean that nothing was written.
int32_t StringBuilder::writeIn(const char* text, int32_t n) {
  if (text == nullptr) return 0;
  if (n <= 0) {
    size_t len = std::strlen(text);
    if (len > static_cast<size_t>(INT32_MAX)) return 0;
    n = static_cast<int32_t>(len);
  }
  const int32_t before = length_;
  int64_t need = static_cast<int64_t>(length_) + n + 1;
  if (need > capacity_) {
    if (need > INT32_MAX) return 0;
    int32_t size = cal_new_size(static_cast<int32_t>(need));
    auto* block = static_cast<char*>(QZ_MALLOC(static_cast<uint64_t>(size)));
    if (block == nullptr) return 0;
    std::memcpy(block, data_, static_cast<size_t>(length_));
    // Copy the appended text before the old block goes: it may lie inside it.
    std::memcpy(block + length_, text, static_cast<size_t>(n));
    if (on_heap()) free_ex(data_);
    data_ = block;
    capacity_ = size;
  } else {
    // memmove, because text may point into this same buffer.
    std::memmove(data_ + length_, text, static_cast<size_t>(n));
  }
  length_ += n;
  data_[length_] = '\0';
  return before;
}

// The caller owns the returned block. If the copy of inline text cannot be allocated, the result
// is null and the builder keeps its content.
char* StringBuilder::detach() {
  char* out;
  if (on_heap()) {
    out = data_;
  } else {
    out = static_cast<char*>(QZ_MALLOC(static_cast<uint64_t>(length_) + 1));
    if (out == nullptr) return nullptr;
    std::memcpy(out, data_, static_cast<size_t>(length_) + 1);
  }
  data_ = inline_;
  capacity_ = kInlineSize;
  length_ = 0;
  inline_[0] = '\0';
  return out;
}

void StringBuilder::release() {
  if (on_heap()) free_ex(data_);
  data_ = inline_;
  capacity_ = kInlineSize;
  length_ = 0;
  inline_[0] = '\0';
}
