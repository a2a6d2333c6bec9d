// Growable array of fixed-size items; a fixed one never reallocates and, when full, drops
// its first item on append (a ring of the latest items).
#pragma once

#include <cstdint>

class vs_vector {
 public:
  // Largest item count the 16-bit count can hold.
  static constexpr uint32_t kMaxItems = 65535;

  vs_vector();
  // capacity 0 means 8, step 0 means 16; the items are zero-filled.
  vs_vector(uint16_t itemSize, uint16_t capacity, uint8_t step);
  ~vs_vector();
  vs_vector(const vs_vector&) = delete;
  vs_vector& operator=(const vs_vector&) = delete;

  // The constructor's set-up on an existing object (old items freed). False when the
  // memory cannot be had.
  bool initialize(uint16_t itemSize, uint16_t capacity, uint8_t step);
  // Grows the capacity to n rounded up to the step, unless fixed, the step is 0 or the
  // capacity already reaches n. False when n cannot be reached (above kMaxItems, fixed or
  // no step, or no memory).
  bool adjust_size(uint32_t n);
  // Address of item i (negative i means 0), growing and raising the count to i + 1 when
  // needed; null when item i cannot exist.
  void* operator[](int32_t i);
  // Address of an item in use, or null.
  void* at(uint32_t i) const;
  // Empties the vector; unless keep < 0, fixed or no step, the items are re-made as keep
  // rounded up to the step when the capacity is at least that (none for 0).
  void clear(int32_t keep);
  // 1, or 0 when refused. A full fixed vector makes room by mode: < 0 drops its first
  // item, > 0 its last, 0 overwrites item pos.
  int insert(uint32_t pos, const void* item, int mode);
  // Appends after the last item; a full fixed vector drops its first. False when refused.
  bool append(const void* item);

  uint16_t count;
  uint16_t capacity;
  uint16_t itemSize;
  uint8_t step;
  uint8_t fixed;
  uint8_t* items;

 private:
  uint8_t* item_ptr(uint32_t i) const { return items + static_cast<uint32_t>(itemSize) * i; }
};
