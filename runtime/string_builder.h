// A growing NUL-terminated text: 512 bytes inline, then heap blocks in fixed size classes.
#pragma once

#include <cstddef>
#include <cstdint>

class StringBuilder {
 public:
  static constexpr int32_t kInlineSize = 512;

  StringBuilder();
  // n above 512: a zero-filled heap buffer of n's size class at once.
  explicit StringBuilder(int32_t n);
  // The concatenation of a list of texts, up to the first null (StringBuilder(a, b, nullptr)).
  template <typename... Rest>
  StringBuilder(const char* first, Rest... rest) : StringBuilder() {
    const char* texts[] = {first, rest...};
    concat(texts, 1 + sizeof...(rest));
  }
  ~StringBuilder();
  StringBuilder(const StringBuilder&) = delete;
  StringBuilder& operator=(const StringBuilder&) = delete;

  // 512, 1024, 2048, 4096, 102,400, then whole multiples of 102,400 above n.
  static int32_t cal_new_size(int32_t n);

  // Appends; a null text is ignored. Numbers are written in decimal.
  StringBuilder& operator<<(const char* text);
  StringBuilder& operator+(const char* text);
  StringBuilder& operator<<(uint8_t v);
  StringBuilder& operator<<(uint16_t v);
  StringBuilder& operator<<(uint32_t v);
  StringBuilder& operator<<(uint64_t v);
  StringBuilder& append(const char* text, int32_t n);

  // Appends n characters (0: the whole text) and returns the previous length; 0 and nothing
  // appended when the larger buffer cannot be had. The text may lie in this builder's own
  // buffer.
  int32_t writeIn(const char* text, int32_t n);

  operator char*() { return data_; }
  const char* c_str() const { return data_; }
  int32_t length() const { return length_; }
  int32_t capacity() const { return capacity_; }

  // The text as a heap block the caller frees with free_ex; the builder is empty again.
  char* detach();
  // Frees a heap buffer and empties the builder.
  void release();

 private:
  bool on_heap() const { return data_ != inline_; }
  void concat(const char* const* texts, size_t n);

  int32_t capacity_;
  int32_t length_;
  char* data_;
  char inline_[kInlineSize];
};
