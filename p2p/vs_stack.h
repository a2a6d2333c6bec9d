// A stack of fixed-size values with a read index: the piece-retry decoder
// pushes piece numbers, the server takes them from the read index on.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/alloc.h"

template <typename T>
class vs_stack {
 public:
  vs_stack() = default;
  ~vs_stack() { free_ex(items_); }
  vs_stack(const vs_stack&) = delete;
  vs_stack& operator=(const vs_stack&) = delete;

  uint32_t readIdx() const { return read_; }
  uint32_t count() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  // Entries not yet taken.
  uint32_t unread() const { return count_ - read_; }
  T at(uint32_t i) const { return items_[i]; }
  T* items() { return items_; }

  // Appends v; returns false (nothing recorded) when the array cannot grow.
  bool push(T v) {
    if (count_ >= capacity_ && read_ > 0 && read_ <= count_) {
      // Reuse the room of the entries already taken.
      std::memmove(items_, items_ + read_, static_cast<size_t>(count_ - read_) * sizeof(T));
      count_ -= read_;
      read_ = 0;
    }
    if (count_ >= capacity_ || !items_) {
      uint64_t cap = ((static_cast<uint64_t>(count_) + 16) / 16) * 16;
      if (!reserve_exact(cap)) return false;
    }
    items_[count_++] = v;
    return true;
  }
  // Takes the next unread entry; false when none is left.
  bool pop(T& v) {
    if (read_ >= count_) return false;
    v = items_[read_++];
    return true;
  }
  // Empties the stack, keeping room for at least n entries.
  bool reset(uint32_t n) {
    read_ = count_ = 0;
    if (n > 0 && capacity_ >= n && items_) return true;
    free_ex(items_);
    items_ = nullptr;
    capacity_ = 0;
    return n == 0 || reserve_exact(n);
  }

 private:
  bool reserve_exact(uint64_t cap) {
    if (cap > UINT32_MAX / sizeof(T)) return false;
    T* fresh = static_cast<T*>(QZ_MALLOC(cap * sizeof(T)));
    if (!fresh) return false;
    if (items_ && count_) std::memcpy(fresh, items_, static_cast<size_t>(count_) * sizeof(T));
    free_ex(items_);
    items_ = fresh;
    capacity_ = static_cast<uint32_t>(cap);
    return true;
  }

  uint32_t read_ = 0;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
  T* items_ = nullptr;
};
